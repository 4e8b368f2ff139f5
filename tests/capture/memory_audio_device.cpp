/*
 * Implements the in-memory device library. The library hands out MemoryAudioDevice objects copied
 * from its configs, all sharing one StreamProbe. A device builds a MemoryInputStream, which on
 * start() spawns a thread that plays the script through the request's handlers. The probe counts
 * builds, starts and releases, and signals when a script has been played through. Device watches
 * register their handlers in a shared Watchers map, and notify_change() calls every handler in it.
 */
#include "memory_audio_device.hpp"

#include <map>
#include <thread>

#include <gtest/gtest.h>

namespace parlevo::audio::testing {
namespace {

class MemoryInputStream final : public AudioInputStream {
 public:
  // The script and start failure are copied, so changing the library's configs later does not
  // affect a stream that is already built.
  MemoryInputStream(InputStreamRequest request, const MemoryDeviceConfig& config,
                    std::shared_ptr<StreamProbe> probe)
      : request_(std::move(request)),
        script_(config.script),
        start_failure_(config.start_failure),
        probe_(std::move(probe)) {
    // Counted when the stream is constructed. A stream refused at start therefore still counts as
    // built, and as released once destroyed, but never as started.
    ++probe_->built;
  }

  // Like a real library's release: returns once the capture thread has stopped calling handlers.
  ~MemoryInputStream() override {
    // Set before the join so that play() and a pending Pause notice it within one step or 5 ms,
    // letting the join return.
    releasing_ = true;
    if (capture_thread_.joinable())
      capture_thread_.join();
    ++probe_->released;
  }

  Status start() override {
    // The failure returns before the thread exists, so started stays unchanged.
    if (start_failure_)
      return fail(*start_failure_);
    ++probe_->started;
    capture_thread_ = std::thread([this] { play(); });
    return {};
  }

 private:
  void play() {
    for (const StreamEvent& event : script_) {
      if (releasing_)
        return;
      std::visit([this](const auto& step) { deliver(step); }, event);
    }
    // Reached only when the whole script has been played. A release partway through returns early,
    // so wait_script_done would time out in that case.
    probe_->script_done();
  }

  void deliver(const StreamError& error) { request_.on_error(error.description); }

  void deliver(const Pause& pause) {
    // Polls every 5 ms instead of blocking on the future, so a release can end a pause that the
    // test never lets go.
    while (!releasing_ &&
           pause.until.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
    }
  }

  template <class Sample>
  void deliver(const std::vector<Sample>& block) {
    using Handler = std::function<void(std::span<const Sample>)>;
    // on_block holds a handler for a single sample type. A block of the other type fails the test
    // without aborting it and is dropped without calling on_delivered.
    const auto* handler = std::get_if<Handler>(&request_.on_block);
    if (!handler) {
      ADD_FAILURE() << "the script's block type differs from the stream's sample format";
      return;
    }
    (*handler)(std::span<const Sample>(block));
    if (request_.on_delivered)
      request_.on_delivered();
  }

  InputStreamRequest request_;
  std::vector<StreamEvent> script_;
  std::optional<std::string> start_failure_;
  std::shared_ptr<StreamProbe> probe_;
  std::atomic<bool> releasing_{false};
  std::thread capture_thread_;
};

class MemoryAudioDevice final : public AudioDevice {
 public:
  MemoryAudioDevice(MemoryDeviceConfig config, std::shared_ptr<StreamProbe> probe)
      : config_(std::move(config)), probe_(std::move(probe)) {}

  Expected<std::string> display_name() override { return config_.name; }
  std::string identifier() override { return config_.identifier; }
  bool muted() override { return config_.muted; }
  bool offers_input() override { return config_.offers_input; }
  Expected<DeviceFormat> default_input_format() override { return config_.format; }

  Expected<std::unique_ptr<AudioInputStream>> build_input_stream(
      InputStreamRequest request) override {
    // Failing here, before a stream is constructed, leaves built at zero.
    if (config_.build_failure)
      return fail(*config_.build_failure);
    return std::unique_ptr<AudioInputStream>(
        std::make_unique<MemoryInputStream>(std::move(request), config_, probe_));
  }

