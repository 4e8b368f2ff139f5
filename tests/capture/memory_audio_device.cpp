#include "memory_audio_device.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace parlevo::audio::testing {
namespace {

class MemoryInputStream final : public AudioInputStream {
 public:
  MemoryInputStream(InputStreamRequest request, const MemoryDeviceConfig& config,
                    std::shared_ptr<StreamProbe> probe)
      : request_(std::move(request)),
        script_(config.script),
        start_failure_(config.start_failure),
        probe_(std::move(probe)) {
    ++probe_->built;
  }

  // Like a real library's release: returns once the capture thread has stopped calling handlers.
  ~MemoryInputStream() override {
    releasing_ = true;
    if (capture_thread_.joinable())
      capture_thread_.join();
    ++probe_->released;
  }

  Status start() override {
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
    probe_->script_done();
  }

  void deliver(const StreamError& error) { request_.on_error(error.description); }

  template <class Sample>
  void deliver(const std::vector<Sample>& block) {
    using Handler = std::function<void(std::span<const Sample>)>;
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
  bool offers_input() override { return config_.offers_input; }
  Expected<DeviceFormat> default_input_format() override { return config_.format; }

  Expected<std::unique_ptr<AudioInputStream>> build_input_stream(
      InputStreamRequest request) override {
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

void StreamProbe::script_done() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  changed_.notify_all();
}

bool StreamProbe::wait_script_done(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return done_; });
}

std::unique_ptr<AudioDevice> MemoryAudioDeviceLibrary::default_input_device() {
  if (!default_device)
    return nullptr;
  return std::make_unique<MemoryAudioDevice>(*default_device, probe);
}

Expected<std::unique_ptr<AudioDevice>> MemoryAudioDeviceLibrary::default_output_monitor() {
  if (!output_monitor)
    return fail(monitor_failure);
  return std::unique_ptr<AudioDevice>(
      std::make_unique<MemoryAudioDevice>(*output_monitor, monitor_probe));
}

Expected<std::vector<std::unique_ptr<AudioDevice>>> MemoryAudioDeviceLibrary::devices() {
  if (enumeration_failure)
    return fail(*enumeration_failure);
  std::vector<std::unique_ptr<AudioDevice>> result;
  for (const auto& config : all_devices)
    result.push_back(std::make_unique<MemoryAudioDevice>(config, probe));
  return result;
}

}  // namespace parlevo::audio::testing
