#pragma once
// A child process started with its output on the null device, inheriting the environment and
// the working directory.

#include <filesystem>
#include <string>
#include <vector>

namespace tallyrun::launcher {

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // Throws std::system_error when the program cannot be started.
  static ChildProcess start(const std::filesystem::path& program,
                            const std::vector<std::string>& arguments);

  bool running() const noexcept;
  // Waits for the child to end; its exit status, or -1 when there is no child.
  int wait();
  // Asks the child to end; failures are ignored.
  void terminate() noexcept;

 private:
  void release() noexcept;
#if defined(_WIN32)
  void* process_ = nullptr;  // HANDLE
#else
  int pid_ = -1;
#endif
};

}  // namespace tallyrun::launcher
