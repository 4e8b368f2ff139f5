#include "audio/capture/capture_thread.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audio/capture/conversion.hpp"
#include "lib/log_text.hpp"
#include "lib/logging.hpp"
#include "lib/thread_name.hpp"

namespace parlevo::audio {
namespace {

using Clock = std::chrono::steady_clock;

// The conversion takes 16-bit and float blocks only, and needs a rate and a channel count to
// divide by.
Status check_capturable(const CaptureSource& source, const DeviceFormat& format) {
  if (format.sample_format != DeviceSampleFormat::i16 &&
      format.sample_format != DeviceSampleFormat::f32)
    return fail(fmt::format("Unsupported {} sample format: {}", source.format_noun,
                            display_name(format.sample_format)));
  if (format.sample_rate == 0 || format.channels == 0)
    return fail(fmt::format("Unsupported {} config: {}Hz {}ch", source.format_noun,
                            format.sample_rate, format.channels));
  return {};
}

// The failure of a source as the page is told of it.
void report_failure(const CaptureSource& source, const AppHandle& app, std::string_view error) {
  std::ignore = app.emit("capture-error", {{"error", fmt::format("{}: {}", source.label, error)}});
}

// What wakes a capture thread: the session's end, a change of the sound server's devices, a
// stream's failure, a sound after silence. Rings coalesce; the thread looks at everything after
// each wake-up.
class Wakeup {
 public:
  // `devices_changed`: the sound server told of a change of its devices.
  void ring(bool devices_changed = false) {
    {
      std::lock_guard lock(mutex_);
      rung_ = true;
      devices_changed_ = devices_changed_ || devices_changed;
    }
    rung_changed_.notify_one();
  }

  // Until a ring, or until `deadline` if there is one. True when the devices changed since the
  // last wait.
  bool wait(std::optional<Clock::time_point> deadline) {
    std::unique_lock lock(mutex_);
    if (deadline)
      rung_changed_.wait_until(lock, *deadline, [this] { return rung_; });
    else
      rung_changed_.wait(lock, [this] { return rung_; });
    rung_ = false;
    return std::exchange(devices_changed_, false);
  }

 private:
  std::mutex mutex_;
  std::condition_variable rung_changed_;
  bool rung_ = false;
  bool devices_changed_ = false;
};

// What a running stream's handlers, on the library's executor, tell the capture thread.
class StreamReport {
 public:
  explicit StreamReport(std::shared_ptr<Wakeup> wakeup)
      : wakeup_(std::move(wakeup)), last_sound_(Clock::now().time_since_epoch().count()) {}

  void failed(std::string_view description) {
    {
      std::lock_guard lock(mutex_);
      if (!failure_)
        failure_ = std::string(description);
    }
    wakeup_->ring();
  }

  std::optional<std::string> failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
  }

  // A hand-over that carried a sample other than zero.
  void heard_sound() {
    last_sound_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    if (ring_on_sound_.exchange(false))
      wakeup_->ring();
  }

  Clock::time_point last_sound() const {
    return Clock::time_point(Clock::duration(last_sound_.load(std::memory_order_relaxed)));
  }
  // Counts the silence from now on, as after the device was unmuted.
  void restart_silence() { heard_sound(); }
  // The next sound rings the capture thread: it waits for it to say the source is heard again.
  void ring_on_sound() { ring_on_sound_.store(true); }

