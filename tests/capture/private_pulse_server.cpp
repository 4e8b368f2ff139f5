#include "private_pulse_server.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

extern char** environ;

namespace parlevo::audio::testing {
namespace {

using namespace std::chrono_literals;

std::system_error system_failure(const std::string& what) {
  return std::system_error(errno, std::generic_category(), what);
}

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
  if (!sources.empty())
    script << "set-default-source " << sources.front().name << "\n";
  else if (!silent_sources.empty())
    script << "set-default-source " << silent_sources.front().name << "\n";
  if (output)
    script << "set-default-sink " << output->name << "\n";
  return script.str();
}

// The environment of the daemon: this process's, with its home and runtime folders moved into
// the private folder.
std::vector<std::string> daemon_environment(const std::filesystem::path& folder) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view variable(*entry);
    const auto name = variable.substr(0, variable.find('='));
    if (name != "HOME" && !name.starts_with("XDG_") && !name.starts_with("PULSE_"))
      environment.emplace_back(variable);
  }
  environment.push_back("HOME=" + folder.string());
  environment.push_back("XDG_CONFIG_HOME=" + (folder / "config").string());
  environment.push_back("XDG_RUNTIME_DIR=" + (folder / "runtime").string());
  environment.push_back("PULSE_RUNTIME_PATH=" + (folder / "runtime").string());
  return environment;
}

std::vector<char*> pointers_to(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (auto& s : strings)
    pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

bool accepts_connections(const std::filesystem::path& socket_path) {
  FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socket_path.string();
  if (fd.get() < 0 || path.size() >= sizeof(address.sun_path))
    return false;
  path.copy(address.sun_path, path.size());
  return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
}

}  // namespace

bool run_program(std::vector<std::string> arguments) {
  std::vector<char*> argv = pointers_to(arguments);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
    return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Running the daemon as root (as in containers and CI): outside system mode the daemon only
// warns that it is not meant to run as root, but it would keep its state (cookie, device
// database) under root's real home and runtime folder; HOME, XDG_CONFIG_HOME, XDG_RUNTIME_DIR
// and PULSE_RUNTIME_PATH therefore all point into the private folder, whose runtime part must be
// private to the user (0700) or the daemon refuses it. Real-time and high priority are off, so
// the daemon's threads never take real-time scheduling, which root would be granted, on a
// machine shared with builds. The socket allows anonymous clients, as no cookie is shared with
// them. "-n" skips the system's default script, so only the modules below exist.
PrivatePulseServer::PrivatePulseServer(const std::vector<PipeSource>& sources,
                                       const std::vector<SilentSource>& silent_sources,
                                       const std::optional<NullSink>& output)
    : sources_(sources),
      silent_sources_(silent_sources),
      output_(output),
      address_("unix:" + path("native").string()) {
  std::filesystem::create_directory(path("config"));
  std::filesystem::create_directory(path("runtime"));
  std::filesystem::permissions(path("runtime"), std::filesystem::perms::owner_all);
  std::ofstream(path("startup.pa"))
      << startup_script(folder_.path(), sources_, silent_sources_, output_);
  start_daemon();
  pulse_server_.emplace(address_);
}

void PrivatePulseServer::start_daemon() {
  std::vector<std::string> arguments = {PARLEVO_PULSEAUDIO_PROGRAM,
                                        "-n",
                                        "--daemonize=no",
                                        "--system=false",
                                        "--exit-idle-time=-1",
                                        "--use-pid-file=no",
                                        "--realtime=no",
                                        "--high-priority=no",
                                        "--log-target=stderr",
                                        "-F",
                                        path("startup.pa").string()};
  std::vector<std::string> environment = daemon_environment(folder_.path());
  std::vector<char*> argv = pointers_to(arguments);
  std::vector<char*> envp = pointers_to(environment);
  const FileDescriptor log(
      ::open(path("daemon.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (log.get() < 0)
    throw system_failure("daemon log");

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0)
    throw system_failure("fork");
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec. The daemon dies with the test process.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent)
      ::_exit(127);
    ::dup2(log.get(), STDOUT_FILENO);
    ::dup2(log.get(), STDERR_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  daemon_ = std::make_unique<ChildProcess>(pid);

  // The socket listens once its module has loaded; clients are served once the whole script has
  // run, so a client connecting now sees every source.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!accepts_connections(path("native"))) {
    if (daemon_->ended())
      throw std::runtime_error("the PulseAudio daemon ended at start:\n" + daemon_log());
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("the PulseAudio daemon did not start:\n" + daemon_log());
    std::this_thread::sleep_for(20ms);
  }
}

void PrivatePulseServer::kill() {
  if (daemon_)
    daemon_->kill();
}

// The new daemon takes over the socket file that a killed one left behind.
void PrivatePulseServer::restart() {
  daemon_.reset();
  start_daemon();
}

PrivatePulseServer::~PrivatePulseServer() = default;

PrivateFolder::PrivateFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "parlevo-pulse-XXXXXX").string();
  if (!::mkdtemp(pattern.data()))
    throw system_failure("mkdtemp");
  path_ = pattern;
}

