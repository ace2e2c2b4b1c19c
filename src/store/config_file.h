#pragma once
// The configuration file itself: where it lives, the store lock, load, save and quarantine.
// Internal to the store; every public operation goes through StoreTransaction.

#include <filesystem>
#include <mutex>

#include <boost/json/object.hpp>

namespace tallyrun::storage {

// The configuration directory: TALLYRUN_CONFIG_DIR when set (created if missing); in a
// development run the executable's own directory; in a packaged run the per-user directory,
// created with its parents, seeded once with a config.json found beside the executable.
std::filesystem::path config_dir();

// Points the store at another file for the rest of the process. For tests, which need a fresh
// directory per case; the lock handle follows at the next outermost entry.
void set_config_path(const std::filesystem::path& path);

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

 private:
  void open_handle();
  void close_handle() noexcept;

  std::recursive_mutex threads_;
  int depth_ = 0;  // changed only by the thread holding threads_
  int fh_ = -1;    // POSIX descriptor or Windows CRT file handle
  std::filesystem::path fh_path_;
  long fh_pid_ = 0;  // the process that opened fh_: a forked child needs a lock of its own
};

ConfigLock& store_lock();

// Both may be called only inside the store lock. load() returns a fresh document with the four
// sections present and every api_key unsealed, in the default memory resource (so records taken
// from it may go to any thread); it quarantines a file that is not JSON. save()
// writes the whole document through a temporary file private to this save and an atomic
// rename; on failure the file is unchanged and the temporary file is gone.
boost::json::object load();
void save(const boost::json::object& document);

// Moves the configuration file to "<CONFIG_PATH>.corrupt-YYYYMMDD-HHMMSS" (UTC), adding "-N" when
// that name is taken; never overwrites an earlier copy. Throws StoreError when it cannot.
void quarantine_corrupt();

boost::json::object default_config();

// The transaction rule as one scoped guard: enter the lock, load once, change document() in
// memory, commit() at most once, leave. Errors inside pass on unchanged.
class StoreTransaction {
 public:
  StoreTransaction();
  StoreTransaction(const StoreTransaction&) = delete;
  StoreTransaction& operator=(const StoreTransaction&) = delete;

  boost::json::object& document() noexcept { return document_; }
  void commit();

 private:
  std::unique_lock<ConfigLock> guard_;
  boost::json::object document_;
  bool committed_ = false;
};

}  // namespace tallyrun::storage
