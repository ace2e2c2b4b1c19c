#pragma once
// The dashboard child: serves the dashboard page (the script file) on the address and port its
// settings give, until the process is terminated.

#include <filesystem>
#include <string>
#include <vector>

namespace tallyrun::dashboard {

// Returns when the server stops; a bad setting or an unusable address is reported on standard
// error and returns at once.
void run_dashboard(const std::filesystem::path& script, const std::vector<std::string>& settings);

}  // namespace tallyrun::dashboard
