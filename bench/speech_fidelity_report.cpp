// The speech fidelity comparison over every transcribed recording of the test data: the words
// the recogniser hears in each recording fed straight to it and through 48 kHz float and 44.1 kHz
// 16-bit stereo microphones, and each way's word error rate against the transcripts.
//
//   speech_fidelity_report        (takes a minute or two: every recogniser run loads its models)

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "speech_fidelity.hpp"

namespace {

using namespace parlevo::audio::testing;

struct Way {
  const char* name;
  WordErrors total{};
  std::size_t differs_from_straight = 0;
};

void count(Way& way, const WordErrors& errors) {
  way.total.errors += errors.errors;
  way.total.words += errors.words;
}

}  // namespace

int main() try {
  const std::vector<Recording> recordings = transcribed_recordings();
  if (recordings.empty()) {
    std::fprintf(stderr, "no recordings in %s\n", speech_test_data.c_str());
    return EXIT_FAILURE;
  }
  PrivateFolder folder;
  Way straight{.name = "straight"};
  Way float48{.name = "48 kHz float stereo"};
  Way pcm44{.name = "44.1 kHz 16-bit stereo"};
  for (const Recording& recording : recordings) {
    const std::string heard_straight = words_heard(recording_samples(recording, folder.path()));
    count(straight, word_errors(recording.transcript, heard_straight));
    std::printf("%s\n  transcript: %s\n  straight:   %s\n", recording.name.c_str(),
                recording.transcript.c_str(), heard_straight.c_str());
    for (auto [way, microphone] :
         {std::pair{&float48, &float_48k_stereo}, std::pair{&pcm44, &pcm_44k_stereo}}) {
      const auto fed = recording_as(recording, *microphone, folder.path());
      const std::string heard = words_heard(captured_through(*microphone, fed));
      count(*way, word_errors(recording.transcript, heard));
      if (heard != heard_straight)
        ++way->differs_from_straight;
      std::printf("  %-11s %s\n", (std::string(microphone->format) + ":").c_str(), heard.c_str());
    }
  }
  std::printf("\n%zu recordings, %zu words\n", recordings.size(), straight.total.words);
  for (const Way* way : {&straight, &float48, &pcm44})
    std::printf("%-24s WER %5.1f %% (%zu errors), differs from straight in %zu recordings\n",
                way->name, 100.0 * way->total.errors / way->total.words, way->total.errors,
                way->differs_from_straight);
  return EXIT_SUCCESS;
} catch (const std::exception& error) {
  std::fprintf(stderr, "%s\n", error.what());
  return EXIT_FAILURE;
}
