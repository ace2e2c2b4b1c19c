// The executable as a user starts it, in an installed layout of its own (bin/ and
// share/tallyrun/ in a temporary directory), with its ports and configuration directory given
// through the environment.

#include <chrono>
#include <csignal>
#include <fstream>
#include <random>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "support/http_client.h"
#include "support/temp_config.h"

// Runs the built executable as a separate process and judges it from outside, by its output lines,
// its HTTP replies, its exit status and the files it leaves or does not leave. LauncherProcessTest
// lays out the installed tree and picks two ports, and environment() turns these into variables
// for RunningProgram, which spawns the program and collects its output. A test normally waits on
// lines() first, then on answers() before it questions the dashboard, because the child starts up
// at its own pace. The ports must have their final values before environment() is called.
extern char** environ;

namespace tallyrun::testing {
namespace {

namespace fs = std::filesystem;
using boost::asio::ip::tcp;
using namespace std::chrono_literals;

// Binding to port 0 lets the kernel choose. The acceptor closes on return, so the port was free a
// moment ago but is not reserved.
std::uint16_t free_port() {
  boost::asio::io_context context;
  tcp::acceptor acceptor(context, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  return acceptor.local_endpoint().port();
}

// The program running with its standard output on a pipe; killed with its dashboard at the end.
class RunningProgram {
 public:
  RunningProgram(const fs::path& program, const std::vector<std::string>& arguments,
                 const std::vector<std::string>& environment) {
    int pipe_fds[2];
    EXPECT_EQ(::pipe(pipe_fds), 0);
    output_ = pipe_fds[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child the pipe's write end becomes standard output, and the read end is closed
    // because only the test reads.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    // The strings are all in place before any pointer to them is taken. Growing the vector
    // afterwards could move them and leave argv pointing at old storage.
    std::vector<std::string> argv_text = {program.string()};
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& text : argv_text)
      argv.push_back(text.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** entry = environ; *entry; ++entry)
      env_text.emplace_back(*entry);
    env_text.insert(env_text.end(), environment.begin(), environment.end());
    std::vector<char*> envp;
    for (auto& text : env_text)
      envp.push_back(text.data());
    envp.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()),
              0);
    // The parent gives up its own copy of the write end too. While it stayed open, read() could
    // never report the end of output after the program has gone.
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
  }

  ~RunningProgram() {
    // exit_status() sets pid_ to -1 once it has reaped the child. Without this check kill(-1)
    // would go to every process the user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);  // the dashboard child follows its parent out
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(output_);
  }

  // Reads standard output until `count` lines have arrived or the time is up.
  std::vector<std::string> lines(std::size_t count, std::chrono::seconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // text_ keeps what earlier calls read, so `count` is a total since the start of the program,
    // not a number of new lines.
    while (std::count(text_.begin(), text_.end(), '\n') < static_cast<long>(count) &&
           std::chrono::steady_clock::now() < deadline) {
      pollfd ready{output_, POLLIN, 0};
      // The wait is cut into slices of 100 ms so that the deadline is checked even when the
      // program stays silent.
      if (::poll(&ready, 1, 100) <= 0)
        continue;
      char buffer[1024];
      const ssize_t n = ::read(output_, buffer, sizeof buffer);
      // Zero means every write end is closed. No more lines can come, so the call returns early
      // with what it has.
      if (n <= 0)
        break;
      text_.append(buffer, static_cast<std::size_t>(n));
    }
    std::vector<std::string> result;
    std::size_t start = 0;
    // Only text closed by a newline becomes a line. With "a\nb" read so far the result is just
    // "a", and "b" stays in text_ for a later call. The result may also hold more than `count`
    // lines.
    for (std::size_t end; (end = text_.find('\n', start)) != std::string::npos; start = end + 1) {
      result.push_back(text_.substr(start, end - start));
    }
    return result;
  }

  // The exit status, waiting at most `limit`; nullopt when it is still running.
  std::optional<int> exit_status(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // WNOHANG makes waitpid return 0 while the child runs, so the loop can keep to its limit.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        // A child ended by a signal has no exit code and is reported as -1, which no real exit
        // code (0 to 255) can equal.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  std::string text_;
};

// Polls until the port gives an HTTP reply. The status is not looked at, so an error reply counts
// as an answer too; an exception means not ready yet and leads to another try after 100 ms.
bool answers(std::uint16_t port, std::chrono::seconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      http_request(port, "GET", "/");
      return true;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(100ms);
    }
  }
  return false;
}

