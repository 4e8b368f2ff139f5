#include "audio/capture/platform/pulse_asio_mainloop.hpp"

#include <poll.h>
#include <sys/time.h>
#include <array>
#include <chrono>
#include <cstdint>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace parlevo::audio::pulse {
namespace {

namespace asio = boost::asio;
using Strand = PulseAsioMainloop::Strand;
using Event = PulseAsioMainloop::Event;

// The bit of a timeval's microseconds with which libpulse marks a time on the monotonic clock
// (its "rtclock", CLOCK_MONOTONIC like std::chrono::steady_clock) rather than the wall clock.
// libpulse keeps the mark to itself; every main loop it drives has to know it.
constexpr suseconds_t monotonic_time_mark = suseconds_t{1} << 30;

// When a time given to a time event is due, on the steady clock.
std::chrono::steady_clock::time_point steady_time_of(const timeval& time) {
  using namespace std::chrono;
  if ((time.tv_usec & monotonic_time_mark) != 0)
    return steady_clock::time_point(seconds(time.tv_sec) +
                                    microseconds(time.tv_usec & ~monotonic_time_mark));
  const system_clock::time_point wall(seconds(time.tv_sec) + microseconds(time.tv_usec));
  return steady_clock::now() + duration_cast<steady_clock::duration>(wall - system_clock::now());
}

// Watches a descriptor for what libpulse asks, as often as libpulse asks: after each callback
// the wait starts anew while the event stays enabled for it, and Asio's reactor reports a
// descriptor that is still ready at once, so a rest left unread is not forgotten.
//
// A hang-up or an error is reported with the readiness it comes with (the reactor wakes the
// waits for reading and writing on either); libpulse's next read or write of the descriptor then
// finds it, as it does whenever it has data to send or has not read all it was told of.
//
// Every readiness is checked against the descriptor before libpulse hears of it. Asio can report
// one that no longer holds: the reactor reuses a released descriptor's state for the next one
// registered, and readiness it had queued for the old descriptor then completes the new one's
// wait. libpulse takes a read or write that would block as a broken connection.
class IoEvent final : public Event, public std::enable_shared_from_this<IoEvent> {
 public:
  IoEvent(pa_mainloop_api* api, const Strand& strand, int fd, pa_io_event_cb_t callback,
          void* userdata)
      : api_(api), descriptor_(strand), fd_(fd), callback_(callback), userdata_(userdata) {
    // A descriptor the reactor refuses stays unassigned: its waits fail, and libpulse is told
    // of an error on it.
    boost::system::error_code refused;
    descriptor_.assign(fd, refused);
  }
  ~IoEvent() override { stop(); }
  IoEvent(const IoEvent&) = delete;
  IoEvent& operator=(const IoEvent&) = delete;

  static IoEvent& of(pa_io_event* event) { return *reinterpret_cast<IoEvent*>(event); }
  pa_io_event* handle() { return reinterpret_cast<pa_io_event*>(this); }
  pa_mainloop_api* api() const { return api_; }

  void enable(pa_io_event_flags_t wanted) {
    wanted_ = wanted;
    wait();
  }

  void set_destroy(pa_io_event_destroy_cb_t on_destroy) { on_destroy_ = on_destroy; }

  void free() override {
    if (std::exchange(freed_, true))
      return;
    stop();
    if (on_destroy_)
      on_destroy_(api_, handle(), userdata_);
  }

 private:
  struct Direction {
    asio::posix::descriptor_base::wait_type wait;
    pa_io_event_flags_t flag;
    short poll_events;
  };
  static constexpr std::array<Direction, 2> directions{
      {{asio::posix::descriptor_base::wait_read, PA_IO_EVENT_INPUT, POLLIN},
       {asio::posix::descriptor_base::wait_write, PA_IO_EVENT_OUTPUT, POLLOUT}}};

  // Starts the waits that are wanted and not yet pending. A wait that is no longer wanted runs
  // out by itself: its completion calls nothing.
  void wait() {
    for (std::size_t index = 0; index < directions.size(); ++index) {
      if (freed_ || (wanted_ & directions[index].flag) == 0 || waiting_[index])
        continue;
      waiting_[index] = true;
      descriptor_.async_wait(directions[index].wait,
                             [weak = weak_from_this(), index](boost::system::error_code error) {
                               if (const auto self = weak.lock())
                                 self->ready(index, error);
                             });
    }
  }

  void ready(std::size_t index, boost::system::error_code error) {
    waiting_[index] = false;
    if (freed_ || error == asio::error::operation_aborted ||
        (wanted_ & directions[index].flag) == 0)
      return;
    if (error) {
      // Not started again until libpulse enables the event anew: a descriptor that fails
      // fails at once every time.
      wanted_ = PA_IO_EVENT_NULL;
      callback_(api_, handle(), fd_,
                static_cast<pa_io_event_flags_t>(PA_IO_EVENT_HANGUP | PA_IO_EVENT_ERROR),
                userdata_);
      return;
    }
    if (holds(directions[index]))
      callback_(api_, handle(), fd_, directions[index].flag, userdata_);
    wait();
  }

