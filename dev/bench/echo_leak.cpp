// How much of the candidate's voice, returned by a room from the loudspeakers into the
// microphone, the recogniser transcribes as the interviewer's, with and without echo
// cancellation; and how well the interviewer's own words come through. An interview of
// alternating lines (one pair spoken over each other) is spoken by espeak-ng; sox makes the room:
// the loudspeakers' sound delayed, attenuated and reverberated, mixed with the interviewer's
// voice. The figures are printed for a few delays.
//
//   parlevo-echo-leak [DELAY_MS...]      (default: 30 75 120)

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>

#include "audio/capture/echo_cancellation.hpp"
#include "common/spoken_audio.hpp"
#include "stt_proxy/recognizer.hpp"

namespace {

using Samples = std::vector<std::int16_t>;

// One line of the scripted interview; `candidate` picks which track it goes on and which espeak-ng
// voice speaks it.
struct Line {
  bool candidate;
  const char* text;
};

// Pauses between the lines; the last candidate line is spoken while the interviewer asks on.
const Line lines[] = {
    {false, "Good morning. How are you today?"},
    {true, "I am well, thank you. I am happy to be here."},
    {false, "Why do you want to work here?"},
    {true, "I like to work with people and solve hard problems."},
    {false, "What are your strengths?"},
    {true, "I learn fast and I write clear code."},
    {false, "Tell me about your last project."},
};

// Treats the bytes as native-order 16-bit samples; an odd trailing byte is dropped.
Samples to_samples(const std::vector<std::uint8_t>& bytes) {
  Samples samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

// Writes headerless native-order 16-bit PCM, which sox reads with the raw format options below.
void write_raw(const std::filesystem::path& path, const Samples& samples) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(samples.data()),
             static_cast<std::streamsize>(samples.size() * 2));
}

Samples read_raw(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return to_samples({std::istreambuf_iterator<char>(in), {}});
}

// Both tracks are kept the same length, so sample i of one lines up in time with sample i of the
// other.
struct Interview {
  Samples interviewer;  // what the interviewer says, where they say it
  Samples candidate;    // what the loudspeakers play
  std::string interviewer_words;
  std::string candidate_words;
};

// Renders each line with 0.6 s of silence before and after it, then appends it to its speaker's
// track. The candidate's lines use the "en-us+f2" voice and the interviewer's use "en-us". Each
// line's text is also collected as that speaker's script.
Interview speak(const std::filesystem::path& folder) {
  Interview interview;
  auto append = [](Samples& track, Samples& other, const Samples& speech) {
    track.insert(track.end(), speech.begin(), speech.end());
    // Pads the other track with silence so both tracks stay the same length.
    other.resize(track.size(), 0);
  };
  for (const Line& line : lines) {
    const Samples speech = to_samples(parlevo::dev::spoken_pcm16k(
        line.text, {.before = 0.6, .after = 0.6}, folder, line.candidate ? "en-us+f2" : "en-us"));
    Samples& own = line.candidate ? interview.candidate : interview.interviewer;
    Samples& other = line.candidate ? interview.interviewer : interview.candidate;
    append(own, other, speech);
    (line.candidate ? interview.candidate_words : interview.interviewer_words) +=
        std::string(line.text) + " ";
  }
  return interview;
}

// What the microphone hears of the loudspeakers: sox's reverberation (a small room), the delay,
// and the level at the microphone.
Samples room_return(const Samples& played, int delay_ms, double gain,
                    const std::filesystem::path& folder) {
  const auto in = folder / "played.raw";
  const auto out = folder / "returned.raw";
  write_raw(in, played);
  const std::string raw = "-t raw -r 16000 -e signed-integer -b 16 -c 1";
  // vol 0.4 scales amplitude, about -8 dB as main prints. reverb 40 50 30 sets reverberance, HF
  // damping and room scale. pad adds the delay in seconds as leading silence, so 75 ms gives "pad
  // 0.075". -D turns off dithering.
  const std::string command =
      fmt::format("sox -D {} '{}' {} '{}' vol {} reverb 40 50 30 pad {}", raw, in.string(), raw,
                  out.string(), gain, delay_ms / 1000.0);
  if (std::system(command.c_str()) != 0)
    throw std::runtime_error("sox failed");
  Samples returned = read_raw(out);
  // The leading pad and the reverb tail lengthen the output, so it is cut back to the played
  // length to mix sample for sample.
  returned.resize(played.size(), 0);
  return returned;
}

// Summing in int and clamping avoids 16-bit wraparound. b must have at least as many samples as a.
Samples mixed(const Samples& a, const Samples& b) {
  Samples sum(a.size());
  for (std::size_t i = 0; i < a.size(); ++i)
    sum[i] = static_cast<std::int16_t>(std::clamp(a[i] + b[i], -32768, 32767));
  return sum;
}

