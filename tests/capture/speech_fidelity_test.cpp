// Real recorded speech through virtual microphones of the common shapes reaches the recogniser
// as the conversion of whole blocks of the stream, and the recogniser hears in it the same words
// as in the recording itself, on PulseAudio's daemon and on PipeWire. The full comparison over
// every recording, with word error rates, is the speech_fidelity_report program.

#include "speech_fidelity.hpp"

#include <algorithm>
#include <cstdlib>
#include <iterator>

#include <gtest/gtest.h>

namespace parlevo::audio::testing {
namespace {

class SpeechFidelity : public ::testing::TestWithParam<PipeSource> {};

TEST_P(SpeechFidelity, MicrophoneGivesTheRecordingsWords) {
  const std::vector<Recording> recordings = transcribed_recordings();
  const auto short_one = std::find_if(recordings.begin(), recordings.end(), [](const auto& r) {
    return r.transcript == "he was not an ill disposed young man";
  });
  ASSERT_NE(short_one, recordings.end()) << "no test recordings in " << speech_test_data;

  const PipeSource& microphone = GetParam();
  PrivateFolder folder;
  const std::vector<std::uint8_t> fed = recording_as(*short_one, microphone, folder.path());
  const std::vector<std::int16_t> captured = captured_through(microphone, fed);
  const std::vector<std::int16_t> converted = converted_offline(microphone, fed);
  // PipeWire's graph runs at one rate (16 kHz here): it resamples the microphone's 44.1 or 48 kHz
  // to that and back to the rate the capture asks for, so there the sound keeps its length, to
  // within a resampler's reach at either end, and its words.
  if (!on_pipewire()) {
    EXPECT_EQ(captured, converted);
  } else {
    const auto sound_length = [](const std::vector<std::int16_t>& samples) {
      const auto loud = [](std::int16_t s) { return std::abs(s) > 2; };
      const auto first = std::find_if(samples.begin(), samples.end(), loud);
      const auto last = std::find_if(samples.rbegin(), samples.rend(), loud);
      return first == samples.end() ? 0 : std::distance(first, last.base());
    };
    EXPECT_NEAR(sound_length(captured), sound_length(converted), 160);
  }

  const std::string straight = words_heard(recording_samples(*short_one, folder.path()));
  EXPECT_FALSE(straight.empty());
  EXPECT_EQ(words_heard(captured), straight);
}

INSTANTIATE_TEST_SUITE_P(Microphones, SpeechFidelity,
                         ::testing::Values(float_48k_stereo, pcm_44k_stereo),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace parlevo::audio::testing