 private:
  MemoryDeviceConfig config_;
  std::shared_ptr<StreamProbe> probe_;
};

}  // namespace

// The handlers of the live watches, by watch.
struct MemoryAudioDeviceLibrary::Watchers {
  // Guards handlers, and is held while notify_change runs them.
  std::mutex mutex;
  // Keyed by the watch's address, so each watch's destructor can erase exactly its own entry.
  std::map<const DeviceWatch*, DeviceChangeHandler> handlers;
};

namespace {

class MemoryDeviceWatch final : public DeviceWatch {
 public:
  MemoryDeviceWatch(std::shared_ptr<MemoryAudioDeviceLibrary::Watchers> watchers,
                    DeviceChangeHandler on_change)
      : watchers_(std::move(watchers)) {
    std::lock_guard lock(watchers_->mutex);
    watchers_->handlers.emplace(this, std::move(on_change));
  }
  // Erasing under the same mutex makes destruction wait for any notify_change in progress, so a
  // handler never runs after its watch is gone.
  ~MemoryDeviceWatch() override {
    std::lock_guard lock(watchers_->mutex);
    watchers_->handlers.erase(this);
  }
  bool connected() override { return true; }

 private:
  std::shared_ptr<MemoryAudioDeviceLibrary::Watchers> watchers_;
};

}  // namespace

Expected<std::unique_ptr<DeviceWatch>> MemoryAudioDeviceLibrary::watch_devices(
    DeviceChangeHandler on_change) {
  std::lock_guard lock(mutex_);
  // Created on the first watch. The watches share ownership, so the map outlives the library if a
  // watch does.
  if (!watchers_)
    watchers_ = std::make_shared<Watchers>();
  return std::unique_ptr<DeviceWatch>(
      std::make_unique<MemoryDeviceWatch>(watchers_, std::move(on_change)));
}

void MemoryAudioDeviceLibrary::notify_change() {
  // The pointer is copied under mutex_ and the lock is released before the handlers run, so a
  // handler can call back into the library's locking methods without deadlocking on mutex_.
  std::shared_ptr<Watchers> watchers;
  {
    std::lock_guard lock(mutex_);
    watchers = watchers_;
  }
  if (!watchers)
    return;
  // Under the watchers' lock, so that no handler runs once its watch is gone.
  std::lock_guard lock(watchers->mutex);
  // A handler must not create or destroy a watch of this library, because that would take
  // watchers->mutex again on the same thread.
  for (auto& [watch, handler] : watchers->handlers)
    handler();
}

void StreamProbe::script_done() {
  {
    std::lock_guard lock(mutex_);
    // done_ is set under the lock before notifying, so a waiter checking its predicate cannot miss
    // the change.
    done_ = true;
  }
  changed_.notify_all();
}

bool StreamProbe::wait_script_done(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // done_ is never reset. Once any stream reporting to this probe finishes its script, every later
  // wait returns true at once.
  return changed_.wait_for(lock, timeout, [this] { return done_; });
}

Expected<std::unique_ptr<AudioDevice>> MemoryAudioDeviceLibrary::default_input_device() {
  std::lock_guard lock(mutex_);
  // A missing default device is not an error here: the result is an empty pointer.
  if (!default_device)
    return std::unique_ptr<AudioDevice>();
  return std::unique_ptr<AudioDevice>(std::make_unique<MemoryAudioDevice>(*default_device, probe));
}

Expected<std::unique_ptr<AudioDevice>> MemoryAudioDeviceLibrary::default_output_monitor() {
  std::lock_guard lock(mutex_);
  if (!output_monitor)
    return fail(monitor_failure);
  return std::unique_ptr<AudioDevice>(
      std::make_unique<MemoryAudioDevice>(*output_monitor, monitor_probe));
}

Expected<std::vector<std::unique_ptr<AudioDevice>>> MemoryAudioDeviceLibrary::devices() {
  // Unlike the other queries, this one takes no lock.
  if (enumeration_failure)
    return fail(*enumeration_failure);
  std::vector<std::unique_ptr<AudioDevice>> result;
  for (const auto& config : all_devices)
    result.push_back(std::make_unique<MemoryAudioDevice>(config, probe));
  return result;
}

}  // namespace parlevo::audio::testing
