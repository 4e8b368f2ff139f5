/*
 * Runs a private sound server for tests inside a temporary folder, either a PulseAudio daemon
 * driven by a startup script or PipeWire whose devices are loaded afterwards through pactl, and
 * lets a test feed its pipe sources, play into its null sinks, plug and unplug devices, and
 * freeze, kill or restart it. PrivatePulseServer writes the folder's configuration, starts the
 * processes in start_server and records each device's module number in modules_ so that unplug can
 * unload it. Audio goes in through PipeFeed, which writes a pipe source's named pipe, or
 * PlaybackFeed, which writes to a pacat player's standard input. ChildProcess owns each spawned
 * process and ends it on destruction, and KeptLog keeps the daemon's log only when the running
 * test failed.
 */
#include "private_pulse_server.hpp"

#include "sound_server_processes.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

// Passed unchanged by program_output, so pactl sees this process's own environment.
extern char** environ;

namespace parlevo::audio::testing {
namespace {

using namespace std::chrono_literals;

// The players' PulseAudio client configuration, in the server's folder (see player_environment).
constexpr std::string_view player_configuration = "player-client.conf";

// Reads errno at the moment of the call, so it must come right after the failing call;
// PlaybackFeed first copies posix_spawn's returned code into errno, since posix_spawn reports its
// error that way rather than through errno.
std::system_error system_failure(const std::string& what) {
  return std::system_error(errno, std::generic_category(), what);
}

// Closes its descriptor at scope end. A negative value is held but never closed, so a failed open
// can be wrapped first and checked afterwards, as ChildProcess does with its log. Copying is
// deleted so only one owner closes the descriptor.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Builds a null-terminated argv or envp array pointing into `strings`; the pointers stay valid
// only while those strings live unchanged, so callers keep both vectors side by side as locals.
std::vector<char*> pointers_to(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (auto& s : strings)
    pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Builds a PulseAudio script: the native protocol on folder/native with anonymous access, then the
// optional null sink, each pipe source on folder/<name>.pipe, and each silent source as a null
// source. start_server relies on this load order to number the modules.
std::string startup_script(const std::filesystem::path& folder,
                           const std::vector<PipeSource>& sources,
                           const std::vector<SilentSource>& silent_sources,
                           const std::optional<NullSink>& output) {
  std::ostringstream script;
  script << "load-module module-native-protocol-unix auth-anonymous=1 socket="
         << (folder / "native").string() << "\n";
  if (output)
    script << "load-module module-null-sink sink_name=" << output->name << " rate=" << output->rate
           << " channels=" << output->channels
           << " format=s16le sink_properties=\"device.description='" << output->description
           << "'\"\n";
  for (const PipeSource& source : sources)
    script << "load-module module-pipe-source source_name=" << source.name
           << " file=" << (folder / (source.name + ".pipe")).string() << " format=" << source.format
           << " rate=" << source.rate << " channels=" << source.channels
           << " source_properties=\"device.description='" << source.description << "'\"\n";
  for (const SilentSource& source : silent_sources)
    script << "load-module module-null-source source_name=" << source.name
           << " rate=" << source.rate << " channels=" << source.channels
           << " format=s16le description='" << source.description << "'\n";
  // The first pipe source is preferred as the default source, then the first silent source; with
  // neither, no default is set.
  if (!sources.empty())
    script << "set-default-source " << sources.front().name << "\n";
  else if (!silent_sources.empty())
    script << "set-default-source " << silent_sources.front().name << "\n";
  if (output)
    script << "set-default-sink " << output->name << "\n";
  return script.str();
}

}  // namespace

// Runs with this test process's own environment.
bool run_program(std::vector<std::string> arguments) {
  return run_program(std::move(arguments), this_process_environment());
}

// posix_spawn does not search PATH, so argv[0] must be a full path. Returns false when the spawn
// fails; otherwise it waits, retrying on EINTR, and succeeds only on a normal exit with status 0.
bool run_program(std::vector<std::string> arguments, std::vector<std::string> environment) {
  std::vector<char*> argv = pointers_to(arguments);
  std::vector<char*> envp = pointers_to(environment);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0)
    return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Captures the program's standard output. Returns nullopt when the pipe or the spawn fails, or
// when the program does not exit normally with status 0. The pipe is close-on-exec, but the
// child's dup2 onto stdout yields a copy without that flag.
std::optional<std::string> program_output(std::vector<std::string> arguments) {
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0)
    return std::nullopt;
  const FileDescriptor reading(pipe_ends[0]);
  std::optional<FileDescriptor> writing(std::in_place, pipe_ends[1]);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, writing->get(), STDOUT_FILENO);
  std::vector<char*> argv = pointers_to(arguments);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must be closed before reading, or read would never see end of file
  // while this process still holds a writer.
  writing.reset();
  if (spawned != 0)
    return std::nullopt;
  std::string output;
  char buffer[4096];
  // Reads until end of file; a read error other than EINTR stops reading, yet the child is still
  // waited for.
  for (ssize_t got; (got = ::read(reading.get(), buffer, sizeof buffer)) != 0;) {
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      break;
    output.append(buffer, static_cast<std::size_t>(got));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::nullopt;
  return output;
}

// PARLEVO_TEST_SOUND_SERVER set to exactly "pipewire" picks PipeWire; any other value, or none,
// picks PulseAudio.
SoundServer tested_sound_server() {
  const char* chosen = std::getenv("PARLEVO_TEST_SOUND_SERVER");
  return chosen && std::string_view(chosen) == "pipewire" ? SoundServer::pipewire
                                                          : SoundServer::pulseaudio;
}

// kept_log_ is initialised from folder_.path(), which relies on folder_ being declared before it
// so the folder already exists.
PrivatePulseServer::PrivatePulseServer(const std::vector<PipeSource>& sources,
                                       const std::vector<SilentSource>& silent_sources,
                                       const std::optional<NullSink>& output)
    : kept_log_(daemon_log_path(folder_.path())),
      sound_server_(tested_sound_server()),
      sources_(sources),
      silent_sources_(silent_sources),
      output_(output) {
  std::filesystem::create_directory(path("config"));
  std::filesystem::create_directory(path("runtime"));
  // owner_all replaces the folder's permissions, leaving it readable and writable by its owner
  // only.
  std::filesystem::permissions(path("runtime"), std::filesystem::perms::owner_all);
  // The players' client configuration turns off shared memory; player_environment points each
  // player at it.
  std::ofstream(path(player_configuration)) << "enable-shm = no\n";
  // For PulseAudio the script must be on disk before start_server runs it; PipeWire's socket lies
  // where pipewire_pulse_socket says.
  if (sound_server_ == SoundServer::pulseaudio) {
    std::ofstream(path("startup.pa"))
        << startup_script(folder_.path(), sources_, silent_sources_, output_);
    address_ = "unix:" + path("native").string();
  } else {
    address_ = "unix:" + pipewire_pulse_socket(folder_.path()).string();
  }
  start_server();
  // Set only after start_server has returned, so a start that throws leaves pulse_server_ unset.
  pulse_server_.emplace(address_);
}

// Ends any previous process group before a new one starts. For PipeWire the devices are loaded
// over the protocol afterwards; for PulseAudio their numbers follow from the script.
void PrivatePulseServer::start_server() {
  processes_.reset();
  if (sound_server_ == SoundServer::pipewire) {
    processes_ = std::make_unique<ProcessGroup>(start_pipewire(folder_.path()));
    make_devices_on_pipewire();
    return;
  }
  processes_ = std::make_unique<ProcessGroup>(start_pulseaudio(folder_.path(), path("startup.pa")));
  // The script's modules are numbered in load order: the protocol, the null sink, the pipe
  // sources, then the silent sources.
  if (output_)
    modules_[output_->name] = "1";
  // With an output, two pipe sources and one silent source, the output gets "1", the pipe sources
  // "2" and "3", and the silent source "4"; without an output the pipe sources start at "1".
  std::size_t module = output_ ? 2 : 1;
  for (const PipeSource& pipe : sources_)
    modules_[pipe.name] = std::to_string(module++);
  for (const SilentSource& silent : silent_sources_)
    modules_[silent.name] = std::to_string(module++);
}

// Runs pactl against this server and returns what it printed. On failure it throws with the
// arguments and the whole daemon log, so the test's failure shows why.
std::string PrivatePulseServer::pactl(const std::vector<std::string>& arguments) const {
  std::vector<std::string> command = {PARLEVO_PACTL_PROGRAM, "-s", address_};
  command.insert(command.end(), arguments.begin(), arguments.end());
  if (auto output = program_output(command))
    return *output;
  std::string told;
  for (const auto& argument : arguments)
    told += " " + argument;
  throw std::runtime_error("pactl" + told + " failed:\n" + daemon_log());
}

// PipeWire's PulseAudio server runs no script: its devices are loaded through the protocol, each
// answering with its module's number. PipeWire has no null source: a virtual source made by the
// null sink's module records silence in its place. WirePlumber applies the chosen defaults a
// moment after they are asked for, so the server is ready once it reports them.
void PrivatePulseServer::make_devices_on_pipewire() {
  // PipeWire reads the properties as one quoted value whose own values are quoted in turn.
  const auto described = [](const std::string& property, const std::string& description) {
    return property + "='device.description=\"" + description + "\"'";
  };
  // Trims trailing spaces and newlines, so "17\n" gives "17"; an answer of only blanks gives an
  // empty string, because npos plus one wraps to zero.
  const auto loaded = [](std::string answer) {
    return answer.substr(0, answer.find_last_not_of(" \n") + 1);
  };
  if (output_)
    modules_[output_->name] = loaded(pactl(
        {"load-module", "module-null-sink", "sink_name=" + output_->name,
         "rate=" + std::to_string(output_->rate), "channels=" + std::to_string(output_->channels),
         described("sink_properties", output_->description)}));
  for (const PipeSource& source : sources_)
    modules_[source.name] = loaded(
        pactl({"load-module", "module-pipe-source", "source_name=" + source.name,
               "file=" + path(source.name + ".pipe").string(), "format=" + source.format,
               "rate=" + std::to_string(source.rate), "channels=" + std::to_string(source.channels),
               described("source_properties", source.description)}));
  // Each silent source becomes a null sink whose node is declared a virtual source; one channel
  // maps to mono, and any other count is given the front-left, front-right map.
  for (const SilentSource& source : silent_sources_)
    modules_[source.name] = loaded(
        pactl({"load-module", "module-null-sink", "media.class=Audio/Source/Virtual",
               "sink_name=" + source.name, "rate=" + std::to_string(source.rate),
               "channels=" + std::to_string(source.channels),
               source.channels == 1 ? "channel_map=mono" : "channel_map=front-left,front-right",
               described("sink_properties", source.description)}));

  std::optional<std::string> default_source;
  if (!sources_.empty())
    default_source = sources_.front().name;
  else if (!silent_sources_.empty())
    default_source = silent_sources_.front().name;
  // Gives WirePlumber up to 20 seconds, polling every 20 ms, to report both defaults.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Asks for the current default; on a mismatch it asks once more for the wanted device and
  // reports false, so each failed check repeats the request.
  const auto is_default = [&](const char* kind, const std::string& name) {
    const auto answer =
        program_output({PARLEVO_PACTL_PROGRAM, "-s", address_, std::string("get-default-") + kind});
    if (answer && loaded(*answer) == name)
      return true;
    program_output(
        {PARLEVO_PACTL_PROGRAM, "-s", address_, std::string("set-default-") + kind, name});
    return false;
  };
  // The sink is only checked once the source already matches, and either check is skipped when
  // there is nothing to make default.
  while (!((!default_source || is_default("source", *default_source)) &&
           (!output_ || is_default("sink", output_->name)))) {
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("PipeWire did not take the default devices:\n" + daemon_log());
    std::this_thread::sleep_for(20ms);
  }
}

// Each of these three does nothing when no process group has been started.
void PrivatePulseServer::kill() {
  if (processes_)
    processes_->kill();
}

// SIGSTOP freezes the server's processes until resume sends SIGCONT.
void PrivatePulseServer::freeze() const {
  if (processes_)
    processes_->signal(SIGSTOP);
}

void PrivatePulseServer::resume() const {
  if (processes_)
    processes_->signal(SIGCONT);
}

// The new server takes over the socket file that a killed one left behind. A killed server
// leaves its pipe sources' pipes behind too, which the new one would refuse to make anew.
void PrivatePulseServer::restart() {
  // Ending the old group first frees the socket file. Only the constructor's devices come back:
  // plugged devices lose their pipes, their module entries and their records, and start_server
  // numbers the rest anew.
  processes_.reset();
  for (const auto& pipes : {sources_, plugged_sources_})
    for (const PipeSource& source : pipes)
      std::filesystem::remove(path(source.name + ".pipe"));
  for (const PipeSource& plugged : plugged_sources_)
    modules_.erase(plugged.name);
  for (const NullSink& plugged : plugged_outputs_)
    modules_.erase(plugged.name);
  plugged_sources_.clear();
  plugged_outputs_.clear();
  start_server();
}

namespace {

// Properties as one quoted value whose own values are quoted in turn, which both servers read.
std::string described(const std::string& property, const std::string& description) {
  return property + "='device.description=\"" + description + "\"'";
}

// The module's number that pactl answers a load with.
std::string module_number(const std::string& answer) {
  return answer.substr(0, answer.find_last_not_of(" \n") + 1);
}

}  // namespace

// Loads a pipe source into the running server. The module number is kept for unplug, and the
// source is recorded so open_feed can find its pipe and restart can remove it. When pactl throws,
// nothing is recorded.
void PrivatePulseServer::plug_in(const PipeSource& source) {
  modules_[source.name] = module_number(
      pactl({"load-module", "module-pipe-source", "source_name=" + source.name,
             "file=" + path(source.name + ".pipe").string(), "format=" + source.format,
             "rate=" + std::to_string(source.rate), "channels=" + std::to_string(source.channels),
             described("source_properties", source.description)}));
  plugged_sources_.push_back(source);
}

// Unlike the startup sinks on PipeWire, this sink is asked for s16le explicitly; once recorded,
// output_named and open_playback can use it.
void PrivatePulseServer::plug_in(const NullSink& output) {
  modules_[output.name] = module_number(
      pactl({"load-module", "module-null-sink", "sink_name=" + output.name, "format=s16le",
             "rate=" + std::to_string(output.rate), "channels=" + std::to_string(output.channels),
             described("sink_properties", output.description)}));
  plugged_outputs_.push_back(output);
}

// These wrappers throw through pactl when the server refuses the request.
void PrivatePulseServer::set_default_source(std::string_view source) const {
  pactl({"set-default-source", std::string(source)});
}

void PrivatePulseServer::set_default_output(std::string_view output) const {
  pactl({"set-default-sink", std::string(output)});
}

void PrivatePulseServer::set_source_mute(std::string_view source, bool muted) const {
  pactl({"set-source-mute", std::string(source), muted ? "1" : "0"});
}

// Searches the constructor's output first, then plugged outputs in plug order, so the first with a
// matching name wins; an unknown name throws invalid_argument.
const NullSink& PrivatePulseServer::output_named(std::string_view output) const {
  if (output_ && output_->name == output)
    return *output_;
  for (const NullSink& plugged : plugged_outputs_)
    if (plugged.name == output)
      return plugged;
  throw std::invalid_argument("no output " + std::string(output));
}

// The players hand their audio to the server inside their messages rather than in shared
// memory. PulseAudio's daemon (16.1) keeps a player's shared blocks while its outputs and their
// monitors' recorders still hold them, and a player that leaves then races the daemon's own
// threads over its count of them: it aborts ("Assertion 'pa_atomic_load(&b->pool->stat.
// n_imported) > 0' failed"), now and then, when a player leaves as the device is switched.
std::vector<std::string> PrivatePulseServer::player_environment() const {
  // Any inherited PULSE_CLIENTCONFIG is dropped, so the only one the player sees points at the
  // folder's configuration.
  std::vector<std::string> environment = this_process_environment();
  std::erase_if(environment, [](std::string_view variable) {
    return variable.starts_with("PULSE_CLIENTCONFIG=");
  });
  environment.push_back("PULSE_CLIENTCONFIG=" + path(player_configuration).string());
  return environment;
}

// The output must be known to output_named, which throws otherwise, before a player is started.
std::unique_ptr<PlaybackFeed> PrivatePulseServer::open_playback(std::string_view output) const {
  return std::make_unique<PlaybackFeed>(PARLEVO_PACAT_PROGRAM, address_, output_named(output),
                                        player_environment());
}

// False before the first start; afterwards true only while the group reports every process
// running.
bool PrivatePulseServer::running() const {
  return processes_ && processes_->all_running();
}

// The player reads what it plays from a pipe. Its latency is short, so that what is written is
// played soon after, and long enough that a player held up by a busy machine does not run dry:
// the server would then drop what comes late.
PlaybackFeed::PlaybackFeed(const std::string& player_program, const std::string& server,
                           const NullSink& output, std::vector<std::string> environment) {
  // A player that ended (refused by the server, say) makes a write fail rather than end the test.
  std::signal(SIGPIPE, SIG_IGN);
  // The read end becomes the player's standard input and this side keeps the write end in fd_. The
  // parent's copy of the read end closes at scope end, so the player sees end of input once fd_ is
  // closed.
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0)
    throw system_failure("pipe");
  const FileDescriptor reading(pipe_ends[0]);
  fd_ = pipe_ends[1];
  std::vector<std::string> arguments = {player_program,
                                        "--playback",
                                        "-s",
                                        server,
                                        "-d",
                                        output.name,
                                        "--raw",
                                        "--format=s16le",
                                        "--rate=" + std::to_string(output.rate),
                                        "--channels=" + std::to_string(output.channels),
                                        "--latency-msec=200"};
  std::vector<char*> argv = pointers_to(arguments);
  std::vector<char*> envp = pointers_to(environment);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, reading.get(), STDIN_FILENO);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error rather than setting errno, so errno is set from it before
  // system_failure reads it.
  if (spawned != 0) {
    ::close(fd_);
    errno = spawned;
    throw system_failure("spawn " + player_program);
  }
  player_ = std::make_unique<ChildProcess>(pid);
}

