// libpulse's main loop interface on an Asio strand: its events on their own, and a real context
// and record stream against a private daemon.

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/rtclock.h>
#include <pulse/stream.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "audio/capture/platform/pulse_asio_mainloop.hpp"
#include "pcm.hpp"
#include "private_pulse_server.hpp"

namespace parlevo::audio::pulse {
namespace {

using namespace std::chrono_literals;
using testing::bytes_of;
using testing::is_fed_among_silence;
using testing::on_pipewire;
using testing::PipeSource;
using testing::PrivatePulseServer;
using testing::samples_of;

// The loop on an io_context that the test turns itself.
class PulseAsioMainloopTest : public ::testing::Test {
 protected:
  // Turns the io_context until `done` holds; false when `patience` runs out first.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds patience = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline)
        return false;
      io.run_for(2ms);
    }
    return true;
  }

  // Ends the loop, then checks that it left nothing behind that would keep the io_context busy:
  // no wait, timer or posted function.
  void expect_nothing_pending() {
    loop.reset();
    work.reset();
    io.run_for(2s);
    EXPECT_TRUE(io.stopped());
  }

  pa_mainloop_api& api() { return *loop->api(); }

  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
      boost::asio::make_work_guard(io);
  std::optional<PulseAsioMainloop> loop{
      std::in_place, boost::asio::make_strand(boost::asio::any_io_executor(io.get_executor()))};
};

// A pipe whose ends are closed when it goes.
struct Pipe {
  Pipe() {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_NONBLOCK | O_CLOEXEC), 0);
    read_end = ends[0];
    write_end = ends[1];
  }
  ~Pipe() {
    ::close(read_end);
    ::close(write_end);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  void write(std::size_t bytes) const {
    const std::vector<char> data(bytes, 'x');
    EXPECT_EQ(::write(write_end, data.data(), data.size()), static_cast<ssize_t>(bytes));
  }

  int read_end;
  int write_end;
};

timeval wall_clock_in(std::chrono::microseconds delay) {
  timeval now{};
  ::gettimeofday(&now, nullptr);
  const auto at = std::chrono::seconds(now.tv_sec) + std::chrono::microseconds(now.tv_usec) + delay;
  return {static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(at).count()),
          static_cast<suseconds_t>((at % std::chrono::seconds(1)).count())};
}

// What an event's callbacks saw.
struct Calls {
  int callbacks = 0;
  int destroyed = 0;
  pa_io_event_flags_t flags = PA_IO_EVENT_NULL;
};

TEST_F(PulseAsioMainloopTest, ReadableDescriptorIsReportedUntilEverythingIsRead) {
  Pipe pipe;
  Calls calls;
  // Reads one byte per call: the descriptor stays readable, and the event comes again, as it
  // does on a level-triggered loop.
  pa_io_event* event = api().io_new(
      &api(), pipe.read_end, PA_IO_EVENT_INPUT,
      [](pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t flags, void* userdata) {
        auto& calls = *static_cast<Calls*>(userdata);
        ++calls.callbacks;
        calls.flags = flags;
        char byte;
        EXPECT_EQ(::read(fd, &byte, 1), 1);
      },
      &calls);
  io.run_for(20ms);
  EXPECT_EQ(calls.callbacks, 0);

  pipe.write(3);
  ASSERT_TRUE(run_until([&] { return calls.callbacks == 3; }));
  EXPECT_EQ(calls.flags, PA_IO_EVENT_INPUT);
  io.run_for(20ms);
  EXPECT_EQ(calls.callbacks, 3);

  // Disabled, it says nothing of new data; enabled again, it reports what waits.
  api().io_enable(event, PA_IO_EVENT_NULL);
  pipe.write(1);
  io.run_for(20ms);
  EXPECT_EQ(calls.callbacks, 3);
  api().io_enable(event, PA_IO_EVENT_INPUT);
  ASSERT_TRUE(run_until([&] { return calls.callbacks == 4; }));

  api().io_free(event);
  expect_nothing_pending();
  // The descriptor is libpulse's: the loop never closes it.
  EXPECT_NE(::fcntl(pipe.read_end, F_GETFD), -1);
}

