#pragma once
// A sound server of the test's own that speaks PulseAudio's protocol: its own folder, a
// native-protocol socket in it, a null sink as the default output (whose monitor is the one
// output endpoint) and pipe sources fed by the test. It is PulseAudio's own daemon, or PipeWire
// with WirePlumber and PipeWire's PulseAudio server (`tested_sound_server()` tells which). While
// it lives, PULSE_SERVER points this process's PulseAudio clients at it. Its processes are
// stopped when the object goes, and they die with the test process if that dies first.

#include <sys/types.h>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace parlevo::audio::testing {

class ProcessGroup;

// The sound servers that answer PulseAudio's clients on a desktop.
enum class SoundServer { pulseaudio, pipewire };

// The one the tests run against: PipeWire when PARLEVO_TEST_SOUND_SERVER is "pipewire",
// PulseAudio otherwise. The test suite runs the sound tests once with each.
SoundServer tested_sound_server();

// Whether the tested server is PipeWire, whose graph runs at one clock rate (16 kHz here) and
// resamples every stream to it, whose null sinks are always 32-bit float and whose pipe sources
// play silence while nothing is written: tests say so where they check something else there.
inline bool on_pipewire() {
  return tested_sound_server() == SoundServer::pipewire;
}

struct PipeSource {
  std::string name;
  std::string description;
  std::string format;  // PulseAudio's name: "s16le", "float32le", "s32le", ...
  std::uint32_t rate;
  std::uint16_t channels;
};

// A folder of the test's own under the temporary folder, removed with everything in it.
class PrivateFolder {
 public:
  PrivateFolder();
  ~PrivateFolder();
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A sound server's log kept outside its private folder while logs are kept (see
// daemon_log_path): it stays there only when the test failed.
class KeptLog {
 public:
  explicit KeptLog(std::filesystem::path log) : path_(std::move(log)) {}
  ~KeptLog();
  KeptLog(const KeptLog&) = delete;
  KeptLog& operator=(const KeptLog&) = delete;

 private:
  std::filesystem::path path_;
};

// A child process that is ended (SIGTERM, then SIGKILL if it lingers) and reaped when this goes.
class ChildProcess {
 public:
  ChildProcess() = default;
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  // Starts a program (a full path and its arguments) with `environment`, its output appended to
  // `log`; it is killed when the test process dies.
  ChildProcess(const std::vector<std::string>& arguments, std::vector<std::string> environment,
               const std::filesystem::path& log);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Whether it has ended by itself (it is then reaped).
  bool ended();
  // Whether it still runs; leaves an ended one to be reaped, so that any thread may ask.
  bool running() const;
  // Ends it at once (SIGKILL) and reaps it.
  void kill();
  // Sends it a signal, if it runs.
  void signal(int number) const;

 private:
  pid_t pid_ = -1;
};

// Points this process's PulseAudio clients at one server address; the earlier setting comes
// back when this goes.
class PulseServerSetting {
 public:
  explicit PulseServerSetting(const std::string& address);
  ~PulseServerSetting();
  PulseServerSetting(const PulseServerSetting&) = delete;
  PulseServerSetting& operator=(const PulseServerSetting&) = delete;

 private:
  std::optional<std::string> previous_;
};

// A source that records silence in real time, in blocks as small as its recorders ask for (on
// PipeWire, in the graph's quantum).
struct SilentSource {
  std::string name;
  std::string description;
  std::uint32_t rate;
  std::uint16_t channels;
};

// An output device that plays into nothing, in real time; its monitor carries what it plays. It
// takes signed 16-bit samples on PulseAudio and 32-bit float on PipeWire.
struct NullSink {
  std::string name = "speakers";
  std::string description = "Test Speakers";
  std::uint32_t rate = 44100;
  std::uint16_t channels = 2;
};

// A pipe source's writing end, held open between writes: a paced writer that reopened the pipe
// for every piece would let the source see its writer go away each time.
class PipeFeed {
 public:
  explicit PipeFeed(const std::filesystem::path& pipe);
  ~PipeFeed();
  PipeFeed(const PipeFeed&) = delete;
  PipeFeed& operator=(const PipeFeed&) = delete;

  // Both writes throw, saying so, once nothing reads the pipe any more: its source was unloaded
  // or the sound server ended.
  //
  // Writes all of `bytes`; the source hands them to its recorders as they come.
  void write(std::span<const std::uint8_t> bytes) const;
  // Writes `bytes` (at most 4096, which a pipe takes whole or not at all) if the pipe has room
  // for them, without waiting: a source that nobody records may stop reading its pipe, as a
  // microphone nobody records drops what it hears. False when they did not fit.
  bool try_write(std::span<const std::uint8_t> bytes) const;

 private:
  // The failure of a write that failed with errno.
  std::system_error write_failure() const;

