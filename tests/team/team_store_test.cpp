// The team store's own behaviour, against a real PostgreSQL server: its schema, joining, sealed
// keys, the team's time zone, the log beyond MAX_LOGS and its retention, moving a machine's
// store into the team, and charges under concurrency and across a restart of the server.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "store/config_file.h"
#include "store/periods.h"
#include "store/storage.h"
#include "store/timestamps.h"
#include "team/pg_connection.h"
#include "team/team_schema.h"
#include "team/team_store.h"
#include "team_fixture.h"

namespace tallyrun::team {
namespace {

namespace json = boost::json;
using testing::make_test_team;
using testing::shared_postgres;

// Every case leaves the process on the configuration file, as it found it.
class TeamStoreTest : public ::testing::Test {
 protected:
  void TearDown() override { use_team_store(nullptr); }

  static std::string stamp_days_ago(int days) {
    return storage::format_utc_timestamp(std::chrono::time_point_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now() - std::chrono::hours(24) * days));
  }

  static storage::MeteredCall call(std::string agent_id, double cost) {
    storage::MeteredCall metered;
    metered.agent_id = std::move(agent_id);
    metered.model = "gpt-4o";
    metered.cost = cost;
    metered.input_tokens = 10;
    metered.output_tokens = 5;
    return metered;
  }
};

TEST_F(TeamStoreTest, MembersStartingTogetherMigrateOnceAndANewerSchemaIsRefused) {
  const std::string conninfo = shared_postgres().conninfo(shared_postgres().create_database());
  std::vector<std::future<int>> members;
  for (int i = 0; i < 4; ++i) {
    members.push_back(std::async(std::launch::async, [&] {
      PgConnection connection(conninfo);
      return migrate_team_schema(connection);
    }));
  }
  int fresh = 0;
  for (auto& member : members)
    fresh += member.get() == 0 ? 1 : 0;
  EXPECT_EQ(fresh, 1) << "one member found the database empty; the others found it current";

  PgConnection connection(conninfo);
  EXPECT_EQ(
      connection.exec("SELECT string_agg(version::text, ',' ORDER BY version) FROM tallyrun_schema")
          .text(0, 0),
      "1,2");
  EXPECT_EQ(migrate_team_schema(connection), TEAM_SCHEMA_VERSION);

  connection.exec("INSERT INTO tallyrun_schema (version) VALUES (99)");
  try {
    migrate_team_schema(connection);
    ADD_FAILURE() << "a newer schema was accepted";
  } catch (const storage::StoreError& error) {
    EXPECT_NE(std::string(error.what()).find("newer Tallyrun"), std::string::npos) << error.what();
  }
}

TEST_F(TeamStoreTest, JoiningChecksThePassphraseAndADatabaseHoldsOneTeam) {
  struct Case {
    const char* name;
    std::function<void()> attempt;
    const char* message;
  };
  const testing::TestTeam team = make_test_team();
  const std::string empty = shared_postgres().conninfo(shared_postgres().create_database());
  const Case cases[] = {
      {"a second team", [&] { create_team(team.conninfo, "another passphrase"); },
       "holds a Tallyrun team already"},
      {"a wrong passphrase", [&] { join_team(team.conninfo, "wrong horse"); },
       "not this team's passphrase"},
      {"no team there", [&] { join_team(empty, team.passphrase); }, "holds no Tallyrun team"},
      {"an unknown time zone",
       [&] { create_team(empty, "p", TeamSetup{.time_zone = "Mars/Olympus_Mons"}); },
       "not a time zone"},
      {"an unreachable server",
       [&] { join_team("host=127.0.0.1 port=1 connect_timeout=2", team.passphrase); },
       "team store is unreachable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.attempt();
      ADD_FAILURE() << "accepted";
    } catch (const storage::StoreError& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
      EXPECT_EQ(std::string(error.what()).find(team.passphrase), std::string::npos);
    }
  }
  EXPECT_EQ(join_team(team.conninfo, team.passphrase).bytes(), team.key.bytes());
  const TeamKey wrong = TeamKey::derive("wrong horse", TeamKeyParams::fresh());
  EXPECT_THROW(TeamStore::open(team.conninfo, wrong), storage::StoreError);
}

TEST_F(TeamStoreTest, ProviderKeysAreSealedUnderTheTeamKeyAndOpenForEveryMember) {
  const testing::TestTeam team = make_test_team();
  use_team_store(TeamStore::open(team.conninfo, team.key));
  const json::object created = storage::create_agent("bot", "openai", "sk-team-secret", 5.0);
  const std::string id(created.at("id").as_string());
  storage::update_agent(id, {{"api_key", "sk-second-secret"}});
  storage::record_request(call(id, 0.5));

  PgConnection inspector(team.conninfo);
  const std::string stored(inspector.exec("SELECT doc FROM tallyrun_agents").text(0, 0));
  EXPECT_EQ(stored.find("sk-"), std::string::npos) << stored;
  EXPECT_NE(stored.find(TEAM_SEALED_PREFIX), std::string::npos) << stored;

  // Another member, who derived the key from the passphrase.
  use_team_store(TeamStore::open(team.conninfo, join_team(team.conninfo, team.passphrase)));
  const std::optional<json::object> seen = storage::get_agent(id);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->at("api_key"), "sk-second-secret");
  EXPECT_EQ(seen->at("spent_usd"), json::value(0.5));
}

