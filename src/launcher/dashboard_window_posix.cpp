#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <thread>

#include "launcher/child_process.h"
#include "launcher/dashboard_window.h"
#include "launcher/dashboard_window_platform.h"

namespace tallyrun::launcher {
namespace {

namespace fs = std::filesystem;

#if !defined(__APPLE__)
// The first executable file called `name` in a directory of PATH.
std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (true) {
    const std::size_t colon = rest.find(':');
    std::string directory(rest.substr(0, colon));
    if (directory.empty())
      directory = ".";
    const std::string candidate = directory + "/" + name;
    std::error_code error;
    if (fs::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (colon == std::string_view::npos)
      return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}
#endif

}  // namespace

void start_browser(const std::vector<std::string>& command) {
  const std::vector<std::string> arguments(command.begin() + 1, command.end());
  ChildProcess child = ChildProcess::start(fs::path(command.front()), arguments);
  // Nobody else waits for the child; without this it would stay a zombie until the process ends.
  try {
    std::thread([child = std::move(child)]() mutable { child.wait(); }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the ended child stays a zombie, which costs only a process table entry.
  }
}

void open_in_default_browser(const std::string& url) {
#if defined(__APPLE__)
  start_browser({"/usr/bin/open", url});
#else
  if (const auto opener = find_program("xdg-open"))
    start_browser({*opener, url});
#endif
}

// App windows are a Windows matter: elsewhere the default browser opens the dashboard.
std::optional<std::vector<std::string>> app_window_command(const std::string& /*url*/) {
  return std::nullopt;
}

}  // namespace tallyrun::launcher
