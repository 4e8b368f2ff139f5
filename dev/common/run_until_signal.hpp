#pragma once

#include <boost/asio/io_context.hpp>

namespace parlevo::dev {

// Runs the context on the given number of threads (the caller's included) until SIGINT or
// SIGTERM arrives, then stops it and returns.
void run_until_signal(boost::asio::io_context& context, unsigned threads);

}  // namespace parlevo::dev
