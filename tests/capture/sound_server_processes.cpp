#include "sound_server_processes.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace parlevo::audio::testing {

std::vector<std::string> this_process_environment() {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry)
    environment.emplace_back(*entry);
  return environment;
}

namespace {

using namespace std::chrono_literals;

bool accepts_connections(const std::filesystem::path& socket_path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socket_path.string();
  bool connected = false;
  if (path.size() < sizeof(address.sun_path)) {
    path.copy(address.sun_path, path.size());
    connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  }
  ::close(fd);
  return connected;
}

std::string file_text(const std::filesystem::path& file) {
  std::ifstream stream(file);
  return std::string(std::istreambuf_iterator<char>(stream), {});
}

// Waits until `socket_path` accepts connections; throws, with the daemons' diagnostics, when a
// process of the group ends first or it takes longer than any start should.
void wait_for_socket(ProcessGroup& group, const std::filesystem::path& folder,
                     const std::filesystem::path& socket_path, std::string_view what) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!accepts_connections(socket_path)) {
    if (group.any_ended())
      throw std::runtime_error(std::string(what) + " ended at start:\n" +
                               file_text(daemon_log_path(folder)));
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error(std::string(what) + " did not start:\n" +
                               file_text(daemon_log_path(folder)));
    std::this_thread::sleep_for(20ms);
  }
}

// This process's environment without what points at the machine's own sound server, session bus
// or user folders, and with the private folder's own. PipeWire's PulseAudio server makes its
// socket in $XDG_RUNTIME_DIR/pulse, or in PULSE_RUNTIME_PATH when that is set.
std::vector<std::string> private_environment(const std::filesystem::path& folder) {
  std::vector<std::string> environment = this_process_environment();
  std::erase_if(environment, [](std::string_view variable) {
    const auto name = variable.substr(0, variable.find('='));
    return name == "HOME" || name.starts_with("XDG_") || name.starts_with("PULSE_") ||
           name.starts_with("PIPEWIRE_") || name.starts_with("DBUS_");
  });
  environment.push_back("HOME=" + folder.string());
  environment.push_back("XDG_CONFIG_HOME=" + (folder / "config").string());
  environment.push_back("XDG_STATE_HOME=" + (folder / "state").string());
  environment.push_back("XDG_RUNTIME_DIR=" + (folder / "runtime").string());
  environment.push_back("PIPEWIRE_RUNTIME_DIR=" + (folder / "runtime").string());
  environment.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (folder / "bus").string());
  return environment;
}

// The daemons' own configuration, in place of the system's: no real-time or raised priority (the
// machine is shared with builds, and root would be granted them), no devices of the machine, a
// graph clocked at 16 kHz so that a 16 kHz source reaches its recorders unresampled, and no
// always-present dummy output, so that a server without an output has none.
constexpr std::string_view pipewire_conf = R"(
context.properties = {
    core.daemon = true
    core.name = pipewire-0
    link.max-buffers = 16
    default.clock.rate = 16000
    default.clock.allowed-rates = [ 16000 ]
    default.clock.max-quantum = 2048
}
context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    support.*       = support/libspa-support
}
context.modules = [
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-spa-node-factory }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-client-device }
    { name = libpipewire-module-access }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-link-factory }
    { name = libpipewire-module-session-manager }
]
context.objects = [
    { factory = spa-node-factory
      args = { factory.name = support.node.driver node.name = Dummy-Driver
               node.group = pipewire.dummy priority.driver = 20000 } }
    { factory = spa-node-factory
      args = { factory.name = support.node.driver node.name = Freewheel-Driver
               priority.driver = 19000 node.group = pipewire.freewheel node.freewheel = true } }
]
)";

constexpr std::string_view pipewire_pulse_conf = R"(
context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    support.*       = support/libspa-support
}
context.modules = [
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-protocol-pulse }
]
pulse.properties = {
    server.address = [ "unix:native" ]
}
)";

constexpr std::string_view wireplumber_conf = R"(
context.properties = {
    log.level = 2
    wireplumber.script-engine = lua-scripting
}
context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    support.*       = support/libspa-support
}
context.modules = [
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-client-device }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-session-manager }
]
wireplumber.components = [
    { name = libwireplumber-module-lua-scripting, type = module }
    { name = main.lua, type = config/lua }
    { name = policy.lua, type = config/lua }
]
)";

// Read after the system's settings of the same kind, whose monitors it turns off.
constexpr std::string_view wireplumber_no_devices = R"(
alsa_monitor.enabled = false
v4l2_monitor.enabled = false
libcamera_monitor.enabled = false
)";

void write_file(const std::filesystem::path& file, std::string_view text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

}  // namespace

ProcessGroup::~ProcessGroup() {
  end();
}

ProcessGroup& ProcessGroup::operator=(ProcessGroup&& other) {
  end();
  processes_ = std::move(other.processes_);
  return *this;
}

