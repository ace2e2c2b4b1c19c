// Two Tallyrun processes with configuration directories of their own (two machines of one team)
// charging the same agent and the same team cap at once, against a real PostgreSQL server and the
// mock provider; and the server stopped hard in the middle of that load and started again.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json.hpp>

#include "store/config_location.h"
#include "support/http_client.h"
#include "support/mock_provider.h"
#include "support/postgres_server.h"
#include "team/team_membership.h"
#include "team/team_store.h"

extern char** environ;

namespace tallyrun::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

constexpr const char* LOCAL_KEY = "trk_two-machines";
constexpr const char* PASSPHRASE = "shared by the whole team";
// Fewer than the proxy's 32 store threads: a charge that waits for the server to come back holds
// its thread, and the calls that arrive meanwhile need a free one to be refused.
constexpr int CLIENTS_PER_MACHINE = 24;

std::uint16_t free_port() {
  boost::asio::io_context context;
  boost::asio::ip::tcp::acceptor acceptor(context, {boost::asio::ip::address_v4::loopback(), 0});
  return acceptor.local_endpoint().port();
}

// One member's Tallyrun: the real program, browser-only, its store the team's database.
class Machine {
 public:
  // An empty `conninfo`: no team in the environment; the machine follows config.json.
  Machine(const fs::path& dir, const std::string& conninfo, const std::string& upstream)
      : proxy_port_(free_port()) {
    std::uint16_t dashboard_port = free_port();
    while (dashboard_port == proxy_port_)
      dashboard_port = free_port();
    fs::create_directories(dir / "config");
    fs::create_directories(dir / "bin");
    // The window opener's browser, a stand-in.
    std::ofstream(dir / "bin" / "xdg-open") << "#!/bin/sh\nexit 0\n";
    fs::permissions(dir / "bin" / "xdg-open", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    // What the machine is given below replaces what this process has: the first of two
    // entries with one name is the one a program reads.
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view text = *entry;
      bool replaced = false;
      for (const char* name : {"DISPLAY=", "WAYLAND_DISPLAY=", "PATH=", "XDG_DATA_HOME=",
                               "TALLYRUN_", "PROXY_PORT=", "PORT="})
        replaced |= text.starts_with(name);
      if (!replaced)
        env.emplace_back(text);
    }
    env.push_back("PATH=" + (dir / "bin").string() + ":" + (path != nullptr ? path : ""));
    env.push_back("TALLYRUN_CONFIG_DIR=" + (dir / "config").string());
    env.push_back("XDG_DATA_HOME=" + (dir / "data").string());
    env.push_back(std::string("TALLYRUN_LOCAL_API_KEY=") + LOCAL_KEY);
    if (!conninfo.empty()) {
      env.push_back("TALLYRUN_DATABASE_URL=" + conninfo);
      env.push_back(std::string("TALLYRUN_TEAM_PASSPHRASE=") + PASSPHRASE);
    }
    env.push_back("TALLYRUN_UPSTREAM_OPENAI=" + upstream);
    env.push_back("PROXY_PORT=" + std::to_string(proxy_port_));
    env.push_back("PORT=" + std::to_string(dashboard_port));
    std::vector<char*> envp;
    for (std::string& text : env)
      envp.push_back(text.data());
    envp.push_back(nullptr);
    std::string program = TALLYRUN_EXECUTABLE;
    char* argv[] = {program.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (dir / "console.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_EQ(::posix_spawn(&pid_, argv[0], &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    console_ = dir / "console.txt";
    error_log_ = dir / "config" / "proxy_error.log";
  }

  ~Machine() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);  // the dashboard child follows its parent out
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // True once the proxy answers the management API; its console otherwise, for the failure.
  ::testing::AssertionResult serving(std::chrono::seconds limit = 60s) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      try {
        if (http_request(proxy_port_, "GET", "/agents", {{"x-api-key", LOCAL_KEY}}).status == 200)
          return ::testing::AssertionSuccess();
      } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch)
        // Not listening yet.
      }
      std::this_thread::sleep_for(100ms);
    }
    std::ifstream in(console_);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    return ::testing::AssertionFailure() << "the machine never served; its console: " << text;
  }

  std::uint16_t port() const { return proxy_port_; }

  // What the proxy wrote to its error log (charges it could not record among it), for a failure.
  std::string error_log() const {
    std::ifstream in(error_log_);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

 private:
  std::uint16_t proxy_port_;
  pid_t pid_ = -1;
  fs::path console_;
  fs::path error_log_;
};

