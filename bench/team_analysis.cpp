// The dashboard's spend analysis in team mode, grouped by the database: a team log of ENTRIES
// entries spread evenly over the last 90 days (the default retention), 8 agents of which two are
// gone, 6 models, successes with durations, errors and blocked calls, as the file benchmark has
// them. Each figure is the whole route as the dashboard server runs it on a worker (the
// database's grouping, the agents read, the JSON answer), without the socket: the median and the
// slowest of RUNS runs after a warm-up. Prints one JSON line per route.
//
// Usage: team_analysis CONNINFO ENTRIES [RUNS]   (CONNINFO names an empty database)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "dashboard/dashboard_api.h"
#include "store/storage.h"
#include "store/timestamps.h"
#include "team/pg_connection.h"
#include "team/team_store.h"

namespace {

using namespace tallyrun;
using Clock = std::chrono::steady_clock;

boost::json::object team_document(int entries) {
  const auto now =
      std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  const auto span = std::chrono::microseconds(std::chrono::hours(90 * 24));
  const char* models[] = {"gpt-4o-mini-2024-07-18", "gpt-4o",        "claude-sonnet-4",
                          "claude-3-5-haiku",       "llama-3.1-70b", "gemini-2.0-flash"};
  boost::json::array agents;
  for (int i = 0; i < 6; ++i)
    agents.push_back(
        {{"id", "agent-" + std::to_string(i)}, {"name", "agent " + std::to_string(i)}});
  boost::json::array logs;
  for (int i = 0; i < entries; ++i) {
    const auto when = now - span + span / entries * i;
    const char* status = i % 17 == 0 ? "error" : i % 23 == 0 ? "blocked" : "success";
    const bool success = std::string_view(status) == "success";
    boost::json::object entry{{"timestamp", storage::format_utc_timestamp(when)},
                              {"agent_id", "agent-" + std::to_string(i % 8)},
                              {"model", models[i % 6]},
                              {"tokens", success ? 1530 : 0},
                              {"input_tokens", success ? 1200 : 0},
                              {"output_tokens", success ? 330 : 0},
                              {"cost", success ? 0.000378 * (1 + i % 7) : 0.0},
                              {"status", status},
                              {"stop_reason", success ? boost::json::value("stop") : nullptr},
                              {"pricing", "default"}};
    if (std::string_view(status) != "blocked")
      entry["duration_ms"] = 200 + (i * 37) % 4000;
    logs.push_back(std::move(entry));
  }
  return {{"agents", std::move(agents)}, {"logs", std::move(logs)}};
}

std::string escaped(std::string text) {
  for (std::size_t at; (at = text.find(':')) != std::string::npos;)
    text.replace(at, 1, "%3A");
  for (std::size_t at; (at = text.find('+')) != std::string::npos;)
    text.replace(at, 1, "%2B");
  return text;
}

std::string range_query(std::chrono::hours back) {
  const auto now =
      std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  return "from=" + escaped(storage::format_utc_timestamp(now - back)) +
         "&to=" + escaped(storage::format_utc_timestamp(now));
}

void time_route(const proxy_server::Router& router, const char* name, const std::string& target,
                int entries, int runs) {
  const std::string path = target.substr(0, target.find('?'));
  const proxy_server::RouteMatch match = router.match(proxy_server::http::verb::get, path);
  const auto& handler = std::get<proxy_server::ManagementHandler>(match.route->handler);
  const proxy_server::Request request{proxy_server::http::verb::get, target, 11};
  std::vector<double> times;
  std::int64_t counted = -1;
  for (int run = -3; run < runs; ++run) {
    const auto start = Clock::now();
    const proxy_server::Response answer = handler(request, match.params);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (answer.result() != proxy_server::http::status::ok) {
      std::fprintf(stderr, "%s: %s\n", name, answer.body().c_str());
      std::exit(1);
    }
    if (run >= 0)
      times.push_back(ms);
    counted = boost::json::parse(answer.body()).at("totals").at("requests").as_int64();
  }
  std::sort(times.begin(), times.end());
  std::printf(
      "{\"route\":\"%s\",\"entries\":%d,\"in_range\":%lld,\"median_ms\":%.2f,\"max_ms\":%.2f}\n",
      name, entries, static_cast<long long>(counted), times[times.size() / 2], times.back());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: team_analysis CONNINFO ENTRIES [RUNS]\n");
    return 2;
  }
  const std::string conninfo = argv[1];
  const int entries = std::max(std::atoi(argv[2]), 1);
  const int runs = argc > 3 ? std::max(std::atoi(argv[3]), 1) : 20;
  try {
    const team::TeamKey key = team::create_team(conninfo, "bench passphrase",
                                                {.time_zone = "UTC", .log_retention_days = 90});
    const auto store = team::TeamStore::open(conninfo, key);
    store->replace_contents_for_testing(team_document(entries));
    // As autovacuum would have it by the time a team's log is this long.
    store->database().with_connection(
        [](team::PgConnection& connection) { connection.exec("ANALYZE tallyrun_request_log"); });
    team::use_team_store(store);
    const proxy_server::Router router = dashboard::make_api_router({});
    time_route(router, "whole log (defaults)", "/api/analysis", entries, runs);
    time_route(router, "last 24 hours by hour",
               "/api/analysis?" + range_query(std::chrono::hours(24)), entries, runs);
    time_route(router, "last 30 days by day",
               "/api/analysis?" + range_query(std::chrono::hours(30 * 24)) + "&bucket=day", entries,
               runs);
    team::use_team_store(nullptr);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "team_analysis: %s\n", failure.what());
    return 1;
  }
  return 0;
}
