#include "audio/capture/platform/pulse_audio_device.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <pulse/channelmap.h>
#include <pulse/introspect.h>
#include <pulse/sample.h>
#include <pulse/stream.h>
#include <pulse/subscribe.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "audio/capture/block_gatherer.hpp"
#include "audio/capture/platform/pulse_connection.hpp"

namespace parlevo::audio {
namespace {

using pulse::Answer;
using pulse::answer_deadline;
using pulse::AnswerDeadline;
using pulse::called_on_own_thread;
using pulse::no_answer_text;
using pulse::PulseConnection;

constexpr const char* client_name = "Parlevo";

// The fragments asked of the server (pulse_microphone_fragment, pulse_monitor_fragment). Its own
// default is about 2 s, which would hold back every transcript by that much. Each fragment handed
// over wakes the thread that runs this client (the program's runtime, which also sends the chunks
// on), and on an idle machine those wake-ups, not the work done per block, are most of what
// capturing costs: 10 ms fragments cost 100 of them a second per stream. Longer fragments hold
// audio back by up to a fragment, small beside a recogniser's own wait for the end of an utterance
// (several hundred milliseconds); each 10 ms block still goes out as a message of its own.
//
// A monitor's fragment costs more than that: a sound that starts on an output reaches the
// output's monitor from its next fragment on (the output mixes it into what it had already
// rendered, and the monitor has seen that), so up to one fragment of its very start is not
// captured (an output that a call keeps playing does not start anew). The monitor therefore asks
// for 100 ms, and the microphone, which loses nothing to its fragment's length, for 200 ms: the
// two streams wake the runtime 15 times a second.
//
// In frames: as many whole blocks (exact_block_frames) as fit, at least one, so that no rest of a
// fragment waits in the gatherer for the next one.
std::size_t fragment_frames(std::uint32_t sample_rate, std::chrono::milliseconds fragment) {
  const std::size_t block = exact_block_frames(sample_rate);
  const std::size_t wanted =
      std::size_t{sample_rate} * static_cast<std::size_t>(fragment.count()) / 1000;
  return block * std::max<std::size_t>(wanted / block, 1);
}

// What we keep of a source from the server's description of it.
struct SourceSnapshot {
  std::string name;
  std::optional<std::string> description;
  pa_sample_spec sample_spec{};
  pa_channel_map channel_map{};
  bool is_monitor = false;
  bool muted = false;

  static SourceSnapshot of(const pa_source_info& info) {
    SourceSnapshot source;
    source.name = info.name ? info.name : "";
    if (info.description)
      source.description = info.description;
    source.sample_spec = info.sample_spec;
    source.channel_map = info.channel_map;
    source.is_monitor = info.monitor_of_sink != PA_INVALID_INDEX;
    source.muted = info.mute != 0;
    return source;
  }
};

// The format the server delivers to a shared client of a source with this sample format:
// 16-bit sources as they are, any other source (8, 24 or 32-bit integers, A-law, µ-law, float)
// as float, which the server converts to on the way. Many microphones are 32-bit sources; they
// are captured as float rather than refused.
DeviceSampleFormat delivered_format(pa_sample_format_t format) {
  switch (format) {
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE:
      return DeviceSampleFormat::i16;
    default:
      return DeviceSampleFormat::f32;
  }
}

// The queries below are made from a thread outside the connection's executor.

// The names of the server's default source and default sink, where it has them.
struct ServerDefaults {
  std::optional<std::string> source;
  std::optional<std::string> sink;
};

std::optional<std::string> name_if_any(const char* name) {
  if (name && *name)
    return name;
  return std::nullopt;
}

// Whether a failure means the server could not be asked at all: it did not answer in time, or
// the call was made where it cannot wait. Those are told as they are; any other failure of a
// query is a server without what was asked for.
bool could_not_ask(const std::string& error) {
  return error == no_answer_text || error == called_on_own_thread;
}

// Fails only when the server could not be asked; a server that refused is one without defaults.
Expected<ServerDefaults> server_defaults(const PulseConnection& connection) {
  const auto on_info = [](pa_context*, const pa_server_info* info, void* userdata) {
    if (info)
      *static_cast<ServerDefaults*>(userdata) = {name_if_any(info->default_source_name),
                                                 name_if_any(info->default_sink_name)};
  };
  auto defaults = std::make_shared<ServerDefaults>();
  if (Status asked = connection.complete([defaults, on_info](pa_context* context) {
        return pa_context_get_server_info(context, on_info, defaults.get());
      });
      !asked && could_not_ask(asked.error()))
    return fail(asked.error());
  return *defaults;
}

// What a sink query finds: whether the sink exists, and the name of its monitor source (empty
// without one).
struct SinkQuery {
  bool found = false;
  std::string monitor_name;