// Closing the pipe first gives the player end of input; the reset then ends the player through
// ChildProcess's destructor if it has not already exited.
PlaybackFeed::~PlaybackFeed() {
  ::close(fd_);
  player_.reset();
}

// Loops over partial writes and retries on EINTR. With SIGPIPE ignored, a player that has ended
// makes the write fail with EPIPE, which throws.
void PlaybackFeed::write(std::span<const std::uint8_t> bytes) const {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR)
      continue;
    if (written < 0)
      throw system_failure("write to the player");
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
}

PrivatePulseServer::~PrivatePulseServer() = default;

// Acts only on logs inside the kept-logs folder. The log is removed when the current test passed;
// when it failed, or no test is running, it is kept and its path printed.
KeptLog::~KeptLog() {
  if (!kept_logs_folder() || path_.parent_path() != *kept_logs_folder())
    return;
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::error_code ignored;
  if (test && !test->result()->Failed())
    std::filesystem::remove(path_, ignored);
  else
    std::cerr << "sound server log kept: " << path_.string() << "\n";
}

// mkdtemp replaces the XXXXXX in place and creates the folder with owner-only access, so each
// server gets a folder of its own.
PrivateFolder::PrivateFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "parlevo-pulse-XXXXXX").string();
  if (!::mkdtemp(pattern.data()))
    throw system_failure("mkdtemp");
  path_ = pattern;
}

