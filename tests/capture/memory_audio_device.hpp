#pragma once
// An audio device library held in memory, for testing capture and listing without a sound
// server. A device has a chosen name, format and failures; its stream plays a script of blocks
// and stream errors on a capture thread of its own once started.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "audio/capture/audio_device.hpp"

namespace parlevo::audio::testing {

struct StreamError {
  std::string description;
};

// Holds the script until the test lets it go on (or the stream is released).
struct Pause {
  std::shared_future<void> until;
};

// One step of a stream's script: a block of the stream's sample type, a stream error or a pause.
using StreamEvent = std::variant<std::vector<std::int16_t>, std::vector<float>, StreamError, Pause>;

// What happened to the streams of a library, shared with the test.
class StreamProbe {
 public:
  std::atomic<int> built{0};
  std::atomic<int> started{0};
  std::atomic<int> released{0};

  void script_done();
  // Waits until a started stream has played its whole script; false on time-out.
  bool wait_script_done(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool done_ = false;
};

struct MemoryDeviceConfig {
  Expected<std::string> name = std::string("Memory microphone");
  std::string identifier = "memory_microphone";
  bool muted = false;
  Expected<DeviceFormat> format = DeviceFormat{48000, 2, DeviceSampleFormat::f32};
  bool offers_input = true;
  std::optional<std::string> build_failure;
  std::optional<std::string> start_failure;
  std::vector<StreamEvent> script;
};

class MemoryAudioDeviceLibrary final : public AudioDeviceLibrary {
 public:
  std::optional<MemoryDeviceConfig> default_device;
  // The default output's monitor, whose streams report to `monitor_probe`; without one,
  // default_output_monitor() fails with `monitor_failure`.
  std::optional<MemoryDeviceConfig> output_monitor;
  std::string monitor_failure = "No output device found";
  std::shared_ptr<StreamProbe> monitor_probe = std::make_shared<StreamProbe>();
  std::vector<MemoryDeviceConfig> all_devices;
  std::optional<std::string> enumeration_failure;
  std::shared_ptr<StreamProbe> probe = std::make_shared<StreamProbe>();

  Expected<std::unique_ptr<AudioDevice>> default_input_device() override;
  Expected<std::unique_ptr<AudioDevice>> default_output_monitor() override;
  Expected<std::vector<std::unique_ptr<AudioDevice>>> devices() override;
  Expected<std::unique_ptr<DeviceWatch>> watch_devices(DeviceChangeHandler on_change) override;

  // Tells every live watch that the devices have changed, on the calling thread. The devices
  // above are read under no lock: change them only while no capture thread looks at them, or
  // through change_devices().
  void notify_change();
  // Changes the devices under the lock that the library's own calls take, then notifies unless
  // told not to (a device that fails before the server tells of the change).
  template <class Change>
  void change_devices(Change change, bool notify = true) {
    {
      std::lock_guard lock(mutex_);
      change(*this);
    }
    if (notify)
      notify_change();
  }

  // The handlers of the live watches.
  struct Watchers;

 private:
  std::mutex mutex_;
  std::shared_ptr<Watchers> watchers_;
};

}  // namespace parlevo::audio::testing
