#include <windows.h>

#include <system_error>
#include <vector>

#include "launcher/child_process.h"
#include "launcher/windows_text.h"

namespace tallyrun::launcher {
namespace {

// The job every child joins. Its one handle stays open for the life of this process and is closed
// by the system when the process ends, however it ends (TerminateProcess, a crash, a killed
// console), and closing it ends the children: a dashboard whose main process is gone would hold
// its port with nothing behind it. Null when no job could be made; children then run free.
HANDLE children_job() {
  static const HANDLE job = [] {
    HANDLE made = CreateJobObjectW(nullptr, nullptr);
    if (made == nullptr)
      return HANDLE{nullptr};
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(made, JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits)) {
      CloseHandle(made);
      return HANDLE{nullptr};
    }
    return made;
  }();
  return job;
}

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : process_(other.process_) {
  other.process_ = nullptr;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    process_ = other.process_;
    other.process_ = nullptr;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  release();
}

void ChildProcess::release() noexcept {
  if (process_)
    CloseHandle(process_);
  process_ = nullptr;
}

ChildProcess ChildProcess::start(const std::filesystem::path& program,
                                 const std::vector<std::string>& arguments) {
  std::wstring line;
  append_quoted(line, program.wstring());
  for (const auto& argument : arguments) {
    line += L' ';
    append_quoted(line, widen(argument));
  }
  // The child's three standard handles are the null device, and it inherits that handle alone:
  // sockets are created inheritable, and a child holding the proxy's listening socket would keep
  // its port taken, and let connections queue there unanswered, after the proxy has gone.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE null_device =
      CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  &inheritable, OPEN_EXISTING, 0, nullptr);
  SIZE_T list_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  std::vector<unsigned char> list_storage(list_size);
  auto* inherited = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_storage.data());
  const bool listed = null_device != INVALID_HANDLE_VALUE &&
                      InitializeProcThreadAttributeList(inherited, 1, 0, &list_size);
  const bool limited =
      listed && UpdateProcThreadAttribute(inherited, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                          &null_device, sizeof null_device, nullptr, nullptr);
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = limited ? sizeof(STARTUPINFOEXW) : sizeof(STARTUPINFOW);
  if (limited) {
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = null_device;
    startup.StartupInfo.hStdOutput = null_device;
    startup.StartupInfo.hStdError = null_device;
    startup.lpAttributeList = inherited;
  }
  // Without the list the child inherits nothing, and has no standard handles either.
  // Started suspended and let go only once it is in the job, so that it can start nothing of its
  // own outside it.
  PROCESS_INFORMATION info{};
  const BOOL started = CreateProcessW(
      program.c_str(), line.data(), nullptr, nullptr, limited ? TRUE : FALSE,
      CREATE_NO_WINDOW | CREATE_SUSPENDED | (limited ? EXTENDED_STARTUPINFO_PRESENT : 0), nullptr,
      nullptr, &startup.StartupInfo, &info);
  const DWORD error = GetLastError();
  if (listed)
    DeleteProcThreadAttributeList(inherited);
  if (null_device != INVALID_HANDLE_VALUE)
    CloseHandle(null_device);
  if (!started) {
    throw std::system_error(static_cast<int>(error), std::system_category(),
                            "cannot start " + program.string());
  }
  if (const HANDLE job = children_job())
    AssignProcessToJobObject(job, info.hProcess);
  ResumeThread(info.hThread);
  CloseHandle(info.hThread);
  ChildProcess child;
  child.process_ = info.hProcess;
  return child;
}

bool ChildProcess::running() const noexcept {
  return process_ && WaitForSingleObject(process_, 0) == WAIT_TIMEOUT;
}

int ChildProcess::wait() {
  if (!process_)
    return -1;
  WaitForSingleObject(process_, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process_, &code);
  release();
  return static_cast<int>(code);
}

void ChildProcess::terminate() noexcept {
  if (process_)
    TerminateProcess(process_, 1);
}

}  // namespace tallyrun::launcher