  static void on_sink(pa_context*, const pa_sink_info* info, int end, void* userdata) {
    auto& query = *static_cast<SinkQuery*>(userdata);
    if (end == 0 && info) {
      query.found = true;
      if (info->monitor_source != PA_INVALID_INDEX && info->monitor_source_name)
        query.monitor_name = info->monitor_source_name;
    }
  }
};

// Collects the sources that a source query reports.
struct SourceQuery {
  std::vector<SourceSnapshot> sources;
  bool failed = false;

  static void on_source(pa_context*, const pa_source_info* info, int end, void* userdata) {
    auto& query = *static_cast<SourceQuery*>(userdata);
    if (end < 0)
      query.failed = true;
    else if (end == 0 && info)
      query.sources.push_back(SourceSnapshot::of(*info));
  }
};

// Nothing when the server has no such source; fails only when it could not be asked.
Expected<std::optional<SourceSnapshot>> source_by_name(const PulseConnection& connection,
                                                       const std::string& name) {
  auto query = std::make_shared<SourceQuery>();
  const Status asked = connection.complete([query, name](pa_context* context) {
    return pa_context_get_source_info_by_name(context, name.c_str(), &SourceQuery::on_source,
                                              query.get());
  });
  if (!asked && could_not_ask(asked.error()))
    return fail(asked.error());
  if (!asked || query->failed || query->sources.empty())
    return std::optional<SourceSnapshot>();
  return std::optional(std::move(query->sources.front()));
}

Expected<std::vector<SourceSnapshot>> all_sources(const PulseConnection& connection) {
  auto query = std::make_shared<SourceQuery>();
  if (Status asked = connection.complete([query](pa_context* context) {
        return pa_context_get_source_info_list(context, &SourceQuery::on_source, query.get());
      });
      !asked)
    return fail(asked.error());
  if (query->failed) {
    const Expected<std::string> why = connection.call([&] { return connection.last_error(); });
    return fail(why ? *why : why.error());
  }
  return std::move(query->sources);
}

// The source's own channel layout when the channel count is the source's, so that the server
// hands over its channels as they are.
pa_channel_map channel_map_for(const SourceSnapshot& source, std::uint16_t channels) {
  if (source.channel_map.channels == channels && pa_channel_map_valid(&source.channel_map))
    return source.channel_map;
  pa_channel_map map;
  pa_channel_map_init_extend(&map, static_cast<unsigned>(channels), PA_CHANNEL_MAP_DEFAULT);
  return map;
}

template <class Sample>
constexpr pa_sample_format_t pulse_format_of() {
  if constexpr (std::is_same_v<Sample, float>)
    return PA_SAMPLE_FLOAT32NE;
  else
    return PA_SAMPLE_S16NE;
}

struct StreamDeleter {
  void operator()(pa_stream* stream) const { pa_stream_unref(stream); }
};

// A record stream on one source as it lives on the connection's strand, delivering samples of
// type Sample: its callbacks and every call on it run there.
template <class Sample>
class Recording {
 public:
  using Handler = std::function<void(std::span<const Sample>)>;

  Recording(std::shared_ptr<PulseConnection> connection, std::size_t block_samples,
            std::size_t frame_bytes, Handler on_block, StreamErrorHandler on_error,
            std::function<void()> on_delivered, std::function<void(std::size_t)> on_gap)
      : connection_(std::move(connection)),
        on_block_(std::move(on_block)),
        on_error_(std::move(on_error)),
        on_delivered_(std::move(on_delivered)),
        on_gap_(std::move(on_gap)),
        blocks_(block_samples),
        frame_bytes_(frame_bytes) {}

