#include "launcher/ports.h"

#include <cstdlib>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "proxy/port_number.h"

namespace tallyrun::launcher {

namespace {

bool can_bind(boost::asio::io_context& context, std::uint16_t port) {
  using boost::asio::ip::tcp;
  boost::system::error_code error;
  tcp::socket socket(context);
  socket.open(tcp::v4(), error);
  if (error)
    return false;
  // No address reuse: on Windows it would let the bind succeed on a port in active use.
  socket.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port), error);
  boost::system::error_code ignored;
  socket.close(ignored);
  return !error;
}

}  // namespace

std::uint16_t pick_free_port(std::uint16_t preferred, int span,
                             std::optional<std::uint16_t> avoid) {
  boost::asio::io_context context;
  for (int offset = 0; offset <= span; ++offset) {
    const int port = preferred + offset;
    if (port > 65535)
      break;
    if (avoid && port == *avoid)
      continue;
    if (can_bind(context, static_cast<std::uint16_t>(port))) {
      return static_cast<std::uint16_t>(port);
    }
  }
  return preferred;
}

std::optional<std::uint16_t> port_setting(const char* name, std::uint16_t fallback,
                                          std::string& error) {
  const char* text = std::getenv(name);
  if (!text)
    return fallback;
  const std::optional<std::uint16_t> port = proxy_server::parse_port_number(text);
  if (!port) {
    error = std::string(name) + " must be a port number from 1 to 65535, not '" +
            std::string(text) + "'";
  }
  return port;
}

}  // namespace tallyrun::launcher