  std::filesystem::path pipe_;
  int fd_;
};

// A player writing into one output in real time, fed piece by piece as a meeting program plays a
// call: what is written is played a fraction of a second later. Playing ends when this goes.
class PlaybackFeed {
 public:
  // The player runs with `environment` (NAME=value entries).
  PlaybackFeed(const std::string& player_program, const std::string& server, const NullSink& output,
               std::vector<std::string> environment);
  ~PlaybackFeed();
  PlaybackFeed(const PlaybackFeed&) = delete;
  PlaybackFeed& operator=(const PlaybackFeed&) = delete;

  // Signed 16-bit samples at the output's rate and channel count.
  void write(std::span<const std::uint8_t> bytes) const;

 private:
  int fd_ = -1;
  std::unique_ptr<ChildProcess> player_;
};

class PrivatePulseServer {
 public:
  // The first pipe source, or else the first silent source, is made the default source; the
  // null sink, if any, the default output. Throws when the server cannot be started.
  explicit PrivatePulseServer(const std::vector<PipeSource>& sources,
                              const std::vector<SilentSource>& silent_sources = {},
                              const std::optional<NullSink>& output = NullSink{});
  ~PrivatePulseServer();
  PrivatePulseServer(const PrivatePulseServer&) = delete;
  PrivatePulseServer& operator=(const PrivatePulseServer&) = delete;

  SoundServer sound_server() const { return sound_server_; }
  // Where clients reach it, as PULSE_SERVER names it ("unix:" and a socket's path).
  const std::string& address() const { return address_; }

  // Writes samples into a pipe source, which hands them to its recorders as they come.
  void feed(std::string_view source, std::span<const std::uint8_t> bytes) const;

  // A writing end of a pipe source for a writer that feeds it piece by piece.
  std::unique_ptr<PipeFeed> open_feed(std::string_view source) const;

  // Unloads a device's module (a pipe source, a silent source or an output), as when a device is
  // unplugged.
  void unplug(std::string_view device) const;

  // Loads a pipe source, as when a microphone is plugged in; it is fed like the first ones.
  void plug_in(const PipeSource& source);
  // Loads a second output, as when a headset is plugged in.
  void plug_in(const NullSink& output);

  // Makes a source the default input, or an output the default output, as a desktop's sound
  // settings (or its session manager, when a headset is plugged in) do.
  void set_default_source(std::string_view source) const;
  void set_default_output(std::string_view output) const;
  // Mutes or unmutes a source at the sound server, as a desktop's mute key does.
  void set_source_mute(std::string_view source, bool muted) const;

  // A player into one output by name (the first one or one plugged in), fed piece by piece.
  std::unique_ptr<PlaybackFeed> open_playback(std::string_view output) const;

  // Whether the server's processes still run (false once one has ended: crashed, say).
  bool running() const;

  // Ends the server at once (SIGKILL), as when the sound server crashes; its clients lose their
  // connections and streams.
  void kill();
  // Stops the server's processes where they are (SIGSTOP), as when the sound server hangs: its
  // clients' sockets stay open and nothing answers them. resume() lets them go on.
  void freeze() const;
  void resume() const;
  // Starts the server again on the same address with the devices it started with, as after a
  // crash or a restart of the sound server; ends it first if it still runs.
  void restart();

  // Plays signed 16-bit samples at the null sink's rate and channel count into it, as a meeting
  // program plays a voice; returns once they have been played.
  void play(std::span<const std::uint8_t> bytes) const;

  // The server's diagnostics, for failure messages.
  std::string daemon_log() const;

 private:
  void start_server();
  void make_devices_on_pipewire();
  std::string pactl(const std::vector<std::string>& arguments) const;
  std::size_t index_of(std::string_view source) const;
  const NullSink& output_named(std::string_view output) const;
  std::vector<std::string> player_environment() const;
  std::filesystem::path path(std::string_view name) const { return folder_.path() / name; }

  // In this order, so that the setting goes first, then the server, then its folder; also when
  // the constructor fails half-way.
  PrivateFolder folder_;
  KeptLog kept_log_;
  SoundServer sound_server_;
  std::vector<PipeSource> sources_;
  std::vector<SilentSource> silent_sources_;
  std::optional<NullSink> output_;
  // What was plugged in after the start.
  std::vector<PipeSource> plugged_sources_;
  std::vector<NullSink> plugged_outputs_;
  std::string address_;
  std::unique_ptr<ProcessGroup> processes_;
  // Each source's module, by the source's name.
  std::map<std::string, std::string, std::less<>> modules_;
  std::optional<PulseServerSetting> pulse_server_;
};

// Runs a program (a full path and its arguments) to its end, with this process's environment
// or with `environment` (NAME=value entries); true when it exits with 0.
bool run_program(std::vector<std::string> arguments);
bool run_program(std::vector<std::string> arguments, std::vector<std::string> environment);
// Runs a program to its end and returns what it wrote to its standard output; nothing when it
// fails.
std::optional<std::string> program_output(std::vector<std::string> arguments);

// A PulseAudio server address at which nothing listens, set for this process while it lives.
class NoPulseServer {
 private:
  PrivateFolder folder_;
  PulseServerSetting pulse_server_{"unix:" + (folder_.path() / "nothing-listens-here").string()};
};

}  // namespace parlevo::audio::testing
