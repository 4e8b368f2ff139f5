#pragma once
// The processes of a private sound server, each started in a folder of the test's own with its
// home, configuration, state and runtime folders moved into it, so that nothing of the machine's
// own sound server (or of the user's settings) takes part.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "private_pulse_server.hpp"

namespace parlevo::audio::testing {

// Processes that run together, ended newest first (a server's clients before the server) when
// this goes.
class ProcessGroup {
 public:
  ProcessGroup() = default;
  ~ProcessGroup();
  ProcessGroup(ProcessGroup&&) = default;
  ProcessGroup& operator=(ProcessGroup&&);

  void add(std::unique_ptr<ChildProcess> process) { processes_.push_back(std::move(process)); }
  // Whether one of them has ended by itself.
  bool any_ended();
  // Whether all of them still run; any thread may ask.
  bool all_running() const;
  // Ends all of them at once (SIGKILL), newest first, as in a crash.
  void kill();
  // Sends each of them a signal.
  void signal(int number) const;

 private:
  void end();
  std::vector<std::unique_ptr<ChildProcess>> processes_;
};

// PulseAudio's daemon with only the modules of `script`. The server's socket is
// `folder / "native"`; returns once it accepts connections, which is after the script has run.
ProcessGroup start_pulseaudio(const std::filesystem::path& folder,
                              const std::filesystem::path& script);

// The private PipeWire's graph: its clock rate and the longest period, in frames, it runs with.
constexpr std::size_t pipewire_clock_rate = 16000;
constexpr std::size_t pipewire_max_period_frames = 2048;

// A session bus, PipeWire with its graph clocked at 16 kHz, WirePlumber (without the machine's
// own devices) and PipeWire's PulseAudio server; returns once that accepts connections on
// `pipewire_pulse_socket(folder)`, with no device yet.
ProcessGroup start_pipewire(const std::filesystem::path& folder);
std::filesystem::path pipewire_pulse_socket(const std::filesystem::path& folder);

// This process's environment, as NAME=value entries.
std::vector<std::string> this_process_environment();

// The daemons' diagnostics, written by every process of the group: in the private folder, or,
// while sound server logs are kept, in that folder, named after the running test, so that a test
// killed for hanging leaves them behind too.
std::filesystem::path daemon_log_path(const std::filesystem::path& folder);

// Where sound server logs are kept, when PARLEVO_TEST_SOUND_SERVER_LOGS names a folder: the
// daemons then log at their debug level, and the logs of the tests that failed stay there.
std::optional<std::filesystem::path> kept_logs_folder();

}  // namespace parlevo::audio::testing
