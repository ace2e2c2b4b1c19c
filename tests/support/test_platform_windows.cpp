#include <windows.h>

#include <cstdlib>
#include <random>
#include <system_error>

#include "launcher/windows_text.h"
#include "support/test_platform.h"

namespace tallyrun::testing {
namespace {

// The exit code kill() gives: no program of the tests ends with it by itself.
constexpr UINT KILLED_EXIT_CODE = 0xDEAD;

using launcher::append_quoted;
using launcher::widen;

HANDLE open_inheritable(const std::wstring& path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                     disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

// Through the wide calls, so that text beyond the ANSI code page arrives whole in the process
// environment that children inherit (the C runtime's narrow copy follows).
void set_env(const std::string& name, const std::string& value) {
  _wputenv_s(widen(name).c_str(), widen(value).c_str());
}

void unset_env(const std::string& name) {
  _wputenv_s(widen(name).c_str(), L"");
}

std::optional<std::string> get_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value ? std::optional<std::string>(value) : std::nullopt;
}

std::filesystem::path make_temp_dir(std::string_view prefix) {
  std::random_device seed;
  std::mt19937_64 random(seed());
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    char part[17];
    std::snprintf(part, sizeof part, "%016llx", static_cast<unsigned long long>(random()));
    const auto dir = base / (std::string(prefix) + part);
    if (std::filesystem::create_directory(dir))
      return dir;
  }
  throw std::runtime_error("no new temporary directory in " + base.string());
}

std::uint64_t file_number(const std::filesystem::path& path) {
  HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return 0;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool known = GetFileInformationByHandle(file, &info);
  CloseHandle(file);
  if (!known)
    return 0;
  return (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
}

long this_process_id() {
  return static_cast<long>(GetCurrentProcessId());
}

std::tm local_time(std::time_t when) {
  _tzset();
  std::tm local{};
  localtime_s(&local, &when);
  return local;
}

bool has_posix_modes() {
  return false;
}

bool death_tests_fork() {
  return false;
}

FailingSaves::FailingSaves(const std::filesystem::path& config_file) {
  held_file_ = CreateFileW(config_file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (held_file_ == INVALID_HANDLE_VALUE) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                            "CreateFileW " + config_file.string());
  }
}

FailingSaves::~FailingSaves() {
  CloseHandle(held_file_);
}

UntouchedPages::UntouchedPages(std::size_t size) : size_(size) {
  // Committed pages are only backed once touched.
  pages_ = VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READONLY);
  if (pages_ == nullptr) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                            "VirtualAlloc");
  }
}

UntouchedPages::~UntouchedPages() {
  VirtualFree(pages_, 0, MEM_RELEASE);
}

bool running_under_wine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

bool seals_with_dpapi() {
  return true;
}

ChildProcess::ChildProcess(const std::filesystem::path& program,
                           const std::vector<std::string>& arguments,
                           const std::optional<std::filesystem::path>& output_file) {
  std::wstring line;
  append_quoted(line, program.wstring());
  for (const auto& argument : arguments) {
    line += L' ';
    append_quoted(line, widen(argument));
  }
  HANDLE input = open_inheritable(L"NUL", GENERIC_READ, OPEN_EXISTING);
  HANDLE output = output_file
                      ? open_inheritable(output_file->wstring(), GENERIC_WRITE, CREATE_ALWAYS)
                      : open_inheritable(L"NUL", GENERIC_WRITE, OPEN_EXISTING);
  HANDLE error = INVALID_HANDLE_VALUE;
  DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_ERROR_HANDLE), GetCurrentProcess(), &error,
                  0, TRUE, DUPLICATE_SAME_ACCESS);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = output;
  startup.hStdError = error;
  PROCESS_INFORMATION process{};
  const bool started = input != INVALID_HANDLE_VALUE && output != INVALID_HANDLE_VALUE &&
                       CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                      nullptr, &startup, &process);
  const DWORD failure = GetLastError();
  for (HANDLE handle : {input, output, error}) {
    if (handle != INVALID_HANDLE_VALUE && handle != nullptr)
      CloseHandle(handle);
  }
  if (!started) {
    throw std::system_error(static_cast<int>(failure), std::system_category(),
                            "CreateProcessW " + program.string());
  }
  CloseHandle(process.hThread);
  handle_ = process.hProcess;
  pid_ = static_cast<long>(process.dwProcessId);
}

ChildProcess::~ChildProcess() {
  if (!end_) {
    kill();
    wait();
  }
  CloseHandle(handle_);
}

void ChildProcess::kill() {
  if (!end_)
    TerminateProcess(handle_, KILLED_EXIT_CODE);
}

ChildProcess::End ChildProcess::wait() {
  if (end_)
    return *end_;
  WaitForSingleObject(handle_, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(handle_, &code);
  End end;
  end.killed = code == KILLED_EXIT_CODE;
  end.exit_code = end.killed ? -1 : static_cast<int>(code);
  end_ = end;
  return end;
}

}  // namespace tallyrun::testing
