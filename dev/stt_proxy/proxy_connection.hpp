#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>

namespace parlevo::dev {

class ConsoleLog;
struct SttProxySettings;

// Serves one client from its HTTP upgrade request to the end of its WebSocket.
boost::asio::awaitable<void> serve_proxy_connection(boost::asio::ip::tcp::socket socket,
                                                    std::uint64_t id,
                                                    const SttProxySettings& settings,
                                                    ConsoleLog& log);

}  // namespace parlevo::dev
