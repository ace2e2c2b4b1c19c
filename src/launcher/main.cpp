// The program's entry point: process start, then one of two roles. Without arguments the main
// process (ports, proxy thread, dashboard child, desktop shell); with --run-dashboard the
// dashboard child. --version only prints the version, before anything else happens.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif
#if defined(__linux__)
#include <csignal>

#include <sys/prctl.h>
#endif

#include "dashboard/dashboard_server.h"
#include "launcher/console_lines.h"
#include "launcher/dashboard_launch.h"
#include "launcher/dashboard_window.h"
#include "launcher/desktop_shell.h"
#include "launcher/launch_context.h"
#include "launcher/ports.h"
#include "launcher/program_arguments.h"
#include "launcher/proxy_thread.h"
#include "version/version.h"
#include "launcher/team_mode.h"
#include "launcher/team_page.h"

namespace tallyrun::launcher {
namespace {

// A process without a console (a packaged run started from the desktop) has no standard
// streams; console lines then go to the null device instead of failing.
void ensure_standard_streams() {
#if defined(_WIN32)
  if (!GetStdHandle(STD_OUTPUT_HANDLE))
    std::freopen("NUL", "w", stdout);
  if (!GetStdHandle(STD_ERROR_HANDLE))
    std::freopen("NUL", "w", stderr);
#else
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(fd, F_GETFD) != -1)
      continue;
    const int null_device = ::open("/dev/null", O_WRONLY);
    if (null_device >= 0 && null_device != fd) {
      ::dup2(null_device, fd);
      ::close(null_device);
    }
  }
#endif
}

void set_environment(const char* name, std::uint16_t port) {
  const std::string value = std::to_string(port);
#if defined(_WIN32)
  _putenv_s(name, value.c_str());
#else
  ::setenv(name, value.c_str(), 1);
#endif
}

void say(const std::string& line) {
  write_console_line("[Tallyrun] " + line);
}

int wait_for_dashboard(LaunchContext& context) {
  if (context.dashboard.running()) {
    context.dashboard.wait();
    return 0;
  }
  // Without a dashboard the proxy is all there is: keep serving it until the process is ended.
  for (;;)
    std::this_thread::sleep_for(std::chrono::hours(24));
}

int run_main_process(LaunchContext& context) {
  context.proxy_port = pick_free_port(context.proxy_port);
  context.dashboard_port = pick_free_port(context.dashboard_port, 15, context.proxy_port);
  set_environment("PROXY_PORT", context.proxy_port);
  set_environment("PORT", context.dashboard_port);

  say("Starting proxy on port " + std::to_string(context.proxy_port) + "...");
  // Detached: the proxy thread does not keep the process alive, and when main returns the
  // process ends without waiting for it.
  std::thread([&context] { run_proxy(context); }).detach();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));

  say("Starting dashboard on port " + std::to_string(context.dashboard_port) + "...");
  try {
    context.dashboard =
        start_dashboard(context.base_dir / DASHBOARD_SCRIPT, context.dashboard_port);
  } catch (const std::exception& failure) {
    say(std::string("Could not start the dashboard: ") + failure.what());
  }

  if (context.hosted) {
    return wait_for_dashboard(context);
  }
  // Started before the tray, so that the dashboard window opens in browser-only mode too.
  std::thread([port = context.dashboard_port] { open_when_ready(port); }).detach();
  std::string unavailable;
  if (run_desktop_shell(context, unavailable))
    return 0;
  say(unavailable + " \u2014 running in browser-only mode.");
  say("Open http://localhost:" + std::to_string(context.dashboard_port) + " in your browser.");
  return wait_for_dashboard(context);
}

int start(int argc, char** argv) {
  const std::vector<std::string> arguments = program_arguments(argc, argv);
  if (!arguments.empty() && arguments[0] == "--version") {
    std::cout << "tallyrun " << version() << std::endl;
    return 0;
  }

  LaunchContext context;
  context.base_dir = resource_dir();
  std::error_code ignored;  // a missing resource directory shows when the dashboard starts
  std::filesystem::current_path(context.base_dir, ignored);
  ensure_standard_streams();
  prepare_console_output();

  std::string error;
  const auto proxy_port = port_setting("PROXY_PORT", 8000, error);
  const auto dashboard_port = proxy_port ? port_setting("PORT", 8501, error) : std::nullopt;
  if (!proxy_port || !dashboard_port) {
    say(error);
    return 2;
  }
  context.proxy_port = *proxy_port;
  context.dashboard_port = *dashboard_port;
  context.hosted = is_hosted_run();

  const bool dashboard_role = !arguments.empty() && arguments[0] == "--run-dashboard";
  // Both roles use the store the settings name, before either touches it; the main process says
  // which it is.
  try {
    const std::optional<std::string> note = select_store_at_start(!dashboard_role);
    if (note && !dashboard_role)
      say(*note);
  } catch (const std::exception& failure) {
    say(failure.what());
    return 2;
  }

  if (dashboard_role) {
    if (arguments.size() < 2) {
      say("--run-dashboard needs the path of the dashboard script");
      return 2;
    }
#if defined(__linux__)
    // A dashboard whose main process is gone would hold its port with nothing behind it.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
#endif
    const std::vector<std::string> settings(arguments.begin() + 2, arguments.end());
    dashboard::run_dashboard(path_from_utf8(arguments[1]), settings,
                             /*peer_owner_check=*/!context.hosted, team_page_control());
    return 0;
  }
  return run_main_process(context);
}

}  // namespace
}  // namespace tallyrun::launcher

int main(int argc, char** argv) {
  const int status = tallyrun::launcher::start(argc, argv);
  std::cout.flush();
  std::fflush(nullptr);
  tallyrun::launcher::restore_console_output();
  // The proxy thread may still be serving: end without running static destructors under it.
  std::_Exit(status);
}
