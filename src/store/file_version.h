#pragma once
// A version of the configuration file as this process saw it, and where its log entries lie in
// its text. Internal to the store.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "store/file_ops.h"

namespace tallyrun::storage {

// Where one member of the "logs" array lies in a text: its first byte and one past its last.
struct LogSpan {
  std::size_t begin;
  std::size_t end;
};
using LogSpans = std::vector<LogSpan>;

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

}  // namespace tallyrun::storage
