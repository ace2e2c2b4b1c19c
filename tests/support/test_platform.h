#pragma once
// What the tests ask of the operating system, the same way on every platform: environment
// variables, a fresh temporary directory, a file's identity, child processes. One
// implementation per platform (test_platform_posix.cpp, test_platform_windows.cpp).

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallyrun::testing {

// Names and values are UTF-8.
void set_env(const std::string& name, const std::string& value);
void unset_env(const std::string& name);
std::optional<std::string> get_env(const std::string& name);

// Sets a variable for the scope's duration and puts back what was there before (or nothing).
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// A new empty directory in the system's temporary directory, its name `prefix` and a random part.
std::filesystem::path make_temp_dir(std::string_view prefix);

// What tells one file from the file that replaces it under the same name (the inode on POSIX, the
// file index on Windows); 0 when the file cannot be looked at.
std::uint64_t file_number(const std::filesystem::path& path);

long this_process_id();

// The local time at `when` in the zone the TZ variable names now (read afresh).
std::tm local_time(std::time_t when);

// Whether files carry POSIX permission bits (0600 and the like). Windows files have access lists
// instead, which std::filesystem does not show.
bool has_posix_modes();

// Whether a death test's statement runs in a fork of the test, which shares the test's children
// (POSIX). On Windows it runs in a fresh run of the test program, whose children are its own.
bool death_tests_fork();

// While it lives, every save of the configuration file at `config_file` fails, and what fails is
// the platform's own: on POSIX the process may write no file beyond half the file's present size
// (the disk is as good as full); on Windows the file is held open without sharing its deletion,
// so the rename that replaces it is refused, as when another program has it open.
class FailingSaves {
 public:
  explicit FailingSaves(const std::filesystem::path& config_file);
  ~FailingSaves();
  FailingSaves(const FailingSaves&) = delete;
  FailingSaves& operator=(const FailingSaves&) = delete;

 private:
  std::uint64_t saved_limit_ = 0;
  void* held_file_ = nullptr;
};

// `size` bytes of address space that read as zeros and take no memory until touched.
class UntouchedPages {
 public:
  explicit UntouchedPages(std::size_t size);
  ~UntouchedPages();
  UntouchedPages(const UntouchedPages&) = delete;
  UntouchedPages& operator=(const UntouchedPages&) = delete;

  std::string_view bytes() const { return {static_cast<const char*>(pages_), size_}; }

 private:
  void* pages_ = nullptr;
  std::size_t size_ = 0;
};

// Whether this is a Windows program running under Wine, which lacks a few of Windows' facilities.
bool running_under_wine();

// Whether provider keys are sealed with DPAPI, for the logged-in Windows account, rather than
// under a master key file in XDG_DATA_HOME.
bool seals_with_dpapi();

// A program started with `arguments`, its standard input and output on the null device or its
// output into `output_file`, its standard error this process's. Destroying a process that still
// runs kills it and waits for it.
class ChildProcess {
 public:
  struct End {
    bool killed = false;  // ended by kill()
    int exit_code = -1;   // when not killed
  };

  ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
               const std::optional<std::filesystem::path>& output_file = std::nullopt);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  long pid() const { return pid_; }
  // Ends the process at once, with no chance to clean up, as a crash would.
  void kill();
  End wait();

 private:
  long pid_ = -1;
  void* handle_ = nullptr;  // the process handle on Windows
  std::optional<End> end_;
};

}  // namespace tallyrun::testing
