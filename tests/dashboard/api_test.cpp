// The dashboard's JSON API through a real server: masks, validation, the local key, the views
// over the store, and writes from the page kept beside charges from other threads and processes.

#include <string>
#include <thread>
#include <vector>

#include <boost/json/serialize.hpp>

#include "dashboard_harness.h"
#include "pricing/pricing.h"
#include "store/storage.h"
#include "support/test_platform.h"

namespace tallyrun::testing {
namespace {

namespace json = boost::json;

constexpr std::string_view SECRET = "sk-live-VERYSECRETPROVIDERKEY-9876";

class ApiTest : public DashboardTest {
 protected:
  std::string create(const std::string& body) {
    const HttpReply reply = call("POST", "/api/agents", body);
    EXPECT_EQ(reply.status, 201u) << reply.body;
    return std::string(json_of(reply).at("id").as_string());
  }
  void charge(const std::string& agent_id, const std::string& model, double cost,
              const std::string& status = "success") {
    storage::MeteredCall call;
    call.agent_id = agent_id;
    call.model = model;
    call.cost = cost;
    call.status = status;
    storage::record_request(call);
  }
};

TEST_F(ApiTest, NoAnswerHoldsAProviderKeyWhole) {
  const std::string id = create(R"({"name":"a","provider":"openai","api_key":")" +
                                std::string(SECRET) + R"(","limit_usd":10})");
  charge(id, "gpt-4o", 0.5);
  std::vector<HttpReply> answers = {
      call("GET", "/api/overview"),
      call("GET", "/api/agents"),
      call("GET", "/api/agents/" + id),
      call("GET", "/api/logs"),
      call("GET", "/api/pricing/models"),
      call("PUT", "/api/agents/" + id, R"({"name":"b"})"),
      call("POST", "/api/agents/" + id + "/pause"),
      call("POST", "/api/agents/" + id + "/resume"),
  };
  for (const HttpReply& reply : answers) {
    SCOPED_TRACE(reply.body);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body.find(SECRET.substr(4, 12)), std::string::npos);
  }
  const json::object overview = json_of(answers[0]).as_object();
  const json::object& agent = overview.at("agents").as_array().at(0).as_object();
  EXPECT_EQ(agent.at("api_key"),
            "sk-l\xe2\x80\xa6"
            "9876");
  EXPECT_EQ(agent.at("spent_usd"), 0.5);
  EXPECT_EQ(agent.at("key_needs_reentry"), false);
  EXPECT_EQ(overview.at("totals").at("spend_usd"), 0.5);
  EXPECT_EQ(overview.at("totals").at("limit_usd"), 10.0);
  // The store still holds the whole key: the mask is the answer's, not the record's.
  EXPECT_EQ(storage::get_agent(id)->at("api_key"), json::value(SECRET));
}

