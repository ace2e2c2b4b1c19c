#pragma once
// Choosing the service ports.

#include <cstdint>
#include <optional>
#include <string>

namespace tallyrun::launcher {

// The first port from `preferred` to `preferred + span` that a fresh IPv4 socket without
// address reuse can bind on 127.0.0.1, skipping `avoid`; `preferred` itself when none can. The
// test reserves nothing: the port is taken only when its server binds it.
std::uint16_t pick_free_port(std::uint16_t preferred, int span = 15,
                             std::optional<std::uint16_t> avoid = std::nullopt);

// A port setting from the environment: `fallback` when unset; nullopt (with `error` set) when
// the text is not a whole number from 1 to 65535.
std::optional<std::uint16_t> port_setting(const char* name, std::uint16_t fallback,
                                          std::string& error);

}  // namespace tallyrun::launcher
