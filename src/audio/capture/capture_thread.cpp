#include "audio/capture/capture_thread.hpp"

#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audio/capture/conversion.hpp"
#include "lib/log_text.hpp"
#include "lib/logging.hpp"
#include "lib/thread_name.hpp"

namespace parlevo::audio {
namespace {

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

// Tells the page of stream errors, which arrive on the library's executor: a stream that
// breaks while running (the device removed, the sound server gone) would otherwise leave the page
// showing a recording while no audio flows. An error is never told before the stream has been
// announced as started: one that comes in between is held until the announcement is out. Nor is
// one told that comes once the session has ended: the stream lives on for a moment after the
// stop, while it is torn down, and its error (the sound server gone in that moment) would reach the
// page after the session's `capture-stopped`, in the middle of the next session.
class StreamErrorReports {
 public:
  StreamErrorReports(const CaptureSource& source, AppHandle app, SessionActivity activity)
      : source_(source), app_(std::move(app)), activity_(std::move(activity)) {}

  void report(std::string_view description) {
    if (!activity_.active())
      return;
    {
      std::lock_guard lock(mutex_);
      if (!announced_) {
        held_.emplace_back(description);
        return;
      }
    }
    report_failure(source_, app_, description);
  }

  // Called once the started event is out; tells what was held.
  void announced() {
    std::vector<std::string> held;
    {
      std::lock_guard lock(mutex_);
      announced_ = true;
      held.swap(held_);
    }
    for (const std::string& description : held)
      report_failure(source_, app_, description);
  }

 private:
  const CaptureSource& source_;
  AppHandle app_;
  SessionActivity activity_;
  std::mutex mutex_;
  bool announced_ = false;
  std::vector<std::string> held_;
};

InputStreamRequest stream_request(const CaptureSource& source, const DeviceFormat& format,
                                  const ChunkSender& chunks,
                                  std::shared_ptr<StreamErrorReports> errors) {
  // Both handlers run on the library's executor, one call at a time.
  auto pipeline = std::make_shared<BlockPipeline>(chunks, format.sample_rate, format.channels);
  BlockHandler on_block;
  if (format.sample_format == DeviceSampleFormat::f32)
    on_block = F32BlockHandler([pipeline](std::span<const float> block) { (*pipeline)(block); });
  else
    on_block =
        I16BlockHandler([pipeline](std::span<const std::int16_t> block) { (*pipeline)(block); });
  return InputStreamRequest{
      .sample_rate = format.sample_rate,
      .channels = format.channels,
      .on_block = std::move(on_block),
      // The session goes on after a stream error, so that stopping works as usual.
      .on_error =
          [&source, errors = std::move(errors)](std::string_view description) {
            logging::error("{} stream error: {}", source.label, logging::printable(description));
            errors->report(description);
          },
      .on_delivered = [pipeline] { pipeline->deliver(); },
  };
}

// Runs the whole capture of `source` on the calling thread. Returns once the stream has been torn
// down after the session was seen inactive, or at the first failure. `chunks` is released on
// every path, and before this returns. A stream error while running is logged and told to the
// page (only logged once the session has ended); capture then goes on until the session ends.
Status capture_source(const CaptureSource& source, AudioDeviceLibrary& library, ChunkSender chunks,
                      const AppHandle& app, const SessionActivity& activity) {
  Expected<std::unique_ptr<AudioDevice>> found = source.find_device(library);
  if (!found)
    return fail(found.error());
  std::unique_ptr<AudioDevice> device = std::move(*found);

  Expected<std::string> read_name = device->display_name();
  if (!read_name)
    return fail(read_name.error());
  std::string name = std::move(*read_name);
  logging::info("{} device: {}", source.label, logging::printable(name));

  const Expected<DeviceFormat> format = device->default_input_format();
  if (!format)
    return fail(format.error());
  // Logged before the format is examined, so a refused configuration shows up in the log too.
  logging::info("{} config: {}Hz {}ch {}", source.label, format->sample_rate, format->channels,
                display_name(format->sample_format));
  if (Status capturable = check_capturable(source, *format); !capturable)
    return capturable;

  // The stream owns the data handler and with it a second sending end of the channel; a failed
  // build releases it.
  const auto stream_errors = std::make_shared<StreamErrorReports>(source, app, activity);
  Expected<std::unique_ptr<AudioInputStream>> stream =
      device->build_input_stream(stream_request(source, *format, chunks, stream_errors));
  if (!stream)
    return fail(stream.error());
  if (Status started = (*stream)->start(); !started) {
    stream->reset();
    return started;
  }

  std::ignore = app.emit(source.started_event, {{"device", name}});
  stream_errors->announced();

  // A session that ended before the stream was up tears it down at once.
  activity.wait_until_ended();

  // Releasing the stream waits until its handlers are done, so nothing is sent after the
  // channel's last sending end below is gone.
  stream->reset();
  std::string().swap(name);
  device.reset();
  chunks.reset();
  return {};
}

}  // namespace

void CaptureThread::operator()(AppHandle app, ChunkSender chunks, SessionActivity activity) const {
  name_this_thread(source_->label);
  Status status;
  try {
    status = capture_source(*source_, *library_, std::move(chunks), app, activity);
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