TEST_F(ApiTest, BadBodiesAreAnsweredWithTheirProblemsAndWriteNothing) {
  const std::string before = read_file(config_file());
  const struct {
    const char* method;
    const char* target;
    const char* body;
    unsigned status;
    const char* where;  // the last element of the first problem's loc, or the detail's text
  } cases[] = {
      {"POST", "/api/agents", "not json", 422, "body"},
      {"POST", "/api/agents", R"({"provider":"openai","api_key":"k","limit_usd":1})", 422, "name"},
      {"POST", "/api/agents", R"({"name":"a","provider":"openai","api_key":"k","limit_usd":-1})",
       422, "limit_usd"},
      {"POST", "/api/agents",
       R"({"name":"a","provider":"openai","api_key":"k","limit_usd":1,"period":"yearly"})", 422,
       "period"},
      {"POST", "/api/agents", R"({"name":"a","provider":"nope","api_key":"k","limit_usd":1})", 400,
       "Unknown provider"},
      {"POST", "/api/agents", R"({"name":"a","provider":"custom","api_key":"k","limit_usd":1})",
       400, "base URL"},
      {"PUT", "/api/agents/x", R"({"status":"gone"})", 422, "status"},
      {"PUT", "/api/account-cap", R"({})", 422, "limit_usd"},
      {"PUT", "/api/account-cap", R"({"limit_usd":"ten"})", 422, "limit_usd"},
      {"PUT", "/api/account-cap", R"({"limit_usd":0})", 422, "limit_usd"},
      {"PUT", "/api/account-cap", R"({"limit_usd":5,"period":"hourly"})", 422, "period"},
      {"PUT", "/api/account-cap", "[5]", 422, "body"},
      {"PUT", "/api/pricing", "[]", 422, "body"},
      {"PUT", "/api/pricing", R"({"good":[1,2],"acme-x":[1]})", 400, "\"acme-x\""},
      {"PUT", "/api/pricing", R"({"acme-y":"cheap"})", 400, "\"acme-y\""},
      {"GET", "/api/logs?limit=0", "", 422, "limit"},
      {"GET", "/api/logs?limit=many", "", 422, "limit"},
      {"GET", "/api/logs?limit=2001", "", 422, "limit"},
      {"GET", "/api/logs?from=today", "", 422, "from"},
      {"GET", "/api/logs?to=2024-06-01", "", 422, "to"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body);
    const HttpReply reply = call(c.method, c.target, c.body);
    ASSERT_EQ(reply.status, c.status) << reply.body;
    const json::value answer = json_of(reply);
    const json::value& detail = answer.at("detail");
    if (c.status == 422) {
      const json::array& loc = detail.as_array().at(0).at("loc").as_array();
      EXPECT_EQ(loc.back(), c.where);
      EXPECT_FALSE(detail.as_array().at(0).at("msg").as_string().empty());
    } else {
      EXPECT_NE(std::string(detail.as_string()).find(c.where), std::string::npos);
    }
  }
  EXPECT_EQ(read_file(config_file()), before);
}

TEST_F(ApiTest, TheLocalKeyLeavesOnlyThroughTheTokenCarryingReveal) {
  const std::string key = storage::ensure_local_api_key();
  for (const std::string target :
       {"/api/overview", "/api/agents", "/api/account-cap", "/api/pricing", "/api/logs", "/"}) {
    EXPECT_EQ(http_request(port(), "GET", target).body.find(key), std::string::npos) << target;
  }
  EXPECT_EQ(http_request(port(), "GET", "/api/local-key/reveal").status, 405u);
  EXPECT_EQ(http_request(port(), "POST", "/api/local-key/reveal").status, 403u);
  const HttpReply revealed = call("POST", "/api/local-key/reveal");
  ASSERT_EQ(revealed.status, 200u);
  EXPECT_EQ(json_of(revealed).at("local_api_key"), json::value(key));

  // As the child is started with TALLYRUN_LOCAL_API_KEY set.
  start({}, {.local_key_override = "trk_from_the_environment"});
  const HttpReply overridden = call("POST", "/api/local-key/reveal");
  EXPECT_EQ(json_of(overridden).at("local_api_key"), "trk_from_the_environment");
}