TEST_F(TeamStoreTest, AKeySealedUnderAnotherTeamsKeyMustBeEnteredAgain) {
  const testing::TestTeam team = make_test_team();
  const std::shared_ptr<TeamStore> store = TeamStore::open(team.conninfo, team.key);
  const TeamKey other = TeamKey::derive("another team", TeamKeyParams::fresh());
  json::object document = storage::default_config();
  document["agents"] = json::array{json::object{{"id", "a1"},
                                                {"name", "moved"},
                                                {"provider", "openai"},
                                                {"api_key", other.seal("sk-elsewhere")},
                                                {"limit_usd", 5.0},
                                                {"spent_usd", 0.0},
                                                {"status", "active"}}};
  store->replace_contents_for_testing(document);
  use_team_store(store);
  const std::optional<json::object> agent = storage::get_agent("a1");
  ASSERT_TRUE(agent);
  EXPECT_TRUE(storage::api_key_needs_reentry(*agent)) << "the sealed text is no provider key";
  storage::update_agent("a1", {{"api_key", "sk-entered-again"}});
  EXPECT_FALSE(storage::api_key_needs_reentry(*storage::get_agent("a1")));
  EXPECT_EQ(storage::get_agent("a1")->at("api_key"), "sk-entered-again");
}

TEST_F(TeamStoreTest, PeriodKeysFollowTheTeamsZoneWhateverTheMachinesZone) {
  const char* old_tz = std::getenv("TZ");
  const std::string saved = old_tz != nullptr ? old_tz : "";
  ::setenv("TZ", "UTC", 1);
  // 22:30 UTC on 31 March 2024 is already 1 April in Paris (summer time, UTC+2).
  const std::string stamp = "2024-03-31T22:30:00+00:00";
  EXPECT_EQ(storage::period_key(stamp, "monthly"), "2024-03");

  const testing::TestTeam team = make_test_team("Europe/Paris");
  const std::shared_ptr<TeamStore> store = TeamStore::open(team.conninfo, team.key);
  EXPECT_EQ(store->time_zone(), "Europe/Paris");
  use_team_store(store);
  EXPECT_EQ(storage::period_key(stamp, "monthly"), "2024-04");
  EXPECT_EQ(storage::period_key(stamp, "daily"), "2024-04-01");
  use_team_store(nullptr);
  EXPECT_EQ(storage::period_key(stamp, "monthly"), "2024-03");
  if (old_tz != nullptr) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
}

