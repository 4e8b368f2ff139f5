#pragma once
// libpulse's main loop interface (pa_mainloop_api) on a Boost.Asio strand, so that a PulseAudio
// context and its streams run on an event loop the program already has instead of on a thread of
// their own: a fragment handed over by the server then wakes only that loop's thread, which
// reads, converts and passes the audio on in the same turn.
//
// The loop's events map onto Asio's objects: an io event waits on its descriptor (which stays
// libpulse's and is never closed here), a time event is a steady timer, and a defer event is a
// function posted anew for every turn while it is enabled, so that it runs once per turn without
// keeping other handlers waiting. Every callback runs on the strand, and every libpulse call on a
// context that uses this loop must be made on it too.

#include <memory>
#include <unordered_map>

#include <pulse/mainloop-api.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>

namespace parlevo::audio::pulse {

class PulseAsioMainloop {
 public:
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;

  explicit PulseAsioMainloop(Strand strand);
  // Frees the events still registered, calling their destroy callbacks. Runs on the strand, or
  // where nothing runs on it. A handler of a freed event that is still queued finds it gone and
  // does nothing.
  ~PulseAsioMainloop();
  PulseAsioMainloop(const PulseAsioMainloop&) = delete;
  PulseAsioMainloop& operator=(const PulseAsioMainloop&) = delete;

  // What pa_context_new takes.
  pa_mainloop_api* api() { return &api_; }
  const Strand& strand() const { return strand_; }

  // An event of any kind, as the loop holds it.
  class Event {
   public:
    virtual ~Event() = default;
    // Stops the event for good and calls its destroy callback, once.
    virtual void free() = 0;
  };

 private:
  // libpulse's entry points: pa_mainloop_api's functions.
  struct Entries;

  Strand strand_;
  pa_mainloop_api api_;
  // The live events, by address; a freed event leaves at once, though a handler running or
  // queued may hold it a little longer.
  std::unordered_map<const Event*, std::shared_ptr<Event>> events_;
};

}  // namespace parlevo::audio::pulse