  // Connects the stream, corked. ready() is given once the stream is up, or has failed.
  Status connect(const SourceSnapshot& source, const pa_sample_spec& sample_spec,
                 const pa_channel_map& map, std::uint32_t fragment_bytes) {
    // The name under which the stream shows in the server's mixers.
    const char* stream_name = source.is_monitor ? "System audio" : "Microphone";
    stream_.reset(pa_stream_new(connection_->context(), stream_name, &sample_spec, &map));
    if (!stream_)
      return fail(connection_->last_error());
    pa_stream_set_state_callback(stream_.get(), &Recording::on_state_change, this);
    pa_stream_set_read_callback(stream_.get(), &Recording::on_readable, this);

    const std::uint32_t server_default = static_cast<std::uint32_t>(-1);
    const pa_buffer_attr buffer{.maxlength = server_default,
                                .tlength = server_default,
                                .prebuf = server_default,
                                .minreq = server_default,
                                .fragsize = fragment_bytes};
    // Built corked: blocks flow from start() on. A stream that may not move stays on this source
    // and fails when the source goes away, instead of silently capturing another device.
    const auto flags = static_cast<pa_stream_flags_t>(
        PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    building_ = true;
    if (pa_stream_connect_record(stream_.get(), source.name.c_str(), &buffer, flags) < 0) {
      building_ = false;
      return fail(connection_->last_error());
    }
    return {};
  }

  // Given once, from the strand, when the stream is up or has failed to come up.
  Answer<Status>& ready() { return ready_; }

  pa_stream* stream() const { return stream_.get(); }

  // Stops the stream for good: no handler runs after this.
  void stop() {
    if (!stream_)
      return;
    pa_stream_set_read_callback(stream_.get(), nullptr, nullptr);
    pa_stream_set_state_callback(stream_.get(), nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_.get())))
      pa_stream_disconnect(stream_.get());
    stream_.reset();
  }

 private:
  static void on_readable(pa_stream*, std::size_t readable, void* userdata) {
    static_cast<Recording*>(userdata)->read_available(readable);
  }

  // Until the stream is up, its state goes to the build waiting for it; from then on, a failing
  // stream is a stream error, not a failed build.
  static void on_state_change(pa_stream*, void* userdata) {
    auto& self = *static_cast<Recording*>(userdata);
    const pa_stream_state_t state = pa_stream_get_state(self.stream_.get());
    if (self.building_) {
      if (state == PA_STREAM_READY) {
        self.building_ = false;
        self.ready_.give({});
      } else if (!PA_STREAM_IS_GOOD(state)) {
        self.building_ = false;
        self.ready_.give(fail(self.connection_->last_error()));
      }
    } else if (state == PA_STREAM_FAILED) {
      self.on_error_(self.connection_->last_error());
    }
  }

  // Hands what the server has delivered to the handler in blocks of exactly the gatherer's
  // length, whatever the sizes of the server's pieces; a rest waits for the next piece. The
  // gatherer copies, as it must: the server's memory carries no promise of alignment for Sample.
  //
  // Reads no further than the `readable` bytes the server's hand-over brought: every libpulse
  // call costs a system call here (its check for a fork), and a last peek that finds nothing
  // would cost one more for each hand-over. Whatever the count left behind waits for the next.
  void read_available(std::size_t readable) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    while (readable > 0 && pa_stream_peek(stream_.get(), &data, &bytes) == 0 && bytes > 0) {
      if (data)
        blocks_.push(std::span(static_cast<const std::byte*>(data), bytes), on_block_);
      else
        fill_hole(bytes);
      pa_stream_drop(stream_.get());
      readable -= std::min(readable, bytes);
    }
    if (on_delivered_)
      on_delivered_();
  }

  // Null data is a hole in the stream: audio the server lost. Silence of the same length takes its
  // place, so that what follows keeps its moment on the speaker's time line (the recogniser's
  // timestamps, the echo canceller's alignment) instead of being pulled forward.
  void fill_hole(std::size_t bytes) {
    blocks_.push_silence(bytes, on_block_);
    if (on_gap_)
      on_gap_(bytes / frame_bytes_);
  }

  std::shared_ptr<PulseConnection> connection_;
  std::unique_ptr<pa_stream, StreamDeleter> stream_;
  Handler on_block_;
  StreamErrorHandler on_error_;
  std::function<void()> on_delivered_;
  std::function<void(std::size_t)> on_gap_;
  BlockGatherer<Sample> blocks_;
  std::size_t frame_bytes_;
  // Whether the build still waits for the stream to come up.
  bool building_ = false;
  Answer<Status> ready_;
};

// A built record stream. Its recording lives on the connection's strand; destroying the stream
// stops the recording there and waits for that, which is what lets it promise that no handler
// runs after it returns.
template <class Sample>
class PulseInputStream final : public AudioInputStream {
 public:
  using Handler = typename Recording<Sample>::Handler;

