#pragma once
// The platform's part of opening the dashboard (dashboard_window_posix.cpp,
// dashboard_window_windows.cpp).

#include <string>
#include <vector>

namespace tallyrun::launcher {

// Starts command[0] with the rest as its arguments and lets it go: the browser is the user's
// from then on, and outlives this process. Throws std::system_error when it cannot be started.
void start_browser(const std::vector<std::string>& command);

// Hands the URL to the system's default browser; nothing when there is none.
void open_in_default_browser(const std::string& url);

}  // namespace tallyrun::launcher