 private:
  std::shared_ptr<Wakeup> wakeup_;
  mutable std::mutex mutex_;
  std::optional<std::string> failure_;
  std::atomic<Clock::rep> last_sound_;
  std::atomic<bool> ring_on_sound_{false};
};

template <class Sample>
bool any_sound(std::span<const Sample> block) {
  return std::any_of(block.begin(), block.end(), [](Sample sample) { return sample != 0; });
}

InputStreamRequest stream_request(const CaptureSource& source, const DeviceFormat& format,
                                  const ChunkSender& chunks, std::shared_ptr<StreamReport> report) {
  // The handlers run on the library's executor, one call at a time.
  struct Delivery {
    BlockPipeline pipeline;
    bool sound = false;
  };
  auto delivery = std::make_shared<Delivery>(
      Delivery{BlockPipeline(chunks, format.sample_rate, format.channels)});
  BlockHandler on_block;
  if (format.sample_format == DeviceSampleFormat::f32)
    on_block = F32BlockHandler([delivery](std::span<const float> block) {
      delivery->pipeline(block);
      delivery->sound = delivery->sound || any_sound(block);
    });
  else
    on_block = I16BlockHandler([delivery](std::span<const std::int16_t> block) {
      delivery->pipeline(block);
      delivery->sound = delivery->sound || any_sound(block);
    });
  return InputStreamRequest{
      .sample_rate = format.sample_rate,
      .channels = format.channels,
      .on_block = std::move(on_block),
      .on_error =
          [&source, report](std::string_view description) {
            logging::error("{} stream error: {}", source.label, logging::printable(description));
            report->failed(description);
          },
      .on_delivered =
          [delivery, report] {
            delivery->pipeline.deliver();
            if (std::exchange(delivery->sound, false))
              report->heard_sound();
          },
      .on_gap =
          [&source, rate = format.sample_rate](std::size_t frames) {
            logging::warn("{} stream gap: {} ms lost by the sound server, filled with silence",
                          source.label, frames * 1000 / rate);
          },
  };
}

// One device being captured.
struct RunningCapture {
  std::unique_ptr<AudioDevice> device;
  std::string name;
  std::string identifier;
  std::shared_ptr<StreamReport> report;
  std::unique_ptr<AudioInputStream> stream;
  bool muted = false;
  // The state last told to the page; a started stream counts as "ok".
  std::string_view told_state = "ok";
};

// The whole capture of one source on the calling thread, from its first opening to the session's
// end.
class SourceCapture {
 public:
  SourceCapture(const CaptureSource& source, AudioDeviceLibrary& library, ChunkSender chunks,
                const AppHandle& app, const SessionActivity& activity)
      : source_(source),
        library_(library),
        chunks_(std::move(chunks)),
        app_(app),
        activity_(activity) {}

  // Returns once capture has been torn down after the session was seen inactive, or when the
  // device cannot be opened at first. `chunks` is released on every path, and before this
  // returns.
  Status run() {
    activity_.on_end([wakeup = wakeup_] { wakeup->ring(); });
    watch_devices();
    Expected<std::unique_ptr<AudioDevice>> found = source_.find_device(library_);
    if (!found)
      return finish(fail(found.error()));
    if (Status opened = open(std::move(*found), std::nullopt); !opened)
      return finish(opened);

    // A session that ended before the stream was up tears it down at once.
    while (activity_.active()) {
      const bool devices_changed = wakeup_->wait(next_deadline());
      if (!activity_.active())
        break;
      follow(devices_changed);
    }
    return finish({});
  }

 private:
  // Releases everything; the stream goes first, which waits until its handlers are done, so
  // nothing is sent after the channel's last sending end here is gone.
  Status finish(Status status) {
    running_.reset();
    watch_.reset();
    chunks_.reset();
    return status;
  }

  // Keeps a watch on the sound server's devices while the server is there. True when a watch
  // was opened anew: what changed while none was open is not known.
  bool watch_devices() {
    if (watch_ && watch_->connected())
      return false;
    watch_.reset();
    auto watch = library_.watch_devices([wakeup = wakeup_] { wakeup->ring(true); });
    if (!watch)
      return false;
    watch_ = std::move(*watch);
    return true;
  }

  // Without a sound server to tell of changes, look for it again now and then; a silence is
  // looked at once it has lasted long enough. Otherwise only a ring wakes.
  std::optional<Clock::time_point> next_deadline() const {
    std::optional<Clock::time_point> deadline;
    if (!watch_ || !watch_->connected())
      deadline = Clock::now() + sound_server_retry;
    // Only a source heard until now can turn silent; a muted one is muted whatever it delivers.
    if (running_ && !source_.state_event.empty() && running_->told_state == "ok") {
      const Clock::time_point silent_at = running_->report->last_sound() + silence_before_telling;
      deadline = deadline ? std::min(*deadline, silent_at) : silent_at;
    }
    return deadline;
  }

  // Looks at what changed: the device's stream failing, the default device moving, the device
  // found again after none was there; then at the source's state.
  void follow(bool devices_changed) {
    devices_changed = watch_devices() || devices_changed;
    if (!running_) {
      // Without a watch, nothing tells of a device coming back: every wake-up looks.
      if (devices_changed || !watch_) {
        if (Expected<std::unique_ptr<AudioDevice>> found = source_.find_device(library_)) {
          activity_.note_device_switch();
          std::ignore = open(std::move(*found), std::nullopt);
        }
      }
      return;
    }
    if (const auto failure = running_->report->failure()) {
      lost(*failure);
      return;
    }
    if (devices_changed) {
      Expected<std::unique_ptr<AudioDevice>> found = source_.find_device(library_);
      // A default that cannot be captured (none, for a moment, or a kind this source does not
      // take) leaves the running stream as it is.
      if (found && (*found)->identifier() != running_->identifier) {
        switch_to(std::move(*found));
        return;
      }
      if (found)
        running_->muted = (*found)->muted();
    }
    tell_state();
  }

