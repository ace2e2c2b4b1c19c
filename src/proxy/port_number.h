#pragma once
// The one reading of a port number given as text (PROXY_PORT, PORT), for every process role.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tallyrun::proxy_server {

// A whole number from 1 to 65535 written in decimal digits alone, or nothing.
std::optional<std::uint16_t> parse_port_number(std::string_view text);

}  // namespace tallyrun::proxy_server