  // Whether the descriptor is ready in that direction now, or has hung up or failed, which the
  // read or write it leads to finds.
  bool holds(const Direction& direction) const {
    pollfd probe{.fd = fd_, .events = direction.poll_events, .revents = 0};
    return ::poll(&probe, 1, 0) != 0;
  }

  // Ends the waits and lets go of the descriptor without closing it: it is libpulse's.
  void stop() {
    wanted_ = PA_IO_EVENT_NULL;
    if (descriptor_.is_open())
      descriptor_.release();
  }

  pa_mainloop_api* api_;
  asio::posix::stream_descriptor descriptor_;
  int fd_;
  pa_io_event_cb_t callback_;
  void* userdata_;
  pa_io_event_destroy_cb_t on_destroy_ = nullptr;
  pa_io_event_flags_t wanted_ = PA_IO_EVENT_NULL;
  std::array<bool, directions.size()> waiting_{};
  bool freed_ = false;
};

// Calls back once at the time it was last given; none disables it.
class TimeEvent final : public Event, public std::enable_shared_from_this<TimeEvent> {
 public:
  TimeEvent(pa_mainloop_api* api, const Strand& strand, pa_time_event_cb_t callback, void* userdata)
      : api_(api), timer_(strand), callback_(callback), userdata_(userdata) {}

  static TimeEvent& of(pa_time_event* event) { return *reinterpret_cast<TimeEvent*>(event); }
  pa_time_event* handle() { return reinterpret_cast<pa_time_event*>(this); }
  pa_mainloop_api* api() const { return api_; }

  void restart(const timeval* time) {
    // A completion already queued for the earlier time must not fire for the new one.
    const std::uint64_t arming = ++arming_;
    if (freed_ || !time) {
      timer_.cancel();
      return;
    }
    due_ = *time;
    timer_.expires_at(steady_time_of(*time));
    timer_.async_wait([weak = weak_from_this(), arming](boost::system::error_code error) {
      if (const auto self = weak.lock())
        self->ready(arming, error);
    });
  }

  void set_destroy(pa_time_event_destroy_cb_t on_destroy) { on_destroy_ = on_destroy; }

  void free() override {
    if (std::exchange(freed_, true))
      return;
    ++arming_;
    timer_.cancel();
    if (on_destroy_)
      on_destroy_(api_, handle(), userdata_);
  }

 private:
  void ready(std::uint64_t arming, boost::system::error_code error) {
    if (freed_ || arming != arming_ || error)
      return;
    // Fired: disabled until restarted, as libpulse expects; the callback often restarts it.
    ++arming_;
    const timeval due = due_;
    callback_(api_, handle(), &due, userdata_);
  }

  pa_mainloop_api* api_;
  asio::steady_timer timer_;
  pa_time_event_cb_t callback_;
  void* userdata_;
  pa_time_event_destroy_cb_t on_destroy_ = nullptr;
  timeval due_{};
  std::uint64_t arming_ = 0;
  bool freed_ = false;
};

// Calls back once per turn of the loop while enabled. Each call is posted anew, behind whatever
// else is queued, so an event that stays enabled never keeps other handlers waiting.
class DeferEvent final : public Event, public std::enable_shared_from_this<DeferEvent> {
 public:
  DeferEvent(pa_mainloop_api* api, Strand strand, pa_defer_event_cb_t callback, void* userdata)
      : api_(api), strand_(std::move(strand)), callback_(callback), userdata_(userdata) {}

  static DeferEvent& of(pa_defer_event* event) { return *reinterpret_cast<DeferEvent*>(event); }
  pa_defer_event* handle() { return reinterpret_cast<pa_defer_event*>(this); }
  pa_mainloop_api* api() const { return api_; }

  void enable(bool enabled) {
    enabled_ = enabled;
    post();
  }

  void set_destroy(pa_defer_event_destroy_cb_t on_destroy) { on_destroy_ = on_destroy; }

  void free() override {
    if (std::exchange(freed_, true))
      return;
    enabled_ = false;
    if (on_destroy_)
      on_destroy_(api_, handle(), userdata_);
  }

 private:
  void post() {
    if (freed_ || !enabled_ || posted_)
      return;
    posted_ = true;
    asio::post(strand_, [weak = weak_from_this()] {
      if (const auto self = weak.lock())
        self->ready();
    });
  }

  void ready() {
    posted_ = false;
    if (freed_ || !enabled_)
      return;
    callback_(api_, handle(), userdata_);
    post();
  }

