// Charges that queue up behind one save are saved together: each counted once, the crossing
// reported once, and a save that fails is reported to every charge it held.

#include <atomic>
#include <chrono>
#include <csignal>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include <boost/json.hpp>

#include "store/config_file.h"
#include "store/storage.h"
#include "support/temp_config.h"

namespace tallyrun::storage {
namespace {

namespace json = boost::json;

using GroupedCommitTest = tallyrun::testing::TempConfigTest;

constexpr int CALLS = 12;

TEST_F(GroupedCommitTest, ChargesQueuedBehindOneSaveShareItsOutcome) {
  struct Case {
    const char* name;
    bool save_fails;
  };
  for (const Case& scenario : {Case{"save succeeds", false}, Case{"save fails", true}}) {
    SCOPED_TRACE(scenario.name);
    const json::object agent = create_agent(scenario.name, "openai", "sk-group", 1.0, "total");
    MeteredCall call;
    call.agent_id = std::string(agent.at("id").as_string());
    call.model = "gpt-4o";
    call.cost = 0.1;
    const std::string before = read_file(config_file());

    std::atomic<int> failed{0};
    std::atomic<int> blocked{0};
    std::vector<std::thread> callers;
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    {
      // The charges queue up behind the held lock and go into one transaction when it is let go.
      std::lock_guard<ConfigLock> held(store_lock());
      for (int i = 0; i < CALLS; ++i) {
        callers.emplace_back([&] {
          try {
            blocked += record_request(call).newly_blocked;
          } catch (const StoreError&) {
            ++failed;
          }
        });
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (scenario.save_fails) {
        rlimit tiny = saved;
        tiny.rlim_cur = before.size() / 2;
        ::setrlimit(RLIMIT_FSIZE, &tiny);
      }
    }
    for (auto& caller : callers)
      caller.join();
    ::setrlimit(RLIMIT_FSIZE, &saved);

    if (scenario.save_fails) {
      EXPECT_EQ(failed, CALLS);
      EXPECT_EQ(read_file(config_file()), before);
    } else {
      EXPECT_EQ(failed, 0);
      EXPECT_EQ(blocked, 1);
      EXPECT_EQ(list_logs(call.agent_id).size(), static_cast<std::size_t>(CALLS));
      const auto stored = get_agent(call.agent_id);
      ASSERT_TRUE(stored);
      EXPECT_DOUBLE_EQ(stored->at("spent_usd").as_double(), 1.2);
      EXPECT_EQ(stored->at("status"), "limit_reached");
    }
  }
}

}  // namespace
}  // namespace tallyrun::storage