// Errors are ignored because a destructor must not throw.
PrivateFolder::~PrivateFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// Every allocation (argument arrays, log descriptor) is done before fork, because the child may
// only make async-signal-safe calls. Both stdout and stderr append to the same log.
ChildProcess::ChildProcess(const std::vector<std::string>& arguments,
                           std::vector<std::string> environment,
                           const std::filesystem::path& log_path) {
  std::vector<std::string> argument_texts = arguments;
  std::vector<char*> argv = pointers_to(argument_texts);
  std::vector<char*> envp = pointers_to(environment);
  const FileDescriptor log(
      ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (log.get() < 0)
    throw system_failure("open " + log_path.string());

  // Recorded before fork: if the parent dies before prctl takes effect, the child's parent
  // changes, and the child exits with 127 instead of outliving the test.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0)
    throw system_failure("fork");
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec. The child dies with the test process.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent)
      ::_exit(127);
    ::dup2(log.get(), STDOUT_FILENO);
    ::dup2(log.get(), STDERR_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  pid_ = pid;
}

// Sends SIGTERM and then SIGCONT, and polls every 10 ms for up to 5 seconds through ended, which
// reaps the child; a child still alive after that is killed and waited for.
ChildProcess::~ChildProcess() {
  if (pid_ <= 0 || ended())
    return;
  ::kill(pid_, SIGTERM);
  ::kill(pid_, SIGCONT);  // a stopped process takes its SIGTERM only once it goes on
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!ended()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
}

// Reaps the killed child and clears pid_, so later signals, checks and the destructor do nothing.
void ChildProcess::kill() {
  if (pid_ <= 0)
    return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

void ChildProcess::signal(int number) const {
  if (pid_ > 0)
    ::kill(pid_, number);
}

// Polls without blocking and reaps an exited child, marking it gone. A child still running, or a
// waitpid error, gives false.
bool ChildProcess::ended() {
  if (pid_ <= 0)
    return true;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_)
    return false;
  pid_ = -1;
  return true;
}

// WNOWAIT only peeks, leaving the exit for ended to reap. info starts zeroed, so si_pid stays 0
// while no exit is pending; a stopped child still counts as running.
bool ChildProcess::running() const {
  if (pid_ <= 0)
    return false;
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return false;
  return info.si_pid == 0;
}

// Saves any previous PULSE_SERVER so the destructor can restore it, or unset it when there was
// none.
PulseServerSetting::PulseServerSetting(const std::string& address) {
  if (const char* old = std::getenv("PULSE_SERVER"))
    previous_ = old;
  ::setenv("PULSE_SERVER", address.c_str(), 1);
}

PulseServerSetting::~PulseServerSetting() {
  if (previous_)
    ::setenv("PULSE_SERVER", previous_->c_str(), 1);
  else
    ::unsetenv("PULSE_SERVER");
}

// Only the constructor's pipe sources are searched; an unknown name throws invalid_argument.
std::size_t PrivatePulseServer::index_of(std::string_view source) const {
  for (std::size_t i = 0; i < sources_.size(); ++i)
    if (sources_[i].name == source)
      return i;
  throw std::invalid_argument("no pipe source " + std::string(source));
}

// The daemon answers before it has loaded every module: the source's pipe may still be on its
// way, or there with its reading end not yet open. Opening without waiting fails until then
// (ENOENT, ENXIO) rather than blocking: a server that died leaves its pipes behind with nothing
// reading them, and a blocking open would then wait forever.
PipeFeed::PipeFeed(const std::filesystem::path& pipe) : pipe_(pipe), fd_(-1) {
  // A pipe that nobody reads any more fails the write rather than ending the test.
  std::signal(SIGPIPE, SIG_IGN);
  // Retries every 10 ms for up to 10 seconds while the pipe is missing or unread. Once it opens,
  // blocking is restored so writes wait for room in the pipe.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while ((fd_ = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 &&
         (errno == ENOENT || errno == ENXIO) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  // ENXIO at the deadline means the pipe exists but nothing opened it for reading.
  if (fd_ < 0 && errno == ENXIO)
    throw system_failure("open " + pipe.string() + ": nothing reads the pipe");
  if (fd_ < 0)
    throw system_failure("open " + pipe.string());
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
}

PipeFeed::~PipeFeed() {
  ::close(fd_);
}

// Retries on EINTR and loops over partial writes; write_failure reads errno, so it is called
// straight after the failing write.
void PipeFeed::write(std::span<const std::uint8_t> bytes) const {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR)
      continue;
    if (written < 0)
      throw write_failure();
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
}