  static Expected<std::unique_ptr<AudioInputStream>> open(
      const std::shared_ptr<PulseConnection>& connection, const SourceSnapshot& source,
      std::uint32_t sample_rate, std::uint16_t channels, Handler on_block,
      StreamErrorHandler on_error, std::function<void()> on_delivered,
      std::function<void(std::size_t)> on_gap) {
    const pa_sample_spec sample_spec{pulse_format_of<Sample>(), sample_rate,
                                     static_cast<std::uint8_t>(channels)};
    if (channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&sample_spec))
      return fail("Invalid sample format or channel count");
    if (connection->would_wait_on_itself())
      return fail(called_on_own_thread);
    const pa_channel_map map = channel_map_for(source, channels);
    const auto fragment = source.is_monitor ? pulse_monitor_fragment : pulse_microphone_fragment;
    const auto fragment_bytes = static_cast<std::uint32_t>(fragment_frames(sample_rate, fragment) *
                                                           channels * sizeof(Sample));

    const AnswerDeadline deadline = answer_deadline();
    // A build that fails half-way, or gives up waiting, lets go of the stream, which stops it.
    auto stream = std::make_unique<PulseInputStream>(
        connection,
        std::make_shared<Recording<Sample>>(
            connection, exact_block_frames(sample_rate) * channels, channels * sizeof(Sample),
            std::move(on_block), std::move(on_error), std::move(on_delivered), std::move(on_gap)));
    const Status connecting = connection->call(
        [&] { return stream->recording_->connect(source, sample_spec, map, fragment_bytes); });
    if (!connecting)
      return fail(connecting.error());
    const std::optional<Status> up = stream->recording_->ready().wait_until(deadline);
    if (!up)
      return fail(no_answer_text);
    if (!*up)
      return fail(up->error());
    return std::unique_ptr<AudioInputStream>(std::move(stream));
  }

  PulseInputStream(std::shared_ptr<PulseConnection> connection,
                   std::shared_ptr<Recording<Sample>> recording)
      : connection_(std::move(connection)), recording_(std::move(recording)) {}

  ~PulseInputStream() override {
    connection_->finish([recording = std::move(recording_)] { recording->stop(); });
  }

  Status start() override {
    const auto on_done = [](pa_stream*, int success, void* userdata) {
      *static_cast<bool*>(userdata) = success != 0;
    };
    auto success = std::make_shared<bool>(false);
    if (Status asked =
            connection_->complete([success, on_done, recording = recording_](pa_context*) {
              return pa_stream_cork(recording->stream(), 0, on_done, success.get());
            });
        !asked)
      return asked;
    if (!*success) {
      const Expected<std::string> why =
          connection_->call([&] { return connection_->last_error(); });
      return fail(why ? *why : why.error());
    }
    return {};
  }

 private:
  std::shared_ptr<PulseConnection> connection_;
  std::shared_ptr<Recording<Sample>> recording_;
};

}  // namespace

// One connection subscribed to the server's changes of sources, sinks and defaults, shared by
// every watch of one library: each capture thread keeps a watch for the whole session, and the
// server takes only so many clients. Tells each watch's handler of every change, and of the
// connection's loss. The callbacks run on the connection's strand and find the handlers in
// `Subscribers`, which the strand's last use keeps alive.
class SharedDeviceWatch {
 public:
  struct Subscribers {
    static void on_event(pa_context*, pa_subscription_event_type_t, std::uint32_t, void* userdata) {
      static_cast<Subscribers*>(userdata)->tell();
    }

    static void on_state_change(pa_context* context, void* userdata) {
      auto& self = *static_cast<Subscribers*>(userdata);
      if (PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) || !self.connected.exchange(false))
        return;
      self.tell();
    }

    // The handlers only ring their capture threads: quick enough to call under the lock.
    void tell() {
      std::lock_guard lock(mutex);
      for (const auto& [id, handler] : handlers)
        handler();
    }

