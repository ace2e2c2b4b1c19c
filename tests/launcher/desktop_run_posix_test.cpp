// The executable in a desktop session and without one: an X server (Xvfb) and a D-Bus session
// bus of the test's own, or their absence, decide between the tray and browser-only mode. The
// default browser is a stand-in xdg-open that records what it was asked to open.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "launcher/dashboard_window.h"

// Starts the built executable as a child process and judges it from outside: by the lines it
// prints, the address the recording xdg-open writes down, the icon file and the dashboard's port.
// One X server and one session bus, started on first use, serve the whole suite, while the fixture
// gives each test its own directory, ports and an environment stripped of the desktop. A test adds
// back the display and bus its case calls for, waits for the printed lines, and then polls for the
// effects that follow, because the child works at its own pace. Tests skip where a needed tool is
// not installed.
extern char** environ;

namespace tallyrun::launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An unset PATH counts as an empty one and gives nullopt. The first directory holding an
// executable of that name wins, as in a shell.
std::optional<std::string> on_path(const std::string& name) {
  std::istringstream path(std::getenv("PATH") ? std::getenv("PATH") : "");
  for (std::string dir; std::getline(path, dir, ':');) {
    const fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0)
      return candidate.string();
  }
  return std::nullopt;
}

// A child process; its standard output on a pipe when asked, or descriptor 3 on one (for the
// programs that print their address there). Killed and reaped at the end.
class Process {
 public:
  // With descriptor_3 the program's standard output is left alone, so only what it writes to
  // descriptor 3 reaches lines().
  enum class Pipe { none, standard_output, descriptor_3 };

  // posix_spawn does not search PATH, so argv[0] has to be a path. The given environment is the
  // child's whole environment; nothing is inherited beside it.
  Process(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
          Pipe pipe) {
    int fds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The children's diagnostics go to /dev/null so that they do not mix with the test's own
    // output.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (pipe != Pipe::none) {
      // O_CLOEXEC keeps both pipe ends out of the children; the copy made by dup2 loses that flag
      // and is the one the program writes to. A write end inherited by some other child would keep
      // the pipe from reporting its end.
      EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      output_ = fds[0];
      posix_spawn_file_actions_adddup2(&actions, fds[1],
                                       pipe == Pipe::descriptor_3 ? 3 : STDOUT_FILENO);
    }
    // posix_spawn takes pointers to non-const text, hence the copies. Pointers are taken only once
    // both vectors are complete, since growing a vector would move the strings.
    std::vector<std::string> argv_text = argv;
    std::vector<std::string> env_text = environment;
    std::vector<char*> argv_ptrs, env_ptrs;
    for (auto& text : argv_text)
      argv_ptrs.push_back(text.data());
    for (auto& text : env_text)
      env_ptrs.push_back(text.data());
    // Both arrays end with a null pointer, which is how posix_spawn finds their length.
    argv_ptrs.push_back(nullptr);
    env_ptrs.push_back(nullptr);
    EXPECT_EQ(
        ::posix_spawn(&pid_, argv_ptrs[0], &actions, nullptr, argv_ptrs.data(), env_ptrs.data()),
        0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent gives up its write end; while it stayed open, read() would never report the end
    // of output and lines() would wait out its full limit.
    if (fds[1] >= 0)
      ::close(fds[1]);
  }
  // A copy would kill and reap the same process twice and close the descriptor twice.
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  ~Process() {
    // After end_with() has reaped the process pid_ is -1, and kill(-1, ...) would signal every
    // process this user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (output_ >= 0)
      ::close(output_);
  }