// What the clients saw.
struct LoadResult {
  std::vector<std::string> succeeded;  // the unique model of each call answered 200
  std::map<unsigned, int> statuses;
  std::vector<std::string> refusals_503;
  std::chrono::steady_clock::time_point first_success_after_restart{};
};

class TwoMachinesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tallyrun-machines-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    conninfo_ = server_.conninfo(server_.create_database());
    team::TeamSetup setup;
    setup.time_zone = "UTC";
    setup.key_params.n = 1024;
    key_ = team::create_team(conninfo_, PASSPHRASE, setup);
    store_ = team::TeamStore::open(conninfo_, *key_);
    mock_.on("POST", "/v1/chat/completions",
             MockReply(200, {{"Content-Type", "application/json"}},
                       R"({"id":"c1","choices":[{"index":0,"message":{"role":"assistant",)"
                       R"("content":"Hi"},"finish_reason":"stop"}],)"
                       R"("usage":{"prompt_tokens":1000,"completion_tokens":500}})"));
  }

  void TearDown() override {
    if (HasFailure()) {
      for (const auto& machine : machines_)
        std::cerr << "proxy error log on port " << machine->port() << ":\n"
                  << machine->error_log() << "\n";
    }
    machines_.clear();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  void start_machines() {
    for (const char* name : {"laptop-a", "laptop-b"})
      machines_.push_back(std::make_unique<Machine>(dir_ / name, conninfo_, mock_.base_url()));
    for (const auto& machine : machines_)
      ASSERT_TRUE(machine->serving());
  }

  // Every machine's clients call the agent for `length`, or, when `until` is given, until it
  // holds for what they saw (checked every tenth of a second) and a second more, but no longer
  // than `length`; `during` runs meanwhile, on this thread.
  LoadResult run_load(const std::string& agent_id, std::chrono::milliseconds length,
                      const std::function<void()>& during = {},
                      const std::function<bool(const LoadResult&)>& until = {}) {
    LoadResult result;
    std::mutex mutex;
    std::atomic<bool> stop{false};
    std::atomic<bool> restarted{false};
    std::vector<std::thread> clients;
    for (std::size_t m = 0; m < machines_.size(); ++m) {
      for (int c = 0; c < CLIENTS_PER_MACHINE; ++c) {
        clients.emplace_back([&, m, c] {
          const std::uint16_t port = machines_[m]->port();
          for (int n = 0; !stop; ++n) {
            const std::string model = "gpt-4o-m" + std::to_string(m) + "-c" + std::to_string(c) +
                                      "-n" + std::to_string(n);
            HttpReply reply;
            try {
              reply = http_request(port, "POST", "/proxy/" + agent_id + "/v1/chat/completions",
                                   {{"Authorization", std::string("Bearer ") + LOCAL_KEY}},
                                   R"({"model":")" + model + R"(","messages":[]})");
            } catch (const std::exception&) {
              reply.status = 0;  // no answer at all: counted apart
            }
            std::lock_guard lock(mutex);
            ++result.statuses[reply.status];
            if (reply.status == 200) {
              result.succeeded.push_back(model);
              if (restarted && result.first_success_after_restart ==
                                   decltype(result.first_success_after_restart){})
                result.first_success_after_restart = std::chrono::steady_clock::now();
            } else if (reply.status == 503) {
              result.refusals_503.push_back(reply.body);
            }
          }
        });
      }
    }
    const auto end = std::chrono::steady_clock::now() + length;
    if (during) {
      during();
      restarted = true;
    }
    if (until) {
      while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(100ms);
        std::lock_guard lock(mutex);
        if (until(result))
          break;
      }
      std::this_thread::sleep_for(1s);
    } else {
      std::this_thread::sleep_until(end);
    }
    stop = true;
    for (std::thread& client : clients)
      client.join();
    return result;
  }

  // The team's log for the agent: each success entry's model, and the sum of all costs.
  std::pair<std::vector<std::string>, double> logged(const std::string& agent_id) {
    std::vector<std::string> models;
    double costs = 0;
    for (const json::object& entry : store_->list_logs(agent_id, 10'000'000)) {
      if (entry.at("status") == "success")
        models.emplace_back(entry.at("model").as_string());
      costs += entry.at("cost").to_number<double>();
    }
    return {models, costs};
  }

  PostgresServer server_;
  fs::path dir_;
  std::string conninfo_;
  std::optional<team::TeamKey> key_;
  std::shared_ptr<team::TeamStore> store_;
  MockProvider mock_;
  std::vector<std::unique_ptr<Machine>> machines_;
};

