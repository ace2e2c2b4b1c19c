// The spend analysis and the cap forecast as pure functions of records and a fixed time, and the
// local calendar they group by, under POSIX TZ rules and under the store's period zone (no
// time-zone database needed).

#include "dashboard/spend_analysis.h"

#include "store/periods.h"

#include <cstdlib>
#include <ctime>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "support/test_platform.h"

namespace tallyrun::dashboard {
namespace {

namespace json = boost::json;

constexpr const char* UTC = "UTC0";
constexpr const char* PARIS = "CET-1CEST,M3.5.0,M10.5.0/3";
constexpr const char* KOLKATA = "IST-5:30";

// Only the variable changes, through the platform's own environment calls; tzset makes the new
// zone take effect in the C runtime that converts.
class TimeZoneScope {
 public:
  explicit TimeZoneScope(const char* zone) : variable_(std::in_place, "TZ", zone) { ::tzset(); }
  ~TimeZoneScope() {
    variable_.reset();
    ::tzset();
  }
  TimeZoneScope(const TimeZoneScope&) = delete;
  TimeZoneScope& operator=(const TimeZoneScope&) = delete;

 private:
  std::optional<tallyrun::testing::ScopedEnv> variable_;
};

Instant at(const char* text) {
  const std::optional<Instant> when = parse_instant(text);
  EXPECT_TRUE(when) << text;
  return when.value_or(Instant{});
}

std::string text(std::optional<Instant> when) {
  return when ? format_instant(*when) : "none";
}

TEST(LocalCalendarTest, InstantsReadInTheFormsTheStoreAndBrowsersWrite) {
  const struct {
    const char* given;
    const char* read;  // nullptr: not an instant
  } cases[] = {
      {"2024-06-01T08:00:00+00:00", "2024-06-01T08:00:00+00:00"},
      {"2024-06-01T08:00:00.250000+00:00", "2024-06-01T08:00:00.250000+00:00"},
      {"2024-06-01T10:00:00.000Z", "2024-06-01T10:00:00+00:00"},
      {"2024-06-01 10:30+02:00", "2024-06-01T08:30:00+00:00"},
      {"2024-06-01T01:00:00-0530", "2024-06-01T06:30:00+00:00"},
      {"2024-06-01T08:00:00.1234567Z", "2024-06-01T08:00:00.123456+00:00"},
      {"2024-06-01T08:00:00", nullptr},  // no offset: no instant
      {"2024-02-30T08:00:00Z", nullptr},
      {"2024-06-01T24:00:00Z", nullptr},
      {"2024-06-01T08:00:00Zjunk", nullptr},
      {"2024-06-01", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    const std::optional<Instant> read = parse_instant(c.given);
    EXPECT_EQ(text(read), c.read ? c.read : "none");
  }
}

// The zones of the cases below as a store's period zone gives them (a team's zone), with Paris's
// 2024 changes of the clocks written out.
class FixedRuleZone final : public storage::PeriodZone {
 public:
  explicit FixedRuleZone(const char* posix) : posix_(posix) {}
  std::optional<std::int64_t> utc_offset(std::int64_t utc_seconds) const override {
    if (posix_ == KOLKATA)
      return 5 * 3600 + 1800;
    if (posix_ == PARIS) {
      const std::int64_t summer_from = 1711846800;   // 2024-03-31T01:00:00Z
      const std::int64_t summer_until = 1729990800;  // 2024-10-27T01:00:00Z
      return utc_seconds >= summer_from && utc_seconds < summer_until ? 7200 : 3600;
    }
    return 0;
  }

 private:
  std::string posix_;
};

// While it lives, the store computes its periods in the zone given, as team mode makes it do.
class PeriodZoneScope {
 public:
  explicit PeriodZoneScope(std::shared_ptr<const storage::PeriodZone> zone) {
    storage::set_period_zone(std::move(zone));
  }
  ~PeriodZoneScope() { storage::set_period_zone(nullptr); }
  PeriodZoneScope(const PeriodZoneScope&) = delete;
  PeriodZoneScope& operator=(const PeriodZoneScope&) = delete;
};

struct CalendarCase {
  const char* zone;
  const char* when;
  const char* day_start;
  const char* next_day;
  const char* hour_start;
  const char* week_start;
  const char* next_month;
};

// The case in the machine's zone; or, `in_period_zone`, in the store's period zone while the
// machine's clock is set to another zone: a reset shown must be the one the store makes.
void expect_calendar(const CalendarCase& c, bool in_period_zone) {
  SCOPED_TRACE(std::string(c.zone) + " " + c.when + (in_period_zone ? " (period zone)" : ""));
  const TimeZoneScope zone(in_period_zone ? "EST5" : c.zone);
  std::optional<PeriodZoneScope> period_zone;
  if (in_period_zone)
    period_zone.emplace(std::make_shared<FixedRuleZone>(c.zone));
  const Instant when = at(c.when);
  EXPECT_EQ(text(local_day_start(when)), c.day_start);
  EXPECT_EQ(text(next_local_day(local_day_start(when))), c.next_day);
  EXPECT_EQ(text(local_hour_start(when)), c.hour_start);
  EXPECT_EQ(text(local_period_start(when, "daily")), c.day_start);
  EXPECT_EQ(text(next_local_period_start(when, "daily")), c.next_day);
  EXPECT_EQ(text(local_period_start(when, "weekly")), c.week_start);
  EXPECT_EQ(text(next_local_period_start(local_period_start(when, "weekly").value(), "weekly")),
            text(next_local_period_start(when, "weekly")));
  EXPECT_EQ(text(next_local_period_start(when, "monthly")), c.next_month);
  EXPECT_EQ(text(local_period_start(when, "total")), "none");
  EXPECT_EQ(text(next_local_period_start(when, "total")), "none");
}

TEST(LocalCalendarTest, DaysHoursAndPeriodsFollowTheLocalClock) {
  const CalendarCase cases[] = {
      {UTC, "2024-06-05T13:45:10Z", "2024-06-05T00:00:00+00:00", "2024-06-06T00:00:00+00:00",
       "2024-06-05T13:00:00+00:00", "2024-06-03T00:00:00+00:00", "2024-07-01T00:00:00+00:00"},
      // Half an hour off UTC: local hours start at half past.
      {KOLKATA, "2024-06-05T13:45:00Z", "2024-06-04T18:30:00+00:00", "2024-06-05T18:30:00+00:00",
       "2024-06-05T13:30:00+00:00", "2024-06-02T18:30:00+00:00", "2024-06-30T18:30:00+00:00"},
  };
  for (const CalendarCase& c : cases) {
    expect_calendar(c, false);
    expect_calendar(c, true);
  }
}

// Whether the C runtime keeps to a POSIX TZ rule for summer time, each time TZ is set anew. The
// Windows runtime reads only names and offsets from TZ, and under Wine follows the rule at the
// first setting only (its local time otherwise comes from the system's zone, which a test cannot
// change).
bool follows_summer_time_rules() {
  for (int setting = 0; setting < 2; ++setting) {
    const TimeZoneScope zone(PARIS);
    if (text(local_day_start(at("2024-06-05T12:30:00Z"))) != "2024-06-04T22:00:00+00:00")
      return false;
  }
  return true;
}

TEST(LocalCalendarTest, DaysAndPeriodsFollowSummerTime) {
  const CalendarCase cases[] = {
      // Paris in summer: local midnight is 22:00 UTC the day before.
      {PARIS, "2024-06-05T21:30:00Z", "2024-06-04T22:00:00+00:00", "2024-06-05T22:00:00+00:00",
       "2024-06-05T21:00:00+00:00", "2024-06-02T22:00:00+00:00", "2024-06-30T22:00:00+00:00"},
      // The day the clocks go forward lasts 23 hours; the month began in winter time.
      {PARIS, "2024-03-31T12:00:00Z", "2024-03-30T23:00:00+00:00", "2024-03-31T22:00:00+00:00",
       "2024-03-31T12:00:00+00:00", "2024-03-24T23:00:00+00:00", "2024-03-31T22:00:00+00:00"},
  };
  // The store's period zone keeps its own rules, whatever the C runtime does with TZ.
  for (const CalendarCase& c : cases)
    expect_calendar(c, true);
  if (!follows_summer_time_rules())
    GTEST_SKIP() << "this C runtime does not keep to summer-time rules given in TZ";
  for (const CalendarCase& c : cases)
    expect_calendar(c, false);
}

json::object entry(const char* timestamp, const char* agent, const char* model, double cost,
                   const char* status = "success", std::optional<std::int64_t> duration = {}) {
  json::object record{{"timestamp", timestamp}, {"agent_id", agent},  {"model", model},
                      {"tokens", 30},           {"input_tokens", 20}, {"output_tokens", 10},
                      {"cost", cost},           {"status", status},   {"stop_reason", nullptr}};
  if (duration)
    record["duration_ms"] = *duration;
  return record;
}

AnalysisQuery query(const std::string& text, Instant now, const std::vector<json::object>& logs) {
  std::string field;
  std::string error;
  const std::optional<AnalysisQuery> parsed =
      parse_analysis_query(text, now, log_extent(logs).oldest, field, error);
  EXPECT_TRUE(parsed) << text << ": " << field << ": " << error;
  return parsed.value_or(AnalysisQuery{});
}

TEST(SpendAnalysisTest, GroupsTheRangeByDayModelAndAgent) {
  const TimeZoneScope zone(UTC);
  const std::vector<json::object> logs = {
      entry("2024-06-03T23:59:59.900000+00:00", "a", "gpt-4o", 1.0),  // before the range
      entry("2024-06-04T00:00:00+00:00", "a", "gpt-4o", 0.0225, "success", 400),
      entry("2024-06-04T09:00:00+00:00", "b", "claude", 0.5, "success", 100),
      entry("2024-06-04T10:00:00+00:00", "a", "gpt-4o", 0.0, "blocked"),
      entry("2024-06-06T08:00:00+00:00", "a", "gpt-4o", 0.0275, "success", 300),
      entry("2024-06-06T08:30:00+00:00", "gone", "gpt-4o", 0.0, "error", 50),
      entry("2024-06-06T09:00:00+00:00", "a", "gpt-4o", 0.05, "success", 200),
      entry("2024-06-07T00:00:00+00:00", "a", "gpt-4o", 9.0),  // at `to`: outside
      entry("yesterday", "a", "gpt-4o", 7.0),                  // unreadable: left out
  };
  const std::vector<json::object> agents = {{{"id", "a"}, {"name", "Alpha"}},
                                            {{"id", "b"}, {"name", "Beta"}}};
  const json::object answer = spend_analysis(
      logs, agents,
      query("from=2024-06-04T00:00:00Z&to=2024-06-07T00:00:00Z", at("2024-06-07T12:00:00Z"), logs));

  EXPECT_EQ(answer.at("bucket"), "day");
  EXPECT_EQ(answer.at("log_starts"), "2024-06-03T23:59:59.900000+00:00");
  EXPECT_EQ(answer.at("log_entries"), 9);
  const json::object& totals = answer.at("totals").as_object();
  EXPECT_EQ(totals.at("cost"), 0.6);
  EXPECT_EQ(totals.at("requests"), 6);
  EXPECT_EQ(totals.at("success"), 4);
  EXPECT_EQ(totals.at("errors"), 1);
  EXPECT_EQ(totals.at("blocked"), 1);
  EXPECT_EQ(totals.at("tokens"), 180);

  const json::array& series = answer.at("series").as_array();
  ASSERT_EQ(series.size(), 3u);
  EXPECT_EQ(series[0].at("start"), "2024-06-04T00:00:00+00:00");
  EXPECT_EQ(series[0].at("cost"), 0.5225);
  EXPECT_EQ(series[0].at("requests"), 3);
  EXPECT_EQ(series[0].at("blocked"), 1);
  EXPECT_EQ(series[0].at("by_agent"), (json::object{{"a", 0.0225}, {"b", 0.5}}));
  EXPECT_EQ(series[0].at("by_model"), (json::object{{"claude", 0.5}, {"gpt-4o", 0.0225}}));
  EXPECT_EQ(series[1].at("requests"), 0);  // a quiet day still has its bar
  EXPECT_EQ(series[1].at("by_agent"), json::object{});
  EXPECT_EQ(series[2].at("cost"), 0.0775);
  EXPECT_EQ(series[2].at("errors"), 1);

  const json::array& models = answer.at("by_model").as_array();
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0].at("model"), "claude");  // costliest first
  EXPECT_EQ(models[1].at("model"), "gpt-4o");
  EXPECT_EQ(models[1].at("cost"), 0.1);
  EXPECT_EQ(models[1].at("requests"), 5);
  // Successful calls' durations 200, 300, 400: the median and the 95th percentile by rank.
  EXPECT_EQ(models[1].at("duration_p50_ms"), 300);
  EXPECT_EQ(models[1].at("duration_p95_ms"), 400);
  EXPECT_EQ(models[0].at("duration_p50_ms"), 100);

