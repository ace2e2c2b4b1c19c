// The notifications raised by the metering step and their texts, through a recording hook.

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "proxy/metering.h"
#include "proxy/notifications.h"
#include "store/storage.h"
#include "support/temp_config.h"

namespace tallyrun::proxy_server {
namespace {

namespace json = boost::json;

using Shown = std::pair<std::string, std::string>;

json::object agent_record(const json::object& changes) {
  json::object record{{"id", "a1"},
                      {"name", "bot"},
                      {"provider", "openrouter"},
                      {"api_key", "sk-or"},
                      {"limit_usd", 10.0},
                      {"spent_usd", 0.0},
                      {"status", "active"},
                      {"period", "total"},
                      {"warned_high", false},
                      {"base_url", nullptr},
                      {"period_started_at", nullptr}};
  for (const auto& member : changes) {
    if (member.value().is_null()) {
      record.erase(member.key());
    } else {
      record[member.key()] = member.value();
    }
  }
  return record;
}

json::object account(const json::object& changes) {
  json::object settings{{"global_limit_usd", nullptr},
                        {"global_period", "monthly"},
                        {"global_spent_usd", 0.0},
                        {"global_period_started_at", nullptr},
                        {"global_warned_high", false}};
  for (const auto& member : changes) {
    if (member.value().is_null()) {
      settings.erase(member.key());
    } else {
      settings[member.key()] = member.value();
    }
  }
  return settings;
}

class NotificationsTest : public tallyrun::testing::TempConfigTest {
 protected:
  void SetUp() override {
    TempConfigTest::SetUp();
    reset_metering_for_testing();
    set_notify_hook([this](const std::string& title, const std::string& message) {
      shown_.emplace_back(title, message);
    });
  }

  void TearDown() override {
    clear_notify_hook();
    reset_metering_for_testing();
    TempConfigTest::TearDown();
  }

  void write_document(const json::object& agent, const json::object& settings) {
    const json::object document{{"agents", json::array{agent}},
                                {"logs", json::array()},
                                {"custom_pricing", json::object()},
                                {"settings", settings}};
    write_file(config_file(), json::serialize(document));
  }

  // One OpenRouter call for agent "a1" whose reported cost is its charge.
  static void charge(double cost) {
    finalize_request("a1", "openai/gpt-4o", "openrouter", TokenUsage{10, 10, 0, 0, cost},
                     std::nullopt);
  }