// The models of successes, sorted, for comparing the two sides as multisets.
std::vector<std::string> sorted(std::vector<std::string> models) {
  std::sort(models.begin(), models.end());
  return models;
}

// What `logged` and `seen` (models of successes) do not share, as multisets, for a failure
// message: the difference is short where the lists are long.
std::string differences(std::vector<std::string> logged, std::vector<std::string> seen) {
  logged = sorted(std::move(logged));
  seen = sorted(std::move(seen));
  std::vector<std::string> only_logged;
  std::vector<std::string> only_seen;
  std::set_difference(logged.begin(), logged.end(), seen.begin(), seen.end(),
                      std::back_inserter(only_logged));
  std::set_difference(seen.begin(), seen.end(), logged.begin(), logged.end(),
                      std::back_inserter(only_seen));
  std::string text = "logged but not seen to succeed:";
  for (const std::string& model : only_logged)
    text += " " + model;
  text += "; seen to succeed but not logged:";
  for (const std::string& model : only_seen)
    text += " " + model;
  return text;
}

TEST_F(TwoMachinesTest, ConcurrentChargesFromTwoMachinesAreEachLoggedOnceAndTheCapHolds) {
  const json::object agent =
      store_->create_agent("shared", "openai", "sk-provider", 1000.0, "total", std::nullopt);
  const std::string id(agent.at("id").as_string());
  // 1000 input and 500 output tokens of gpt-4o cost 0.0075: the cap is reached after some
  // seconds of load.
  constexpr double cap = 4.0;
  store_->set_global_cap(cap, "monthly");
  start_machines();

  // Until the cap has been reached and a hundred calls refused for it, however long a slow
  // machine takes.
  const LoadResult load = run_load(id, 60s, {}, [](const LoadResult& seen) {
    return seen.statuses.count(402) > 0 && seen.statuses.at(402) >= 100;
  });
  const auto [models, costs] = logged(id);
  RecordProperty("succeeded", static_cast<int>(load.succeeded.size()));
  RecordProperty("refused_402", load.statuses.count(402) ? load.statuses.at(402) : 0);
  ASSERT_FALSE(load.succeeded.empty());
  EXPECT_TRUE(sorted(models) == sorted(load.succeeded))
      << "every call a client saw succeed is logged exactly once, and no other: "
      << differences(models, load.succeeded);
  const double agent_spent = store_->get_agent(id)->at("spent_usd").to_number<double>();
  const double team_spent = store_->get_settings().at("global_spent_usd").to_number<double>();
  EXPECT_NEAR(agent_spent, costs, 1e-8);
  EXPECT_NEAR(team_spent, costs, 1e-8);

  // Reached within the run: later calls were refused, and the overshoot is at most what the
  // calls admitted before the cap was reached could add (one per client).
  const double per_call = costs / static_cast<double>(models.size());
  EXPECT_GE(team_spent, cap);
  EXPECT_LE(team_spent, cap + 2 * CLIENTS_PER_MACHINE * per_call + 1e-8);
  EXPECT_GT(load.statuses.count(402) ? load.statuses.at(402) : 0, 0);
  EXPECT_EQ(load.statuses.count(0), 0u) << "every call was answered";
}

