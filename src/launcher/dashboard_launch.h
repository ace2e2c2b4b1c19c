#pragma once
// Starting the dashboard child: this same executable with --run-dashboard.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "launcher/child_process.h"

namespace tallyrun::launcher {

// The dashboard server's seven settings, as flag and value pairs, in order: development mode,
// port, address, headless, cross-origin protection, request-forgery protection, usage statistics.
std::vector<std::string> dashboard_settings(std::uint16_t dashboard_port);

// Starts `tallyrun --run-dashboard <script> <settings...>` with its output on the null device;
// returns at once.
ChildProcess start_dashboard(const std::filesystem::path& dashboard_script,
                             std::uint16_t dashboard_port);

}  // namespace tallyrun::launcher
