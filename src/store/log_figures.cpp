#include "store/log_figures.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "store/records.h"

namespace tallyrun::storage {

namespace chrono = std::chrono;

namespace {

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }
  bool literal(char c) {
    if (at_end() || text_[pos_] != c)
      return false;
    ++pos_;
    return true;
  }
  bool one_of(std::string_view chars, char& found) {
    if (at_end() || chars.find(text_[pos_]) == std::string_view::npos)
      return false;
    found = text_[pos_++];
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
  // The microseconds of a fraction after the seconds, digits past the sixth ignored.
  bool fraction(int& micros) {
    micros = 0;
    if (!literal('.') && !literal(','))
      return true;
    int digits = 0;
    while (!at_end() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      if (digits < 6)
        micros = micros * 10 + (text_[pos_] - '0');
      ++digits;
      ++pos_;
    }
    for (int i = digits; i < 6; ++i)
      micros *= 10;
    return digits > 0;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// A count member as a whole number: 0 when absent, not a number or not finite.
std::int64_t count_of(const boost::json::object& entry, std::string_view key) {
  const boost::json::value* member = entry.if_contains(key);
  if (member == nullptr)
    return 0;
  if (member->is_int64())
    return member->get_int64();
  if (member->is_uint64())
    return static_cast<std::int64_t>(
        std::min<std::uint64_t>(member->get_uint64(), std::numeric_limits<std::int64_t>::max()));
  if (member->is_double() && std::isfinite(member->get_double()) &&
      std::fabs(member->get_double()) < 9e18)
    return static_cast<std::int64_t>(member->get_double());
  return 0;
}

}  // namespace

std::optional<SystemMicros> parse_timestamp(std::string_view text) {
  Reader in(text);
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, micros = 0;
  char separator = 0;
  if (!in.number(4, year) || !in.literal('-') || !in.number(2, month) || !in.literal('-') ||
      !in.number(2, day) || !in.one_of("Tt ", separator) || !in.number(2, hour) ||
      !in.literal(':') || !in.number(2, minute))
    return std::nullopt;
  if (in.literal(':') && (!in.number(2, second) || !in.fraction(micros)))
    return std::nullopt;
  const chrono::year_month_day date{chrono::year{year}, chrono::month{static_cast<unsigned>(month)},
                                    chrono::day{static_cast<unsigned>(day)}};
  if (!date.ok() || hour > 23 || minute > 59 || second > 59)
    return std::nullopt;

  int offset_minutes = 0;
  char sign = 0;
  if (!in.one_of("Zz+-", sign))
    return std::nullopt;
  if (sign == '+' || sign == '-') {
    int offset_hours = 0;
    int offset_rest = 0;
    if (!in.number(2, offset_hours))
      return std::nullopt;
    in.literal(':');
    if (!in.number(2, offset_rest) || offset_hours > 23 || offset_rest > 59)
      return std::nullopt;
    offset_minutes = (offset_hours * 60 + offset_rest) * (sign == '-' ? -1 : 1);
  }
  if (!in.at_end())
    return std::nullopt;
  const SystemMicros local_reading = SystemMicros(chrono::sys_days(date)) + chrono::hours(hour) +
                                     chrono::minutes(minute) + chrono::seconds(second) +
                                     chrono::microseconds(micros);
  return local_reading - chrono::minutes(offset_minutes);
}

EntryFigures entry_figures(const boost::json::object& entry) {
  EntryFigures figures;
  if (const boost::json::value* stamp = entry.if_contains("timestamp");
      stamp != nullptr && stamp->is_string())
    figures.at = parse_timestamp(stamp->get_string());
  const double cost = amount_or(entry, "cost", 0.0);
  figures.cost = std::isfinite(cost) ? cost : 0.0;
  figures.status = text_or(entry, "status", "");
  figures.model = text_or(entry, "model", "");
  figures.agent_id = text_or(entry, "agent_id", "");
  figures.tokens = count_of(entry, "tokens");
  figures.input_tokens = count_of(entry, "input_tokens");
  figures.output_tokens = count_of(entry, "output_tokens");
  if (figures.status == "success") {
    const boost::json::value* duration = entry.if_contains("duration_ms");
    if (duration != nullptr && duration->is_int64() && duration->get_int64() >= 0)
      figures.duration_ms = duration->get_int64();
  }
  return figures;
}

}  // namespace tallyrun::storage