// Gives each test its own copy of the program, so that a test can check that nothing was written
// beside the executable.
class LauncherProcessTest : public TempConfigTest {
 protected:
  void SetUp() override {
    TempConfigTest::SetUp();
    fs::create_directories(dir() / "install" / "bin");
    fs::create_directories(dir() / "install" / "share" / "tallyrun");
    program_ = dir() / "install" / "bin" / "tallyrun";
    fs::copy_file(TALLYRUN_EXECUTABLE, program_);
    fs::copy_file(DASHBOARD_PAGE, dir() / "install" / "share" / "tallyrun" / "dashboard.html");
    // A stand-in for the desktop's browser opener, first on PATH: the window opener may run.
    fs::create_directories(dir() / "fakebin");
    std::ofstream(dir() / "fakebin" / "xdg-open")
        << "#!/bin/sh\necho \"$1\" >> \"$(dirname \"$0\")/opened\"\n";
    // A file made by ofstream has no execute permission. The temporary stream above is already
    // closed here, so the script is complete.
    fs::permissions(dir() / "fakebin" / "xdg-open", fs::perms::owner_all);
    proxy_port_ = free_port();
    // The first port was released when free_port() returned, so the kernel may hand out the same
    // one again.
    do {
      dashboard_port_ = free_port();
    } while (dashboard_port_ == proxy_port_);
  }

  // Reads the port members at the time of the call, so a test that changes them has to do so
  // first.
  std::vector<std::string> environment(std::vector<std::string> extra = {}) const {
    const char* path = std::getenv("PATH");
    extra.insert(extra.begin(), "PATH=" + (dir() / "fakebin").string() + ":" + (path ? path : ""));
    extra.push_back("TALLYRUN_CONFIG_DIR=" + (dir() / "config").string());
    extra.push_back("TALLYRUN_LOCAL_API_KEY=trk_launcher-test");
    extra.push_back("PROXY_PORT=" + std::to_string(proxy_port_));
    extra.push_back("PORT=" + std::to_string(dashboard_port_));
    return extra;
  }

  fs::path program_;
  std::uint16_t proxy_port_ = 0;
  std::uint16_t dashboard_port_ = 0;
};

TEST_F(LauncherProcessTest, BrowserOnlyRunServesTheProxyAndTheDashboard) {
  RunningProgram run(program_, {}, environment({"DISPLAY=", "REPL_ID=", "REPLIT_DEPLOYMENT="}));
  const auto lines = run.lines(4);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "[Tallyrun] Starting proxy on port " + std::to_string(proxy_port_) + "...");
  EXPECT_EQ(lines[1],
            "[Tallyrun] Starting dashboard on port " + std::to_string(dashboard_port_) + "...");
  // Only the two ends of this line are fixed; the reason given between them is left open.
  EXPECT_TRUE(lines[2].starts_with("[Tallyrun] ")) << lines[2];
  EXPECT_TRUE(lines[2].ends_with(" \u2014 running in browser-only mode.")) << lines[2];
  EXPECT_EQ(lines[3], "[Tallyrun] Open http://localhost:" + std::to_string(dashboard_port_) +
                          " in your browser.");

  const auto agents =
      http_request(proxy_port_, "GET", "/agents", {{"x-api-key", "trk_launcher-test"}});
  EXPECT_EQ(agents.status, 200u);
  EXPECT_EQ(agents.body, "[]");
  ASSERT_TRUE(answers(dashboard_port_));
  EXPECT_NE(http_request(dashboard_port_, "GET", "/").body.find("Tallyrun"), std::string::npos);
  // The configuration lives where it was told to, never in the installed tree.
  EXPECT_FALSE(fs::exists(dir() / "install" / "bin" / "config.json"));
}

TEST_F(LauncherProcessTest, HostedRunEndsWithItsDashboard) {
  RunningProgram run(program_, {}, environment({"REPL_ID=hosted"}));
  // Asks for one line more than expected, so that an unwanted third line has five seconds to show
  // up.
  const auto lines = run.lines(3, 5s);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.size(), 2u) << "a hosted run shows no browser-only lines";
  ASSERT_TRUE(answers(dashboard_port_));

  // Linux lists here the children started by one thread. The main thread's id equals the process
  // id, hence the same number twice.
  std::ifstream children("/proc/" + std::to_string(run.pid()) + "/task/" +
                         std::to_string(run.pid()) + "/children");
  pid_t dashboard = 0;
  ASSERT_TRUE(children >> dashboard);
  ::kill(dashboard, SIGTERM);
  // Losing the dashboard counts as a normal end for the launcher: status 0, not an error.
  EXPECT_EQ(run.exit_status(10s), 0);
}