TEST_F(TeamStoreTest, TheLogKeepsEveryEntryWithinTheRetentionAndNoOlderOnes) {
  const testing::TestTeam team = make_test_team("UTC", 30);
  const std::shared_ptr<TeamStore> store = TeamStore::open(team.conninfo, team.key);
  json::array logs;
  for (const auto& [age, model] : {std::pair{40, "too old"}, std::pair{10, "kept"}}) {
    logs.push_back(json::object{{"timestamp", stamp_days_ago(age)},
                                {"agent_id", "a1"},
                                {"model", model},
                                {"status", "success"}});
  }
  store->replace_contents_for_testing({{"agents", json::array()}, {"logs", logs}});
  use_team_store(store);

  const int appended = storage::MAX_LOGS + 50;
  for (int i = 0; i < appended; ++i)
    storage::add_log("a1", "m" + std::to_string(i), 0, 0.0, "blocked");

  const std::vector<json::object> all = storage::list_logs(std::nullopt, 100'000);
  ASSERT_EQ(all.size(), static_cast<std::size_t>(appended) + 1);
  const auto model = [](int i) { return json::value("m" + std::to_string(i)); };
  EXPECT_EQ(all.front().at("model"), model(appended - 1));
  EXPECT_EQ(all.back().at("model"), "kept");
  // The whole document, as the dashboard reads it, holds the newest MAX_LOGS in append order.
  const json::array newest = storage::get_config().at("logs").as_array();
  ASSERT_EQ(newest.size(), static_cast<std::size_t>(storage::MAX_LOGS));
  EXPECT_EQ(newest.back().at("model"), model(appended - 1));
  EXPECT_EQ(newest.front().at("model"), model(appended - storage::MAX_LOGS));
}

TEST_F(TeamStoreTest, VisitingTheLogReachesEveryEntryPastTheNewestMaxLogsInListOrder) {
  const testing::TestTeam team = make_test_team();
  const std::shared_ptr<TeamStore> store = TeamStore::open(team.conninfo, team.key);
  // 2,600 entries under 9 stamps, 300 to a stamp, so that pages end inside a run of equal stamps;
  // agent a2 has one old entry, far past the newest MAX_LOGS.
  json::array logs;
  for (int i = 0; i < 2600; ++i) {
    logs.push_back(json::object{{"timestamp", stamp_days_ago(9 - i / 300)},
                                {"agent_id", i == 5 ? "a2" : "a1"},
                                {"model", "m" + std::to_string(i)},
                                {"status", "success"}});
  }
  store->replace_contents_for_testing({{"agents", json::array()}, {"logs", logs}});
  use_team_store(store);

  const auto visited = [](std::optional<std::string_view> agent, std::size_t stop_after) {
    std::vector<json::value> models;
    storage::visit_logs(agent, [&](const json::object& entry) {
      models.push_back(entry.at("model"));
      return models.size() < stop_after;
    });
    return models;
  };
  std::vector<json::value> listed;
  for (const json::object& entry : storage::list_logs(std::nullopt, 100'000))
    listed.push_back(entry.at("model"));
  ASSERT_EQ(listed.size(), 2600u);
  EXPECT_EQ(visited(std::nullopt, SIZE_MAX), listed) << "every entry once, newest first";
  EXPECT_EQ(visited(std::nullopt, 1500), std::vector<json::value>(listed.begin(),
                                                                    listed.begin() + 1500))
      << "stops where the visitor says";
  EXPECT_EQ(visited("a2", SIZE_MAX), std::vector<json::value>{"m5"});
}

TEST_F(TeamStoreTest, MovingIntoTheTeamAppendsTheMachinesAgentsAndLog) {
  const testing::TestTeam team = make_test_team();
  const std::shared_ptr<TeamStore> store = TeamStore::open(team.conninfo, team.key);
  use_team_store(store);
  const json::object teams_own = storage::create_agent("team bot", "openai", "sk-team", 10.0);
  json::object machines = storage::default_config();
  json::object twin = teams_own;
  twin["name"] = "the machine's copy";
  json::object local = twin;
  local["id"] = "local-agent";
  local["name"] = "local bot";
  local["api_key"] = "sk-local";
  machines["agents"] = json::array{twin, local};
  machines["logs"] = json::array{json::object{{"timestamp", stamp_days_ago(1)},
                                              {"agent_id", "local-agent"},
                                              {"model", "gpt-4o"},
                                              {"cost", 0.25},
                                              {"status", "success"}}};

  EXPECT_EQ(store->move_into_team(machines), 1);
  const std::vector<json::object> agents = storage::list_agents();
  ASSERT_EQ(agents.size(), 2u);
  EXPECT_EQ(agents[0].at("name"), "team bot");
  EXPECT_EQ(agents[1].at("name"), "local bot");
  EXPECT_EQ(agents[1].at("api_key"), "sk-local");
  const std::vector<json::object> logs = storage::list_logs("local-agent");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].at("cost"), json::value(0.25));
}

TEST_F(TeamStoreTest, ConcurrentChargesAreEachCountedOnceAndEachCrossingReportedOnce) {
  const testing::TestTeam team = make_test_team();
  use_team_store(TeamStore::open(team.conninfo, team.key, 8));
  const json::object agent = storage::create_agent("shared", "openai", "sk", 5.0);
  const std::string id(agent.at("id").as_string());
  storage::set_global_cap(6.0, "monthly");

  constexpr int threads = 16;
  constexpr int charges_each = 40;
  std::atomic<int> blocked{0}, warned{0}, global_warned{0}, global_blocked{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < charges_each; ++i) {
        const storage::ChargeOutcome outcome = storage::record_request(call(id, 0.01));
        blocked += outcome.newly_blocked ? 1 : 0;
        warned += outcome.newly_warned ? 1 : 0;
        global_warned += outcome.global_event == "warned" ? 1 : 0;
        global_blocked += outcome.global_event == "blocked" ? 1 : 0;
      }
    });
  }
  for (std::thread& worker : workers)
    worker.join();

  double logged = 0;
  const std::vector<json::object> logs = storage::list_logs(id, 100'000);
  for (const json::object& entry : logs)
    logged += entry.at("cost").as_double();
  ASSERT_EQ(logs.size(), static_cast<std::size_t>(threads * charges_each));
  EXPECT_NEAR(storage::get_agent(id)->at("spent_usd").as_double(), logged, 1e-8);
  EXPECT_NEAR(storage::get_settings().at("global_spent_usd").as_double(), logged, 1e-8);
  EXPECT_EQ(warned.load(), 1);
  EXPECT_EQ(blocked.load(), 1);
  EXPECT_EQ(global_warned.load(), 1);
  EXPECT_EQ(global_blocked.load(), 1);
}

