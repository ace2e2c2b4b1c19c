#include "store/periods.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <utility>

#include "store/record_fields.h"
#include "store/timestamps.h"

namespace tallyrun::storage {

namespace {

std::atomic<std::shared_ptr<const PeriodZone>>& zone_slot() {
  static std::atomic<std::shared_ptr<const PeriodZone>> slot;
  return slot;
}

// An ISO 8601 date or date-time as written by the store and by hand: YYYY-MM-DD, optionally
// followed by "T" (or "t" or a space) and HH[:MM[:SS[.fraction]]], optionally followed by "Z" or
// an offset +HH[:MM[:SS[.fraction]]] or +HHMM.
class StampReader {
 public:
  explicit StampReader(std::string_view text) : text_(text) {}

  // The local calendar date of the stamp, or nullopt when the text is not a valid stamp.
  std::optional<CivilDate> local_date() {
    int year = 0, month = 0, day = 0;
    if (!number(4, year) || !literal('-') || !number(2, month) || !literal('-') ||
        !number(2, day)) {
      return std::nullopt;
    }
    const std::chrono::year_month_day date{std::chrono::year{year},
                                           std::chrono::month{static_cast<unsigned>(month)},
                                           std::chrono::day{static_cast<unsigned>(day)}};
    if (year < 1 || !date.ok())
      return std::nullopt;
    if (at_end())
      return CivilDate{year, static_cast<unsigned>(month), static_cast<unsigned>(day)};

    const char separator = text_[pos_++];
    if (separator != 'T' && separator != 't' && separator != ' ')
      return std::nullopt;
    long seconds_of_day = 0;
    if (!clock_time(23, seconds_of_day))
      return std::nullopt;
    if (at_end())
      return CivilDate{year, static_cast<unsigned>(month), static_cast<unsigned>(day)};

    long offset = 0;
    const char sign = text_[pos_++];
    if (sign == 'Z' || sign == 'z') {
      offset = 0;
    } else if (sign == '+' || sign == '-') {
      if (!offset_time(offset))
        return std::nullopt;
      if (sign == '-')
        offset = -offset;
    } else {
      return std::nullopt;
    }
    if (!at_end())
      return std::nullopt;

    const auto days = std::chrono::sys_days{date}.time_since_epoch().count();
    const std::time_t utc = static_cast<std::time_t>(days) * 86400 + seconds_of_day - offset;
    return to_local(utc);
  }

 private:
  bool at_end() const { return pos_ == text_.size(); }

  bool literal(char c) {
    if (at_end() || text_[pos_] != c)
      return false;
    ++pos_;
    return true;
  }

  bool number(int digits, int& out) {
    if (text_.size() - pos_ < static_cast<std::size_t>(digits))
      return false;
    out = 0;
    for (int i = 0; i < digits; ++i) {
      const char c = text_[pos_ + i];
      if (c < '0' || c > '9')
        return false;
      out = out * 10 + (c - '0');
    }
    pos_ += digits;
    return true;
  }

  bool fraction() {
    if (at_end() || (text_[pos_] != '.' && text_[pos_] != ','))
      return true;
    ++pos_;
    const std::size_t first = pos_;
    while (!at_end() && text_[pos_] >= '0' && text_[pos_] <= '9')
      ++pos_;
    return pos_ > first;
  }

  // HH[:MM[:SS[.fraction]]], hours up to `max_hour`.
  bool clock_time(int max_hour, long& seconds) {
    int hour = 0, minute = 0, second = 0;
    if (!number(2, hour) || hour > max_hour)
      return false;
    if (literal(':')) {
      if (!number(2, minute) || minute > 59)
        return false;
      if (literal(':')) {
        if (!number(2, second) || second > 59 || !fraction())
          return false;
      }
    }
    seconds = hour * 3600L + minute * 60L + second;
    return true;
  }

  bool offset_time(long& seconds) {
    const std::size_t start = pos_;
    int hour = 0, minute = 0;
    // The basic form +HHMM, then the extended form.
    if (number(2, hour) && number(2, minute) && at_end()) {
      seconds = hour * 3600L + minute * 60L;
      return hour <= 23 && minute <= 59;
    }
    pos_ = start;
    return clock_time(23, seconds);
  }

