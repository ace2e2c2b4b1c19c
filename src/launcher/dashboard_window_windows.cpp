#include <windows.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>

#include <filesystem>
#include <system_error>

#include "launcher/dashboard_window.h"
#include "launcher/dashboard_window_platform.h"
#include "launcher/windows_text.h"

namespace tallyrun::launcher {
namespace {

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

// The process environment itself, wide: program directories under a user name beyond the ANSI
// code page survive.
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

}  // namespace

void start_browser(const std::vector<std::string>& command) {
  const std::wstring program = widen(command.front());
  std::wstring line;
  append_quoted(line, program);
  for (auto argument = command.begin() + 1; argument != command.end(); ++argument) {
    line += L' ';
    append_quoted(line, widen(*argument));
  }
  // Not a ChildProcess: those join the job that ends them with this process, and a browser that
  // this process happened to start holds the user's other windows too. It inherits no handle (the
  // sockets are inheritable).
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &info)) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                            "cannot start " + command.front());
  }
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
}

void open_in_default_browser(const std::string& url) {
  ShellExecuteW(nullptr, L"open", widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

std::optional<std::vector<std::string>> app_window_command(const std::string& url) {
  const AppWindowLookup system{system_environment, [](const std::string& path) {
                                 std::error_code error;
                                 return std::filesystem::is_regular_file(widen(path), error);
                               }};
  return windows_app_window_command(url, system);
}

}  // namespace tallyrun::launcher
