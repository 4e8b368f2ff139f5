#pragma once
// Recorded speech through a virtual microphone, against the same speech handed straight to the
// local recogniser: the words heard on both ways, and how far each is from the transcript.
//
// The recordings are Debian's pocketsphinx test data (real read speech with transcripts, 16 kHz
// mono). sox converts a recording to a microphone's format; the microphone is a pipe source of a
// private sound server (PulseAudio's daemon or PipeWire's); the microphone thread captures it
// through the platform's device library and its chunks are what the recogniser hears.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "private_pulse_server.hpp"

namespace parlevo::audio::testing {

inline const std::filesystem::path speech_test_data = "/usr/share/pocketsphinx/test/data";

struct Recording {
  std::string name;
  std::filesystem::path wav;
  std::string transcript;  // lower case words
};

// Every recording of the test data that has a transcript, in the data's order.
std::vector<Recording> transcribed_recordings();

// The recording in a pipe source's format (rate, channels, sample format) as raw bytes, with
// half a second of silence before and after. Converts with sox in `folder`.
std::vector<std::uint8_t> recording_as(const Recording& recording, const PipeSource& format,
                                       const std::filesystem::path& folder);

// What the microphone thread makes of the bytes when they come from the default microphone of a
// private server, `microphone`: the captured chunks' samples in order. On PipeWire, silence
// comes before and after them.
std::vector<std::int16_t> captured_through(const PipeSource& microphone,
                                           const std::vector<std::uint8_t>& bytes);

// The bytes cut into the blocks the device library delivers for that format and converted,
// which is what capture must give.
std::vector<std::int16_t> converted_offline(const PipeSource& format,
                                            const std::vector<std::uint8_t>& bytes);

// The final transcripts that a fresh recogniser gives for 16 kHz samples, as one line of words.
// Fresh, because the decoder adapts to what it has heard, which would make each result depend on
// the ones before it.
std::string words_heard(const std::vector<std::int16_t>& samples);

// The recording as the recogniser takes it straight: 16 kHz mono samples, with the same silence
// around it as recording_as gives.
std::vector<std::int16_t> recording_samples(const Recording& recording,
                                            const std::filesystem::path& folder);

// The two ways that the fidelity comparison takes, the formats of their microphones.
inline const PipeSource float_48k_stereo{"mic_48k_float", "Studio Microphone", "float32le", 48000,
                                         2};
inline const PipeSource pcm_44k_stereo{"mic_44k_pcm", "Headset Microphone", "s16le", 44100, 2};

struct WordErrors {
  std::size_t errors = 0;  // substitutions, insertions and deletions
  std::size_t words = 0;   // words of the reference
};

// The word-level edit distance of `heard` from `reference`.
WordErrors word_errors(const std::string& reference, const std::string& heard);

}  // namespace parlevo::audio::testing
