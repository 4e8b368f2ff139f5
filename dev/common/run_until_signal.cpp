/*
 * Runs an io_context on several threads until an interrupt or termination signal stops it.
 */
#include "run_until_signal.hpp"

#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <thread>
#include <vector>

namespace parlevo::dev {

void run_until_signal(boost::asio::io_context& context, unsigned threads) {
  boost::asio::signal_set signals(context, SIGINT, SIGTERM);
  signals.async_wait([&context](const boost::system::error_code&, int) { context.stop(); });
  // Leaving scope joins every worker, so the function returns only after all threads have left
  // run().
  std::vector<std::jthread> workers;
  for (unsigned i = 1; i < threads; ++i) {
    workers.emplace_back([&context] { context.run(); });
  }
  context.run();
}

}  // namespace parlevo::dev
