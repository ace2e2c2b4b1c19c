#pragma once
// Instants and the local calendar, for grouping the log by local day or hour and for the budget
// periods' resets: a daily budget turns over at midnight in the zone of the store's period keys
// (store/periods.h): the machine's own, or the one the store set (a team's). Every local time
// here is computed in that same zone.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tallyrun::dashboard {

// A point in time, to the microsecond, as store timestamps give it.
using Instant = std::chrono::sys_time<std::chrono::microseconds>;

// An ISO 8601 date-time with an offset: YYYY-MM-DD, "T" (or a space), HH:MM[:SS[.fraction]], then
// "Z" or +HH:MM (or +HHMM). The store's timestamps and a browser's toISOString() both read. A
// text without an offset names no instant: none.
std::optional<Instant> parse_instant(std::string_view text);

// The store's form: UTC, "YYYY-MM-DDTHH:MM:SS[.ffffff]+00:00".
std::string format_instant(Instant when);

// The local midnight that starts the day holding `when`, and the next one (a local day may last
// 23 or 25 hours).
Instant local_day_start(Instant when);
Instant next_local_day(Instant day_start);

// The start of the local hour holding `when` (not always a whole UTC hour: some zones are offset
// by half an hour).
Instant local_hour_start(Instant when);

// The start of the local calendar period of a budget ("daily", "weekly" from Monday, "monthly")
// that holds `when`, and the start of the next one; none for "total" and any other period.
std::optional<Instant> local_period_start(Instant when, std::string_view period);
std::optional<Instant> next_local_period_start(Instant when, std::string_view period);

}  // namespace tallyrun::dashboard
