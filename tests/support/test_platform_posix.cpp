#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "support/test_platform.h"

extern char** environ;

namespace tallyrun::testing {

void set_env(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

void unset_env(const std::string& name) {
  ::unsetenv(name.c_str());
}

std::optional<std::string> get_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value ? std::optional<std::string>(value) : std::nullopt;
}

std::filesystem::path make_temp_dir(std::string_view prefix) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  return pattern;
}

std::uint64_t file_number(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_ino) : 0;
}

long this_process_id() {
  return static_cast<long>(::getpid());
}

std::tm local_time(std::time_t when) {
  ::tzset();
  std::tm local{};
  ::localtime_r(&when, &local);
  return local;
}

bool has_posix_modes() {
  return true;
}

bool death_tests_fork() {
  return true;
}

FailingSaves::FailingSaves(const std::filesystem::path& config_file) {
  ::signal(SIGXFSZ, SIG_IGN);  // a write beyond the limit fails instead of ending the process
  rlimit limit{};
  ::getrlimit(RLIMIT_FSIZE, &limit);
  saved_limit_ = limit.rlim_cur;
  limit.rlim_cur = std::filesystem::file_size(config_file) / 2;
  ::setrlimit(RLIMIT_FSIZE, &limit);
}

FailingSaves::~FailingSaves() {
  rlimit limit{};
  ::getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = static_cast<rlim_t>(saved_limit_);
  ::setrlimit(RLIMIT_FSIZE, &limit);
}

UntouchedPages::UntouchedPages(std::size_t size) : size_(size) {
  pages_ = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (pages_ == MAP_FAILED)
    throw std::system_error(errno, std::generic_category(), "mmap");
}

UntouchedPages::~UntouchedPages() {
  ::munmap(pages_, size_);
}

bool running_under_wine() {
  return false;
}

bool seals_with_dpapi() {
  return false;
}

ChildProcess::ChildProcess(const std::filesystem::path& program,
                           const std::vector<std::string>& arguments,
                           const std::optional<std::filesystem::path>& output_file) {
  std::vector<std::string> words{program.string()};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  const std::string output = output_file ? output_file->string() : "/dev/null";
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int error = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0)
    throw std::system_error(error, std::generic_category(), "posix_spawn " + program.string());
  pid_ = pid;
}

ChildProcess::~ChildProcess() {
  if (!end_) {
    kill();
    wait();
  }
}

void ChildProcess::kill() {
  if (!end_)
    ::kill(static_cast<pid_t>(pid_), SIGKILL);
}

ChildProcess::End ChildProcess::wait() {
  if (end_)
    return *end_;
  int status = 0;
  while (::waitpid(static_cast<pid_t>(pid_), &status, 0) < 0 && errno == EINTR) {
  }
  End end;
  end.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  end.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  end_ = end;
  return end;
}

}  // namespace tallyrun::testing
