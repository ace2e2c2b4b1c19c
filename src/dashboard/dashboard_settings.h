#pragma once
// The dashboard child's command-line settings, given as flag and value pairs.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tallyrun::dashboard {

struct DashboardSettings {
  bool development_mode = false;
  std::uint16_t port = 8501;
  std::string address = "127.0.0.1";
  bool headless = true;
  bool cors_protection = true;
  bool xsrf_protection = true;
  bool usage_stats = false;  // accepted for the launcher's sake; nothing is ever gathered
  // Whether only connections from this process's user account are served (peer_owner.h); every
  // other gets 403 before anything else is looked at. Not a command-line setting: the launcher
  // gives it to run_dashboard(), off only in a hosted run.
  bool peer_owner_check = true;
};

// Reads "--flag value" pairs; nullopt with `error` set for an unknown flag or a bad value.
std::optional<DashboardSettings> parse_dashboard_settings(const std::vector<std::string>& args,
                                                          std::string& error);

}  // namespace tallyrun::dashboard
