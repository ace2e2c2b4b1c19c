#pragma once
// The configuration file itself: where it lives, the store lock, load, save and quarantine.
// Internal to the store; every public operation goes through StoreTransaction.

#include <atomic>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/json/object.hpp>

#include "store/file_ops.h"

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
  // True only on the thread that holds the lock; any thread may ask.
  bool held_by_this_thread() const noexcept {
    return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }
  // While held: no other process (nor another lock file handle) has held the lock between this
  // process's previous hold and this one, so every file the store's writers change is as this
  // process left it. False when that cannot be told.
  bool undisturbed() const noexcept { return undisturbed_; }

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
};

ConfigLock& store_lock();

// Where one member of the "logs" array lies in a text: its first byte and one past its last.
struct LogSpan {
  std::size_t begin;
  std::size_t end;
};
using LogSpans = std::vector<LogSpan>;

// What a transaction did to the "logs" array, when all it did was append entries at its end and
// drop entries from its front.
struct LogAppends {
  std::size_t appended = 0;
  std::size_t dropped = 0;
};

// One version of the configuration file as this process saw it: its stamp and its bytes.
// `settled` when the stamp was read well after the file's modification time, so that any later
// change of the file must show in its stamp; until then a change within the file system's time
// granularity could keep identity, size and times, and only the bytes tell. The bytes are not
// compared while the lock is undisturbed (see ConfigLock): the store's writers, in any process,
// take the lock, and a program that edits the file without it races with every writer anyway.
struct FileVersion {
  FileStamp stamp;
  std::string text;
  bool settled = false;
  std::optional<LogSpans> log_spans;  // known when this process wrote the text
};

// Plain key to the sealed text that stands for it in the file. Sealing draws a fresh nonce each
// time, so a save that sealed every key anew would change the text of every agent and pay for a
// seal per agent; a save seals only the keys it has no seal for yet.
using SealMemo = std::unordered_map<std::string, std::string>;

// A document with the file version it stands for; none when it stands for no file version (the
// defaults of a missing or quarantined file, or a document changed since). `seals` holds the
// seals of the file it was read from or last saved to, opened under the current master key.
struct LoadedDocument {
  boost::json::object document;
  std::optional<FileVersion> version;
  SealMemo seals;
  std::string spare_text;  // the text of the version before, kept for its storage
};

// Both may be called only inside the store lock. load() returns the document with the four
// sections present and every api_key unsealed, in the default memory resource (so records taken
// from it may go to any thread); it quarantines a file that is not JSON. It parses the file only
// when the document kept by the last transaction (see StoreTransaction) does not stand for the
// file as it is now; otherwise it hands that document over, and nothing is kept until a
// transaction gives one back. save() writes the whole document through a temporary file private
// to this save and an atomic rename; on failure the file is unchanged and the temporary file is
// gone. It returns the version written, or none when the text would not read back as `document`
// (bytes that are not UTF-8 are written as U+FFFD).
LoadedDocument load();
// What a save may reuse; each member may be left empty.
struct SaveReuse {
  // The version the document was loaded as, and what was done to its log since, if that is
  // known (see document_text.h).
  const FileVersion* previous = nullptr;
  std::optional<LogAppends> log_appends;
  // Supplies the seals to reuse; left holding those of the keys saved.
  SealMemo* seals = nullptr;
  // Storage for the text: its capacity is reused, so that a save does not allocate the size of
  // the file anew (in the allocator arena of whichever thread saves).
  std::string* spare_text = nullptr;
};
std::optional<FileVersion> save(const boost::json::object& document, SaveReuse reuse = {});

// Drops the kept document, so the next load parses the file. Takes the store lock, so it throws
// StoreError as a transaction would when the lock cannot be had.
void forget_kept_document();

// Moves the configuration file to "<CONFIG_PATH>.corrupt-YYYYMMDD-HHMMSS" (UTC), adding "-N" when
// that name is taken; never overwrites an earlier copy. Throws StoreError when it cannot.
void quarantine_corrupt();

boost::json::object default_config();

// The transaction rule as one scoped guard: enter the lock, load once, change document() in
// memory, commit() at most once, leave. Errors inside pass on unchanged.
//
// On leaving, still inside the lock, the document is kept for the next load when it is known to
// equal the file: after a successful commit, or when the transaction did not change it. Hence the
// contract for every operation: a transaction that changes its document either commits, or calls
// discard() before it ends normally. One that ends by an exception (a failed commit included)
// keeps nothing.
class StoreTransaction {
 public:
  StoreTransaction();
  ~StoreTransaction();
  StoreTransaction(const StoreTransaction&) = delete;
  StoreTransaction& operator=(const StoreTransaction&) = delete;

  boost::json::object& document() noexcept { return loaded_.document; }
  // Appends `entry` to the "logs" section and drops its oldest entries beyond `keep_newest`.
  // Throws StoreError when the section is not an array. A transaction that appends this way must
  // change the log in no other way: its save copies the text of the entries it kept.
  void append_log(boost::json::object entry, std::size_t keep_newest);
  void commit();
  // The document has changes that will not be saved: it must not be kept.
  void discard() noexcept { loaded_.version.reset(); }

 private:
  std::unique_lock<ConfigLock> guard_;
  LoadedDocument loaded_;
  std::optional<LogAppends> log_appends_;
  int exceptions_at_entry_ = std::uncaught_exceptions();
  bool committed_ = false;
};

}  // namespace tallyrun::storage
