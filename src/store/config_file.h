#pragma once
// The configuration file itself: load, save and quarantine, and the document kept between
// transactions. Internal to the store; every public operation goes through StoreTransaction
// (store_transaction.h).

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/json/object.hpp>

#include "store/file_version.h"

namespace tallyrun::storage {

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

// What a transaction did to the "logs" array, when all it did was append entries at its end and
// drop entries from its front.
struct LogAppends {
  std::size_t appended = 0;
  std::size_t dropped = 0;
};

// Both may be called only inside the store lock. load() returns the document with the four
// sections present and every api_key unsealed, in the default memory resource (so records taken
// from it may go to any thread); it quarantines a file that is not JSON, and fails, leaving the
// file as it is, for one that is not UTF-8 or is beyond what the reader holds (ReadStatus). The
// first load of a path in this process also removes the temporary files that ended processes
// left beside it (stray_files.h). It parses the file only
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

// The document the last transaction left, standing for a version of the file at `path`.
// Guarded by the store lock.
struct KeptDocument {
  std::filesystem::path path;
  LoadedDocument loaded;  // no version: nothing kept
};

KeptDocument& kept_document();

// Drops the kept document, so the next load parses the file. Takes the store lock, so it throws
// StoreError as a transaction would when the lock cannot be had.
void forget_kept_document();

// Moves the configuration file to "<CONFIG_PATH>.corrupt-YYYYMMDD-HHMMSS" (UTC), adding "-N" when
// that name is taken; never overwrites an earlier copy. Throws StoreError when it cannot.
void quarantine_corrupt();

boost::json::object default_config();

}  // namespace tallyrun::storage
