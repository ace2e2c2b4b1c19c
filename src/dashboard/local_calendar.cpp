#include "dashboard/local_calendar.h"

#include <ctime>
#include <mutex>

#include "store/log_figures.h"
#include "store/timestamps.h"

namespace tallyrun::dashboard {

namespace chrono = std::chrono;

namespace {

// std::localtime hands back a buffer of its own; the lock keeps this module's callers from
// sharing it. (The store converts with the re-entrant forms and never touches that buffer.)
std::mutex local_time_mutex;

std::tm local_tm(Instant when) {
  const std::time_t seconds =
      static_cast<std::time_t>(chrono::floor<chrono::seconds>(when).time_since_epoch().count());
  // localtime reads the time zone afresh (as if by tzset), so a change of TZ takes effect.
  std::lock_guard guard(local_time_mutex);
  const std::tm* local = std::localtime(&seconds);
  if (local == nullptr)
    return std::tm{};  // beyond what the platform converts: the epoch's fields, never garbage
  return *local;
}

// The instant of a local calendar time; fields out of range (day 32, hour 24) carry over as
// mktime carries them. Whether summer time applies is left to the platform to find.
Instant from_local(std::tm fields) {
  fields.tm_isdst = -1;
  const std::time_t seconds = std::mktime(&fields);
  return Instant(chrono::seconds(seconds));
}

std::tm midnight_of(Instant when) {
  std::tm fields = local_tm(when);
  fields.tm_hour = 0;
  fields.tm_min = 0;
  fields.tm_sec = 0;
  return fields;
}

}  // namespace

std::optional<Instant> parse_instant(std::string_view text) {
  return storage::parse_timestamp(text);
}

std::string format_instant(Instant when) {
  return storage::format_utc_timestamp(when);
}

Instant local_day_start(Instant when) {
  return from_local(midnight_of(when));
}

Instant next_local_day(Instant day_start) {
  std::tm fields = midnight_of(day_start);
  ++fields.tm_mday;
  return from_local(fields);
}

Instant local_hour_start(Instant when) {
  const std::tm fields = local_tm(when);
  return chrono::floor<chrono::seconds>(when) - chrono::minutes(fields.tm_min) -
         chrono::seconds(fields.tm_sec);
}

std::optional<Instant> local_period_start(Instant when, std::string_view period) {
  std::tm fields = midnight_of(when);
  if (period == "daily")
    return from_local(fields);
  if (period == "weekly") {
    const int days_since_monday = (fields.tm_wday + 6) % 7;
    fields.tm_mday -= days_since_monday;
    return from_local(fields);
  }
  if (period == "monthly") {
    fields.tm_mday = 1;
    return from_local(fields);
  }
  return std::nullopt;
}

std::optional<Instant> next_local_period_start(Instant when, std::string_view period) {
  std::tm fields = midnight_of(when);
  if (period == "daily") {
    ++fields.tm_mday;
    return from_local(fields);
  }
  if (period == "weekly") {
    fields.tm_mday += 7 - (fields.tm_wday + 6) % 7;
    return from_local(fields);
  }
  if (period == "monthly") {
    fields.tm_mday = 1;
    ++fields.tm_mon;
    return from_local(fields);
  }
  return std::nullopt;
}

}  // namespace tallyrun::dashboard
