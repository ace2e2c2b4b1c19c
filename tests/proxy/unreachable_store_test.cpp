// A metered call while the store is a shared one that cannot be reached: refused with 503 by the
// latch, saying so, with nothing forwarded; and forwarded again once the store answers. The
// unreachable store is a backend whose every operation fails as a team store's does when its
// server is down.

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "proxy/metering.h"
#include "proxy/notifications.h"
#include "service_harness.h"
#include "store/storage.h"
#include "store/store_backend.h"
#include "support/mock_provider.h"

namespace tallyrun::testing {
namespace {

namespace json = boost::json;
using storage::StoreError;

[[noreturn]] void unreachable() {
  throw StoreError(StoreError::Kind::connection_error,
                   "the team store is unreachable: connection refused");
}

class UnreachableStore final : public storage::StoreBackend {
 public:
  json::object get_config() override { unreachable(); }
  void probe_write(std::optional<std::string_view>) override { unreachable(); }
  std::vector<json::object> list_agents() override { unreachable(); }
  std::optional<json::object> get_agent(std::string_view) override { unreachable(); }
  json::object create_agent(std::string_view, std::string_view, std::string_view, double,
                            std::string_view, std::optional<std::string_view>) override {
    unreachable();
  }
  std::optional<json::object> update_agent(std::string_view, const json::object&) override {
    unreachable();
  }
  bool delete_agent(std::string_view) override { unreachable(); }
  int pause_all_agents() override { unreachable(); }
  int resume_all_agents() override { unreachable(); }
  json::object get_settings() override { unreachable(); }
  json::object set_global_cap(std::optional<double>, std::string_view) override { unreachable(); }
  json::object add_log(std::string_view, std::string_view, std::int64_t, double, std::string_view,
                       std::int64_t, std::int64_t, std::optional<std::string_view>,
                       const storage::LogDetails&) override {
    unreachable();
  }
  storage::ChargeOutcome record_request(const storage::MeteredCall&) override { unreachable(); }
  std::vector<json::object> list_logs(std::optional<std::string_view>, std::size_t) override {
    unreachable();
  }
  void visit_logs(std::optional<std::string_view>, const storage::LogVisitor&) override {
    unreachable();
  }
  std::optional<storage::LogAnalysis> analyse_log(const storage::AnalysisRangeChoice&) override {
    unreachable();
  }
  json::object get_custom_pricing() override { unreachable(); }
  void save_custom_pricing(const json::object&) override { unreachable(); }
};

class UnreachableStoreTest : public ServiceTest {
 protected:
  void SetUp() override {
    proxy_server::reset_metering_for_testing();
    ServiceTest::SetUp();
    route_settings().upstream = redirected_to(mock_.base_url(), {"openai"});
    mock_.on("POST", "/v1/chat/completions",
             MockReply(200, {{"Content-Type", "application/json"}},
                       R"({"id":"c1","choices":[],"usage":{"prompt_tokens":10,)"
                       R"("completion_tokens":5}})"));
    proxy_server::set_notify_hook([this](const std::string& title, const std::string& message) {
      shown_.push_back(title + ": " + message);
    });
  }
  void TearDown() override {
    storage::select_backend(nullptr);
    proxy_server::clear_notify_hook();
    ServiceTest::TearDown();
    proxy_server::reset_metering_for_testing();
  }

  ClientReply chat(const std::string& agent_id) const {
    return call({"POST",
                 "/proxy/" + agent_id + "/v1/chat/completions",
                 {{"Authorization", std::string("Bearer ") + TEST_LOCAL_KEY}},
                 R"({"model":"gpt-4o","messages":[]})"});
  }

  MockProvider mock_;
  std::vector<std::string> shown_;
};

TEST_F(UnreachableStoreTest, MeteredCallsAreRefusedUntilTheStoreAnswersAgain) {
  const std::string id(
      storage::create_agent("bot", "openai", "sk-provider", 10.0).at("id").as_string());
  storage::select_backend(std::make_shared<UnreachableStore>());

  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    const ClientReply refused = chat(id);
    EXPECT_EQ(refused.status, 503u);
    const std::string detail(refused.json().at("detail").as_string());
    EXPECT_NE(detail.find("team store is unreachable"), std::string::npos) << detail;
    EXPECT_EQ(detail.find("disk space"), std::string::npos) << detail;
    EXPECT_FALSE(refused.header("retry-after").empty());
  }
  EXPECT_TRUE(mock_.requests().empty()) << "nothing went out";
  ASSERT_TRUE(proxy_server::metering_failed());
  EXPECT_EQ(proxy_server::metering_failed()->rfind("ConnectionError: ", 0), 0u);
  ASSERT_EQ(shown_.size(), 1u) << "the first failure notifies, once";
  EXPECT_NE(shown_[0].find("team store is unreachable"), std::string::npos) << shown_[0];

  // The store answers again: the next call probes it, lifts the latch and goes out, charged.
  storage::select_backend(nullptr);
  const ClientReply served = chat(id);
  EXPECT_EQ(served.status, 200u);
  EXPECT_FALSE(proxy_server::metering_failed());
  EXPECT_EQ(mock_.requests().size(), 1u);
  EXPECT_GT(storage::get_agent(id)->at("spent_usd").as_double(), 0.0);
}

}  // namespace
}  // namespace tallyrun::testing
