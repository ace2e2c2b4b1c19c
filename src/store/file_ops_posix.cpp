#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "store/file_ops.h"

namespace tallyrun::storage {
namespace {

FileStatus status_from_errno(int error, const std::filesystem::path& path, std::string& message) {
  message =
      "[Errno " + std::to_string(error) + "] " + std::strerror(error) + ": '" + path.string() + "'";
  switch (error) {
    case EACCES:
    case EPERM:
      return FileStatus::permission_denied;
    case ENOENT:
      return FileStatus::not_found;
    case EEXIST:
      return FileStatus::already_exists;
    default:
      return FileStatus::failed;
  }
}

int retry_eintr(auto call) {
  int result;
  do {
    result = call();
  } while (result == -1 && errno == EINTR);
  return result;
}

FileStamp stamp_of(const struct stat& info) {
  constexpr std::int64_t ns_per_s = 1'000'000'000;
  return FileStamp{
      .device = static_cast<std::uint64_t>(info.st_dev),
      .file_number = static_cast<std::uint64_t>(info.st_ino),
      .size = static_cast<std::uint64_t>(info.st_size),
      .modified_ns =
          static_cast<std::int64_t>(info.st_mtim.tv_sec) * ns_per_s + info.st_mtim.tv_nsec,
      .changed_ns =
          static_cast<std::int64_t>(info.st_ctim.tv_sec) * ns_per_s + info.st_ctim.tv_nsec,
  };
}

}  // namespace

FileStatus stamp_file(const std::filesystem::path& path, FileStamp& stamp, std::string& message) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    // A parent that is not a directory means no such file, as std::filesystem::exists has it.
    const int error = errno;
    const FileStatus status = status_from_errno(error, path, message);
    return error == ENOTDIR ? FileStatus::not_found : status;
  }
  stamp = stamp_of(info);
  return FileStatus::ok;
}

FileStatus read_whole_file(const std::filesystem::path& path, std::string& content,
                           std::string& message, FileStamp* stamp) {
  const int fd = retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd == -1)
    return status_from_errno(errno, path, message);
  if (stamp != nullptr) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
      const int error = errno;
      ::close(fd);
      return status_from_errno(error, path, message);
    }
    *stamp = stamp_of(info);
    content.reserve(static_cast<std::size_t>(info.st_size));
  }
  content.clear();
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0)
      break;
    if (n < 0) {
      if (errno == EINTR)
        continue;
      const int error = errno;
      ::close(fd);
      return status_from_errno(error, path, message);
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return FileStatus::ok;
}

FileStatus write_private_file(const std::filesystem::path& path, std::string_view data,
                              std::string& message) {
  const int fd = retry_eintr([&] {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
  });
  if (fd == -1)
    return status_from_errno(errno, path, message);
  const char* next = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, next, left);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      const int error = errno;
      ::close(fd);
      return status_from_errno(error, path, message);
    }
    next += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int error = errno;
    ::close(fd);  // may fail again when close() itself failed; the descriptor is gone either way
    return status_from_errno(error, path, message);
  }
  return FileStatus::ok;
}

FileStatus replace_file(const std::filesystem::path& from, const std::filesystem::path& to,
                        std::string& message) {
  if (::rename(from.c_str(), to.c_str()) == 0)
    return FileStatus::ok;
  return status_from_errno(errno, to, message);
}

FileStatus rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to,
                             std::string& message) {
#if defined(__linux__)
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return FileStatus::ok;
  }
  if (errno != EINVAL && errno != ENOSYS)
    return status_from_errno(errno, to, message);
    // The file system cannot rename without replacing: fall through to link and unlink.
#endif
  if (::link(from.c_str(), to.c_str()) != 0)
    return status_from_errno(errno, to, message);
  if (::unlink(from.c_str()) != 0)
    return status_from_errno(errno, from, message);
  return FileStatus::ok;
}

void sync_directory(const std::filesystem::path& dir) noexcept {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd == -1)
    return;  // the rename itself has succeeded; durability is best effort here
  ::fsync(fd);
  ::close(fd);
}

FileStatus open_lock_file(const std::filesystem::path& path, int& handle, std::string& message) {
  handle = retry_eintr(
      [&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR); });
  if (handle == -1)
    return status_from_errno(errno, path, message);
  return FileStatus::ok;
}

bool lock_handle_is_open(int handle) noexcept {
  return handle >= 0 && ::fcntl(handle, F_GETFD) != -1;
}

FileStatus lock_exclusive(int handle, std::string& message) {
  ::lseek(handle, 0, SEEK_SET);
  if (retry_eintr([&] { return ::flock(handle, LOCK_EX); }) == 0)
    return FileStatus::ok;
  return status_from_errno(errno, "config.json.lock", message);
}

void unlock_handle(int handle) noexcept {
  ::lseek(handle, 0, SEEK_SET);
  ::flock(handle, LOCK_UN);  // a failure leaves nothing to do: closing would release it too
}

void close_lock_file(int handle) noexcept {
  ::close(handle);
}

std::optional<std::uint64_t> advance_hold_count(int handle) noexcept {
  std::uint64_t found = 0;
  const ssize_t got = retry_eintr([&] { return ::pread(handle, &found, sizeof found, 0); });
  if (got < 0)
    return std::nullopt;
  if (got != static_cast<ssize_t>(sizeof found))
    found = 0;  // a new lock file, or one cut short: counting starts again
  const std::uint64_t next = found + 1;
  if (retry_eintr([&] { return ::pwrite(handle, &next, sizeof next, 0); }) !=
      static_cast<int>(sizeof next))
    return std::nullopt;
  return found;
}

long current_process_id() noexcept {
  return static_cast<long>(::getpid());
}

bool process_is_gone(long pid) noexcept {
  // 0 and negative ids name process groups to kill(); an id beyond pid_t names nothing.
  if (pid <= 0 || pid != static_cast<long>(static_cast<pid_t>(pid)))
    return false;
  // EPERM: it runs, as another user.
  return ::kill(static_cast<pid_t>(pid), 0) == -1 && errno == ESRCH;
}

}  // namespace tallyrun::storage
