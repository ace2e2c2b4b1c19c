#pragma once
// A version of the configuration file as this process saw it, and where its log entries lie in
// its text. Internal to the store.

#include <chrono>
#include <cstddef>
#include <cstdint>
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

// Longer than the coarsest file time resolution in use (FAT's two seconds).
inline constexpr std::int64_t SETTLE_NS = 3'000'000'000;

// The system clock in nanoseconds since 1970, as file stamps give their times.
inline std::int64_t clock_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Whether `stamp`, read at `read_at_ns` (taken before the stamp was read), was read long enough
// after the file's modification time that any later change of the file must show in its stamp.
inline bool stamp_settled(const FileStamp& stamp, std::int64_t read_at_ns) {
  return read_at_ns - stamp.modified_ns > SETTLE_NS;
}

}  // namespace tallyrun::storage
