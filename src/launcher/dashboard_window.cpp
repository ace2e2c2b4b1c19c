#include "launcher/dashboard_window.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <system_error>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>

#include "launcher/windows_text.h"
#else
#include <unistd.h>
#endif

#include "launcher/child_process.h"

namespace tallyrun::launcher {
namespace {

namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

std::chrono::steady_clock::duration clock_span(Seconds span) {
  if (span <= Seconds::zero())
    return std::chrono::steady_clock::duration::zero();
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(span);
}

// Joins like Windows paths do: no separator after an empty base, a trailing separator or a
// drive ("C:"), so that an unset LOCALAPPDATA leaves a path relative to the working directory.
std::string windows_join(std::string base, const std::vector<const char*>& components) {
  for (const char* component : components) {
    if (!base.empty() && base.back() != '\\' && base.back() != '/' && base.back() != ':')
      base += '\\';
    base += component;
  }
  return base;
}

#if defined(_WIN32)
std::string narrow(const std::wstring& text) {
  if (text.empty())
    return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), size,
                      nullptr, nullptr);
  return utf8;
}

std::optional<std::string> system_environment(const std::string& name) {
  const std::wstring wide_name = widen(name);
  const DWORD needed = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (needed == 0)
    return GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::nullopt : std::optional<std::string>("");
  std::wstring value(needed, L'\0');
  const DWORD length = GetEnvironmentVariableW(wide_name.c_str(), value.data(), needed);
  value.resize(length);
  return narrow(value);
}

fs::path native_path(const std::string& utf8) {
  return fs::path(widen(utf8));
}
#else
fs::path native_path(const std::string& utf8) {
  return fs::path(utf8);
}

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

// Starts the command with its output on the null device and lets it go. Throws std::system_error
// when it cannot be started.
void start_detached(const std::vector<std::string>& command) {
  const std::vector<std::string> arguments(command.begin() + 1, command.end());
  ChildProcess child = ChildProcess::start(native_path(command.front()), arguments);
#if !defined(_WIN32)
  // Nobody else waits for the child; without this it would stay a zombie until the process ends.
  try {
    std::thread([child = std::move(child)]() mutable { child.wait(); }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the ended child stays a zombie, which costs only a process table entry.
  }
#endif
}

void open_in_default_browser(const std::string& url) {
#if defined(_WIN32)
  ShellExecuteW(nullptr, L"open", widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
#elif defined(__APPLE__)
  start_detached({"/usr/bin/open", url});
#else
  if (const auto opener = find_program("xdg-open"))
    start_detached({*opener, url});
#endif
}

}  // namespace

std::string dashboard_url(std::uint16_t port) {
  return "http://localhost:" + std::to_string(port);
}

bool port_open(std::uint16_t port, Seconds timeout) {
  namespace asio = boost::asio;
  try {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    boost::system::error_code result = asio::error::would_block;
    socket.async_connect({asio::ip::address_v4::loopback(), port},
                         [&result](const boost::system::error_code& error) { result = error; });
    io.run_for(clock_span(timeout));
    boost::system::error_code ignored;  // closing a socket that never connected has nothing to say
    if (result == asio::error::would_block) {
      socket.close(ignored);
      io.run();  // completes the cancelled connect
      return false;
    }
    socket.close(ignored);
    return !result;
  } catch (const std::exception&) {
    return false;
  }
}

void open_when_ready(std::uint16_t port, Seconds limit, const std::function<void()>& open) {
  const auto deadline = std::chrono::steady_clock::now() + clock_span(limit);
  while (std::chrono::steady_clock::now() < deadline) {
    if (port_open(port))
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  try {
    open();
  } catch (...) {
    // The window opener's one attempt is over either way; a failure must not end the process.
  }
}

void open_when_ready(std::uint16_t port, Seconds limit) {
  open_when_ready(port, limit, [port] { open_dashboard(port); });
}

void open_dashboard(std::uint16_t port) {
  try {
    const std::string url = dashboard_url(port);
    if (const auto command = app_window_command(url)) {
      try {
        start_detached(*command);
        return;
      } catch (const std::system_error&) {
        // The browser is there but would not start: the default browser is the way left.
      }
    }
    open_in_default_browser(url);
  } catch (...) {
    // Nothing could be opened; the user still has "Open Dashboard" and the printed address.
  }
}

std::optional<std::vector<std::string>> windows_app_window_command(const std::string& url,
                                                                   const AppWindowLookup& lookup) {
  const std::string program_files =
      lookup.environment("ProgramFiles").value_or("C:\\Program Files");
  const std::string program_files_x86 =
      lookup.environment("ProgramFiles(x86)").value_or(program_files);
  const std::string local_app_data = lookup.environment("LOCALAPPDATA").value_or("");

  const std::vector<const char*> chrome = {"Google", "Chrome", "Application", "chrome.exe"};
  const std::vector<const char*> edge = {"Microsoft", "Edge", "Application", "msedge.exe"};
  const std::string candidates[] = {
      windows_join(program_files, chrome),  windows_join(program_files_x86, chrome),
      windows_join(local_app_data, chrome), windows_join(program_files_x86, edge),
      windows_join(program_files, edge),
  };
  for (const std::string& browser : candidates) {
    if (lookup.is_regular_file(browser))
      return std::vector<std::string>{browser, "--app=" + url, "--window-size=1440,900"};
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> app_window_command(const std::string& url) {
#if defined(_WIN32)
  const AppWindowLookup system{system_environment, [](const std::string& path) {
                                 std::error_code error;
                                 return fs::is_regular_file(native_path(path), error);
                               }};
  return windows_app_window_command(url, system);
#else
  (void)url;
  return std::nullopt;
#endif
}

}  // namespace tallyrun::launcher