TEST_F(TeamStoreTest, AChargeThatCannotBeStoredFailsAloneAndLeavesTheOthersOfItsGroup) {
  const testing::TestTeam team = make_test_team();
  const std::shared_ptr<TeamStore> store = TeamStore::open(team.conninfo, team.key, 8);
  json::object good = storage::default_config();
  const auto record = [](const char* id, double spent) {
    return json::object{{"id", id},           {"name", id},          {"provider", "openai"},
                        {"api_key", "sk"},    {"limit_usd", 1000.0}, {"spent_usd", spent},
                        {"status", "active"}, {"period", "total"}};
  };
  good["agents"] =
      json::array{record("good", 0.0), record("broken", std::numeric_limits<double>::infinity())};
  store->replace_contents_for_testing(good);
  use_team_store(store);

  // Queued together, the broken agent's charges share transactions with the good ones.
  std::atomic<int> refused{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        try {
          storage::record_request(call(t == 0 ? "broken" : "good", 0.5));
        } catch (const storage::StoreError& error) {
          refused += error.kind() == storage::StoreError::Kind::value_error ? 1 : 0;
        }
      }
    });
  }
  for (std::thread& worker : workers)
    worker.join();
  EXPECT_EQ(refused.load(), 25);
  EXPECT_TRUE(storage::list_logs("broken").empty());
  EXPECT_EQ(storage::list_logs("good", 1000).size(), 7u * 25);
  EXPECT_EQ(storage::get_agent("good")->at("spent_usd"), json::value(87.5));
  EXPECT_EQ(storage::get_settings().at("global_spent_usd"), json::value(87.5));
}

