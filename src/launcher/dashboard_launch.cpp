#include "launcher/dashboard_launch.h"

#include "store/run_layout.h"

namespace tallyrun::launcher {

std::vector<std::string> dashboard_settings(std::uint16_t dashboard_port) {
  return {"--development-mode",
          "false",
          "--port",
          std::to_string(dashboard_port),
          "--address",
          "127.0.0.1",
          "--headless",
          "true",
          "--cors-protection",
          "true",
          "--xsrf-protection",
          "true",
          "--usage-stats",
          "false"};
}

ChildProcess start_dashboard(const std::filesystem::path& dashboard_script,
                             std::uint16_t dashboard_port) {
  std::vector<std::string> arguments = {"--run-dashboard", dashboard_script.string()};
  const auto settings = dashboard_settings(dashboard_port);
  arguments.insert(arguments.end(), settings.begin(), settings.end());
  return ChildProcess::start(storage::executable_path(), arguments);
}

}  // namespace tallyrun::launcher