  std::vector<Shown> shown_;
};

struct CrossingCase {
  const char* name;
  json::object agent;     // changes to agent_record(); null removes a member
  json::object settings;  // changes to account(); null removes a member
  double cost;
  std::vector<Shown> expected;
};

TEST_F(NotificationsTest, EachChargeShowsAtMostOneNotificationAccountFirst) {
  const std::vector<CrossingCase> cases = {
      {"agent nearing its cap",
       {{"spent_usd", 7.0}},
       {},
       1.5,
       {{"Tallyrun — nearing budget cap",
         "bot has used $8.50 of $10.00 — $1.50 left before it stops."}}},
      {"agent straight past its cap",
       {{"spent_usd", 1.0}},
       {},
       12.0,
       {{"Tallyrun — budget cap reached",
         "bot hit its $10.00 cap and is now blocked. Raise the cap to continue."}}},
      {"agent without a name",
       {{"name", nullptr}, {"limit_usd", 4}, {"spent_usd", 3}},
       {},
       0.25,
       {{"Tallyrun — nearing budget cap",
         "An agent has used $3.25 of $4.00 — $0.75 left before it stops."}}},
      {"both caps reached: the account wins",
       {{"spent_usd", 9.0}},
       {{"global_limit_usd", 50}, {"global_spent_usd", 45.0}},
       6.0,
       {{"Tallyrun — account cap reached",
         "All agents stopped: $51.00 of your $50.00 monthly cap is used."}}},
      {"account nearing its cap while the agent warns",
       {{"limit_usd", 20.0}, {"spent_usd", 1.0}},
       {{"global_limit_usd", 100.0}, {"global_period", "weekly"}, {"global_spent_usd", 70.0}},
       15.0,
       {{"Tallyrun — nearing account cap",
         "$85.00 of $100.00 weekly used — $15.00 left across all agents."}}},
      {"account period missing",
       {{"limit_usd", 1000.0}},
       {{"global_limit_usd", 20.0}, {"global_period", nullptr}, {"global_spent_usd", 15.0}},
       1.0,
       {{"Tallyrun — nearing account cap",
         "$16.00 of $20.00 monthly used — $4.00 left across all agents."}}},
      {"no crossing", {{"spent_usd", 1.0}}, {{"global_limit_usd", 100.0}}, 1.0, {}},
      {"agent warned before", {{"spent_usd", 8.5}, {"warned_high", true}}, {}, 0.5, {}},
      {"agent blocked before", {{"spent_usd", 11.0}, {"status", "limit_reached"}}, {}, 1.0, {}},
  };

  for (const CrossingCase& c : cases) {
    SCOPED_TRACE(c.name);
    write_document(agent_record(c.agent), account(c.settings));
    shown_.clear();
    charge(c.cost);
    ASSERT_FALSE(metering_failed().has_value()) << *metering_failed();
    EXPECT_EQ(shown_, c.expected);
  }
}

TEST_F(NotificationsTest, TextsComposeFromTheFiguresGiven) {
  write_document(agent_record({}), account({{"global_limit_usd", 2000000},
                                            {"global_spent_usd", 1234567.891},
                                            {"global_period", "daily"}}));
  notify_approaching({{"name", "over"}, {"limit_usd", 10}, {"spent_usd", 12.5}});
  notify_blocked({{"name", 42}});
  notify_global("warned");
  notify_global("blocked");
  notify_global("rolled over");

  const std::vector<Shown> expected = {
      {"Tallyrun — nearing budget cap",
       "over has used $12.50 of $10.00 — $0.00 left before it stops."},
      {"Tallyrun — budget cap reached",
       "An agent hit its $0.00 cap and is now blocked. Raise the cap to continue."},
      {"Tallyrun — nearing account cap",
       "$1234567.89 of $2000000.00 daily used — $765432.11 left across all agents."},
      {"Tallyrun — account cap reached",
       "All agents stopped: $1234567.89 of your $2000000.00 daily cap is used."},
      {"Tallyrun — nearing account cap",
       "$1234567.89 of $2000000.00 daily used — $765432.11 left across all agents."},
  };
  EXPECT_EQ(shown_, expected);
}

TEST_F(NotificationsTest, FailingHookNeverReachesTheCaller) {
  int calls = 0;
  set_notify_hook([&calls](const std::string&, const std::string&) {
    ++calls;
    if (calls % 2 == 1)
      throw std::runtime_error("no notification daemon");
    throw 42;
  });
  write_document(agent_record({{"spent_usd", 9.5}}), account({}));

  EXPECT_NO_THROW(charge(1.0));
  EXPECT_EQ(storage::get_agent("a1")->at("status"), "limit_reached");
  EXPECT_NO_THROW(mark_metering_failed("OSError: disk full"));
  EXPECT_NO_THROW(notify("Tallyrun", "direct"));
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(metering_failed(), std::optional<std::string>("OSError: disk full"));

  // A settings section that cannot be read drops the account notification, silently.
  write_file(config_file(), "\xff not UTF-8");
  EXPECT_NO_THROW(notify_global("blocked"));
  EXPECT_EQ(calls, 3);
}

TEST_F(NotificationsTest, NothingIsShownWithoutAHook) {
  write_document(agent_record({{"spent_usd", 9.5}}),
                 account({{"global_limit_usd", 10.0}, {"global_spent_usd", 9.5}}));
  clear_notify_hook();
  EXPECT_FALSE(notify_hook_set());
  charge(1.0);
  notify_blocked(agent_record({}));

  set_notify_hook(NotifyHook{});
  EXPECT_FALSE(notify_hook_set()) << "an empty function is no hook";
  EXPECT_NO_THROW(notify_metering_failed());
  EXPECT_TRUE(shown_.empty());
}

}  // namespace
}  // namespace tallyrun::proxy_server
