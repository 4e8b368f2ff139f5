// A remote interview heard through loudspeakers, against a private sound server. The
// candidate's recorded voice plays into the default output; the microphone hears the interviewer
// and what the room returns of the loudspeakers: their sound delayed, attenuated and reverberated
// by sox. A whole capture session runs with both sources, and the local recogniser transcribes
// what the `interviewer` channel carries. With the echo cancelled it holds (nearly) none of the
// candidate's words, and the interviewer's own words come through about as well as without the
// loudspeakers. The recogniser's view of a whole stream shifts with whatever came before an
// utterance, so the interviewer's words are judged on their lines cut out of the channel; the
// whole transcripts' figures are recorded beside them.
//
// The same holds on PipeWire, where the loudspeakers are 32-bit float and the graph, clocked at
// 16 kHz, resamples what their monitor hands over at 48 kHz, and where the microphone's channel
// starts with the silence that its pipe source plays until it is fed: the test judges words and
// the canceller's finding the echo, never the loudspeakers' samples, and it finds the
// microphone's audio in the channel from where its first sound came through.

#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "audio/capture/echo_cancelling_stage.hpp"
#include "audio/capture/microphone_capture.hpp"
#include "audio/capture/platform/platform_audio.hpp"
#include "audio/capture/system_audio_capture.hpp"
#include "audio/session/capture_controller.hpp"
#include "echo_signals.hpp"
#include "pcm.hpp"
#include "speech_fidelity.hpp"
#include "support/recorders.hpp"

namespace parlevo::audio {
namespace {

using namespace std::chrono_literals;
using parlevo::testing::RecordingEventSink;
using parlevo::testing::RecordingLog;
using testing::bytes_of;
using testing::NullSink;
using testing::PipeSource;
using testing::PrivatePulseServer;
using Samples = std::vector<std::int16_t>;

const PipeSource room_microphone{"room_mic", "Room Microphone", "s16le", 16000, 1};
const NullSink loudspeakers{"loudspeakers", "Laptop Speakers", 48000, 2};

// The loudspeakers' sound reaches the microphone this much later, at this level.
constexpr auto room_delay = 80ms;
constexpr double room_gain = 0.4;  // -8 dB

constexpr std::size_t piece_samples = 160;  // 10 ms
// How far ahead of the sound server's clock the loudspeakers and the microphone are fed (see
// play_in_the_room).
constexpr auto pulseaudio_output_buffer = 20ms;
constexpr auto pipewire_cushion = 150ms;

std::set<std::string> vocabulary(const std::string& words) {
  std::istringstream stream(words);
  return {std::istream_iterator<std::string>(stream), std::istream_iterator<std::string>()};
}

// Where the first sound of `channel` lies against the first sound of `fed`, which the channel
// carries: PulseAudio's pipe source hands over only what it is fed, PipeWire's plays silence from
// the stream's start until it is fed, over a second here. The canceller leaves the microphone's
// audio as it is until it has found the echo, so the first sound comes through unchanged.
std::ptrdiff_t lead_of(const Samples& channel, const Samples& fed) {
  const auto first_sound = [](const Samples& samples) {
    return std::find_if(samples.begin(), samples.end(), [](std::int16_t s) { return s != 0; }) -
           samples.begin();
  };
  return first_sound(channel) - first_sound(fed);
}

// The two voices, one line after another: each track holds its speaker's lines where they are
// spoken and silence elsewhere.
struct Interview {
  Samples interviewer;
  Samples candidate;
  std::string interviewer_words;
  std::string candidate_words;
  // Where the interviewer speaks: from the start of their first line to the end of their last.
  std::size_t interviewer_from = 0;
  std::size_t interviewer_to = 0;

  Interview(const std::vector<std::pair<bool, std::string>>& lines,
            const std::filesystem::path& folder) {
    const auto recordings = testing::transcribed_recordings();
    for (const auto& [by_candidate, name] : lines) {
      const auto recording = std::find_if(recordings.begin(), recordings.end(),
                                          [&](const auto& r) { return r.name == name; });
      if (recording == recordings.end())
        throw std::runtime_error("no recording " + name);
      const Samples spoken = testing::recording_samples(*recording, folder);
      Samples& own = by_candidate ? candidate : interviewer;
      Samples& other = by_candidate ? interviewer : candidate;
      if (!by_candidate && interviewer_to == 0)
        interviewer_from = own.size();
      own.insert(own.end(), spoken.begin(), spoken.end());
      if (!by_candidate)
        interviewer_to = own.size();
      other.resize(own.size(), 0);
      (by_candidate ? candidate_words : interviewer_words) += recording->transcript + " ";
    }
  }