  const json::array& by_agent = answer.at("by_agent").as_array();
  ASSERT_EQ(by_agent.size(), 3u);
  EXPECT_EQ(by_agent[0].at("agent_id"), "b");
  EXPECT_EQ(by_agent[0].at("name"), "Beta");
  EXPECT_EQ(by_agent[2].at("agent_id"), "gone");
  EXPECT_EQ(by_agent[2].at("name"), nullptr);
  EXPECT_EQ(by_agent[2].at("deleted"), true);
  EXPECT_EQ(by_agent[2].at("duration_p50_ms"), nullptr);  // only a failed call
}

TEST(SpendAnalysisTest, HoursFollowTheLocalClockAndShortRangesGetThem) {
  const TimeZoneScope zone(KOLKATA);
  const std::vector<json::object> logs = {
      entry("2024-06-04T13:29:59+00:00", "a", "m", 0.01),
      entry("2024-06-04T13:30:00+00:00", "a", "m", 0.02),
      entry("2024-06-04T15:10:00+00:00", "a", "m", 0.04),
  };
  const json::object answer = spend_analysis(
      logs, {},
      query("from=2024-06-04T13:00:00Z&to=2024-06-04T16:00:00Z", at("2024-06-05T00:00:00Z"), logs));
  EXPECT_EQ(answer.at("bucket"), "hour");
  const json::array& series = answer.at("series").as_array();
  ASSERT_EQ(series.size(), 4u);
  EXPECT_EQ(series[0].at("start"), "2024-06-04T12:30:00+00:00");
  EXPECT_EQ(series[0].at("cost"), 0.01);
  EXPECT_EQ(series[1].at("cost"), 0.02);
  EXPECT_EQ(series[3].at("start"), "2024-06-04T15:30:00+00:00");
  EXPECT_EQ(series[2].at("cost"), 0.04);
}

TEST(SpendAnalysisTest, QueriesFillWhatIsMissingAndRefuseWhatCannotBeAnswered) {
  const TimeZoneScope zone(UTC);
  const Instant now = at("2024-06-10T12:00:00Z");
  const std::vector<json::object> logs = {entry("2024-06-08T09:00:00+00:00", "a", "m", 0.01),
                                          entry("2024-05-30T20:00:00+00:00", "a", "m", 0.01)};
  const AnalysisQuery whole = query("", now, logs);
  EXPECT_EQ(format_instant(whole.from), "2024-05-30T00:00:00+00:00");  // the oldest entry's day
  EXPECT_EQ(format_instant(whole.to), "2024-06-10T12:00:00+00:00");
  EXPECT_EQ(whole.bucket, Bucket::day);
  EXPECT_EQ(whole.bucket_starts.size(), 12u);
  EXPECT_EQ(query("", now, {}).bucket, Bucket::hour);  // an empty log: today so far
  EXPECT_EQ(query("from=2024-06-08T12:00:00Z", now, logs).bucket, Bucket::hour);
  EXPECT_EQ(query("from=2024-06-08T11:59:59Z", now, logs).bucket, Bucket::day);
  EXPECT_EQ(query("from=2024-06-09T12:00:00Z&bucket=day", now, logs).bucket_starts.size(), 2u);

  const struct {
    const char* query;
    const char* field;
  } refused[] = {
      {"from=last+week", "from"},
      {"to=2024-06-10", "to"},
      {"from=2024-06-10T12:00:00Z", "from"},  // empty: from is now
      {"from=2024-06-10T13:00:00Z&to=2024-06-10T12:00:00Z", "from"},
      {"bucket=minute", "bucket"},
      {"from=2024-01-01T00:00:00Z&bucket=hour", "bucket"},  // over a thousand hours
      {"from=1990-01-01T00:00:00Z", "bucket"},              // over a thousand days
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.query);
    std::string field;
    std::string error;
    EXPECT_FALSE(parse_analysis_query(c.query, now, log_extent(logs).oldest, field, error));
    EXPECT_EQ(field, c.field);
    EXPECT_FALSE(error.empty());
  }
}