// EPIPE gets its own message because SIGPIPE is ignored, so a reader that went away shows up only
// as this error.
std::system_error PipeFeed::write_failure() const {
  if (errno == EPIPE)
    return system_failure("write " + pipe_.string() +
                          " (nothing reads the pipe any more: its source was unloaded or the "
                          "sound server ended)");
  return system_failure("write " + pipe_.string());
}

// PipeWire's pipe source takes whole periods of the graph from the pipe: the last part of what
// was fed stays in the pipe until more follows, so silence follows it there: the longest period
// the graph runs with, at the source's rate.
void PrivatePulseServer::feed(std::string_view source, std::span<const std::uint8_t> bytes) const {
  // Each call opens its own feed, which closes when the call returns.
  const auto feed = open_feed(source);
  feed->write(bytes);
  if (sound_server_ == SoundServer::pipewire) {
    const PipeSource& pipe = sources_[index_of(source)];
    // s16 formats take 2 bytes a sample, any other format 4.
    const std::size_t sample_bytes = pipe.format.starts_with("s16") ? 2 : 4;
    // Multiplying before dividing keeps precision: with a longest period of 1024 frames at a clock
    // of 48000 and a source at 16000, this gives 341 frames, 1364 zero bytes for stereo s16.
    const std::size_t frames = pipewire_max_period_frames * pipe.rate / pipewire_clock_rate;
    feed->write(std::vector<std::uint8_t>(frames * pipe.channels * sample_bytes));
  }
}

