#include "dashboard/local_calendar.h"

#include <cstdint>
#include <ctime>
#include <mutex>

#include "store/log_figures.h"
#include "store/periods.h"
#include "store/timestamps.h"

namespace tallyrun::dashboard {

namespace chrono = std::chrono;

namespace {

// std::localtime hands back a buffer of its own; the lock keeps this module's callers from
// sharing it. (The store converts with the re-entrant forms and never touches that buffer.)
std::mutex local_time_mutex;

// The calendar fields of a count of seconds read as a wall-clock time, as gmtime would give them.
std::tm fields_of(std::int64_t wall_seconds) {
  const chrono::sys_seconds wall{chrono::seconds{wall_seconds}};
  const chrono::sys_days day = chrono::floor<chrono::days>(wall);
  const chrono::year_month_day date{day};
  const chrono::hh_mm_ss time{wall - day};
  std::tm fields{};
  fields.tm_year = static_cast<int>(date.year()) - 1900;
  fields.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
  fields.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
  fields.tm_hour = static_cast<int>(time.hours().count());
  fields.tm_min = static_cast<int>(time.minutes().count());
  fields.tm_sec = static_cast<int>(time.seconds().count());
  fields.tm_wday = static_cast<int>(chrono::weekday{day}.c_encoding());
  return fields;
}

// The wall-clock seconds the fields name; out-of-range fields carry over as mktime carries them.
std::int64_t wall_seconds_of(const std::tm& fields) {
  const chrono::year_month first_month =
      chrono::year{fields.tm_year + 1900} / chrono::January + chrono::months{fields.tm_mon};
  const chrono::sys_days day = chrono::sys_days{first_month / 1} + chrono::days{fields.tm_mday - 1};
  return (chrono::sys_seconds{day} + chrono::hours{fields.tm_hour} +
          chrono::minutes{fields.tm_min} + chrono::seconds{fields.tm_sec})
      .time_since_epoch()
      .count();
}

std::tm local_tm(Instant when) {
  const std::time_t seconds =
      static_cast<std::time_t>(chrono::floor<chrono::seconds>(when).time_since_epoch().count());
  // The budget periods' zone when the store has one (a team's), so that a reset shown here is the
  // one the store makes.
  if (const auto zone = storage::period_zone()) {
    const std::optional<std::int64_t> offset = zone->utc_offset(seconds);
    return fields_of(static_cast<std::int64_t>(seconds) + offset.value_or(0));
  }
  // localtime reads the time zone afresh (as if by tzset), so a change of TZ takes effect.
  std::lock_guard guard(local_time_mutex);
  const std::tm* local = std::localtime(&seconds);
  if (local == nullptr)
    return std::tm{};  // beyond what the platform converts: the epoch's fields, never garbage
  return *local;
}

// The instant of a local calendar time; fields out of range (day 32, hour 24) carry over as
// mktime carries them. Whether summer time applies is left to the zone to find: a time that a
// change of the clocks skips is taken at the offset in force before it.
Instant from_local(std::tm fields) {
  if (const auto zone = storage::period_zone()) {
    const std::int64_t wall = wall_seconds_of(fields);
    const std::int64_t guess = wall - zone->utc_offset(wall).value_or(0);
    return Instant(chrono::seconds(wall - zone->utc_offset(guess).value_or(0)));
  }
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