    std::atomic<bool> connected{true};
    std::mutex mutex;
    std::map<std::uint64_t, DeviceChangeHandler> handlers;
    std::uint64_t last_id = 0;
  };

  static Expected<std::shared_ptr<SharedDeviceWatch>> open(
      std::shared_ptr<PulseConnection> connection) {
    if (connection->would_wait_on_itself())
      return fail(called_on_own_thread);
    auto subscribers = std::make_shared<Subscribers>();
    if (Status set = connection->call([&] {
          pa_context_set_state_callback(connection->context(), &Subscribers::on_state_change,
                                        subscribers.get());
          pa_context_set_subscribe_callback(connection->context(), &Subscribers::on_event,
                                            subscribers.get());
        });
        !set)
      return fail(set.error());
    // From here on the watch takes the callbacks away again when it goes, also when the
    // subscription fails.
    auto watch = std::make_shared<SharedDeviceWatch>(connection, subscribers);
    const auto mask = static_cast<pa_subscription_mask_t>(
        PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SINK);
    if (Status subscribed = connection->complete([mask](pa_context* context) {
          return pa_context_subscribe(context, mask, nullptr, nullptr);
        });
        !subscribed)
      return fail(subscribed.error());
    return watch;
  }

  SharedDeviceWatch(std::shared_ptr<PulseConnection> connection,
                    std::shared_ptr<Subscribers> subscribers)
      : connection_(std::move(connection)), subscribers_(std::move(subscribers)) {}

  ~SharedDeviceWatch() {
    connection_->finish([connection = connection_, subscribers = std::move(subscribers_)] {
      pa_context_set_subscribe_callback(connection->context(), nullptr, nullptr);
      pa_context_set_state_callback(connection->context(), nullptr, nullptr);
    });
  }
  SharedDeviceWatch(const SharedDeviceWatch&) = delete;
  SharedDeviceWatch& operator=(const SharedDeviceWatch&) = delete;

  bool connected() const { return subscribers_->connected.load(); }

  std::uint64_t add(DeviceChangeHandler handler) {
    std::lock_guard lock(subscribers_->mutex);
    subscribers_->handlers.emplace(++subscribers_->last_id, std::move(handler));
    return subscribers_->last_id;
  }
  // Once this returns, the handler runs no more.
  void remove(std::uint64_t id) {
    std::lock_guard lock(subscribers_->mutex);
    subscribers_->handlers.erase(id);
  }

 private:
  std::shared_ptr<PulseConnection> connection_;
  std::shared_ptr<Subscribers> subscribers_;
};

namespace {

// One capture thread's part in a library's shared watch.
class PulseDeviceWatch final : public DeviceWatch {
 public:
  PulseDeviceWatch(std::shared_ptr<SharedDeviceWatch> shared, DeviceChangeHandler on_change)
      : shared_(std::move(shared)), id_(shared_->add(std::move(on_change))) {}
  ~PulseDeviceWatch() override { shared_->remove(id_); }

  bool connected() override { return shared_->connected(); }

 private:
  std::shared_ptr<SharedDeviceWatch> shared_;
  std::uint64_t id_;
};

// One source of the server, seen as it was when it was enumerated.
class PulseDevice final : public AudioDevice {
 public:
  PulseDevice(std::shared_ptr<PulseConnection> connection, SourceSnapshot source)
      : connection_(std::move(connection)), source_(std::move(source)) {}

  Expected<std::string> display_name() override {
    if (!source_.description)
      return fail("The source has no description");
    return *source_.description;
  }

  std::string identifier() override { return source_.name; }
  bool muted() override { return source_.muted; }

  bool offers_input() override { return !source_.is_monitor; }

  Expected<DeviceFormat> default_input_format() override {
    if (!pa_sample_spec_valid(&source_.sample_spec))
      return fail("Invalid sample format or channel count");
    return DeviceFormat{.sample_rate = source_.sample_spec.rate,
                        .channels = source_.sample_spec.channels,
                        .sample_format = delivered_format(source_.sample_spec.format)};
  }

  Expected<std::unique_ptr<AudioInputStream>> build_input_stream(
      InputStreamRequest request) override {
    return std::visit(
        [&]<class Handler>(Handler& on_block) {
          using Sample =
              std::conditional_t<std::is_same_v<Handler, F32BlockHandler>, float, std::int16_t>;
          return PulseInputStream<Sample>::open(
              connection_, source_, request.sample_rate, request.channels, std::move(on_block),
              std::move(request.on_error), std::move(request.on_delivered),
              std::move(request.on_gap));
        },
        request.on_block);
  }

 private:
  std::shared_ptr<PulseConnection> connection_;
  SourceSnapshot source_;
};

}  // namespace

// An io_context run by a thread of its own until this goes.
class PulseAudioDeviceLibrary::OwnThread {
 public:
  OwnThread() : thread_([this] { io_.run(); }) {}
  ~OwnThread() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  OwnThread(const OwnThread&) = delete;
  OwnThread& operator=(const OwnThread&) = delete;

  boost::asio::io_context::executor_type executor() { return io_.get_executor(); }

 private:
  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  std::thread thread_;
};

PulseAudioDeviceLibrary::PulseAudioDeviceLibrary(AudioLibraryExecutor executor)
    : executor_(std::move(executor)) {}

