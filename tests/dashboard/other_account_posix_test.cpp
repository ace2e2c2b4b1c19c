// Only the user account that runs Tallyrun may use the dashboard and the proxy's management
// routes: a client under another account is refused whatever it holds (the page token, the local
// access key), the owner is served, the proxied routes stay the key's business, and a hosted run
// (the check off) serves every account. The other account's client is http_probe run by a child
// that gives up root's identity for "nobody" first, so the test needs root and is skipped
// without it.

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dashboard_harness.h"
#include "proxy/local_access_key.h"
#include "running_proxy.h"
#include "store/storage.h"

namespace tallyrun::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* LOCAL_KEY = "trk_other-account-test-key";

struct Account {
  uid_t uid;
  gid_t gid;
};

Account other_account() {
  const passwd* entry = ::getpwnam("nobody");
  if (entry != nullptr && entry->pw_uid != 0)
    return {entry->pw_uid, entry->pw_gid};
  return {65534, 65534};  // root may take any id, named or not
}

// A copy of http_probe that every account may run: the build tree may lie under a directory only
// its owner can enter.
class RunnableProbe {
 public:
  RunnableProbe() {
    std::string dir = (fs::temp_directory_path() / "tallyrun-probe-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr)
      throw std::runtime_error("mkdtemp failed");
    dir_ = dir;
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    fs::copy_file(HTTP_PROBE_PATH, path());
    fs::permissions(path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  }
  ~RunnableProbe() {
    std::error_code ignored;  // a leftover in the temporary directory harms nothing
    fs::remove_all(dir_, ignored);
  }
  fs::path path() const { return dir_ / "http_probe"; }

 private:
  fs::path dir_;
};

HttpReply reply_of(unsigned status, std::string body) {
  HttpReply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

// The probe's request, made by a process of `account`. Status 0 and the reason in the body when
// no answer came.
HttpReply request_as(const Account& account, const fs::path& probe, std::uint16_t port,
                     const std::string& method, const std::string& target,
                     const Headers& headers = {}) {
  std::vector<std::string> words = {probe.string(), std::to_string(port), method, target};
  for (const auto& [name, value] : headers) {
    words.push_back(name);
    words.push_back(value);
  }
  std::vector<char*> argv;
  for (auto& word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0)
    return reply_of(0, "pipe failed");
  const pid_t child = ::fork();
  if (child == 0) {
    // Only async-signal-safe calls from here: the parent has other threads.
    if (::setgroups(0, nullptr) != 0 || ::setgid(account.gid) != 0 || ::setuid(account.uid) != 0 ||
        ::dup2(out[1], STDOUT_FILENO) < 0) {
      ::_exit(126);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string output;
  char chunk[4096];
  for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) != 0;) {
    if (n > 0)
      output.append(chunk, static_cast<std::size_t>(n));
    else if (errno != EINTR)
      break;
  }
  ::close(out[0]);
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return reply_of(0, "the probe failed, status " + std::to_string(status));
  }
  const std::size_t line_end = output.find('\n');
  return reply_of(static_cast<unsigned>(std::stoul(output.substr(0, line_end))),
                  output.substr(line_end + 1));
}

class OtherAccountTest : public DashboardTest {
 protected:
  void SetUp() override {
    DashboardTest::SetUp();
    if (::geteuid() != 0)
      GTEST_SKIP() << "running a client under another account needs root";
    proxy_server::set_local_api_key(LOCAL_KEY);
    start({}, {.local_key_override = LOCAL_KEY});
  }

  struct Call {
    const char* label;
    bool on_dashboard;  // else on the proxy
    std::string method;
    std::string target;
    Headers headers;
    std::string secret;  // what the answer to the owner holds and another account's must not
  };

  // The calls, with everything the owner would send: a thief holding the token and the key.
  std::vector<Call> calls() const {
    Headers with_token = token_headers();
    return {
        {"dashboard page", true, "GET", "/", {}, token()},
        {"local key", true, "POST", "/api/local-key/reveal", with_token, LOCAL_KEY},
        {"agents", false, "GET", "/agents", {{"x-api-key", LOCAL_KEY}}, ""},
        {"summary",
         false,
         "GET",
         "/dashboard",
         {{"Authorization", std::string("Bearer ") + LOCAL_KEY}},
         ""},
    };
  }

  // What `call` gets from the owner (this process) and from the other account.
  std::pair<HttpReply, HttpReply> both_ask(const Call& call, std::uint16_t proxy_port) const {
    const std::uint16_t where = call.on_dashboard ? port() : proxy_port;
    HttpReply owner = http_request(where, call.method, call.target, call.headers);
    HttpReply other =
        request_as(other_account(), probe_.path(), where, call.method, call.target, call.headers);
    return {std::move(owner), std::move(other)};
  }

  RunnableProbe probe_;
};

TEST_F(OtherAccountTest, AnotherAccountIsRefusedWhateverItHoldsAndTheOwnerIsServed) {
  const RunningProxy proxy(/*peer_owner_check=*/true);
  for (const Call& call : calls()) {
    SCOPED_TRACE(call.label);
    const auto [owner, other] = both_ask(call, proxy.port());
    EXPECT_EQ(owner.status, 200u) << owner.body;
    EXPECT_EQ(other.status, 403u) << other.body;
    EXPECT_NE(other.body.find("user account"), std::string::npos) << other.body;
    if (!call.secret.empty()) {
      EXPECT_NE(owner.body.find(call.secret), std::string::npos);
      EXPECT_EQ(other.body.find(call.secret), std::string::npos) << other.body;
    }
  }
  // The changes the other account asks for, token and all, are not made.
  const boost::json::object agent =
      storage::create_agent("kept", "openai", "sk-other-account-test-key", 5.0);
  const std::string id(agent.at("id").as_string());
  const std::string before = read_file(config_file());
  for (const std::string& target :
       std::vector<std::string>{"/api/pause-all", "/api/agents/" + id + "/pause"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(
        request_as(other_account(), probe_.path(), port(), "POST", target, token_headers()).status,
        403u);
  }
  EXPECT_EQ(read_file(config_file()), before);

  // The proxied routes are left to the key: the other account's call reaches the route, which
  // finds no such agent.
  const HttpReply proxied =
      request_as(other_account(), probe_.path(), proxy.port(), "GET",
                 "/proxy/no-such-agent/v1/models", {{"x-api-key", LOCAL_KEY}});
  EXPECT_EQ(proxied.status, 404u) << proxied.body;
}

TEST_F(OtherAccountTest, AHostedRunServesEveryAccount) {
  dashboard::DashboardSettings hosted;
  hosted.peer_owner_check = false;
  start(hosted, {.local_key_override = LOCAL_KEY});
  const RunningProxy proxy(/*peer_owner_check=*/false);
  for (const Call& call : calls()) {
    SCOPED_TRACE(call.label);
    const auto [owner, other] = both_ask(call, proxy.port());
    EXPECT_EQ(owner.status, 200u) << owner.body;
    EXPECT_EQ(other.status, 200u) << other.body;
  }
}

}  // namespace
}  // namespace tallyrun::testing
