#include "lib/signal_ending.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "lib/logging.hpp"
#include "lib/thread_name.hpp"

namespace parlevo {
namespace {

constexpr std::string_view log_target = "app_lib";

std::string_view signal_name(int number) {
  switch (number) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "unknown";
  }
}

}  // namespace

// The signals are caught from construction on; their handling, which waits for the session,
// runs on a thread of its own, never on the window's or the runtime's.
class SignalEnding::Watch {
 public:
  explicit Watch(audio::CaptureController& capture) : capture_(capture) {
    signals_.async_wait([this](const boost::system::error_code& error, int number) {
      if (!error)
        end_on(number);
    });
    thread_ = std::thread([this] {
      name_this_thread("signals");
      io_.run();
    });
  }

  ~Watch() {
    io_.stop();
    thread_.join();
  }

 private:
  [[noreturn]] void end_on(int number) {
    logging::log(logging::Level::info, log_target, "Ending on signal {}", signal_name(number));
    // A second signal meanwhile is caught and ignored: the end is under way.
    if (!capture_.stop_and_wait(session_end_bound))
      logging::log(logging::Level::warn, log_target, "The capture session did not end within {} s",
                   session_end_bound.count());
    std::fflush(stdout);
    // As when the window closes: the toolkit's threads are not wound down.
    std::_Exit(EXIT_SUCCESS);
  }

  audio::CaptureController& capture_;
  boost::asio::io_context io_{1};
  boost::asio::signal_set signals_{io_, SIGINT, SIGTERM, SIGHUP};
  std::thread thread_;
};

SignalEnding::SignalEnding(audio::CaptureController& capture)
    : watch_(std::make_unique<Watch>(capture)) {}

SignalEnding::~SignalEnding() = default;

}  // namespace parlevo