TEST_F(ApiTest, PageActionsReachTheStore) {
  const std::string a =
      create(R"({"name":"a","provider":"openai","api_key":"sk-aaaaaaaaaa","limit_usd":4})");
  const std::string b = create(
      R"({"name":"b","provider":"custom","api_key":"k-bbbbbbbbbb","limit_usd":2,"base_url":"http://127.0.0.1:9/v1","period":"daily"})");
  const auto status_of = [](const std::string& id) {
    return std::string(storage::get_agent(id)->at("status").as_string());
  };

  EXPECT_EQ(json_of(call("POST", "/api/agents/" + a + "/pause")).at("status"), "paused");
  EXPECT_EQ(status_of(a), "paused");
  EXPECT_EQ(status_of(b), "active");
  EXPECT_EQ(json_of(call("POST", "/api/pause-all")).at("count"), 1);
  EXPECT_EQ(status_of(b), "paused");
  EXPECT_EQ(json_of(call("POST", "/api/resume-all")).at("count"), 2);
  EXPECT_EQ(status_of(a), "active");
  EXPECT_EQ(call("POST", "/api/agents/missing/pause").status, 404u);

  const json::value cap =
      json_of(call("PUT", "/api/account-cap", R"({"limit_usd":7.5,"period":"weekly"})"));
  EXPECT_EQ(cap.at("limit_usd"), 7.5);
  EXPECT_EQ(storage::get_settings().at("global_period"), "weekly");
  EXPECT_EQ(json_of(call("DELETE", "/api/account-cap")).at("limit_usd"), nullptr);
  EXPECT_EQ(storage::get_settings().at("global_period"), "weekly");
  EXPECT_EQ(storage::get_settings().at("global_limit_usd"), nullptr);

  EXPECT_EQ(json_of(call("DELETE", "/api/agents/" + b)).at("success"), true);
  EXPECT_FALSE(storage::get_agent(b));
  EXPECT_EQ(call("DELETE", "/api/agents/" + b).status, 404u);
}

TEST_F(ApiTest, ACapRaisedAboveTheSpendRestartsAnAgentStoppedAtItsCap) {
  const struct {
    const char* name;
    bool stop_first;  // charged up to its cap of 1, so "limit_reached"
    const char* body;
    const char* status;  // after the change
    bool restarted;
  } cases[] = {
      {"raised above the spend", true, R"({"limit_usd":2})", "active", true},
      {"raised to the spend only", true, R"({"limit_usd":1})", "limit_reached", false},
      {"renamed only", true, R"({"name":"renamed"})", "limit_reached", false},
      {"told its status", true, R"({"limit_usd":2,"status":"paused"})", "paused", false},
      {"running already", false, R"({"limit_usd":2})", "active", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id =
        create(R"({"name":"a","provider":"openai","api_key":"sk-aaaaaaaaaa","limit_usd":1})");
    if (c.stop_first) {
      charge(id, "gpt-4o", 1.0);
      ASSERT_EQ(storage::get_agent(id)->at("status"), "limit_reached");
    }
    const HttpReply reply = call("PUT", "/api/agents/" + id, c.body);
    ASSERT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(json_of(reply).at("status"), json::value(c.status));
    EXPECT_EQ(json_of(reply).at("restarted"), c.restarted);
    EXPECT_EQ(storage::get_agent(id)->at("status"), json::value(c.status));
  }
  EXPECT_EQ(call("PUT", "/api/agents/missing", R"({"limit_usd":2})").status, 404u);
}

TEST_F(ApiTest, AResumeTheCapWouldRefuseIsRefusedWithItsReason) {
  const std::string stopped =
      create(R"({"name":"a","provider":"openai","api_key":"sk-aaaaaaaaaa","limit_usd":0.03})");
  charge(stopped, "gpt-4o", 0.0325);
  const HttpReply refused = call("POST", "/api/agents/" + stopped + "/resume");
  EXPECT_EQ(refused.status, 409u);
  const std::string detail(json_of(refused).at("detail").as_string());
  EXPECT_NE(detail.find("$0.0325"), std::string::npos) << detail;
  EXPECT_NE(detail.find("cap of $0.03,"), std::string::npos) << detail;
  EXPECT_NE(detail.find("Raise the cap"), std::string::npos) << detail;
  EXPECT_EQ(storage::get_agent(stopped)->at("status"), "limit_reached");

  // Once the cap lies above the spend, the same resume goes through, from a pause as well.
  ASSERT_EQ(storage::update_agent(stopped, {{"limit_usd", 1}, {"status", "paused"}})->at("status"),
            "paused");
  const HttpReply resumed = call("POST", "/api/agents/" + stopped + "/resume");
  ASSERT_EQ(resumed.status, 200u) << resumed.body;
  EXPECT_EQ(json_of(resumed).at("status"), "active");
  EXPECT_EQ(call("POST", "/api/agents/missing/resume").status, 404u);
}

TEST_F(ApiTest, TheChangeStampMovesWithEveryWriteAndOnlyThen) {
  const auto stamp = [&] {
    const HttpReply reply = call("GET", "/api/changes");
    EXPECT_EQ(reply.status, 200u);
    return std::string(json_of(reply).at("stamp").as_string());
  };
  const auto read_everything = [&] {
    for (const char* target : {"/api/overview", "/api/agents", "/api/logs", "/api/account-cap"})
      EXPECT_EQ(call("GET", target).status, 200u) << target;
  };
  const std::string id =
      create(R"({"name":"a","provider":"openai","api_key":"sk-aaaaaaaaaa","limit_usd":4})");
  read_everything();  // the first read of the account's period writes its start
  const std::string created = stamp();
  EXPECT_FALSE(created.empty());
  read_everything();
  EXPECT_EQ(stamp(), created) << "reads changed the stamp";

  charge(id, "gpt-4o", 0.25);
  const std::string charged = stamp();
  EXPECT_NE(charged, created);
  // A write by another process, which shares nothing with this one but the file.
  ChildProcess elsewhere(STORE_WORKER_PATH, {"append", config_file().string(), "1", "elsewhere"});
  ASSERT_EQ(elsewhere.wait().exit_code, 0);
  EXPECT_NE(stamp(), charged);
}

TEST_F(ApiTest, AnalysisAndForecastAnswerFromTheStore) {
  const std::string id = create(
      R"({"name":"a","provider":"openai","api_key":"sk-aaaaaaaaaa","limit_usd":4,"period":"daily"})");
  charge(id, "gpt-4o", 0.25);
  charge(id, "gpt-4o-mini", 0.5);
  charge(id, "gpt-4o", 0.0, "blocked");

  const HttpReply whole = call("GET", "/api/analysis");
  ASSERT_EQ(whole.status, 200u) << whole.body;
  const json::value analysis = json_of(whole);
  EXPECT_EQ(analysis.at("totals").at("cost"), 0.75);
  EXPECT_EQ(analysis.at("totals").at("requests"), 3);
  EXPECT_EQ(analysis.at("totals").at("blocked"), 1);
  EXPECT_EQ(analysis.at("by_model").at(0).at("model"), "gpt-4o-mini");
  EXPECT_EQ(analysis.at("by_agent").at(0).at("name"), "a");

  // A range in the future holds nothing; a bad one is refused naming the parameter.
  const HttpReply later =
      call("GET", "/api/analysis?from=2999-01-01T00%3A00%3A00Z&to=2999-01-02T00%3A00%3A00Z");
  ASSERT_EQ(later.status, 200u) << later.body;
  EXPECT_EQ(json_of(later).at("totals").at("requests"), 0);
  const HttpReply bad = call("GET", "/api/analysis?from=yesterday");
  ASSERT_EQ(bad.status, 422u);
  EXPECT_EQ(json_of(bad).at("detail").at(0).at("loc"), (json::array{"query", "from"}));

  const HttpReply forecast = call("GET", "/api/forecast");
  ASSERT_EQ(forecast.status, 200u) << forecast.body;
  const json::value caps = json_of(forecast).at("caps");
  ASSERT_EQ(caps.as_array().size(), 1u);  // no account cap set
  EXPECT_EQ(caps.at(0).at("agent_id"), json::value(id));
  EXPECT_EQ(caps.at(0).at("spent_usd"), 0.75);
  EXPECT_TRUE(caps.at(0).at("resets_at").is_string());
}

TEST_F(ApiTest, FiguresThatAreNotNumbersAnswerAsNullAndMarkTheAgent) {
  const std::string sound =
      create(R"({"name":"a","provider":"openai","api_key":"sk-aaaaaaaaaa","limit_usd":4})");
  const std::string edited =
      create(R"({"name":"b","provider":"openai","api_key":"sk-bbbbbbbbbb","limit_usd":4})");
  // A hand edit leaves a spend the writer writes as a bare word, which no JSON client reads.
  std::string text = read_file(storage::config_path());
  const std::string spend = R"("spent_usd":0.0)";
  const std::size_t second = text.find(spend, text.find(edited));
  ASSERT_NE(second, std::string::npos);
  text.replace(second, spend.size(), R"("spent_usd":NaN)");
  write_file(storage::config_path(), text);

  for (const std::string target : {"/api/agents", "/api/overview"}) {
    SCOPED_TRACE(target);
    const HttpReply reply = call("GET", target);
    ASSERT_EQ(reply.status, 200u);
    const json::value answer = json_of(reply);  // standard JSON, or this throws
    const json::array& agents =
        answer.is_array() ? answer.as_array() : answer.at("agents").as_array();
    ASSERT_EQ(agents.size(), 2u);
    for (const json::value& agent : agents) {
      const bool is_edited = agent.at("id") == json::value(edited);
      EXPECT_TRUE(is_edited || agent.at("id") == json::value(sound));
      EXPECT_EQ(agent.at("needs_attention"), is_edited);
      EXPECT_EQ(agent.at("spent_usd").is_null(), is_edited);
    }
  }
}

TEST_F(ApiTest, GoverningKeysFollowTheCustomTableForEveryModelInTheLog) {
  const std::string id =
      create(R"({"name":"a","provider":"openai","api_key":"sk-aaaaaaaaaa","limit_usd":4})");
  charge(id, "acme-large-2", 0.1);
  charge(id, "gpt-4o-2024-08-06", 0.1);
  charge(id, "acme-large-2", 0.1);
  const auto models = [&] { return json_of(call("GET", "/api/pricing/models")).as_array(); };

  json::array before = models();
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(before[0].at("model"), "acme-large-2");
  EXPECT_EQ(before[0].at("key"), nullptr);
  EXPECT_EQ(before[0].at("fallback"), true);
  EXPECT_EQ(before[1].at("key"), "gpt-4o");
  EXPECT_EQ(before[1].at("source"), "default");
  EXPECT_EQ(before[1].at("fallback"), false);

  const HttpReply saved = call("PUT", "/api/pricing", R"({"acme-large":[0.5,"1.5"]})");
  ASSERT_EQ(saved.status, 200u) << saved.body;
  EXPECT_EQ(json_of(call("GET", "/api/pricing")).at("acme-large").as_array().size(), 2u);
  json::array after = models();
  EXPECT_EQ(after[0].at("key"), "acme-large");
  EXPECT_EQ(after[0].at("source"), "custom");
  EXPECT_EQ(after[0].at("fallback"), false);
}

TEST_F(ApiTest, LogsComeNewestFirstAndFilterByAgentStatusAndModel) {
  const std::string a =
      create(R"({"name":"a","provider":"openai","api_key":"sk-aaaaaaaaaa","limit_usd":40})");
  const std::string b =
      create(R"({"name":"b","provider":"openai","api_key":"sk-bbbbbbbbbb","limit_usd":40})");
  // add_log stamps entries with the time; distinct costs tell them apart in any case.
  storage::add_log(a, "gpt-4o", 1, 0.01, "success");
  storage::add_log(b, "openrouter/x y", 1, 0.02, "error", 0, 0, std::nullopt,
                   {.reason = "Provider answered 429: Rate LIMIT reached"});
  storage::add_log(a, "openrouter/x y", 1, 0.03, "success");
  storage::add_log(b, "gpt-4o", 1, 0.04, "success");

  const struct {
    std::string query;
    std::vector<double> costs;  // newest first
  } cases[] = {
      {"", {0.04, 0.03, 0.02, 0.01}},
      {"?agent=" + a, {0.03, 0.01}},
      {"?status=error", {0.02}},
      {"?model=openrouter%2Fx+y", {0.03, 0.02}},
      {"?agent=" + b + "&model=gpt-4o&status=success", {0.04}},
      {"?agent=&status=", {0.04, 0.03, 0.02, 0.01}},
      {"?limit=2", {0.04, 0.03}},
      {"?limit=all&agent=" + b, {0.04, 0.02}},
      {"?agent=nobody", {}},
      // Search ignores case and looks in the model and the reason.
      {"?q=GPT", {0.04, 0.01}},
      {"?q=rate+limit", {0.02}},
      {"?q=x+y&status=success", {0.03}},
      {"?q=nothing-like-it", {}},
      {"?from=2000-01-01T00%3A00%3A00Z&to=2999-01-01T00%3A00%3A00Z&limit=3", {0.04, 0.03, 0.02}},
      {"?from=2999-01-01T00%3A00%3A00%2B02%3A00", {}},
      {"?to=2000-01-01T00%3A00%3A00Z", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const HttpReply reply = call("GET", "/api/logs" + c.query);
    ASSERT_EQ(reply.status, 200u) << reply.body;
    std::vector<double> costs;
    const json::value rows = json_of(reply);
    for (const json::value& entry : rows.as_array())
      costs.push_back(entry.at("cost").to_number<double>());
    EXPECT_EQ(costs, c.costs);
  }
}

TEST_F(ApiTest, TheLogsAgentsIncludeTheDeletedOnesTheLogStillNames) {
  const std::string kept =
      create(R"({"name":"kept","provider":"openai","api_key":"sk-aaaaaaaaaa","limit_usd":4})");
  const std::string gone =
      create(R"({"name":"gone","provider":"openai","api_key":"sk-bbbbbbbbbb","limit_usd":4})");
  const std::string unused =
      create(R"({"name":"unused","provider":"openai","api_key":"sk-cccccccccc","limit_usd":4})");
  charge(gone, "gpt-4o", 0.1);
  charge("older-than-the-dashboard", "gpt-4o", 0.1);
  charge(kept, "gpt-4o", 0.1);
  ASSERT_EQ(call("DELETE", "/api/agents/" + gone).status, 200u);
  const json::value rows = json_of(call("GET", "/api/log-agents"));
  EXPECT_EQ(rows,
            (json::array{
                json::object{{"agent_id", kept}, {"name", "kept"}, {"deleted", false}},
                json::object{{"agent_id", unused}, {"name", "unused"}, {"deleted", false}},
                json::object{{"agent_id", gone}, {"name", nullptr}, {"deleted", true}},
                json::object{
                    {"agent_id", "older-than-the-dashboard"}, {"name", nullptr}, {"deleted", true}},
            }));
}

TEST_F(ApiTest, PageEditsAndChargesFromOtherThreadsAndAProcessAreAllKept) {
  const std::string charged = create(
      R"({"name":"charged","provider":"openai","api_key":"sk-cccccccccc","limit_usd":1000})");
  constexpr int CHARGERS = 4;
  constexpr int CHARGES = 25;
  constexpr int EDITS = 30;
  constexpr int WORKER_ENTRIES = 100;

  std::vector<std::thread> threads;
  for (int t = 0; t < CHARGERS; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < CHARGES; ++i)
        charge(charged, "charge-" + std::to_string(t), 0.01);
    });
  }
  int worker_status = -1;
  threads.emplace_back([&] {
    ChildProcess worker(STORE_WORKER_PATH, {"append", config_file().string(),
                                            std::to_string(WORKER_ENTRIES), "worker"});
    worker_status = worker.wait().exit_code;
  });
  std::vector<unsigned> statuses;
  for (int i = 0; i < EDITS; ++i) {
    statuses.push_back(
        call("PUT", "/api/agents/" + charged, R"({"name":"edit-)" + std::to_string(i) + R"("})")
            .status);
    statuses.push_back(
        call("POST", "/api/agents",
             R"({"name":"new","provider":"groq","api_key":"gsk-nnnnnnnnnn","limit_usd":1})")
            .status);
  }
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(worker_status, 0);
  for (unsigned status : statuses)
    EXPECT_TRUE(status == 200 || status == 201) << status;

  const json::object agent = *storage::get_agent(charged);
  EXPECT_EQ(agent.at("name"), json::value("edit-" + std::to_string(EDITS - 1)));
  EXPECT_NEAR(agent.at("spent_usd").to_number<double>(), CHARGERS * CHARGES * 0.01, 1e-9);
  EXPECT_EQ(storage::list_agents().size(), static_cast<std::size_t>(1 + EDITS));

  const json::array logs = json_of(call("GET", "/api/logs?limit=2000")).as_array();
  int charges = 0;
  int worker = 0;
  for (const json::value& entry : logs) {
    const std::string model(entry.at("model").as_string());
    charges += model.rfind("charge-", 0) == 0;
    worker += model.rfind("worker-", 0) == 0;
  }
  EXPECT_EQ(charges, CHARGERS * CHARGES);
  EXPECT_EQ(worker, WORKER_ENTRIES);
}

}  // namespace
}  // namespace tallyrun::testing
