#!/usr/bin/env bash
# Speaks a short interview exchange with espeak-ng, two voices, and writes it as raw
# 16 kHz mono s16le audio: the format of the virtual microphone's pipe.
#
#   make-exchange.sh OUT.raw
#
# Prints the audio's length in seconds. The lines are ones the US English pocketsphinx model
# recognises reasonably well from espeak-ng's voices.
set -euo pipefail

out=${1:?usage: make-exchange.sh OUT.raw}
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

parts=("$work/lead.wav")
for i in "${!lines[@]}"; do
  voice=${lines[$i]%%|*}
  text=${lines[$i]#*|}
  espeak-ng -v "$voice" -s 130 -w "$work/line$i.wav" "$text"
  sox -D "$work/line$i.wav" "${format[@]}" "$work/line$i-16k.wav"  # no dither: same audio every run
  parts+=("$work/line$i-16k.wav" "$work/pause.wav")
done
parts+=("$work/tail.wav")

sox "${parts[@]}" -t raw "$out"
python3 -c "import sys; print(round(int(sys.argv[1]) / 32000, 1))" "$(stat -c %s "$out")"
