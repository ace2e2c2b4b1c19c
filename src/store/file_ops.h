#pragma once
// The few file-system operations the configuration file needs, one implementation per platform
// (file_ops_posix.cpp, file_ops_windows.cpp). None retries; the callers own the retry policy.
// On failure `message` receives the operating system's description.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tallyrun::storage {

enum class FileStatus {
  ok,
  permission_denied,  // access denied; on Windows also a sharing violation
  not_found,
  already_exists,
  failed,
};

// What tells one version of a file from another without reading it: the file's identity (device
// and file number, which a replacing rename changes), its size, its modification time and its
// change time, both in nanoseconds since 1970 by the system clock. The change time cannot be set
// back by a program, so an edit in place that keeps size and modification time shows, unless it
// falls within the file system's time resolution.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t file_number = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// `stamp`, when given, receives the stamp of the file that was opened, taken before reading: if
// the file changes while it is read, the stamp is the older one, never newer than the content.
FileStatus read_whole_file(const std::filesystem::path& path, std::string& content,
                           std::string& message, FileStamp* stamp = nullptr);

FileStatus stamp_file(const std::filesystem::path& path, FileStamp& stamp, std::string& message);

// Creates `path`, which must not exist, readable and writable by the owner only, writes `data`
// and forces it to stable storage before closing.
FileStatus write_private_file(const std::filesystem::path& path, std::string_view data,
                              std::string& message);

// Atomically renames `from` over `to`, replacing an existing `to`.
FileStatus replace_file(const std::filesystem::path& from, const std::filesystem::path& to,
                        std::string& message);

// Atomically renames `from` to `to` unless `to` exists (already_exists then).
FileStatus rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to,
                             std::string& message);

// Makes a completed rename in `dir` durable. A no-op where the platform has no such call.
void sync_directory(const std::filesystem::path& dir) noexcept;

// The advisory lock between processes on the lock file. The handle is an int: a POSIX
// descriptor, or a Windows C runtime descriptor. open_lock_file creates the file empty when
// missing and never truncates it.
FileStatus open_lock_file(const std::filesystem::path& path, int& handle, std::string& message);
bool lock_handle_is_open(int handle) noexcept;
FileStatus lock_exclusive(int handle, std::string& message);
void unlock_handle(int handle) noexcept;
void close_lock_file(int handle) noexcept;
// Every holder of the lock adds one to the count kept in the lock file's first eight bytes, so
// that a process can tell whether anyone else has held the lock since its own last hold. Call
// only while holding the lock. Returns the count found (0 in a file that holds none yet), or none
// when it could not be read and written.
std::optional<std::uint64_t> advance_hold_count(int handle) noexcept;

long current_process_id() noexcept;

// True only when no process with the id `pid` runs: the operating system says there is none, or
// that the one it names has ended. A process that exists but cannot be queried (another user's)
// counts as running.
bool process_is_gone(long pid) noexcept;

}  // namespace tallyrun::storage
