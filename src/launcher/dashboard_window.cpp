#include "launcher/dashboard_window.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <exception>
#include <system_error>
#include <thread>

#include "launcher/dashboard_window_platform.h"

namespace tallyrun::launcher {
namespace {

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
        start_browser(*command);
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

}  // namespace tallyrun::launcher