void ProcessGroup::end() {
  while (!processes_.empty())
    processes_.pop_back();
}

bool ProcessGroup::any_ended() {
  for (const auto& process : processes_)
    if (process->ended())
      return true;
  return false;
}

bool ProcessGroup::all_running() const {
  return std::all_of(processes_.begin(), processes_.end(),
                     [](const auto& process) { return process->running(); });
}

void ProcessGroup::kill() {
  for (auto process = processes_.rbegin(); process != processes_.rend(); ++process)
    (*process)->kill();
}

void ProcessGroup::signal(int number) const {
  for (const auto& process : processes_)
    process->signal(number);
}

std::optional<std::filesystem::path> kept_logs_folder() {
  const char* folder = std::getenv("PARLEVO_TEST_SOUND_SERVER_LOGS");
  if (!folder || !*folder)
    return std::nullopt;
  return std::filesystem::path(folder);
}

std::filesystem::path daemon_log_path(const std::filesystem::path& folder) {
  const auto kept = kept_logs_folder();
  if (!kept)
    return folder / "daemon.log";
  std::string test = "outside-a-test";
  if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info())
    test = std::string(info->test_suite_name()) + "." + info->name();
  std::replace(test.begin(), test.end(), '/', '_');
  std::filesystem::create_directories(*kept);
  return *kept / (test + "-" + folder.filename().string() + ".log");
}

// Outside system mode PulseAudio's daemon only warns that it is not meant to run as root (as in
// containers and CI), but it keeps its state under the home and runtime folders, hence the
// private ones; the runtime folder must be private to the user (0700) or the daemon refuses it.
// Real-time and high priority are off, so its threads never take real-time scheduling, which
// root would be granted, on a machine shared with builds. The script's socket allows anonymous
// clients, as no cookie is shared with them. "-n" skips the system's default script, so only the
// script's modules exist.
ProcessGroup start_pulseaudio(const std::filesystem::path& folder,
                              const std::filesystem::path& script) {
  std::vector<std::string> environment = private_environment(folder);
  environment.push_back("PULSE_RUNTIME_PATH=" + (folder / "runtime").string());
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
                                        script.string()};
  if (kept_logs_folder())
    arguments.insert(arguments.end(), {"--log-level=debug", "--log-time=true"});
  ProcessGroup group;
  group.add(std::make_unique<ChildProcess>(arguments, environment, daemon_log_path(folder)));
  // The socket listens once its module has loaded; clients are served once the whole script has
  // run, so a client connecting now sees every source.
  wait_for_socket(group, folder, folder / "native", "the PulseAudio daemon");
  return group;
}

std::filesystem::path pipewire_pulse_socket(const std::filesystem::path& folder) {
  return folder / "runtime" / "pulse" / "native";
}

// WirePlumber wants a session bus, hence one of the group's own. WirePlumber links streams to
// devices and keeps the default devices; PipeWire's PulseAudio server is a client of PipeWire
// like WirePlumber, and serves the tests' PulseAudio clients.
ProcessGroup start_pipewire(const std::filesystem::path& folder) {
  write_file(folder / "config" / "pipewire" / "pipewire.conf", pipewire_conf);
  write_file(folder / "config" / "pipewire" / "pipewire-pulse.conf", pipewire_pulse_conf);
  write_file(folder / "config" / "wireplumber" / "wireplumber.conf", wireplumber_conf);
  write_file(folder / "config" / "wireplumber" / "main.lua.d" / "51-no-devices.lua",
             wireplumber_no_devices);
  auto environment = private_environment(folder);
  if (kept_logs_folder())
    environment.insert(environment.end(), {"PIPEWIRE_DEBUG=4", "WIREPLUMBER_DEBUG=4"});
  const auto log = daemon_log_path(folder);

  ProcessGroup group;
  group.add(std::make_unique<ChildProcess>(
      std::vector<std::string>{PARLEVO_DBUS_DAEMON_PROGRAM, "--session", "--nofork",
                               "--address=unix:path=" + (folder / "bus").string()},
      environment, log));
  wait_for_socket(group, folder, folder / "bus", "the session bus");
  group.add(std::make_unique<ChildProcess>(std::vector<std::string>{PARLEVO_PIPEWIRE_PROGRAM},
                                           environment, log));
  wait_for_socket(group, folder, folder / "runtime" / "pipewire-0", "PipeWire");
  group.add(std::make_unique<ChildProcess>(std::vector<std::string>{PARLEVO_WIREPLUMBER_PROGRAM},
                                           environment, log));
  group.add(std::make_unique<ChildProcess>(
      std::vector<std::string>{PARLEVO_PIPEWIRE_PROGRAM, "-c", "pipewire-pulse.conf"}, environment,
      log));
  wait_for_socket(group, folder, pipewire_pulse_socket(folder), "PipeWire's PulseAudio server");
  return group;
}

}  // namespace parlevo::audio::testing