  // The running stream failed: its device went away, or the sound server did. Moves on to the
  // default device if that is another one; otherwise tells the page and waits for the sound
  // server to tell of a device (the same one again, once it is back).
  void lost(const std::string& failure) {
    const std::string old_name = running_->name;
    const std::string old_identifier = running_->identifier;
    running_.reset();
    Expected<std::unique_ptr<AudioDevice>> found = source_.find_device(library_);
    // A device whose stream has just failed is not opened again at once: one that fails each
    // time would be reopened without end.
    if (found && (*found)->identifier() != old_identifier) {
      activity_.note_device_switch();
      if (open(std::move(*found), old_name))
        return;
    }
    report_failure(source_, app_, failure);
  }

  void switch_to(std::unique_ptr<AudioDevice> device) {
    const std::string old_name = running_->name;
    // The old stream stops before the new one starts, so that no audio of the old device follows
    // the new one's on the channel.
    running_.reset();
    activity_.note_device_switch();
    if (Status opened = open(std::move(device), old_name); !opened) {
      logging::error("{} capture error: {}", source_.label, logging::printable(opened.error()));
      report_failure(source_, app_, opened.error());
    }
  }

  // Opens `device` and starts capturing it; `replacing` names the device it takes over from.
  Status open(std::unique_ptr<AudioDevice> device, const std::optional<std::string>& replacing) {
    Expected<std::string> read_name = device->display_name();
    if (!read_name)
      return fail(read_name.error());
    std::string name = std::move(*read_name);
    if (replacing)
      logging::info("{} device changed: {} → {}", source_.label, logging::printable(*replacing),
                    logging::printable(name));
    else
      logging::info("{} device: {}", source_.label, logging::printable(name));

    const Expected<DeviceFormat> format = device->default_input_format();
    if (!format)
      return fail(format.error());
    // Logged before the format is examined, so a refused configuration shows up in the log too.
    logging::info("{} config: {}Hz {}ch {}", source_.label, format->sample_rate, format->channels,
                  display_name(format->sample_format));
    if (Status capturable = check_capturable(source_, *format); !capturable)
      return capturable;

    // The stream owns the data handler and with it a second sending end of the channel; a failed
    // build releases it.
    auto report = std::make_shared<StreamReport>(wakeup_);
    Expected<std::unique_ptr<AudioInputStream>> stream =
        device->build_input_stream(stream_request(source_, *format, chunks_, report));
    if (!stream)
      return fail(stream.error());
    if (Status started = (*stream)->start(); !started)
      return started;

    std::ignore = app_.emit(source_.started_event, {{"device", name}});
    const bool muted = device->muted();
    running_.emplace(RunningCapture{.device = std::move(device),
                                    .name = std::move(name),
                                    .identifier = {},
                                    .report = std::move(report),
                                    .stream = std::move(*stream),
                                    .muted = muted});
    running_->identifier = running_->device->identifier();
    tell_state();
    return {};
  }

  // Tells the page when the source's state has changed: muted by the sound server, silent for
  // a while (every sample zero, or no audio at all), or heard again.
  void tell_state() {
    if (source_.state_event.empty())
      return;
    RunningCapture& running = *running_;
    // Unmuted: the silence is counted afresh, as the muted time was silent by the server's doing.
    if (running.told_state == "muted" && !running.muted)
      running.report->restart_silence();
    std::string_view state = "ok";
    if (running.muted)
      state = "muted";
    else if (Clock::now() - running.report->last_sound() >= silence_before_telling)
      state = "silent";
    if (state == running.told_state)
      return;
    if (state == "silent")
      running.report->ring_on_sound();
    running.told_state = state;
    logging::info("{} state: {} ({})", source_.label, state, logging::printable(running.name));
    std::ignore = app_.emit(source_.state_event, {{"device", running.name}, {"state", state}});
  }

  const CaptureSource& source_;
  AudioDeviceLibrary& library_;
  ChunkSender chunks_;
  const AppHandle& app_;
  const SessionActivity& activity_;
  std::shared_ptr<Wakeup> wakeup_ = std::make_shared<Wakeup>();
  std::unique_ptr<DeviceWatch> watch_;
  std::optional<RunningCapture> running_;
};

}  // namespace

void CaptureThread::operator()(AppHandle app, ChunkSender chunks, SessionActivity activity) const {
  name_this_thread(source_->label);
  Status status;
  try {
    status = SourceCapture(*source_, *library_, std::move(chunks), app, activity).run();
  } catch (const std::exception& e) {
    // Nothing that happens on this thread may end the process.
    status = fail(e.what());
  }
  if (!status) {
    logging::error("{} capture error: {}", source_->label, logging::printable(status.error()));
    report_failure(*source_, app, status.error());
  }
}

}  // namespace parlevo::audio