TEST_F(TeamStoreTest, AChargeOutlastsARestartOfTheServerWithinItsRetryWindowAndNoLonger) {
  testing::PostgresServer server;
  const std::string conninfo = server.conninfo(server.create_database());
  team::TeamSetup setup;
  setup.key_params.n = 1024;
  const TeamKey key = create_team(conninfo, "pass", setup);
  const std::shared_ptr<TeamStore> store = TeamStore::open(conninfo, key);
  use_team_store(store);
  const std::string id(storage::create_agent("bot", "openai", "sk", 100.0).at("id").as_string());
  storage::record_request(call(id, 1.0));  // leaves a pooled connection that the stop breaks

  server.stop_immediately();
  store->set_charge_retry_window_for_testing(std::chrono::milliseconds(600));
  try {
    storage::record_request(call(id, 2.0));
    ADD_FAILURE() << "charged with the server down";
  } catch (const TeamStoreUnreachable& error) {
    EXPECT_NE(error.describe().find("team store is unreachable"), std::string::npos);
  }

  store->set_charge_retry_window_for_testing(std::chrono::seconds(15));
  std::thread restart([&] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    server.start();
  });
  const storage::ChargeOutcome outcome = storage::record_request(call(id, 4.0));
  restart.join();
  ASSERT_TRUE(outcome.agent_after);
  EXPECT_EQ(outcome.agent_after->at("spent_usd"), json::value(5.0));
  EXPECT_EQ(storage::list_logs(id).size(), 2u) << "the failed charge left nothing";
  EXPECT_EQ(storage::get_settings().at("global_spent_usd"), json::value(5.0));
}

// The roles the README sets up: an owner that makes and migrates the tables, members that only
// read and write rows.
TEST_F(TeamStoreTest, AMemberRoleWithRightsOnRowsOnlyRunsEveryOperation) {
  testing::PostgresServer& server = shared_postgres();
  server.psql("CREATE ROLE tallyrun_owner LOGIN");
  server.psql("CREATE ROLE tallyrun_member LOGIN");
  server.psql("CREATE DATABASE least_privilege OWNER tallyrun_owner");
  server.psql("REVOKE ALL ON SCHEMA public FROM PUBLIC", "least_privilege");
  server.psql("GRANT USAGE ON SCHEMA public TO tallyrun_member", "least_privilege");
  const std::string base = server.conninfo("least_privilege");
  TeamSetup setup;
  setup.key_params.n = 1024;
  create_team(base + " user=tallyrun_owner", "owner's passphrase", setup);
  server.psql(
      "GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA public TO "
      "tallyrun_member",
      "least_privilege");

  const std::string member = base + " user=tallyrun_member";
  use_team_store(TeamStore::open(member, join_team(member, "owner's passphrase")));
  const std::string id(
      storage::create_agent("bot", "openai", "sk", 1.0, "daily").at("id").as_string());
  storage::update_agent(id, {{"name", "renamed"}});
  storage::set_global_cap(5.0, "weekly");
  EXPECT_TRUE(storage::record_request(call(id, 1.5)).newly_blocked);
  storage::add_log(id, "gpt-4o", 0, 0.0, "blocked");
  storage::probe_write(id);
  storage::save_custom_pricing({{"my-model", json::array{0.1, 0.2}}});
  EXPECT_EQ(storage::list_logs(id).size(), 2u);
  EXPECT_EQ(storage::pause_all_agents(), 0);
  EXPECT_EQ(storage::get_config().at("agents").as_array().size(), 1u);
  EXPECT_TRUE(storage::delete_agent(id));

  PgConnection as_member(member);
  EXPECT_THROW(as_member.exec("CREATE TABLE intruder (x integer)"), TeamStatementFailed);
  EXPECT_THROW(as_member.exec("DROP TABLE tallyrun_request_log"), TeamStatementFailed);
}

}  // namespace
}  // namespace tallyrun::team