  // Where `fed` lies in `channel`, found on the interviewer's lines, where the two agree.
  std::ptrdiff_t best_offset(const Samples& channel, const Samples& fed) const {
    constexpr std::ptrdiff_t search = 4000;  // a quarter of a second either way
    const std::ptrdiff_t lead = lead_of(channel, fed);
    std::ptrdiff_t best = lead;
    double best_match = -1;
    for (std::ptrdiff_t offset = lead - search; offset <= lead + search; ++offset) {
      double match = 0;
      for (std::size_t i = interviewer_from; i < interviewer_to; i += 4) {
        const auto at = static_cast<std::ptrdiff_t>(i) + offset;
        if (at >= 0 && at < std::ssize(channel))
          match += double(fed[i]) * channel[static_cast<std::size_t>(at)];
      }
      if (match > best_match) {
        best_match = match;
        best = offset;
      }
    }
    return best;
  }

  // The share of the candidate's own words (those the interviewer never says) that `heard`
  // holds: on the interviewer's side they can only have come through the loudspeakers.
  double candidate_share(const std::string& heard) const {
    const std::set<std::string> interviewers = vocabulary(interviewer_words);
    std::multiset<std::string> candidate_only;
    std::istringstream said(candidate_words);
    for (std::string word; said >> word;)
      if (!interviewers.contains(word))
        candidate_only.insert(word);
    const auto total = static_cast<double>(candidate_only.size());
    std::size_t found = 0;
    std::istringstream words(heard);
    for (std::string word; words >> word;)
      if (const auto at = candidate_only.find(word); at != candidate_only.end()) {
        candidate_only.erase(at);
        ++found;
      }
    return static_cast<double>(found) / total;
  }

  // The interviewer's lines as `channel` carries them, `channel` being the microphone's audio
  // as it came through, which may start a little before or after what was fed.
  Samples interviewer_part(const Samples& channel, const Samples& fed) const {
    const std::ptrdiff_t offset = best_offset(channel, fed);
    Samples part;
    for (std::size_t i = interviewer_from; i < interviewer_to; ++i) {
      const auto at = static_cast<std::ptrdiff_t>(i) + offset;
      part.push_back(at >= 0 && at < std::ssize(channel) ? channel[static_cast<std::size_t>(at)]
                                                         : std::int16_t{0});
    }
    return part;
  }

  double interviewer_word_error_rate(const std::string& heard) const {
    const testing::WordErrors errors = testing::word_errors(interviewer_words, heard);
    return static_cast<double>(errors.errors) / static_cast<double>(errors.words);
  }
};

// How far into `fed` `channel` carried it to the bit: the canceller leaves the microphone's audio
// as captured until it has found the loudspeakers' echo in it. The channel may start a little
// before or after where its first sound says; the first 10 ms of sound place it.
std::chrono::milliseconds unchanged_for(const Samples& channel, const Samples& fed) {
  const auto sound = std::find_if(fed.begin(), fed.end(), [](std::int16_t s) { return s != 0; });
  const auto from = static_cast<std::size_t>(sound - fed.begin());
  const auto carried = [&](std::ptrdiff_t offset, std::size_t i) {
    const auto at = static_cast<std::ptrdiff_t>(i) + offset;
    return at >= 0 && at < std::ssize(channel) && channel[static_cast<std::size_t>(at)] == fed[i];
  };
  const std::ptrdiff_t lead = lead_of(channel, fed);
  for (std::ptrdiff_t offset = lead - 4000; offset <= lead + 4000; ++offset) {
    std::size_t i = from;
    while (i < fed.size() && carried(offset, i))
      ++i;
    if (i >= from + piece_samples || i == fed.size())
      return std::chrono::milliseconds(i * 1000 / 16000);
  }
  return 0ms;
}

// What the microphone across the room hears of what the loudspeakers play.
Samples room_return(const Samples& played, const std::filesystem::path& folder) {
  const auto in = folder / "played.raw";
  const auto out = folder / "returned.raw";
  const auto played_bytes = bytes_of(played);
  std::ofstream(in, std::ios::binary)
      .write(reinterpret_cast<const char*>(played_bytes.data()),
             static_cast<std::streamsize>(played_bytes.size()));
  const std::vector<std::string> raw = {"-t", "raw", "-r", "16000", "-e", "signed-integer",
                                        "-b", "16",  "-c", "1",     "-L"};
  std::vector<std::string> command = {PARLEVO_SOX_PROGRAM, "-D"};
  command.insert(command.end(), raw.begin(), raw.end());
  command.push_back(in.string());
  command.insert(command.end(), raw.begin(), raw.end());
  // The level first, so that the reverberation never clips.
  command.insert(command.end(),
                 {out.string(), "vol", fmt::format("{}", room_gain), "reverb", "40", "50", "30",
                  "pad", fmt::format("{}", room_delay.count() / 1000.0)});
  if (!testing::run_program(command))
    throw std::runtime_error("sox failed");
  std::ifstream file(out, std::ios::binary);
  const std::vector<char> bytes{std::istreambuf_iterator<char>(file), {}};
  Samples returned(bytes.size() / 2);
  std::memcpy(returned.data(), bytes.data(), returned.size() * 2);
  returned.resize(played.size(), 0);
  return returned;
}

// A meeting program's voice output: 16 kHz mono played into the default output with a buffer of
// `ahead`. A write waits while the buffer is full, so writing keeps the output's own pace.
class Loudspeakers {
 public:
  explicit Loudspeakers(std::chrono::microseconds ahead) {
    const pa_sample_spec format{PA_SAMPLE_S16LE, 16000, 1};
    pa_buffer_attr buffer{};
    buffer.maxlength = static_cast<std::uint32_t>(-1);
    buffer.tlength = static_cast<std::uint32_t>(
        pa_usec_to_bytes(static_cast<pa_usec_t>(ahead.count()), &format));
    buffer.prebuf = static_cast<std::uint32_t>(-1);
    buffer.minreq = static_cast<std::uint32_t>(-1);
    buffer.fragsize = static_cast<std::uint32_t>(-1);
    int error = 0;
    stream_.reset(pa_simple_new(nullptr, "echo leak test", PA_STREAM_PLAYBACK, nullptr, "voice",
                                &format, nullptr, &buffer, &error));
    if (!stream_)
      throw std::runtime_error(std::string("playback: ") + pa_strerror(error));
  }