TEST_F(PulseAsioMainloopTest, WritableDescriptorIsReportedAsOutput) {
  Pipe pipe;
  Calls calls;
  pa_io_event* event = api().io_new(
      &api(), pipe.write_end, PA_IO_EVENT_OUTPUT,
      [](pa_mainloop_api* api, pa_io_event* event, int, pa_io_event_flags_t flags, void* userdata) {
        auto& calls = *static_cast<Calls*>(userdata);
        ++calls.callbacks;
        calls.flags = flags;
        api->io_enable(event, PA_IO_EVENT_NULL);
      },
      &calls);
  ASSERT_TRUE(run_until([&] { return calls.callbacks == 1; }));
  EXPECT_EQ(calls.flags, PA_IO_EVENT_OUTPUT);
  api().io_free(event);
  expect_nothing_pending();
}

// A descriptor released while the reactor still holds readiness for it, and a new one that gets
// its number (and the reactor's state for it) at once: what the old one had waiting must not be
// reported for the new, empty one. libpulse reads at once when told of input, and a read that
// would block breaks its connection.
TEST_F(PulseAsioMainloopTest, ReadinessOfAReleasedDescriptorIsNotReportedForItsSuccessor) {
  const auto read_one_byte = [](pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t,
                                void* userdata) {
    auto& calls = *static_cast<Calls*>(userdata);
    ++calls.callbacks;
    char byte;
    if (::read(fd, &byte, 1) != 1)
      ++calls.destroyed;  // counts reads that found nothing
  };
  std::optional<Pipe> first(std::in_place);
  const int first_read_end = first->read_end;
  Calls first_calls;
  pa_io_event* first_event =
      api().io_new(&api(), first->read_end, PA_IO_EVENT_INPUT, read_one_byte, &first_calls);
  first->write(1);

  // Queued now, this runs after the reactor has collected the first pipe's readiness and before
  // that readiness is handed to the waits.
  std::optional<Pipe> second;
  Calls second_calls;
  boost::asio::post(loop->strand(), [&] {
    api().io_free(first_event);
    first.reset();
    second.emplace();
    api().io_new(&api(), second->read_end, PA_IO_EVENT_INPUT, read_one_byte, &second_calls);
  });
  ASSERT_TRUE(run_until([&] { return second.has_value(); }));
  ASSERT_EQ(second->read_end, first_read_end);
  io.run_for(50ms);
  EXPECT_EQ(first_calls.callbacks, 0);
  EXPECT_EQ(second_calls.callbacks, 0);

  second->write(1);
  ASSERT_TRUE(run_until([&] { return second_calls.callbacks == 1; }));
  EXPECT_EQ(second_calls.destroyed, 0);
  loop.reset();
}

TEST_F(PulseAsioMainloopTest, TimeEventsFireOnceWhenDueOnEitherClock) {
  struct Fired {
    std::optional<std::chrono::steady_clock::time_point> at;
    int times = 0;
  };
  const auto on_time = [](pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
    auto& fired = *static_cast<Fired*>(userdata);
    fired.at = std::chrono::steady_clock::now();
    ++fired.times;
  };
  const auto started = std::chrono::steady_clock::now();
  Fired on_wall_clock;
  const timeval wall = wall_clock_in(60ms);
  pa_time_event* wall_event = api().time_new(&api(), &wall, on_time, &on_wall_clock);
  Fired disabled;
  pa_time_event* disabled_event = api().time_new(&api(), &wall, on_time, &disabled);
  api().time_restart(disabled_event, nullptr);

  ASSERT_TRUE(run_until([&] { return on_wall_clock.at.has_value(); }));
  EXPECT_GE(*on_wall_clock.at - started, 55ms);
  io.run_for(50ms);
  EXPECT_EQ(on_wall_clock.times, 1);
  EXPECT_EQ(disabled.times, 0);

  // Restarted, it fires again at the new time.
  const timeval again = wall_clock_in(10ms);
  api().time_restart(wall_event, &again);
  ASSERT_TRUE(run_until([&] { return on_wall_clock.times == 2; }));

  api().time_free(wall_event);
  api().time_free(disabled_event);
  expect_nothing_pending();
}

