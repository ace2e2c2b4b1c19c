#include <system_error>

#include "store/config_lock.h"
#include "store/file_ops.h"
#include "store/storage.h"

namespace tallyrun::storage {

ConfigLock& store_lock() {
  static ConfigLock lock;
  return lock;
}

void ConfigLock::lock() {
  threads_.lock();
  if (++depth_ > 1)
    return;
  owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  try {
    open_handle();
    std::string message;
    if (lock_exclusive(fh_, message) != FileStatus::ok) {
      throw StoreError(StoreError::Kind::os_error,
                       "could not lock the configuration file: " + message);
    }
    const std::optional<std::uint64_t> found = advance_hold_count(fh_);
    undisturbed_ = found && last_hold_count_ && *found == *last_hold_count_;
    if (!undisturbed_)
      ++disturbed_holds_;
    last_hold_count_.reset();
    if (found)
      last_hold_count_ = *found + 1;
  } catch (...) {
    // The next outermost entry opens the lock file afresh; this one fails rather than run
    // a transaction that the other process could interleave with.
    close_handle();
    --depth_;
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    threads_.unlock();
    throw;
  }
}

void ConfigLock::unlock() noexcept {
  if (--depth_ == 0) {
    if (fh_ >= 0)
      unlock_handle(fh_);
    owner_.store(std::thread::id(), std::memory_order_relaxed);
  }
  threads_.unlock();
}

void ConfigLock::open_handle() {
  auto lock_path = config_path();
  lock_path += ".lock";
  if (lock_handle_is_open(fh_) && fh_path_ == lock_path && fh_pid_ == current_process_id()) {
    return;
  }
  close_handle();
  std::error_code ignored;  // a missing directory shows up as the open's own failure
  std::filesystem::create_directories(lock_path.parent_path(), ignored);
  std::string message;
  int handle = -1;
  if (open_lock_file(lock_path, handle, message) != FileStatus::ok) {
    throw StoreError(StoreError::Kind::os_error, "could not open the lock file: " + message);
  }
  fh_ = handle;
  fh_path_ = lock_path;
  fh_pid_ = current_process_id();
}

void ConfigLock::close_handle() noexcept {
  if (fh_ >= 0)
    close_lock_file(fh_);
  fh_ = -1;
  fh_path_.clear();
  last_hold_count_.reset();
  undisturbed_ = false;
}

}  // namespace tallyrun::storage
