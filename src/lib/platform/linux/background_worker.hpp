#pragma once
// Work that must not hold the main thread, such as reading and decoding an image file that the
// page names, runs on one worker thread of the shell's own; what follows the work runs back on
// the main thread, where the window and the page's objects live.

#include <functional>

#include <boost/asio/thread_pool.hpp>

namespace parlevo::platform::gtk {

class BackgroundWorker {
 public:
  BackgroundWorker();
  // Waits for the work under way; work still queued is dropped, and its `done` never runs.
  ~BackgroundWorker();
  BackgroundWorker(const BackgroundWorker&) = delete;
  BackgroundWorker& operator=(const BackgroundWorker&) = delete;

  // Runs `work` on the worker, one piece after another, then `done` on the main thread.
  void run(std::function<void()> work, std::function<void()> done);

 private:
  boost::asio::thread_pool pool_{1};
};

}  // namespace parlevo::platform::gtk