TEST_F(PulseAsioMainloopTest, DeferEventRunsOncePerTurnWithoutStarvingOthers) {
  Calls deferred;
  pa_defer_event* event = api().defer_new(
      &api(),
      [](pa_mainloop_api*, pa_defer_event*, void* userdata) {
        ++static_cast<Calls*>(userdata)->callbacks;
      },
      &deferred);
  Calls timed;
  const timeval soon = wall_clock_in(20ms);
  pa_time_event* timer = api().time_new(
      &api(), &soon,
      [](pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
        ++static_cast<Calls*>(userdata)->callbacks;
      },
      &timed);
  // Enabled all the while, the defer event runs again and again; the timer still gets its turn.
  ASSERT_TRUE(run_until([&] { return timed.callbacks == 1; }));
  EXPECT_GT(deferred.callbacks, 1);

  api().defer_enable(event, 0);
  const int before = deferred.callbacks;
  io.run_for(20ms);
  EXPECT_EQ(deferred.callbacks, before);
  api().defer_enable(event, 1);
  ASSERT_TRUE(run_until([&] { return deferred.callbacks > before; }));

  api().defer_free(event);
  api().time_free(timer);
  expect_nothing_pending();
}

TEST_F(PulseAsioMainloopTest, EventsFreedInTheirOwnCallbacksAreDestroyedOnce) {
  Pipe pipe;
  Calls io_calls, time_calls, defer_calls;
  const auto count_destroy = [](pa_mainloop_api*, auto*, void* userdata) {
    ++static_cast<Calls*>(userdata)->destroyed;
  };
  pa_io_event* io_event = api().io_new(
      &api(), pipe.read_end, PA_IO_EVENT_INPUT,
      [](pa_mainloop_api* api, pa_io_event* event, int, pa_io_event_flags_t, void* userdata) {
        ++static_cast<Calls*>(userdata)->callbacks;
        api->io_free(event);
      },
      &io_calls);
  api().io_set_destroy(io_event, count_destroy);
  const timeval soon = wall_clock_in(5ms);
  pa_time_event* time_event = api().time_new(
      &api(), &soon,
      [](pa_mainloop_api* api, pa_time_event* event, const timeval*, void* userdata) {
        ++static_cast<Calls*>(userdata)->callbacks;
        api->time_free(event);
      },
      &time_calls);
  api().time_set_destroy(time_event, count_destroy);
  pa_defer_event* defer_event = api().defer_new(
      &api(),
      [](pa_mainloop_api* api, pa_defer_event* event, void* userdata) {
        ++static_cast<Calls*>(userdata)->callbacks;
        api->defer_free(event);
      },
      &defer_calls);
  api().defer_set_destroy(defer_event, count_destroy);

  pipe.write(2);
  ASSERT_TRUE(run_until([&] {
    return io_calls.destroyed == 1 && time_calls.destroyed == 1 && defer_calls.destroyed == 1;
  }));
  io.run_for(30ms);
  for (const Calls* calls : {&io_calls, &time_calls, &defer_calls}) {
    EXPECT_EQ(calls->callbacks, 1);
    EXPECT_EQ(calls->destroyed, 1);
  }
  expect_nothing_pending();
}

TEST_F(PulseAsioMainloopTest, EventsLeftAtTheEndAreDestroyedWithTheLoop) {
  Pipe pipe;
  Calls calls;
  pa_io_event* event = api().io_new(
      &api(), pipe.read_end, PA_IO_EVENT_INPUT,
      [](pa_mainloop_api*, pa_io_event*, int, pa_io_event_flags_t, void*) {}, nullptr);
  api().io_set_destroy(event, [](pa_mainloop_api*, pa_io_event*, void*) {});
  const timeval later = wall_clock_in(10s);
  pa_time_event* timer = api().time_new(
      &api(), &later, [](pa_mainloop_api*, pa_time_event*, const timeval*, void*) {}, &calls);
  api().time_set_destroy(timer, [](pa_mainloop_api*, pa_time_event*, void* userdata) {
    ++static_cast<Calls*>(userdata)->destroyed;
  });
  expect_nothing_pending();
  EXPECT_EQ(calls.destroyed, 1);
}

