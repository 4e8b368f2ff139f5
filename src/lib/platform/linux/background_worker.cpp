/*
 * Runs queued jobs one at a time on a one-thread Boost.Asio pool, then sends each job's `done`
 * back to the main thread.
 */
#include "lib/platform/linux/background_worker.hpp"

#include <boost/asio/post.hpp>

#include "lib/platform/linux/main_thread.hpp"
#include "lib/thread_name.hpp"

namespace parlevo::platform::gtk {

BackgroundWorker::BackgroundWorker() {
  // Posted first, so the only thread is named before any job runs.
  boost::asio::post(pool_, [] { name_this_thread("shell-worker"); });
}

BackgroundWorker::~BackgroundWorker() {
  pool_.stop();
  pool_.join();
}

void BackgroundWorker::run(std::function<void()> work, std::function<void()> done) {
  boost::asio::post(pool_, [work = std::move(work), done = std::move(done)]() mutable {
    work();
    // `done` is queued only after `work` returns, so it sees work's results.
    run_on_main_thread(std::move(done));
  });
}

}  // namespace parlevo::platform::gtk
