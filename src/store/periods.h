#pragma once
// Budget periods: the key naming the local calendar period a timestamp falls in, and the lazy
// rollovers of an agent's period and of the account-wide period. Internal to the store; every
// caller holds the store lock and owns the record it passes.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

namespace tallyrun::storage {

struct CivilDate {
  int year = 0;
  unsigned month = 0;
  unsigned day = 0;
};

// A time zone in which period keys are computed, other than the machine's own.
class PeriodZone {
 public:
  virtual ~PeriodZone() = default;
  // The zone's offset from UTC, in seconds east, at `utc_seconds` since the epoch; nullopt when
  // it cannot be told. Called from any thread.
  virtual std::optional<std::int64_t> utc_offset(std::int64_t utc_seconds) const = 0;
};

// The zone of every period key this process computes from now on: `zone`, or the machine's local
// time zone (as TZ names it at each call) when null, which is the start. A store shared by several
// machines sets the zone they share, so that each of them turns a period over at the same moment.
void set_period_zone(std::shared_ptr<const PeriodZone> zone) noexcept;

// The zone set_period_zone gave last; null while periods follow the machine's local time. Other
// calendars that must agree with the budget periods (a reset shown to the user, a day of the
// spend analysis) compute in this zone too.
std::shared_ptr<const PeriodZone> period_zone() noexcept;

// The key of the "daily" (YYYY-MM-DD), "weekly" (ISO week-numbering year and week, YYYY-Www) or
// "monthly" (YYYY-MM) period holding `when_utc_iso`, in the machine's local time zone as TZ
// names it at the moment of the call, or in the zone set_period_zone gave. A text with an offset
// ("Z" included) is converted to local time; a text without one is taken as local time already; a
// date alone is accepted. nullopt for any other period, and for an absent or unreadable text.
std::optional<std::string> period_key(std::optional<std::string_view> when_utc_iso,
                                      std::string_view period);

// Brings an agent record up to date with its budget period: when the key of its start
// (period_started_at, else created_at) differs from the key of `now_utc`, zeroes spent_usd,
// clears warned_high, restarts the period at `now_utc` and lifts "limit_reached" to "active".
// "total" and unknown periods never roll. Returns whether the record changed.
bool roll_period(boost::json::object& agent, std::string_view now_utc);
bool roll_period(boost::json::object& agent);

// The same for the settings section's account-wide period, except that a missing start is only
// filled in with `now_utc`, spend and flag kept. Returns whether the section changed.
bool roll_global(boost::json::object& settings, std::string_view now_utc);
bool roll_global(boost::json::object& settings);

}  // namespace tallyrun::storage
