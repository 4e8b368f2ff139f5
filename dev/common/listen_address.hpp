#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string_view>

namespace parlevo::dev {

// Parses "host:port" or "[v6-host]:port" with a numeric host, such as "127.0.0.1:8765".
// Port 0 asks the system for a free port. Throws std::invalid_argument when malformed.
boost::asio::ip::tcp::endpoint parse_listen_address(std::string_view text);

}  // namespace parlevo::dev
