#include "proxy/port_number.h"

#include <charconv>

namespace tallyrun::proxy_server {

std::optional<std::uint16_t> parse_port_number(std::string_view text) {
  unsigned port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535)
    return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

}  // namespace tallyrun::proxy_server
