#pragma once
// The store lock: one lock for every transaction, among this process's threads and between
// processes. Internal to the store.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

namespace tallyrun::storage {

// Re-entrant among this process's threads, and between processes through an advisory lock on
// CONFIG_PATH + ".lock". The lock file is opened at the first outermost entry and kept open for
// the life of the process. Entering throws StoreError when the lock file cannot be opened or
// locked: no transaction ever runs unlocked.
class ConfigLock {
 public:
  ConfigLock() = default;
  ConfigLock(const ConfigLock&) = delete;
  ConfigLock& operator=(const ConfigLock&) = delete;

  void lock();
  void unlock() noexcept;
  int depth() const noexcept { return depth_; }
  // True only on the thread that holds the lock; any thread may ask.
  bool held_by_this_thread() const noexcept {
    return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }
  // While held: no other process (nor another lock file handle) has held the lock between this
  // process's previous hold and this one, so every file the store's writers change is as this
  // process left it. False when that cannot be told.
  bool undisturbed() const noexcept { return undisturbed_; }
  // How many outermost holds of this process were not undisturbed. Read while held: when it has
  // not changed since an earlier hold, nothing outside this process has held the lock since then.
  std::uint64_t disturbed_holds() const noexcept { return disturbed_holds_; }

 private:
  void open_handle();
  void close_handle() noexcept;

  std::recursive_mutex threads_;
  int depth_ = 0;  // changed only by the thread holding threads_
  std::atomic<std::thread::id> owner_{};
  int fh_ = -1;  // POSIX descriptor or Windows CRT file handle
  std::filesystem::path fh_path_;
  long fh_pid_ = 0;  // the process that opened fh_: a forked child needs a lock of its own
  std::optional<std::uint64_t> last_hold_count_;  // what this process's last hold of fh_ wrote
  bool undisturbed_ = false;
  std::uint64_t disturbed_holds_ = 0;
};

ConfigLock& store_lock();

}  // namespace tallyrun::storage