// Feeds the canceller matching 10 ms blocks of 160 samples from far (loudspeaker) and near
// (microphone), each pair stamped with the same time. It then ends both streams and collects the
// output chunks. far must be at least as long as near.
Samples cancelled(const Samples& far, const Samples& near) {
  boost::asio::io_context io;
  auto [sender, receiver] =
      parlevo::audio::make_channel<parlevo::audio::AudioChunk>(io.get_executor(), 1'000'000);
  auto canceller = parlevo::audio::EchoCancellation::start(std::move(sender));
  if (!canceller)
    throw std::runtime_error(canceller.error());
  const auto start = parlevo::audio::CaptureClock::now();
  for (std::size_t at = 0; at < near.size(); at += 160) {
    const auto end = std::min(at + 160, near.size());
    // The timestamp comes from the sample index: at = 1600 gives 100 000 µs.
    const auto when = start + std::chrono::microseconds(at * 1'000'000 / 16000);
    const auto block = [&](const Samples& samples) {
      return std::array{parlevo::audio::CapturedBlock{
          when, Samples(samples.begin() + static_cast<std::ptrdiff_t>(at),
                        samples.begin() + static_cast<std::ptrdiff_t>(end))}};
    };
    canceller->play(block(far));
    canceller->hear(block(near));
  }
  canceller->end_far_end();
  canceller->end_near_end();
  Samples out;
  // Output chunks are bytes, rebuilt here as little-endian sample pairs; an odd trailing byte is
  // dropped.
  while (auto chunk = receiver.try_receive()) {
    for (std::size_t i = 0; i + 1 < chunk->size(); i += 2)
      out.push_back(static_cast<std::int16_t>((*chunk)[i] | ((*chunk)[i + 1] << 8)));
  }
  return out;
}

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::string word;
  for (const char c : text + " ") {
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '\'') {
      word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (!word.empty()) {
      out.push_back(std::exchange(word, {}));
    }
  }
  return out;
}

// Uses a fresh recognizer for each call, fed in 100 ms blocks of 1600 samples. Only final
// hypotheses are kept, plus whatever finish returns.
std::string transcribe(const Samples& audio) {
  parlevo::dev::Recognizer recognizer(parlevo::dev::RecognizerModel::debian_en_us());
  std::string text;
  for (std::size_t at = 0; at < audio.size(); at += 1600) {
    const auto block = std::span(audio).subspan(at, std::min<std::size_t>(1600, audio.size() - at));
    for (const auto& hypothesis : recognizer.feed(block))
      if (hypothesis.is_final)
        text += hypothesis.text + " ";
  }
  if (auto last = recognizer.finish())
    text += last->text + " ";
  return text;
}

// Word-level edit distance, keeping a single row: diagonal holds the previous row's value at j-1.
// The result is divided by the reference length, so reference "a b" against hypothesis "a c" gives
// 1/2.
double word_error_rate(const std::vector<std::string>& reference,
                       const std::vector<std::string>& hypothesis) {
  std::vector<std::size_t> row(hypothesis.size() + 1);
  for (std::size_t j = 0; j < row.size(); ++j)
    row[j] = j;
  for (std::size_t i = 1; i <= reference.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= hypothesis.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min(
          {row[j] + 1, row[j - 1] + 1, diagonal + (reference[i - 1] == hypothesis[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return static_cast<double>(row.back()) / static_cast<double>(reference.size());
}

// The candidate's words that only the candidate says: found on the interviewer's side, they can
// only have come through the loudspeakers.
double candidate_share(const Interview& interview, const std::vector<std::string>& heard) {
  // Candidate words that the interviewer also says are left out, since hearing them on the
  // microphone proves nothing.
  const auto interviewer = words(interview.interviewer_words);
  const std::set<std::string> interviewer_vocabulary(interviewer.begin(), interviewer.end());
  std::multiset<std::string> candidate_only;
  for (const std::string& word : words(interview.candidate_words))
    if (!interviewer_vocabulary.contains(word))
      candidate_only.insert(word);
  std::size_t found = 0;
  for (const std::string& word : heard) {
    // The multiset counts repeats: each heard word consumes one occurrence, so a word the
    // candidate says twice can be found at most twice.
    if (auto at = candidate_only.find(word); at != candidate_only.end()) {
      candidate_only.erase(at);
      ++found;
    }
  }
  // found plus what is left equals the number of candidate-only words, so the share is found over
  // all of them.
  const std::size_t total = found + candidate_only.size();
  return static_cast<double>(found) / static_cast<double>(total);
}

}  // namespace

// Each argument is a delay in milliseconds; atoi turns non-numeric text into 0.
int main(int argc, char** argv) {
  std::vector<int> delays;
  for (int i = 1; i < argc; ++i)
    delays.push_back(std::atoi(argv[i]));
  if (delays.empty())
    delays = {30, 75, 120};

  // The process id keeps runs started at the same time from sharing files.
  const auto folder =
      std::filesystem::temp_directory_path() / ("parlevo-echo-leak-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const Interview interview = speak(folder);
  const auto reference = words(interview.interviewer_words);

  // Prints the share of candidate-only words heard and the WER against the interviewer's script,
  // followed by the raw transcript.
  auto report = [&](const char* what, const Samples& microphone) {
    const std::string text = transcribe(microphone);
    const auto heard = words(text);
    std::printf("  %-28s candidate words %5.1f %%   interviewer WER %5.1f %%   \"%s\"\n", what,
                100 * candidate_share(interview, heard), 100 * word_error_rate(reference, heard),
                text.c_str());
  };
  std::printf("interviewer alone\n");
  report("no loudspeakers", interview.interviewer);
  for (const int delay : delays) {
    std::printf("loudspeakers returned after %d ms at -8 dB, reverberated\n", delay);
    const Samples microphone =
        mixed(interview.interviewer, room_return(interview.candidate, delay, 0.4, folder));
    report("without echo cancellation", microphone);
    // The canceller gets the clean loudspeaker track as the far end and the mixed microphone
    // signal as the near end.
    report("with echo cancellation", cancelled(interview.candidate, microphone));
  }
  std::filesystem::remove_all(folder);
}