  // The output's lines once `count` have arrived, or whatever came within `limit`.
  std::vector<std::string> lines(std::size_t count, std::chrono::seconds limit = 20s) {
    const auto deadline = Clock::now() + limit;
    // text_ is kept between calls, so the count covers all output since the start: after lines(3),
    // lines(4, 2s) waits for one more line, not four. An unfinished last line does not count here
    // but is still returned below.
    while (std::ranges::count(text_, '\n') < static_cast<long>(count) && Clock::now() < deadline) {
      // Waiting in slices of 100 ms lets the loop look at the deadline even when the child prints
      // nothing.
      pollfd ready{output_, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0)
        continue;
      char buffer[1024];
      const ssize_t n = ::read(output_, buffer, sizeof buffer);
      // Zero means that the writers have closed the pipe, usually because the program ended; no
      // more can come, so the lines so far are returned at once.
      if (n <= 0)
        break;
      text_.append(buffer, static_cast<std::size_t>(n));
    }
    std::vector<std::string> result;
    std::istringstream in(text_);
    for (std::string line; std::getline(in, line);)
      result.push_back(line);
    return result;
  }

  // Sends the signal and reaps the process; its wait status, or nullopt if it did not end.
  std::optional<int> end_with(int signal, std::chrono::seconds limit = 10s) {
    ::kill(pid_, signal);
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      int status = 0;
      // WNOHANG makes waitpid return at once while the process still runs, which leaves the
      // deadline in force.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // Once reaped, the number may be given to another process, so the destructor must not
        // signal it. After a timeout pid_ stays set and the destructor kills the process.
        pid_ = -1;
        return status;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  std::string text_;
};

// The children of `parent` whose command line holds `marker`.
std::vector<pid_t> children_with(pid_t parent, const std::string& marker) {
  std::vector<pid_t> found;
  // With an error code, a parent that has already gone gives an empty result instead of an
  // exception.
  std::error_code error;
  for (const auto& task :
       fs::directory_iterator("/proc/" + std::to_string(parent) + "/task", error)) {
    // The kernel lists children by the thread that started them, so the file of each thread is
    // read, not just the main thread's.
    std::ifstream children(task.path() / "children");
    for (pid_t child; children >> child;) {
      // The arguments in cmdline are separated by NUL bytes, which the string keeps. A marker is
      // found in any argument but cannot span two of them.
      std::ifstream cmdline("/proc/" + std::to_string(child) + "/cmdline");
      const std::string text((std::istreambuf_iterator<char>(cmdline)), {});
      if (text.find(marker) != std::string::npos)
        found.push_back(child);
    }
  }
  return found;
}

// Gone, or a zombie that nobody has reaped yet: either way it has ended.
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  if (text.empty())
    return true;
  // The program name stands in parentheses and may itself contain one, so the last ')' is taken;
  // the state letter follows after a space. In "4242 (sh) Z 1" the ')' is at index 8 and the Z at
  // 10.
  const auto after_name = text.rfind(')');
  return after_name != std::string::npos && text.compare(after_name + 2, 1, "Z") == 0;
}

// The condition is called repeatedly, about every 100 ms, so it must bear being evaluated many
// times.
template <typename Condition>
bool within(std::chrono::seconds limit, Condition condition) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (condition())
      return true;
    std::this_thread::sleep_for(100ms);
  }
  // One last look catches a change that came during the final sleep.
  return condition();
}

// Port 0 lets the kernel choose a free loopback port. The acceptor closes on return, which leaves
// the port for the started program to bind.
std::uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  return acceptor.local_endpoint().port();
}

// One X server and one session bus for the whole suite, when the machine has them.
class DesktopSession {
 public:
  // The static is built on the first call, so a run that does not ask for a desktop starts no
  // servers. It lives until the test binary exits, when the Process destructors kill both.
  static DesktopSession& get() {
    static DesktopSession session;
    return session;
  }
  // Empty when the program is not installed or printed nothing in time; the tests take that as a
  // reason to skip.
  const std::optional<std::string>& display() const { return display_; }
  const std::optional<std::string>& bus() const { return bus_; }

