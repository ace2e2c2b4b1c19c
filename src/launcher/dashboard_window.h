#pragma once
// Opening the dashboard: waiting until the dashboard child answers, then a browser app window
// where one can be had, else the system's default browser.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tallyrun::launcher {

// "http://localhost:{port}", no path.
std::string dashboard_url(std::uint16_t port);

// True when something accepts a TCP connection on 127.0.0.1 at `port` within `timeout`. The
// connection is closed at once and nothing is sent.
bool port_open(std::uint16_t port,
               std::chrono::duration<double> timeout = std::chrono::duration<double>(1.0));

// Probes the port every half second until it answers or `limit` has passed on a monotonic clock,
// then calls `open` once either way. Blocks the calling thread (the window opener); swallows
// whatever `open` throws.
void open_when_ready(std::uint16_t port, std::chrono::duration<double> limit,
                     const std::function<void()>& open);
// The same, opening the dashboard.
void open_when_ready(std::uint16_t port,
                     std::chrono::duration<double> limit = std::chrono::duration<double>(180.0));

// Opens the dashboard URL in an app window, or in the default browser when there is no app
// window command or it cannot be started. Returns at once; never fails (an opener that cannot
// be started opens nothing). Any thread, any number of times: each call opens its own window.
void open_dashboard(std::uint16_t port);

// How the Windows lookup sees the machine, so that it can be checked anywhere.
struct AppWindowLookup {
  // An environment variable's value; nullopt when it is unset.
  std::function<std::optional<std::string>(const std::string& name)> environment;
  // True when the path names an existing regular file (relative paths: the working directory).
  std::function<bool(const std::string& path)> is_regular_file;
};

// The command that opens `url` as a standalone Chrome or Edge window on Windows:
// {browser, "--app={url}", "--window-size=1440,900"}. nullopt on every other system, and on
// Windows when neither browser is installed.
std::optional<std::vector<std::string>> app_window_command(const std::string& url);

// The Windows lookup itself: Chrome under ProgramFiles, ProgramFiles(x86), LOCALAPPDATA, then Edge
// under ProgramFiles(x86), ProgramFiles. nullopt when no candidate is a file.
std::optional<std::vector<std::string>> windows_app_window_command(const std::string& url,
                                                                   const AppWindowLookup& lookup);

}  // namespace tallyrun::launcher
