// The spend analysis grouped by the team's database: the same answer as the file's grouping for
// the same entries, and the whole log counted, however many entries it keeps.

#include <chrono>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "dashboard/dashboard_api.h"
#include "dashboard/spend_analysis.h"
#include "store/storage.h"
#include "store/timestamps.h"
#include "team/pg_connection.h"
#include "team/team_store.h"
#include "team_fixture.h"

namespace tallyrun::team {
namespace {

namespace json = boost::json;
using dashboard::AnalysisQuery;
using dashboard::Instant;
using testing::make_test_team;

// The dashboard groups by the process's local calendar: a zone whose clocks change inside the
// entries' days.
class LocalZone {
 public:
  explicit LocalZone(const char* zone) {
    if (const char* old = std::getenv("TZ"))
      saved_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~LocalZone() {
    if (saved_)
      ::setenv("TZ", saved_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  LocalZone(const LocalZone&) = delete;
  LocalZone& operator=(const LocalZone&) = delete;

 private:
  std::optional<std::string> saved_;
};

class TeamAnalysisTest : public ::testing::Test {
 protected:
  void TearDown() override { use_team_store(nullptr); }
};

json::object entry(json::value timestamp, const char* agent, json::value model, json::value cost,
                   const char* status, json::value duration = nullptr) {
  json::object record{{"timestamp", std::move(timestamp)},
                      {"agent_id", agent},
                      {"model", std::move(model)},
                      {"tokens", 30},
                      {"input_tokens", 20},
                      {"output_tokens", 10},
                      {"cost", std::move(cost)},
                      {"status", status}};
  if (!duration.is_null())
    record["duration_ms"] = std::move(duration);
  return record;
}

// The answer for `query_text` from `analyse` (the team's analyse_log or the file's grouping), or
// the refusal's field.
template <typename Analyse>
json::value answer_of(Analyse&& analyse, const std::vector<json::object>& agents,
                      std::string_view query_text, Instant now) {
  std::optional<AnalysisQuery> query;
  std::string field;
  std::string error;
  const std::optional<storage::LogAnalysis> figures =
      analyse([&](const storage::LogExtent& extent) -> std::optional<storage::AnalysisRange> {
        query = dashboard::parse_analysis_query(query_text, now, extent.oldest, field, error);
        return query ? std::optional(query->range()) : std::nullopt;
      });
  if (!figures)
    return json::value("refused: " + field);
  return dashboard::analysis_view(*figures, agents, *query);
}

TEST_F(TeamAnalysisTest, TheDatabaseGroupsTheLogAsTheFileDoes) {
  const LocalZone zone("Europe/Berlin");  // summer time from 2024-03-31 01:00 UTC
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<json::object> logs = {
      entry("2024-02-29T12:00:00+00:00", "a", "gpt-4o", 0.0225, "success", 400),  // the oldest
      entry("2024-03-30T22:15:00.250000+00:00", "a", "gpt-4o", 0.0275, "success", 300),
      entry("2024-03-30T23:59:59.999999+00:00", "b", "claude", 0.5, "success", 100),
      entry("2024-03-31T00:30:00+01:00", "a", "gpt-4o", 0.0, "blocked"),
      entry("2024-03-31 01:59:59Z", "gone", "gpt-4o", 0.0, "error", 50),
      entry("2024-03-31t03:30z", "a", "claude", 1, "success", 12.5),  // a duration not whole
      entry("2024-03-31T03:30:00,1234567-0100", "b", "claude", 0.12345678, "success", 7),
      entry("2024-03-31T10:00:00+02:00", "gone", json::value(5), "0.5", "success"),
      entry("2024-03-31T10:00:00+02:00", "a", "gpt-4o", nan, "success", -3),
      entry("2024-04-01T00:00:00+00:00", "b", "gpt-4o", 0.00000001, "error"),
      entry("2024-04-01T21:59:59.5+00:00", "a", "", 0.3, "success", 900),
      // Timestamps that do not read: left out of every figure, yet counted in the log.
      entry("yesterday", "a", "gpt-4o", 7.0, "success", 1),
      entry("2023-02-29T12:00:00Z", "a", "gpt-4o", 7.0, "success", 1),
      entry("2024-03-31T10:00:00", "a", "gpt-4o", 7.0, "success", 1),
      entry("2024-03-31T24:00:00Z", "a", "gpt-4o", 7.0, "success", 1),
      entry("2024-03-31T10:00:00+24:00", "a", "gpt-4o", 7.0, "success", 1),
      entry(5, "a", "gpt-4o", 7.0, "success", 1),
  };
  logs[1]["tokens"] = 1.9;                       // cut toward zero
  logs[2]["input_tokens"] = "20";                // not a number: none
  logs[3].erase("output_tokens");                // absent: none
  logs[6]["model"] = "claude \"NaN\":Infinity";  // the text is kept
  logs[9].erase("timestamp");
  const std::vector<json::object> agents = {{{"id", "a"}, {"name", "Alpha"}},
                                            {{"id", "b"}, {"name", "Beta"}}};

  const testing::TestTeam team = make_test_team("UTC");
  const std::shared_ptr<TeamStore> store = TeamStore::open(team.conninfo, team.key);
  json::array stored_logs(logs.begin(), logs.end());
  store->replace_contents_for_testing(
      {{"agents", json::array(agents.begin(), agents.end())}, {"logs", stored_logs}});
  // The file's grouping reads the entries as the team store hands them out.
  const std::vector<json::object> listed = store->list_logs(std::nullopt, 100);
  ASSERT_EQ(listed.size(), logs.size());

  const Instant now = *dashboard::parse_instant("2024-04-02T00:00:00Z");
  const struct {
    const char* query;
    std::int64_t requests;  // in the range: so that two empty answers cannot agree by chance
  } cases[] = {
      {"", 10},
      {"from=2024-03-30T00:00:00Z&to=2024-04-01T00:00:00Z&bucket=hour", 8},
      {"from=2024-03-30T23:00:00%2B01:00&to=2024-04-02T00:00:00%2B02:00&bucket=day", 9},
      {"from=2024-03-31T00:30:00Z&to=2024-03-31T01:00:00Z", 0},
      {"from=2024-03-31T00:00:00Z&to=2024-03-31T04:30:00.123457Z", 3},
      {"bucket=minute", -1},
  };
  const auto compare_answers = [&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.query);
      const json::value from_team = answer_of(
          [&](const storage::AnalysisRangeChoice& choose) { return store->analyse_log(choose); },
          agents, c.query, now);
      const json::value from_file = answer_of(
          [&](const storage::AnalysisRangeChoice& choose) {
            return dashboard::analyse_entries(listed, choose);
          },
          agents, c.query, now);
      EXPECT_EQ(json::serialize(from_team), json::serialize(from_file));
      if (c.requests < 0) {
        EXPECT_EQ(from_team, "refused: bucket");
        continue;
      }
      ASSERT_TRUE(from_team.is_object());
      EXPECT_EQ(from_team.at("log_entries"), 17);
      EXPECT_EQ(from_team.at("log_starts"), "2024-02-29T12:00:00+00:00");
      EXPECT_EQ(from_team.at("totals").at("requests"), c.requests);
    }
  };
  {
    SCOPED_TRACE("rows stored with their figures");
    compare_answers();
  }
  {
    // As a member that knew no figure columns stored them (or before they were added): the
    // analysis reads them first.
    SCOPED_TRACE("rows stored without their figures");
    store->database().with_connection([](PgConnection& connection) {
      connection.exec(
          "UPDATE tallyrun_request_log SET counted = NULL, at_us = NULL, status = NULL, model = "
          "NULL, cost = NULL, tokens = NULL, input_tokens = NULL, output_tokens = NULL, "
          "duration_ms = NULL");
    });
    compare_answers();
  }
}

TEST_F(TeamAnalysisTest, TheDashboardCountsTheWholeLogBeyondWhatTheFileKeeps) {
  const testing::TestTeam team = make_test_team("UTC");
  const std::shared_ptr<TeamStore> store = TeamStore::open(team.conninfo, team.key);
  const auto now =
      std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  constexpr int ENTRIES = storage::MAX_LOGS + 500;
  json::array logs;
  for (int i = 0; i < ENTRIES; ++i) {
    // Oldest first, over the last 40 days; a cent and a tenth of one from the oldest to the newest.
    const auto when = now - std::chrono::hours(40 * 24) + std::chrono::minutes(i * 23);
    logs.push_back(entry(json::string(storage::format_utc_timestamp(when)), i % 2 ? "a" : "b",
                         "gpt-4o", i < storage::MAX_LOGS ? 0.01 : 0.001, "success", i));
  }
  const json::value oldest = logs.front().at("timestamp");
  store->replace_contents_for_testing({{"logs", std::move(logs)}});
  use_team_store(store);

  const proxy_server::Router router = dashboard::make_api_router({});
  const proxy_server::RouteMatch match =
      router.match(proxy_server::http::verb::get, "/api/analysis");
  ASSERT_NE(match.route, nullptr);
  const proxy_server::Request request{proxy_server::http::verb::get, "/api/analysis", 11};
  const proxy_server::Response response =
      std::get<proxy_server::ManagementHandler>(match.route->handler)(request, match.params);
  ASSERT_EQ(response.result(), proxy_server::http::status::ok) << response.body();
  const json::value answer = json::parse(response.body());
  EXPECT_EQ(answer.at("log_entries"), ENTRIES);
  EXPECT_EQ(answer.at("log_starts"), oldest);
  EXPECT_EQ(answer.at("totals").at("requests"), ENTRIES);
  EXPECT_EQ(answer.at("totals").at("cost"), 20.5);  // 2000 cents and 500 tenths of one
  const json::array& by_model = answer.at("by_model").as_array();
  ASSERT_EQ(by_model.size(), 1u);
  EXPECT_EQ(by_model[0].at("duration_p50_ms"), 1249);  // rank 1250 of 0...2499
  EXPECT_EQ(by_model[0].at("duration_p95_ms"), 2374);  // rank 2375
}

}  // namespace
}  // namespace tallyrun::team
