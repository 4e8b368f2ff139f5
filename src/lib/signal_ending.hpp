#pragma once
// The end of the process on a signal to end it (SIGINT from the terminal, SIGTERM from a session
// manager or a script, SIGHUP when the terminal goes): a log line, the running capture session
// stopped (its connections closed with their Close frames, within the usual bounds), and exit
// status 0, as any other deliberate end.

#include <chrono>
#include <memory>

#include "audio/session/capture_controller.hpp"

namespace parlevo {

// How long the end waits for the capture session to wind down: a connection still being made
// (10 s) or an analysis call under way (10 s), then the closing handshake (3 s), with room.
inline constexpr std::chrono::seconds session_end_bound{25};

// Watches for the signals from construction on, on a thread of its own; ends the process when
// one comes. Lives as long as the program runs.
class SignalEnding {
 public:
  explicit SignalEnding(audio::CaptureController& capture);
  ~SignalEnding();
  SignalEnding(const SignalEnding&) = delete;
  SignalEnding& operator=(const SignalEnding&) = delete;

 private:
  class Watch;
  std::unique_ptr<Watch> watch_;
};

}  // namespace parlevo