TEST_F(TwoMachinesTest, AServerStoppedHardLosesNoChargeRefusesWhileDownAndHeals) {
  const json::object agent =
      store_->create_agent("shared", "openai", "sk-provider", 1e6, "total", std::nullopt);
  const std::string id(agent.at("id").as_string());
  start_machines();

  std::chrono::steady_clock::time_point restarted_at;
  // A call that starts while the server is down is refused. The load's own clients may all be
  // inside charges that wait for the server to come back, so each machine is also called afresh.
  std::chrono::steady_clock::duration longest_refusal{};
  std::vector<HttpReply> while_down;
  const LoadResult load = run_load(id, 9s, [&] {
    std::this_thread::sleep_for(2s);
    server_.stop_immediately();
    const auto stopped_at = std::chrono::steady_clock::now();
    for (const auto& machine : machines_) {
      const auto called_at = std::chrono::steady_clock::now();
      while_down.push_back(http_request(machine->port(), "POST",
                                        "/proxy/" + id + "/v1/chat/completions",
                                        {{"Authorization", std::string("Bearer ") + LOCAL_KEY}},
                                        R"({"model":"gpt-4o-while-down","messages":[]})"));
      longest_refusal = std::max(longest_refusal, std::chrono::steady_clock::now() - called_at);
    }
    std::this_thread::sleep_until(stopped_at + 2s);
    server_.start();
    restarted_at = std::chrono::steady_clock::now();
  });

  const auto [models, costs] = logged(id);
  RecordProperty("succeeded", static_cast<int>(load.succeeded.size()));
  RecordProperty("refused_503", static_cast<int>(load.refusals_503.size()));
  EXPECT_TRUE(sorted(models) == sorted(load.succeeded))
      << "no charge of a call a client saw succeed was lost, none was made twice: "
      << differences(models, load.succeeded);
  EXPECT_NEAR(store_->get_agent(id)->at("spent_usd").to_number<double>(), costs, 1e-8);
  EXPECT_NEAR(store_->get_settings().at("global_spent_usd").to_number<double>(), costs, 1e-8);

  EXPECT_LT(longest_refusal, 1s) << "a call is refused at once, not held until the server is back";
  for (const HttpReply& reply : while_down) {
    EXPECT_EQ(reply.status, 503u) << reply.body;
    EXPECT_NE(reply.body.find("team store is unreachable"), std::string::npos) << reply.body;
  }
  for (const std::string& body : load.refusals_503)
    EXPECT_NE(body.find("team store is unreachable"), std::string::npos) << body;
  ASSERT_NE(load.first_success_after_restart, std::chrono::steady_clock::time_point{})
      << "service healed after the server was back";
  EXPECT_LT(load.first_success_after_restart - restarted_at, 10s);
}

// What the Team page does in the dashboard child: it keeps the membership in config.json, and the
// main process follows it.
TEST_F(TwoMachinesTest, AMachineFollowsTheMembershipItsDashboardKeeps) {
  store_->create_agent("team bot", "openai", "sk", 10.0, "total", std::nullopt);
  machines_.push_back(std::make_unique<Machine>(dir_ / "laptop", "", mock_.base_url()));
  ASSERT_TRUE(machines_[0]->serving());
  const auto agents_seen = [&] {
    return http_request(machines_[0]->port(), "GET", "/agents", {{"x-api-key", LOCAL_KEY}}).body;
  };
  const auto becomes = [&](const std::function<bool(const std::string&)>& seen) {
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (seen(agents_seen()))
        return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };
  ASSERT_EQ(agents_seen(), "[]");

  // As the dashboard child of that machine: its configuration file and its per-user sealing.
  const char* data_home = std::getenv("XDG_DATA_HOME");
  const std::string saved_data_home = data_home != nullptr ? data_home : "";
  ::setenv("XDG_DATA_HOME", (dir_ / "laptop" / "data").c_str(), 1);
  storage::set_config_path(dir_ / "laptop" / "config" / "config.json");
  team::remember_membership({conninfo_, *key_});
  EXPECT_TRUE(becomes([](const std::string& body) {
    return body.find("team bot") != std::string::npos;
  })) << "the machine joined the team its dashboard joined";
  team::forget_membership();
  EXPECT_TRUE(becomes([](const std::string& body) { return body == "[]"; }))
      << "and left it again for its own store";
  if (data_home != nullptr) {
    ::setenv("XDG_DATA_HOME", saved_data_home.c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
}

}  // namespace
}  // namespace tallyrun::testing