// Tries a single write without blocking and then restores the old flags. errno is saved first
// because fcntl may change it. A full pipe (EAGAIN) gives false rather than throwing; a short
// write also gives false, with its leading part already in the pipe.
bool PipeFeed::try_write(std::span<const std::uint8_t> bytes) const {
  const int flags = ::fcntl(fd_, F_GETFL);
  ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  ssize_t written = -1;
  do
    written = ::write(fd_, bytes.data(), bytes.size());
  while (written < 0 && errno == EINTR);
  const int error = errno;
  ::fcntl(fd_, F_SETFL, flags);
  if (written < 0 && error != EAGAIN) {
    errno = error;
    throw write_failure();
  }
  return written == static_cast<ssize_t>(bytes.size());
}

// Refuses with the daemon log once the server has ended. Plugged sources are searched before the
// constructor's, and an unknown name throws through index_of.
std::unique_ptr<PipeFeed> PrivatePulseServer::open_feed(std::string_view source) const {
  if (!running())
    throw std::runtime_error("no feed into " + std::string(source) +
                             ": the sound server has ended; its log:\n" + daemon_log());
  for (const PipeSource& plugged : plugged_sources_)
    if (plugged.name == source)
      return std::make_unique<PipeFeed>(path(plugged.name + ".pipe"));
  return std::make_unique<PipeFeed>(path(sources_[index_of(source)].name + ".pipe"));
}

