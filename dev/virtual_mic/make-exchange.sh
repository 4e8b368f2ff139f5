#!/usr/bin/env bash
# Speaks a short interview exchange with espeak-ng, two voices, and writes each speaker's side
# as raw 16 kHz mono s16le audio: the interviewer's for the virtual microphone's pipe, the
# candidate's for playing through the default output. Both have the same length: each holds its
# speaker's lines, and silence where the other one speaks.
#
#   make-exchange.sh INTERVIEWER.raw CANDIDATE.raw
#
# Prints the audio's length in seconds. The lines are ones the US English pocketsphinx model
# recognises reasonably well from espeak-ng's voices.
set -euo pipefail

usage="usage: make-exchange.sh INTERVIEWER.raw CANDIDATE.raw"
interviewer_out=${1:?$usage}
candidate_out=${2:?$usage}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

interviewer="en-us"
candidate="en-us+f2"
lines=(
  "$interviewer|Good morning. How are you today?"
  "$candidate|I am well, thank you."
  "$interviewer|Why do you want to work here?"
  "$candidate|I like to work with people and solve hard problems."
  "$interviewer|What are your strengths?"
)

format=(-r 16000 -c 1 -b 16 -e signed-integer)
sox -n "${format[@]}" "$work/lead.wav" trim 0 1.0
sox -n "${format[@]}" "$work/pause.wav" trim 0 1.2
sox -n "${format[@]}" "$work/tail.wav" trim 0 2.0

interviewer_parts=("$work/lead.wav")
candidate_parts=("$work/lead.wav")
for i in "${!lines[@]}"; do
  voice=${lines[$i]%%|*}
  text=${lines[$i]#*|}
  espeak-ng -v "$voice" -s 130 -w "$work/line$i.wav" "$text"
  sox -D "$work/line$i.wav" "${format[@]}" "$work/line$i-16k.wav"  # no dither: same audio every run
  sox "$work/line$i-16k.wav" "$work/quiet$i.wav" vol 0
  if [[ $voice == "$interviewer" ]]; then
    interviewer_parts+=("$work/line$i-16k.wav" "$work/pause.wav")
    candidate_parts+=("$work/quiet$i.wav" "$work/pause.wav")
  else
    interviewer_parts+=("$work/quiet$i.wav" "$work/pause.wav")
    candidate_parts+=("$work/line$i-16k.wav" "$work/pause.wav")
  fi
done
interviewer_parts+=("$work/tail.wav")
candidate_parts+=("$work/tail.wav")

sox "${interviewer_parts[@]}" -t raw "$interviewer_out"
sox "${candidate_parts[@]}" -t raw "$candidate_out"
python3 -c "import sys; print(round(int(sys.argv[1]) / 32000, 1))" "$(stat -c %s "$interviewer_out")"
