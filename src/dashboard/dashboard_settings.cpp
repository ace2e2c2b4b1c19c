#include "dashboard/dashboard_settings.h"

#include <charconv>

namespace tallyrun::dashboard {
namespace {

std::optional<bool> parse_flag(const std::string& value) {
  if (value == "true")
    return true;
  if (value == "false")
    return false;
  return std::nullopt;
}

}  // namespace

std::optional<DashboardSettings> parse_dashboard_settings(const std::vector<std::string>& args,
                                                          std::string& error) {
  DashboardSettings settings;
  for (std::size_t i = 0; i < args.size(); i += 2) {
    const std::string& name = args[i];
    if (i + 1 >= args.size()) {
      error = "setting " + name + " has no value";
      return std::nullopt;
    }
    const std::string& value = args[i + 1];
    bool* flag = name == "--development-mode"  ? &settings.development_mode
                 : name == "--headless"        ? &settings.headless
                 : name == "--cors-protection" ? &settings.cors_protection
                 : name == "--xsrf-protection" ? &settings.xsrf_protection
                 : name == "--usage-stats"     ? &settings.usage_stats
                                               : nullptr;
    if (flag) {
      const auto parsed = parse_flag(value);
      if (!parsed) {
        error = "setting " + name + " takes true or false, not '" + value + "'";
        return std::nullopt;
      }
      *flag = *parsed;
    } else if (name == "--port") {
      unsigned port = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
      if (ec != std::errc() || end != value.data() + value.size() || port < 1 || port > 65535) {
        error = "setting --port takes a port number, not '" + value + "'";
        return std::nullopt;
      }
      settings.port = static_cast<std::uint16_t>(port);
    } else if (name == "--address") {
      settings.address = value;
    } else {
      error = "unknown setting " + name;
      return std::nullopt;
    }
  }
  return settings;
}

}  // namespace tallyrun::dashboard