 private:
  DesktopSession() {
    const char* path = std::getenv("PATH");
    // The servers get PATH alone, so a DISPLAY or bus address of the surrounding session cannot
    // affect them.
    const std::vector<std::string> environment = {"PATH=" +
                                                  std::string(path ? path : "/usr/bin:/bin")};
    if (const auto xvfb = on_path("Xvfb")) {
      // With -displayfd Xvfb picks a free display number itself and writes it to descriptor 3 once
      // it accepts clients. A line "99" becomes the display ":99".
      x_server_.emplace(std::vector<std::string>{*xvfb, "-displayfd", "3", "-nolisten", "tcp",
                                                 "-screen", "0", "320x240x24"},
                        environment, Process::Pipe::descriptor_3);
      const auto lines = x_server_->lines(1, 20s);
      if (!lines.empty())
        display_ = ":" + lines[0];
    }
    if (const auto dbus = on_path("dbus-daemon")) {
      // --nofork keeps the daemon as the direct child, so the pid held here is the one to kill.
      bus_daemon_.emplace(std::vector<std::string>{*dbus, "--session", "--nofork", "--nosyslog",
                                                   "--print-address=3"},
                          environment, Process::Pipe::descriptor_3);
      const auto lines = bus_daemon_->lines(1, 20s);
      if (!lines.empty() && !lines[0].empty())
        bus_ = lines[0];
    }
  }

  // Held as members because destroying a Process kills its program; as locals the servers would be
  // gone before the first test used them.
  std::optional<Process> x_server_;
  std::optional<Process> bus_daemon_;
  std::optional<std::string> display_;
  std::optional<std::string> bus_;
};

class DesktopRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tallyrun-desktop-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so the pattern must be a writable array.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "config");
    fs::create_directories(dir_ / "runtime");
    // The XDG base directory specification asks for a runtime directory that its owner alone can
    // access.
    fs::permissions(dir_ / "runtime", fs::perms::owner_all);
    // The script appends one line per call, so a second opening shows up as a second line. The
    // temporary stream is closed at the end of the statement, before anything can run the script.
    std::ofstream(dir_ / "bin" / "xdg-open")
        << "#!/bin/sh\necho \"$@\" >> '" << (dir_ / "opened").string() << "'\n";
    fs::permissions(dir_ / "bin" / "xdg-open", fs::perms::owner_all);
    proxy_port_ = free_port();
    // The first port is no longer bound when the second is asked for, so the kernel may hand out
    // the same number again.
    do {
      dashboard_port_ = free_port();
    } while (dashboard_port_ == proxy_port_);
  }

  void TearDown() override {
    // A failed clean-up is ignored and does not fail the test.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // The test's own environment less the desktop, with `extra` added.
  std::vector<std::string> environment(const std::vector<std::string>& extra) const {
    std::vector<std::string> result;
    for (char** entry = environ; *entry; ++entry) {
      const std::string text = *entry;
      const std::string name = text.substr(0, text.find('='));
      // The display and bus variables go so that the machine's own session cannot decide the
      // outcome. PATH, XDG_RUNTIME_DIR and the two ports are set again below, and a leftover entry
      // of the same name could win over the new one.
      if (name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "DBUS_SESSION_BUS_ADDRESS" ||
          name == "XDG_RUNTIME_DIR" || name == "PATH" || name == "REPL_ID" ||
          name == "REPLIT_DEPLOYMENT" || name == "PROXY_PORT" || name == "PORT")
        continue;
      result.push_back(text);
    }
    const char* path = std::getenv("PATH");
    // The test's directory comes first, so its xdg-open is found before an installed one; the rest
    // of PATH stays for the programs found there.
    result.push_back("PATH=" + (dir_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
    result.push_back("XDG_RUNTIME_DIR=" + (dir_ / "runtime").string());
    result.push_back("NO_AT_BRIDGE=1");  // no accessibility bus to start for an invisible screen
    result.push_back("TALLYRUN_CONFIG_DIR=" + (dir_ / "config").string());
    result.push_back("TALLYRUN_LOCAL_API_KEY=trk_desktop-test");
    result.push_back("PROXY_PORT=" + std::to_string(proxy_port_));
    result.push_back("PORT=" + std::to_string(dashboard_port_));
    result.insert(result.end(), extra.begin(), extra.end());
    return result;
  }

  // A missing file reads as an empty string, which the tests take as nothing opened yet.
  std::string opened() const {
    std::ifstream in(dir_ / "opened");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  // The whole record is compared with this single line, so opening the dashboard twice fails as
  // well.
  std::string expected_opened() const { return dashboard_url(dashboard_port_) + "\n"; }

  fs::path dir_;
  std::uint16_t proxy_port_ = 0;
  std::uint16_t dashboard_port_ = 0;
};

// One kind of incomplete session per row. A part that is not needed is left out or replaced by an
// address with nothing behind it, so the flags also say which real server the case has to have.
struct BrowserOnlyCase {
  const char* name;
  bool needs_display;
  bool needs_bus;
  const char* cause;  // how the browser-only line starts in a build with the tray
};

class BrowserOnlyRunTest : public DesktopRunTest,
                           public ::testing::WithParamInterface<BrowserOnlyCase> {};

TEST_P(BrowserOnlyRunTest, PrintsItsTwoLinesAndStillOpensTheDashboard) {
  const BrowserOnlyCase& c = GetParam();
  DesktopSession& session = DesktopSession::get();
  if (c.needs_display && !session.display())
    GTEST_SKIP() << "no Xvfb here (Debian package xvfb)";
  if (c.needs_bus && !session.bus())
    GTEST_SKIP() << "no dbus-daemon here (Debian package dbus)";

  std::vector<std::string> extra;
  if (c.needs_display)
    extra.push_back("DISPLAY=" + *session.display());
  else if (c.needs_bus)
    extra.push_back("DISPLAY=:4711");  // no server behind it
  // The variable is set even without a bus, to a socket that does not exist, because D-Bus
  // libraries look for a bus on their own when it is unset.
  extra.push_back("DBUS_SESSION_BUS_ADDRESS=" +
                  (c.needs_bus ? *session.bus() : "unix:path=" + (dir_ / "no-bus").string()));

  Process run({TALLYRUN_EXECUTABLE}, environment(extra), Process::Pipe::standard_output);
  const auto lines = run.lines(4);
  // The indexing below needs all four lines, so a shortfall ends the test here.
  ASSERT_EQ(lines.size(), 4u);
#if defined(TALLYRUN_HAVE_TRAY)
  // The line names what the session lacks, so that the user knows what to fix.
  EXPECT_TRUE(lines[2].starts_with(std::string("[Tallyrun] ") + c.cause)) << lines[2];
#else
  EXPECT_TRUE(lines[2].starts_with("[Tallyrun] libayatana-appindicator3 not found")) << lines[2];
#endif
  EXPECT_TRUE(lines[2].ends_with(" \u2014 running in browser-only mode.")) << lines[2];
  EXPECT_EQ(lines[3], "[Tallyrun] Open http://localhost:" + std::to_string(dashboard_port_) +
                          " in your browser.");
  EXPECT_TRUE(within(30s, [&] { return !opened().empty(); }))
      << "the window opener runs in browser-only mode too";
  EXPECT_EQ(opened(), expected_opened());
  // Checked once without waiting: the address has been opened by now, so the port must already
  // answer.
  EXPECT_TRUE(port_open(dashboard_port_)) << "opened only once the dashboard answers";
  EXPECT_FALSE(fs::exists(dir_ / "runtime" / "tallyrun")) << "no icon without a tray";
}

// The causes are prefixes; the last ends at the open parenthesis because the detail after it is
// not compared. The lambda turns each row's name into the test's name.
INSTANTIATE_TEST_SUITE_P(
    Desktops, BrowserOnlyRunTest,
    ::testing::Values(BrowserOnlyCase{"NoDisplay", false, false,
                                      "No display to show a tray icon on (DISPLAY and "
                                      "WAYLAND_DISPLAY are unset)"},
                      BrowserOnlyCase{"DisplayWithoutServer", false, true,
                                      "The display cannot be opened"},
                      BrowserOnlyCase{"DisplayWithoutSessionBus", true, false,
                                      "No D-Bus session bus, which the tray icon needs ("}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DesktopRunTest, TrayRunShowsItsIconAndSigtermLeavesNoDashboardBehind) {
#if !defined(TALLYRUN_HAVE_TRAY)
  GTEST_SKIP() << "built without a tray facility";
#endif
  DesktopSession& session = DesktopSession::get();
  if (!session.display() || !session.bus())
    GTEST_SKIP() << "needs Xvfb and dbus-daemon (Debian packages xvfb and dbus)";

  Process run(
      {TALLYRUN_EXECUTABLE},
      environment({"DISPLAY=" + *session.display(), "DBUS_SESSION_BUS_ADDRESS=" + *session.bus()}),
      Process::Pipe::standard_output);
  const auto lines = run.lines(3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2],
            "[Tallyrun] Running in system tray \u2014 right-click the icon to open dashboard.");
  // The count includes the three lines already read: this waits two seconds for a fourth and
  // passes when none comes.
  EXPECT_TRUE(run.lines(4, 2s).size() == 3u) << "no browser-only lines after the tray's";

  // The icon file lies in the user's runtime directory, readable by this user only.
  const fs::path icon = dir_ / "runtime" / "tallyrun" / "tallyrun.png";
  ASSERT_TRUE(fs::is_regular_file(icon));
  struct stat status {};
  ASSERT_EQ(::stat(icon.c_str(), &status), 0);
  // The mask drops the file type bits, leaving the permissions: 0600 for the file and 0700 for its
  // directory.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(icon.parent_path().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);

  EXPECT_TRUE(within(30s, [&] { return !opened().empty(); }));
  EXPECT_EQ(opened(), expected_opened());

  // Looked up while the parent lives, since its list of children disappears with it.
  const auto dashboards = children_with(run.pid(), "--run-dashboard");
  ASSERT_EQ(dashboards.size(), 1u);
  const auto status_after = run.end_with(SIGTERM);
  ASSERT_TRUE(status_after.has_value()) << "the tray loop does not hold off SIGTERM";
  // Dying of the signal itself shows that the process was still running; an exit status would mean
  // that it had ended earlier.
  EXPECT_TRUE(WIFSIGNALED(*status_after) && WTERMSIG(*status_after) == SIGTERM)
      << "the tray run had ended by itself before SIGTERM came: wait status " << *status_after;
  // The dashboard is a grandchild that this test cannot wait for, so its state is polled in /proc.
  EXPECT_TRUE(within(10s, [&] { return ended(dashboards[0]); })) << "dashboard child left behind";
  EXPECT_TRUE(within(10s, [&] { return !port_open(dashboard_port_, 200ms); }));
}

// The size of the first window whose name is `name` on `display`, from xwininfo's tree.
std::optional<std::pair<int, int>> window_size(const std::string& xwininfo,
                                               const std::vector<std::string>& environment,
                                               const std::string& name) {
  // The count is out of reach on purpose: reading goes on until xwininfo exits or five seconds
  // pass.
  Process tree({xwininfo, "-root", "-tree"}, environment, Process::Pipe::standard_output);
  // The name goes into the pattern unescaped, so it has to be free of regex characters. A line
  // such as 0x600003 "panel": ("a" "b")  24x32+0+0 gives 24 and 32.
  const std::regex window("^\\s*0x[0-9a-f]+ \"" + name + "\": \\([^)]*\\)\\s+(\\d+)x(\\d+)");
  for (const std::string& line : tree.lines(100000, 5s)) {
    std::smatch found;
    if (std::regex_search(line, found, window))
      return std::pair{std::stoi(found[1]), std::stoi(found[2])};
  }
  return std::nullopt;
}

TEST_F(DesktopRunTest, IconInAnXEmbedTrayTakesTheTraysSize) {
#if !defined(TALLYRUN_HAVE_TRAY)
  GTEST_SKIP() << "built without a tray facility";
#endif
  DesktopSession& session = DesktopSession::get();
  const auto trayer = on_path("trayer");
  const auto xwininfo = on_path("xwininfo");
  if (!session.display() || !session.bus() || !trayer || !xwininfo)
    GTEST_SKIP() << "needs Xvfb, dbus-daemon, trayer and xwininfo (scripts/install-deps)";
  // A desktop whose only tray is the XEmbed one: no StatusNotifier host on this bus.
  const std::vector<std::string> desktop =
      environment({"DISPLAY=" + *session.display(), "DBUS_SESSION_BUS_ADDRESS=" + *session.bus()});
  Process tray({*trayer, "--edge", "top", "--align", "right", "--height", "32", "--widthtype",
                "request", "--SetDockType", "true"},
               desktop, Process::Pipe::none);
  // The executable starts only after the panel's window is seen, so the tray is there when the
  // icon looks for one.
  ASSERT_TRUE(within(20s, [&] { return window_size(*xwininfo, desktop, "panel").has_value(); }))
      << "trayer did not come up";

  Process run({TALLYRUN_EXECUTABLE}, desktop, Process::Pipe::standard_output);
  const auto lines = run.lines(3);
  ASSERT_EQ(lines.size(), 3u);
  ASSERT_EQ(lines[2],
            "[Tallyrun] Running in system tray \u2014 right-click the icon to open dashboard.");
  // Declared outside the lambda so that the failure message can report the last size seen.
  std::optional<std::pair<int, int>> size;
  EXPECT_TRUE(within(20s,
                     [&] {
                       size = window_size(*xwininfo, desktop, "Tallyrun");
                       // A window that is missing or still tiny keeps the wait going: 1x1 is
                       // polled again, 24x24 passes.
                       return size && size->first >= 16 && size->second >= 16;
                     }))
      << "the embedded icon is "
      << (size ? std::to_string(size->first) + "x" + std::to_string(size->second) : "missing");
}

TEST_F(DesktopRunTest, NotificationFromAnotherThreadReachesTheServiceAndQuitEndsEverything) {
#if !defined(TRAY_NOTIFY_PROBE)
  GTEST_SKIP() << "built without the Linux tray";
#else
  DesktopSession& session = DesktopSession::get();
  if (!session.display() || !session.bus())
    GTEST_SKIP() << "needs Xvfb and dbus-daemon (Debian packages xvfb and dbus)";

  Process probe(
      {TRAY_NOTIFY_PROBE},
      environment({"DISPLAY=" + *session.display(), "DBUS_SESSION_BUS_ADDRESS=" + *session.bus()}),
      Process::Pipe::standard_output);
  const auto lines = probe.lines(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "[Tallyrun] Running in system tray \u2014 right-click the icon to open dashboard.");
  const std::string icon = (dir_ / "runtime" / "tallyrun" / "tallyrun.png").string();
  EXPECT_EQ(lines[1],
            "notified Tallyrun | Tallyrun \u2014 budget cap reached | Scraper hit its "
            "$5.00 cap and is now blocked. | " +
                icon)
      << "heading and body in their places, the drawn icon beside them";

  // The argument 59.25 tells the probe's dashboard child from any other child it may have.
  const auto dashboards = children_with(probe.pid(), "59.25");
  ASSERT_EQ(dashboards.size(), 1u);
  const auto status = probe.end_with(SIGUSR1);  // the probe's way to choose Quit
  ASSERT_TRUE(status.has_value()) << "Quit did not end the process";
  // Unlike the SIGTERM test, this one demands a normal exit with code 0; a process killed by
  // SIGUSR1 would fail here.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
  EXPECT_TRUE(within(10s, [&] { return ended(dashboards[0]); })) << "Quit left the dashboard";
#endif
}

}  // namespace
}  // namespace tallyrun::launcher