  pa_mainloop_api* api_;
  Strand strand_;
  pa_defer_event_cb_t callback_;
  void* userdata_;
  pa_defer_event_destroy_cb_t on_destroy_ = nullptr;
  bool enabled_ = false;
  bool posted_ = false;
  bool freed_ = false;
};

}  // namespace

struct PulseAsioMainloop::Entries {
  static PulseAsioMainloop& loop(pa_mainloop_api* api) {
    return *static_cast<PulseAsioMainloop*>(api->userdata);
  }

  template <class Kind>
  static Kind& adopt(pa_mainloop_api* api, std::shared_ptr<Kind> event) {
    Kind& adopted = *event;
    loop(api).events_.emplace(&adopted, std::move(event));
    return adopted;
  }

  // Frees an event and lets the loop forget it. The event object lives on while a handler of
  // its own runs (an event freed from its own callback) or is queued.
  static void release(pa_mainloop_api* api, Event& event) {
    PulseAsioMainloop& owner = loop(api);
    const auto found = owner.events_.find(&event);
    if (found == owner.events_.end()) {
      // Being freed with the loop, which holds it elsewhere until then.
      event.free();
      return;
    }
    const std::shared_ptr<Event> held = std::move(found->second);
    owner.events_.erase(found);
    held->free();
  }

  static pa_io_event* io_new(pa_mainloop_api* api, int fd, pa_io_event_flags_t wanted,
                             pa_io_event_cb_t callback, void* userdata) {
    IoEvent& event =
        adopt(api, std::make_shared<IoEvent>(api, loop(api).strand_, fd, callback, userdata));
    event.enable(wanted);
    return event.handle();
  }
  static void io_enable(pa_io_event* event, pa_io_event_flags_t wanted) {
    IoEvent::of(event).enable(wanted);
  }
  static void io_free(pa_io_event* event) { release(IoEvent::of(event).api(), IoEvent::of(event)); }
  static void io_set_destroy(pa_io_event* event, pa_io_event_destroy_cb_t on_destroy) {
    IoEvent::of(event).set_destroy(on_destroy);
  }

  static pa_time_event* time_new(pa_mainloop_api* api, const timeval* time,
                                 pa_time_event_cb_t callback, void* userdata) {
    TimeEvent& event =
        adopt(api, std::make_shared<TimeEvent>(api, loop(api).strand_, callback, userdata));
    event.restart(time);
    return event.handle();
  }
  static void time_restart(pa_time_event* event, const timeval* time) {
    TimeEvent::of(event).restart(time);
  }
  static void time_free(pa_time_event* event) {
    release(TimeEvent::of(event).api(), TimeEvent::of(event));
  }
  static void time_set_destroy(pa_time_event* event, pa_time_event_destroy_cb_t on_destroy) {
    TimeEvent::of(event).set_destroy(on_destroy);
  }

  static pa_defer_event* defer_new(pa_mainloop_api* api, pa_defer_event_cb_t callback,
                                   void* userdata) {
    DeferEvent& event =
        adopt(api, std::make_shared<DeferEvent>(api, loop(api).strand_, callback, userdata));
    // New defer events start enabled.
    event.enable(true);
    return event.handle();
  }
  static void defer_enable(pa_defer_event* event, int enabled) {
    DeferEvent::of(event).enable(enabled != 0);
  }
  static void defer_free(pa_defer_event* event) {
    release(DeferEvent::of(event).api(), DeferEvent::of(event));
  }
  static void defer_set_destroy(pa_defer_event* event, pa_defer_event_destroy_cb_t on_destroy) {
    DeferEvent::of(event).set_destroy(on_destroy);
  }

  // The loop runs as long as its executor does; nothing here can end it.
  static void quit(pa_mainloop_api*, int) {}
};

PulseAsioMainloop::PulseAsioMainloop(Strand strand)
    : strand_(std::move(strand)),
      api_{.userdata = this,
           .io_new = &Entries::io_new,
           .io_enable = &Entries::io_enable,
           .io_free = &Entries::io_free,
           .io_set_destroy = &Entries::io_set_destroy,
           .time_new = &Entries::time_new,
           .time_restart = &Entries::time_restart,
           .time_free = &Entries::time_free,
           .time_set_destroy = &Entries::time_set_destroy,
           .defer_new = &Entries::defer_new,
           .defer_enable = &Entries::defer_enable,
           .defer_free = &Entries::defer_free,
           .defer_set_destroy = &Entries::defer_set_destroy,
           .quit = &Entries::quit} {}

PulseAsioMainloop::~PulseAsioMainloop() {
  // A destroy callback may free other events: those are found gone from the map and freed
  // where they are held now.
  auto remaining = std::move(events_);
  events_.clear();
  for (auto& [address, event] : remaining)
    event->free();
}

}  // namespace parlevo::audio::pulse