// A context on the loop against a real server: connecting, a query, a monotonic-clock timer and a
// record stream, all driven by the loop alone.
TEST_F(PulseAsioMainloopTest, RunsAContextAndARecordStream) {
  const PipeSource microphone{"pcm_mic", "Test Microphone", "s16le", 16000, 1};
  PrivatePulseServer server({microphone});

  pa_context* context = pa_context_new(&api(), "Parlevo loop test");
  ASSERT_NE(context, nullptr);
  ASSERT_EQ(pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr), 0);
  ASSERT_TRUE(run_until([&] { return pa_context_get_state(context) == PA_CONTEXT_READY; }))
      << server.daemon_log();

  std::string default_source;
  pa_operation* query = pa_context_get_server_info(
      context,
      [](pa_context*, const pa_server_info* info, void* userdata) {
        *static_cast<std::string*>(userdata) = info->default_source_name;
      },
      &default_source);
  ASSERT_TRUE(run_until([&] { return pa_operation_get_state(query) == PA_OPERATION_DONE; }));
  pa_operation_unref(query);
  EXPECT_EQ(default_source, "pcm_mic");

  // libpulse marks times on its monotonic clock in the timeval it passes to the loop.
  std::optional<pa_usec_t> fired_at;
  const pa_usec_t due = pa_rtclock_now() + 50'000;
  pa_time_event* timer = pa_context_rttime_new(
      context, due,
      [](pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
        *static_cast<std::optional<pa_usec_t>*>(userdata) = pa_rtclock_now();
      },
      &fired_at);
  ASSERT_TRUE(run_until([&] { return fired_at.has_value(); }));
  EXPECT_GE(*fired_at, due);
  EXPECT_LT(*fired_at, due + 1'000'000);
  api().time_free(timer);

  const pa_sample_spec sample_format{PA_SAMPLE_S16LE, 16000, 1};
  pa_stream* stream = pa_stream_new(context, "Loop test", &sample_format, nullptr);
  ASSERT_NE(stream, nullptr);
  std::vector<std::uint8_t> received;
  pa_stream_set_read_callback(
      stream,
      [](pa_stream* stream, std::size_t, void* userdata) {
        auto& received = *static_cast<std::vector<std::uint8_t>*>(userdata);
        const void* data = nullptr;
        std::size_t bytes = 0;
        while (pa_stream_peek(stream, &data, &bytes) == 0 && bytes > 0) {
          if (data)
            received.insert(received.end(), static_cast<const std::uint8_t*>(data),
                            static_cast<const std::uint8_t*>(data) + bytes);
          pa_stream_drop(stream);
        }
      },
      &received);
  const std::uint32_t server_default = static_cast<std::uint32_t>(-1);
  const pa_buffer_attr buffer{server_default, server_default, server_default, server_default,
                              3200};  // 100 ms fragments
  ASSERT_EQ(pa_stream_connect_record(stream, "pcm_mic", &buffer, PA_STREAM_ADJUST_LATENCY), 0);
  ASSERT_TRUE(run_until([&] { return pa_stream_get_state(stream) == PA_STREAM_READY; }));

  std::vector<std::int16_t> speech(8000);
  for (std::size_t i = 0; i < speech.size(); ++i)
    speech[i] = static_cast<std::int16_t>(i * 7919);
  const auto fed = bytes_of(speech);
  server.feed("pcm_mic", fed);
  if (on_pipewire()) {
    ASSERT_TRUE(run_until([&] { return is_fed_among_silence(samples_of(received), speech); }));
  } else {
    ASSERT_TRUE(run_until([&] { return received.size() >= fed.size(); }));
    EXPECT_EQ(received, fed);
  }

  pa_stream_disconnect(stream);
  pa_stream_unref(stream);
  pa_context_disconnect(context);
  pa_context_unref(context);
  expect_nothing_pending();
}

}  // namespace
}  // namespace parlevo::audio::pulse
