#pragma once
// What one request log entry counts for in the spend analysis, read from the entry as the file
// holds it: for the grouping of a log read whole, and for the columns a store backend keeps beside
// each entry so that its database can group them.

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/json/object.hpp>

#include "store/timestamps.h"

namespace tallyrun::storage {

// An ISO 8601 date-time with an offset: YYYY-MM-DD, "T" (or "t" or a space), HH:MM[:SS[.fraction]]
// (a fraction cut at the microsecond), then "Z" or +HH:MM (or +HHMM). The store's timestamps and
// a browser's toISOString() both read; a text without an offset, or naming a day or time that
// does not exist, names no instant.
std::optional<SystemMicros> parse_timestamp(std::string_view text);

// The texts are views into `entry` and live as long as it does unchanged.
struct EntryFigures {
  std::optional<SystemMicros>
      at;                   // none: the timestamp does not read, and the entry counts for nothing
  double cost = 0.0;        // 0 unless a finite number
  std::string_view status;  // texts: empty unless texts
  std::string_view model;
  std::string_view agent_id;
  // Whole numbers: 0 unless numbers; others cut toward zero, 0 beyond the 64-bit range.
  std::int64_t tokens = 0;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  // A successful call's duration_ms when it is a whole number of at least 0.
  std::optional<std::int64_t> duration_ms;
};

EntryFigures entry_figures(const boost::json::object& entry);

}  // namespace tallyrun::storage