// Unloads by the module number recorded when the device was loaded; an unknown name throws
// invalid_argument.
void PrivatePulseServer::unplug(std::string_view device) const {
  const auto module = modules_.find(device);
  if (module == modules_.end())
    throw std::invalid_argument("no device " + std::string(device));
  pactl({"unload-module", module->second});
}

// Writes the bytes to played.raw, replacing any earlier file, then plays it with pacat into the
// constructor's output and waits for pacat to finish. Throws when there is no output or pacat
// fails.
void PrivatePulseServer::play(std::span<const std::uint8_t> bytes) const {
  if (!output_)
    throw std::logic_error("no output to play into");
  const auto file = path("played.raw");
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  if (!run_program({PARLEVO_PACAT_PROGRAM, "--playback", "-s", address_, "-d", output_->name,
                    "--raw", "--format=s16le", "--rate=" + std::to_string(output_->rate),
                    "--channels=" + std::to_string(output_->channels), file.string()},
                   player_environment()))
    throw std::runtime_error("pacat failed");
}

// Reads the whole log file; a missing file gives an empty string.
std::string PrivatePulseServer::daemon_log() const {
  std::ifstream file(daemon_log_path(folder_.path()));
  return std::string(std::istreambuf_iterator<char>(file), {});
}

}  // namespace parlevo::audio::testing