  static std::optional<CivilDate> to_local(std::time_t utc) {
    if (const auto zone = zone_slot().load(std::memory_order_acquire)) {
      const std::optional<std::int64_t> offset = zone->utc_offset(static_cast<std::int64_t>(utc));
      if (!offset)
        return std::nullopt;
      const std::chrono::year_month_day date{std::chrono::floor<std::chrono::days>(
          std::chrono::sys_seconds{std::chrono::seconds{utc + *offset}})};
      if (!date.ok())
        return std::nullopt;
      return CivilDate{static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                       static_cast<unsigned>(date.day())};
    }
    std::tm local{};
#ifdef _WIN32
    _tzset();
    if (localtime_s(&local, &utc) != 0)
      return std::nullopt;
#else
    // localtime_r need not consult TZ again; tzset makes a change of TZ take effect.
    ::tzset();
    if (::localtime_r(&utc, &local) == nullptr)
      return std::nullopt;
#endif
    return CivilDate{local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                     static_cast<unsigned>(local.tm_mday)};
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// ISO 8601 week numbering: a week belongs to the year that holds its Thursday.
std::string iso_week_key(const CivilDate& date) {
  using namespace std::chrono;
  const sys_days day{year{date.year} / month{date.month} / std::chrono::day{date.day}};
  const unsigned iso_weekday = weekday{day}.iso_encoding();  // Monday 1 ... Sunday 7
  const sys_days thursday = day + days{4 - static_cast<int>(iso_weekday)};
  const year_month_day thursday_date{thursday};
  const sys_days new_year{thursday_date.year() / January / 1};
  const auto week = (thursday - new_year).count() / 7 + 1;
  char text[32];  // room for any two ints, as the compiler counts them
  std::snprintf(text, sizeof text, "%04d-W%02d", static_cast<int>(thursday_date.year()),
                static_cast<int>(week));
  return text;
}

// The stamp text of a start member; nullopt, which has no key, when it is absent or not text.
std::optional<std::string_view> start_of(const boost::json::object& record, std::string_view key) {
  const boost::json::value* member = record.if_contains(key);
  if (member == nullptr || !member->is_string())
    return std::nullopt;
  return std::string_view(member->get_string());
}

bool is_blank_start(const boost::json::object& record, std::string_view key) {
  const boost::json::value* member = record.if_contains(key);
  return member == nullptr || member->is_null() ||
         (member->is_string() && member->get_string().empty());
}

}  // namespace

void set_period_zone(std::shared_ptr<const PeriodZone> zone) noexcept {
  zone_slot().store(std::move(zone), std::memory_order_release);
}

std::shared_ptr<const PeriodZone> period_zone() noexcept {
  return zone_slot().load(std::memory_order_acquire);
}

std::optional<std::string> period_key(std::optional<std::string_view> when_utc_iso,
                                      std::string_view period) {
  const bool daily = period == "daily";
  const bool weekly = period == "weekly";
  const bool monthly = period == "monthly";
  if (!daily && !weekly && !monthly)
    return std::nullopt;
  if (!when_utc_iso)
    return std::nullopt;
  const std::optional<CivilDate> date = StampReader(*when_utc_iso).local_date();
  if (!date)
    return std::nullopt;
  if (weekly)
    return iso_week_key(*date);
  char text[40];  // room for any int and two unsigneds, as the compiler counts them
  if (daily) {
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", date->year, date->month, date->day);
  } else {
    std::snprintf(text, sizeof text, "%04d-%02u", date->year, date->month);
  }
  return text;
}

bool roll_period(boost::json::object& agent, std::string_view now_utc) {
  const std::string period(text_or(agent, "period", "total"));
  if (period != "daily" && period != "weekly" && period != "monthly")
    return false;
  const std::optional<std::string_view> start = is_blank_start(agent, "period_started_at")
                                                    ? start_of(agent, "created_at")
                                                    : start_of(agent, "period_started_at");
  const std::optional<std::string> start_key = period_key(start, period);
  if (start_key && start_key == period_key(now_utc, period))
    return false;

  agent["spent_usd"] = 0.0;
  agent["warned_high"] = false;
  agent["period_started_at"] = now_utc;
  if (text_or(agent, "status", "") == "limit_reached")
    agent["status"] = "active";
  return true;
}

bool roll_period(boost::json::object& agent) {
  return roll_period(agent, utc_now_timestamp());
}

bool roll_global(boost::json::object& settings, std::string_view now_utc) {
  if (is_blank_start(settings, "global_period_started_at")) {
    settings["global_period_started_at"] = now_utc;
    return true;
  }
  const std::string period(text_or(settings, "global_period", "monthly"));
  if (period_key(start_of(settings, "global_period_started_at"), period) ==
      period_key(now_utc, period)) {
    return false;
  }
  settings["global_spent_usd"] = 0.0;
  settings["global_warned_high"] = false;
  settings["global_period_started_at"] = now_utc;
  return true;
}

bool roll_global(boost::json::object& settings) {
  return roll_global(settings, utc_now_timestamp());
}

}  // namespace tallyrun::storage