  void play(std::span<const std::int16_t> samples) const {
    int error = 0;
    if (pa_simple_write(stream_.get(), samples.data(), samples.size_bytes(), &error) < 0)
      throw std::runtime_error(std::string("playback: ") + pa_strerror(error));
  }

  // How long what is written now takes to be played.
  std::chrono::microseconds latency() const {
    int error = 0;
    return std::chrono::microseconds(pa_simple_get_latency(stream_.get(), &error));
  }

  void drain() const {
    int error = 0;
    pa_simple_drain(stream_.get(), &error);
  }

 private:
  struct Free {
    void operator()(pa_simple* stream) const { pa_simple_free(stream); }
  };
  std::unique_ptr<pa_simple, Free> stream_;
};

// Plays `played` and feeds `heard` into the microphone on one clock: the microphone's piece of a
// moment goes in when the loudspeakers play that moment, that is, as far behind the player's
// writes as its buffer holds.
std::chrono::microseconds play_in_the_room(const testing::PipeFeed& microphone,
                                           const Samples& played, const Samples& heard) {
  // PipeWire plays the loudspeakers and records the microphone's pipe source on its graph's clock,
  // which waits for no writer: whatever has not come in time is made up with silence, each on
  // its own, as when this writer is held up by a busy machine. The microphone's audio would be
  // cut into pieces and the echo's delay would jump. There, both are fed well ahead of the
  // clock, the microphone by a cushion of silence in its pipe ahead of its audio and the
  // loudspeakers by a buffer as long: the echo keeps its delay, and a hold-up shorter than the
  // cushion changes nothing. PulseAudio's pipe source takes what it is fed when it comes.
  const bool on_pipewire = testing::on_pipewire();
  const Loudspeakers speakers(on_pipewire ? pipewire_cushion : pulseaudio_output_buffer);
  // A second of silence lets the output's buffer settle before its latency is read.
  const Samples silence(piece_samples, 0);
  for (int i = 0; i < 100; ++i)
    speakers.play(silence);
  const std::chrono::microseconds latency = speakers.latency();
  const auto behind = static_cast<std::size_t>(latency / 10ms);
  const auto piece = [](const Samples& s, std::size_t n) {
    return std::span(s).subspan(n * piece_samples, piece_samples);
  };
  if (on_pipewire)
    microphone.write(
        bytes_of(Samples(static_cast<std::size_t>(pipewire_cushion.count()) * 16000 / 1000, 0)));
  const std::size_t pieces = played.size() / piece_samples;
  for (std::size_t n = 0; n < pieces + behind; ++n) {
    speakers.play(n < pieces ? piece(played, n) : std::span(silence));
    if (n >= behind)
      microphone.write(bytes_of(piece(heard, n - behind)));
  }
  speakers.drain();
  return latency;
}

// One capture session on the platform's library with the echo-cancelling stage; its
// speech-to-text sessions keep what their channels carry.
struct Session {
  std::shared_ptr<RecordingLog> log = RecordingLog::install();
  std::shared_ptr<RecordingEventSink> events = std::make_shared<RecordingEventSink>();
  boost::asio::thread_pool runtime{2};
  Samples interviewer;
  Samples candidate;
  CaptureController controller{
      runtime.get_executor(), AppHandle(events),
      CaptureServices{
          MicrophoneCapture(make_platform_audio_device_library()),
          [this](SttSessionInputs in) -> boost::asio::awaitable<Status> {
            Samples& kept = in.speaker == interviewer_label ? interviewer : candidate;
            while (const std::optional<AudioChunk> chunk = co_await in.chunks.receive())
              testing::append_samples(kept, *chunk);
            co_return Status{};
          },
          SystemAudioCapture(make_platform_audio_device_library()),
          start_echo_cancelling_stage,
      },
      "wss://127.0.0.1:1/"};

