#pragma once
// The reader of one speech-to-text session: handles the proxy's messages one after another,
// relays them to the page and forwards final transcripts to the analysis backend.

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/system/error_code.hpp>

#include "audio/stt/analysis_call.hpp"
#include "audio/stt/proxy_connection.hpp"
#include "lib/app_handle.hpp"

namespace parlevo::audio {

struct SttReaderInputs {
  AppHandle app;
  std::string speaker;
  AnalysisTarget analysis;
  std::shared_ptr<ProxyConnection> connection;
  // Called, on the reader's executor, for each final transcript as it is handled: the proxy
  // has finished every word sent before it.
  std::function<void()> on_final_transcript{};
};

// Reads until the connection ends or fails, or until cancelled; gives the read's error when
// the connection ended. The next message is read only once the previous one has been handled,
// its analysis call included. A transcript shown to the page is always posted to the backend:
// cancelling the reader during an analysis call lets that call finish, within its own bound,
// and the reader ends after it.
boost::asio::awaitable<boost::system::error_code> run_stt_reader(SttReaderInputs inputs);

// A reader running as its own task, cancelled at the latest when this handle goes.
class SttReaderTask {
 public:
  // Called on the reader's executor when the connection has ended by itself, with the read's
  // error; never after cancel().
  using EndHandler = std::function<void(boost::system::error_code)>;
  // Called on the reader's executor once the reader has ended, whether cancelled or not.
  using FinishHandler = std::function<void()>;

  // Starts the reader on `executor`, which should be the connection's strand.
  static SttReaderTask start(const boost::asio::any_io_executor& executor, SttReaderInputs inputs,
                             EndHandler on_end, FinishHandler on_finish = {});

  SttReaderTask(SttReaderTask&&) noexcept = default;
  SttReaderTask& operator=(SttReaderTask&&) noexcept = default;
  ~SttReaderTask() { cancel(); }

  // Abandons the read the reader waits for; an analysis call under way still finishes, within
  // its bound. From then on the reader handles nothing more. Call on the reader's executor.
  void cancel();

 private:
  // Shared with the task's completion, so that it outlives the task's last use of it.
  struct Shared {
    boost::asio::cancellation_signal signal;
    EndHandler on_end;  // cleared by cancel(): no end notice after it
    FinishHandler on_finish;
  };
  explicit SttReaderTask(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  std::shared_ptr<Shared> shared_;
};

}  // namespace parlevo::audio