PrivateFolder::~PrivateFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

ChildProcess::~ChildProcess() {
  if (pid_ <= 0 || ended())
    return;
  ::kill(pid_, SIGTERM);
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

void ChildProcess::kill() {
  if (pid_ <= 0)
    return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

bool ChildProcess::ended() {
  if (pid_ <= 0)
    return true;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_)
    return false;
  pid_ = -1;
  return true;
}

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

std::size_t PrivatePulseServer::index_of(std::string_view source) const {
  for (std::size_t i = 0; i < sources_.size(); ++i)
    if (sources_[i].name == source)
      return i;
  throw std::invalid_argument("no pipe source " + std::string(source));
}

PipeFeed::PipeFeed(const std::filesystem::path& pipe) : pipe_(pipe), fd_(-1) {
  // The daemon answers before it has loaded every module: the source's pipe may still be on its
  // way. Once there, the source holds its end open for reading, so opening for writing does not
  // wait.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while ((fd_ = ::open(pipe.c_str(), O_WRONLY | O_CLOEXEC)) < 0 && errno == ENOENT &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  if (fd_ < 0)
    throw system_failure("open " + pipe.string());
}

PipeFeed::~PipeFeed() {
  ::close(fd_);
}

void PipeFeed::write(std::span<const std::uint8_t> bytes) const {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR)
      continue;
    if (written < 0)
      throw system_failure("write " + pipe_.string());
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
}

void PrivatePulseServer::feed(std::string_view source, std::span<const std::uint8_t> bytes) const {
  open_feed(source)->write(bytes);
}

std::unique_ptr<PipeFeed> PrivatePulseServer::open_feed(std::string_view source) const {
  return std::make_unique<PipeFeed>(path(sources_[index_of(source)].name + ".pipe"));
}

// Modules are numbered in load order: the protocol, the null sink, the pipe sources, then the
// silent sources.
std::size_t PrivatePulseServer::module_of(std::string_view source) const {
  std::size_t module = output_ ? 2 : 1;
  for (const PipeSource& pipe : sources_) {
    if (pipe.name == source)
      return module;
    ++module;
  }
  for (const SilentSource& silent : silent_sources_) {
    if (silent.name == source)
      return module;
    ++module;
  }
  throw std::invalid_argument("no source " + std::string(source));
}

void PrivatePulseServer::unplug(std::string_view source) const {
  if (!run_program({PARLEVO_PACTL_PROGRAM, "-s", address_, "unload-module",
                    std::to_string(module_of(source))}))
    throw std::runtime_error("pactl unload-module failed");
}

void PrivatePulseServer::play(std::span<const std::uint8_t> bytes) const {
  if (!output_)
    throw std::logic_error("no output to play into");
  const auto file = path("played.raw");
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  if (!run_program({PARLEVO_PACAT_PROGRAM, "--playback", "-s", address_, "-d", output_->name,
                    "--raw", "--format=s16le", "--rate=" + std::to_string(output_->rate),
                    "--channels=" + std::to_string(output_->channels), file.string()}))
    throw std::runtime_error("pacat failed");
}

std::string PrivatePulseServer::daemon_log() const {
  std::ifstream file(path("daemon.log"));
  return std::string(std::istreambuf_iterator<char>(file), {});
}

}  // namespace parlevo::audio::testing