  ~Session() { runtime.join(); }
};

TEST(EchoLeak, TheCandidateIsTranscribedOnceAndTheInterviewerAsWithoutLoudspeakers) {
  testing::PrivateFolder folder;
  const Interview interview({{true, "sense_and_sensibility_01_austen_64kb-0870"},
                             {false, "sense_and_sensibility_01_austen_64kb-0920"},
                             {true, "sense_and_sensibility_01_austen_64kb-0890"}},
                            folder.path());
  const Samples microphone =
      testing::mixed(interview.interviewer, room_return(interview.candidate, folder.path()));

  PrivatePulseServer server({room_microphone}, {}, loudspeakers);
  // Held open from the start: a pipe source without a writer makes up silence of its own.
  const auto microphone_feed = server.open_feed(room_microphone.name);
  Session session;
  ASSERT_TRUE(session.controller.start_capture(1, nlohmann::json::object()).ok());
  ASSERT_TRUE(session.events->wait_for("mic-started")) << server.daemon_log();
  ASSERT_TRUE(session.events->wait_for("system-audio-started")) << server.daemon_log();
  const auto latency = play_in_the_room(*microphone_feed, interview.candidate, microphone);
  std::this_thread::sleep_for(300ms);  // the last pieces on their way through
  ASSERT_TRUE(session.controller.stop_capture().ok());
  ASSERT_TRUE(session.events->wait_for("capture-stopped"));
  RecordProperty("output_latency_us", std::to_string(latency.count()));
  RecordProperty("microphone_unchanged_ms",
                 std::to_string(unchanged_for(session.interviewer, microphone).count()));

  std::vector<std::string> told = session.log->messages();
  std::erase_if(told,
                [](const std::string& m) { return !m.starts_with("INFO Echo cancellation"); });
  // Once whether it runs; then, here, that the loudspeakers' echo was heard.
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(told.front(), "INFO Echo cancellation: on");
  EXPECT_EQ(std::count(told.begin(), told.end(), told.front()), 1);
  EXPECT_TRUE(std::any_of(told.begin(), told.end(), [](const std::string& m) {
    return m.starts_with("INFO Echo cancellation: echo of the system audio heard, ");
  }));
  EXPECT_GE(session.candidate.size(), interview.candidate.size());
  // Without cancellation the interviewer's channel carries what the microphone hears, to the bit.
  const std::string alone = testing::words_heard(interview.interviewer);
  const std::string leaking = testing::words_heard(microphone);
  const std::string cleaned = testing::words_heard(session.interviewer);
  // The interviewer's own lines, cut out of each, so that what the recogniser makes of the audio
  // around them does not count.
  const std::string alone_lines = testing::words_heard(
      interview.interviewer_part(interview.interviewer, interview.interviewer));
  const std::string cleaned_lines =
      testing::words_heard(interview.interviewer_part(session.interviewer, microphone));
  const auto figures = [&](const char* name, const std::string& heard) {
    RecordProperty(fmt::format("{}_heard", name), heard);
    RecordProperty(fmt::format("{}_candidate_share", name),
                   fmt::format("{:.3f}", interview.candidate_share(heard)));
    RecordProperty(fmt::format("{}_interviewer_wer", name),
                   fmt::format("{:.3f}", interview.interviewer_word_error_rate(heard)));
  };
  figures("alone", alone);
  figures("without", leaking);
  figures("with", cleaned);
  figures("alone_lines", alone_lines);
  figures("with_lines", cleaned_lines);

  // The loudspeakers do leak: the recogniser takes the candidate's words for the interviewer's.
  EXPECT_GE(interview.candidate_share(leaking), 0.3) << leaking;
  // Cancelled, a few words of the candidate's still come through now and then (up to 4 of 34 in
  // the runs seen); a canceller that does not work leaves about 60 %.
  EXPECT_LE(interview.candidate_share(cleaned), 0.2) << cleaned;
  EXPECT_LE(interview.interviewer_word_error_rate(cleaned_lines),
            interview.interviewer_word_error_rate(alone_lines) + 0.1)
      << cleaned_lines << " | " << alone_lines;
}

}  // namespace
}  // namespace parlevo::audio