TEST_F(LauncherProcessTest, ProxyThatCannotBindLeavesItsTraceAndTheRestRuns) {
  // Every port of the proxy's range is taken by another listener.
  boost::asio::io_context context;
  // Declared before the program is started, so the ports stay taken until after it has been
  // killed.
  std::vector<tcp::acceptor> held;
  std::uint16_t start = 0;
  // Below the ephemeral range, which other tests' outgoing connections take turns in (and leave in
  // TIME_WAIT): a run of 16 free ports is found there every time.
  std::mt19937 random(std::random_device{}());
  // The highest start is 31984, whose run ends at 31984 + 15 = 31999.
  std::uniform_int_distribution<int> first(20000, 32000 - 16);
  for (int attempt = 0; attempt < 100 && held.size() < 16; ++attempt) {
    // Releases the ports of a run that broke off partway before another start is tried.
    held.clear();
    start = static_cast<std::uint16_t>(first(random));
    for (int i = 0; i < 16; ++i) {
      boost::system::error_code error;
      tcp::acceptor acceptor(context);
      acceptor.open(tcp::v4(), error);
      acceptor.bind(
          {boost::asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(start + i)}, error);
      if (error)
        break;
      acceptor.listen(5, error);
      held.push_back(std::move(acceptor));
    }
  }
  ASSERT_EQ(held.size(), 16u);
  proxy_port_ = start;
  // With start 25000 the held ports are 25000 to 25015. A dashboard port among them could not be
  // bound, and a fresh one cannot fall there while they are held.
  if (dashboard_port_ >= start && dashboard_port_ <= start + 15)
    dashboard_port_ = free_port();

  RunningProgram run(program_, {}, environment({"REPL_ID=hosted"}));
  const auto lines = run.lines(2);
  ASSERT_EQ(lines.size(), 2u);
  // The line names the preferred port even though neither it nor the 15 after it can be bound.
  EXPECT_EQ(lines[0], "[Tallyrun] Starting proxy on port " + std::to_string(start) + "...");
  ASSERT_TRUE(answers(dashboard_port_));
  // An installed run writes nothing beside its executable: the trace goes with the configuration.
  EXPECT_FALSE(fs::exists(dir() / "install" / "bin" / "proxy_error.log"));
  const fs::path log = dir() / "config" / "proxy_error.log";
  ASSERT_TRUE(fs::exists(log));
  std::ifstream in(log);
  const std::string trace((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(trace.find("system_error"), std::string::npos) << trace;
  EXPECT_NE(trace.find(std::to_string(start)), std::string::npos) << trace;
}

TEST_F(LauncherProcessTest, PortSettingThatIsNotAPortEndsTheProgram) {
  // One value is not a number, the other is above 65535, the highest port.
  for (const std::string bad : {"PROXY_PORT=eighty", "PORT=70000"}) {
    SCOPED_TRACE(bad);
    auto env = environment();
    env.insert(env.begin(), bad);  // the first of two values is the one a program sees
    RunningProgram run(program_, {}, env);
    const auto lines = run.lines(1, 10s);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("[Tallyrun] ")) << lines[0];
    // The message has to name the variable at fault: "PROXY_PORT=eighty" is cut at the equals sign
    // to "PROXY_PORT".
    EXPECT_NE(lines[0].find(bad.substr(0, bad.find('='))), std::string::npos) << lines[0];
    EXPECT_EQ(run.exit_status(10s), 2);
  }
}

TEST_F(LauncherProcessTest, VersionIsPrintedAndNothingElseHappens) {
  // Before anything else: a port setting that would end the program is not even read.
  for (const std::string setting : {"PROXY_PORT=8000", "PROXY_PORT=eighty"}) {
    SCOPED_TRACE(setting);
    auto env = environment();
    env.insert(env.begin(), setting);
    RunningProgram run(program_, {"--version", "--run-dashboard"}, env);
    // Two lines are asked for to show that there is only one. The wait ends as soon as the program
    // exits and its output closes.
    EXPECT_EQ(run.lines(2, 10s), std::vector<std::string>{"tallyrun " TALLYRUN_PROJECT_VERSION});
    EXPECT_EQ(run.exit_status(10s), 0);
    EXPECT_FALSE(fs::exists(dir() / "config")) << "no configuration directory made";
  }
}

TEST_F(LauncherProcessTest, DashboardRoleServesTheScriptAndNothingElse) {
  const fs::path page = dir() / "page.html";
  std::ofstream(page) << "<p>dashboard role</p>";
  RunningProgram run(program_,
                     {"--run-dashboard", page.string(), "--port", std::to_string(dashboard_port_),
                      "--address", "127.0.0.1"},
                     environment());
  ASSERT_TRUE(answers(dashboard_port_));
  // The script as it is, after the page token the server puts in front of a page without a place
  // for it.
  const std::string body = http_request(dashboard_port_, "GET", "/").body;
  // The token's value is not known to the test, so the body is checked from both ends around it.
  EXPECT_TRUE(body.starts_with(R"(<meta name="tallyrun-token" content=")")) << body;
  EXPECT_TRUE(body.ends_with(R"("><p>dashboard role</p>)")) << body;
  // A request whose Host header names a foreign host is refused, though it arrives on the loopback
  // port.
  EXPECT_EQ(http_request(dashboard_port_, "GET", "/", {{"Host", "evil.example"}}).status, 400u);
  EXPECT_THROW(http_request(proxy_port_, "GET", "/agents"), std::exception) << "no proxy here";
  // The dashboard already answers by now, so a second of silence shows that this role prints no
  // start lines.
  EXPECT_TRUE(run.lines(1, 1s).empty());
}

}  // namespace
}  // namespace tallyrun::testing
