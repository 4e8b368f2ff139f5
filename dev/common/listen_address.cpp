/*
 * Turns a "host:port" string into a TCP endpoint, throwing std::invalid_argument for a missing
 * port, a bad port or a non-numeric host.
 */
#include "listen_address.hpp"

#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <stdexcept>
#include <string>

namespace parlevo::dev {

boost::asio::ip::tcp::endpoint parse_listen_address(std::string_view text) {
  // The last colon splits, so "[::1]:8080" gives host "[::1]" and port "8080".
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    throw std::invalid_argument("listen address '" + std::string(text) + "' lacks ':port'");
  }
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  unsigned port = 0;
  const auto [end, error] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The whole text must be digits within range: "80x", "", "-1" and "70000" all fail.
  if (error != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
    throw std::invalid_argument("listen address '" + std::string(text) + "' has a bad port");
  }
  boost::system::error_code address_error;
  // Only numeric addresses parse; a name such as "localhost" is refused.
  const auto address = boost::asio::ip::make_address(std::string(host), address_error);
  if (address_error) {
    throw std::invalid_argument("listen address '" + std::string(text) +
                                "' needs a numeric host such as 127.0.0.1");
  }
  return {address, static_cast<unsigned short>(port)};
}

}  // namespace parlevo::dev