PulseAudioDeviceLibrary::PulseAudioDeviceLibrary()
    : own_thread_(std::make_shared<OwnThread>()), executor_(own_thread_->executor()) {}

Expected<std::shared_ptr<PulseConnection>> PulseAudioDeviceLibrary::connect() {
  return PulseConnection::open(client_name, connecting_, executor_, own_thread_);
}

Expected<std::unique_ptr<AudioDevice>> PulseAudioDeviceLibrary::default_input_device() {
  // Without a server there is no input device; a server that does not answer, or a call that
  // cannot wait for it, is a failure.
  auto opened = connect();
  if (!opened) {
    if (could_not_ask(opened.error()))
      return fail(opened.error());
    return std::unique_ptr<AudioDevice>();
  }
  const std::shared_ptr<PulseConnection>& connection = *opened;

  const Expected<ServerDefaults> defaults = server_defaults(*connection);
  if (!defaults)
    return fail(defaults.error());
  if (!defaults->source)
    return std::unique_ptr<AudioDevice>();
  Expected<std::optional<SourceSnapshot>> source = source_by_name(*connection, *defaults->source);
  if (!source)
    return fail(source.error());
  // The server falls back to a monitor as its default only when it has no real source.
  if (!*source || (*source)->is_monitor)
    return std::unique_ptr<AudioDevice>();
  return std::unique_ptr<AudioDevice>(
      std::make_unique<PulseDevice>(connection, std::move(**source)));
}

Expected<std::unique_ptr<AudioDevice>> PulseAudioDeviceLibrary::default_output_monitor() {
  constexpr const char* no_output = "No output device found";
  // Without a server there is no output device.
  auto opened = connect();
  if (!opened)
    return fail(could_not_ask(opened.error()) ? opened.error() : no_output);
  const std::shared_ptr<PulseConnection>& connection = *opened;

  const Expected<ServerDefaults> defaults = server_defaults(*connection);
  if (!defaults)
    return fail(defaults.error());
  if (!defaults->sink)
    return fail(no_output);
  const std::string sink = *defaults->sink;
  auto query = std::make_shared<SinkQuery>();
  if (Status asked = connection->complete([query, sink](pa_context* context) {
        return pa_context_get_sink_info_by_name(context, sink.c_str(), &SinkQuery::on_sink,
                                                query.get());
      });
      !asked && could_not_ask(asked.error()))
    return fail(asked.error());
  if (!query->found)
    return fail(no_output);
  Expected<std::optional<SourceSnapshot>> monitor = std::optional<SourceSnapshot>();
  if (!query->monitor_name.empty()) {
    monitor = source_by_name(*connection, query->monitor_name);
    if (!monitor)
      return fail(monitor.error());
  }
  // Only a monitor carries what the output plays; any other source could be a microphone.
  if (!*monitor || !(*monitor)->is_monitor)
    return fail("The default output has no monitor");
  return std::unique_ptr<AudioDevice>(
      std::make_unique<PulseDevice>(connection, std::move(**monitor)));
}

Expected<std::unique_ptr<DeviceWatch>> PulseAudioDeviceLibrary::watch_devices(
    DeviceChangeHandler on_change) {
  std::lock_guard lock(watching_);
  std::shared_ptr<SharedDeviceWatch> shared = shared_watch_.lock();
  if (!shared || !shared->connected()) {
    auto opened = connect();
    if (!opened)
      return fail(opened.error());
    auto watch = SharedDeviceWatch::open(std::move(*opened));
    if (!watch)
      return fail(watch.error());
    shared = std::move(*watch);
    shared_watch_ = shared;
  }
  return std::unique_ptr<DeviceWatch>(
      std::make_unique<PulseDeviceWatch>(std::move(shared), std::move(on_change)));
}

Expected<std::vector<std::unique_ptr<AudioDevice>>> PulseAudioDeviceLibrary::devices() {
  auto opened = connect();
  if (!opened)
    return fail(opened.error());
  const std::shared_ptr<PulseConnection>& connection = *opened;

  // Output devices appear here as their monitor sources, which offer no input.
  Expected<std::vector<SourceSnapshot>> sources = all_sources(*connection);
  if (!sources)
    return fail(sources.error());

  std::vector<std::unique_ptr<AudioDevice>> devices;
  for (SourceSnapshot& source : *sources)
    devices.push_back(std::make_unique<PulseDevice>(connection, std::move(source)));
  return devices;
}

}  // namespace parlevo::audio