json::object agent(const char* id, const char* period, double limit, double spent,
                   const char* started) {
  return {{"id", id},
          {"name", id},
          {"provider", "openai"},
          {"limit_usd", limit},
          {"spent_usd", spent},
          {"status", "active"},
          {"period", period},
          {"period_started_at", started},
          {"created_at", "2024-01-01T00:00:00+00:00"}};
}

// An instant in an answer, within a millisecond of `expected`: projections are sums of floats.
void expect_near(const json::value& given, const char* expected) {
  ASSERT_TRUE(given.is_string()) << given;
  const std::optional<Instant> read = parse_instant(given.get_string());
  ASSERT_TRUE(read) << given;
  EXPECT_LT(std::chrono::abs(*read - at(expected)), std::chrono::milliseconds(1)) << given;
}

TEST(CapForecastTest, ProjectsEachCapToItsResetAtTheCurrentRate) {
  const TimeZoneScope zone(UTC);
  const Instant now = at("2024-06-10T12:00:00Z");  // a Monday, noon
  const std::vector<json::object> agents = {
      // $3 in the 12 hours of today: $6 a day, projected $6 at midnight, over its $5 cap.
      agent("hot", "daily", 5, 3, "2024-06-10T00:00:00+00:00"),
      // Started at 11:00 today: the rate is over that hour, not the whole day.
      agent("late", "daily", 100, 1, "2024-06-10T11:00:00+00:00"),
      // A start left from an earlier month counts from the calendar month's start.
      agent("calm", "monthly", 100, 9, "2024-04-01T00:00:00+00:00"),
      agent("spent", "weekly", 1, 1, "2024-06-10T00:00:00+00:00"),
      agent("forever", "total", 20, 10, "2024-06-05T12:00:00+00:00"),
      agent("idle", "daily", 5, 0, "2024-06-10T00:00:00+00:00"),
      agent("uncapped", "daily", 0, 3, "2024-06-10T00:00:00+00:00"),
      agent("edited", "daily", std::numeric_limits<double>::quiet_NaN(), 3,
            "2024-06-10T00:00:00+00:00"),
  };
  const json::object settings{{"global_limit_usd", 50.0},
                              {"global_spent_usd", 10.0},
                              {"global_period", "monthly"},
                              {"global_period_started_at", "2024-06-01T00:00:00+00:00"}};
  const json::object answer = cap_forecast(agents, settings, now);
  const json::array& caps = answer.at("caps").as_array();
  std::vector<std::string> names;
  for (const json::value& cap : caps)
    names.emplace_back(cap.at("name").as_string());
  EXPECT_EQ(names, (std::vector<std::string>{"hot", "late", "calm", "spent", "forever", "idle",
                                             "Account-wide cap"}));
  const auto cap = [&](std::size_t i) -> const json::object& { return caps[i].as_object(); };

  EXPECT_EQ(cap(0).at("resets_at"), "2024-06-11T00:00:00+00:00");
  EXPECT_NEAR(cap(0).at("burn_usd_per_day").to_number<double>(), 6.0, 0.001);
  EXPECT_NEAR(cap(0).at("projected_usd").to_number<double>(), 6.0, 0.001);
  EXPECT_EQ(cap(0).at("warning"), true);
  EXPECT_EQ(cap(0).at("reached"), false);
  expect_near(cap(0).at("reaches_cap_at"), "2024-06-10T20:00:00Z");  // $2 more at $0.25/h

  EXPECT_NEAR(cap(1).at("burn_usd_per_day").to_number<double>(), 24.0, 0.001);
  EXPECT_NEAR(cap(1).at("projected_usd").to_number<double>(), 13.0, 0.001);
  EXPECT_EQ(cap(1).at("warning"), false);

  // 9 dollars over 9.5 days of June.
  EXPECT_NEAR(cap(2).at("burn_usd_per_day").to_number<double>(), 9 / 9.5, 0.001);
  EXPECT_EQ(cap(2).at("resets_at"), "2024-07-01T00:00:00+00:00");

  EXPECT_EQ(cap(3).at("reached"), true);
  EXPECT_EQ(cap(3).at("warning"), false);
  EXPECT_EQ(cap(3).at("reaches_cap_at"), nullptr);
  EXPECT_EQ(cap(3).at("resets_at"), "2024-06-17T00:00:00+00:00");

  // No reset: no projection, but when the rate reaches the cap (10 more at 2 a day).
  EXPECT_EQ(cap(4).at("resets_at"), nullptr);
  EXPECT_EQ(cap(4).at("projected_usd"), nullptr);
  EXPECT_EQ(cap(4).at("warning"), false);
  expect_near(cap(4).at("reaches_cap_at"), "2024-06-15T12:00:00Z");

  EXPECT_EQ(cap(5).at("reaches_cap_at"), nullptr);  // nothing spent: never at this rate
  EXPECT_EQ(cap(5).at("projected_usd"), 0.0);

  EXPECT_EQ(cap(6).at("kind"), "account");
  EXPECT_EQ(cap(6).at("resets_at"), "2024-07-01T00:00:00+00:00");
  EXPECT_NEAR(cap(6).at("projected_usd").to_number<double>(), 10 + 10 / 9.5 * 20.5, 0.001);
  EXPECT_EQ(cap(6).at("warning"), false);

  EXPECT_EQ(cap_forecast({}, json::object{}, now).at("caps").as_array().size(), 0u);
}

}  // namespace
}  // namespace tallyrun::dashboard
