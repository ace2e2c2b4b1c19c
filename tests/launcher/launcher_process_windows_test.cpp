// tallyrun.exe as a Windows user starts it: installed in a directory of its own, its output on a
// pipe (a script's redirection), its ports, configuration directory and program directories given
// through the environment.

#include <windows.h>
// tlhelp32.h needs windows.h first.
#include <tlhelp32.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "fake_browser_windows.h"
#include "launcher/windows_text.h"
#include "support/http_client.h"
#include "support/test_platform.h"

namespace tallyrun::testing {
namespace {

namespace fs = std::filesystem;
using boost::asio::ip::tcp;
using namespace std::chrono_literals;

std::uint16_t free_port() {
  boost::asio::io_context context;
  tcp::acceptor acceptor(context, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  return acceptor.local_endpoint().port();
}

// The program with its standard output on a pipe, its input and error on the null device;
// terminated at the end if it still runs.
class RunningProgram {
 public:
  RunningProgram(const fs::path& program, const std::vector<std::string>& arguments) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE write_end = nullptr;
    EXPECT_TRUE(CreatePipe(&output_, &write_end, &inheritable, 0));
    SetHandleInformation(output_, HANDLE_FLAG_INHERIT, 0);
    HANDLE null_device =
        CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inheritable, OPEN_EXISTING, 0, nullptr);
    std::wstring line;
    launcher::append_quoted(line, program.wstring());
    for (const auto& argument : arguments) {
      line += L' ';
      launcher::append_quoted(line, launcher::widen(argument));
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = null_device;
    startup.hStdOutput = write_end;
    startup.hStdError = null_device;
    PROCESS_INFORMATION info{};
    EXPECT_TRUE(CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                               CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info))
        << GetLastError();
    process_ = info.hProcess;
    if (info.hThread)
      CloseHandle(info.hThread);
    CloseHandle(write_end);
    CloseHandle(null_device);
  }

  ~RunningProgram() {
    end();
    CloseHandle(output_);
  }

  // Ends it at once, as Task Manager would; the children of its job go with it.
  void end() {
    if (process_ == nullptr)
      return;
    TerminateProcess(process_, 1);
    WaitForSingleObject(process_, 30000);
    CloseHandle(process_);
    process_ = nullptr;
  }

  // Reads standard output until `count` lines have arrived or the time is up; the lines as the
  // bytes came, without their line ends (CR LF).
  std::vector<std::string> lines(std::size_t count, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (static_cast<std::size_t>(std::count(text_.begin(), text_.end(), '\n')) < count &&
           std::chrono::steady_clock::now() < deadline) {
      DWORD available = 0;
      if (!PeekNamedPipe(output_, nullptr, 0, nullptr, &available, nullptr))
        break;  // the program has ended and its end is closed
      if (available == 0) {
        std::this_thread::sleep_for(50ms);
        continue;
      }
      char buffer[1024];
      DWORD got = 0;
      if (!ReadFile(output_, buffer, std::min<DWORD>(available, sizeof buffer), &got, nullptr))
        break;
      text_.append(buffer, got);
    }
    std::vector<std::string> result;
    std::size_t start = 0;
    for (std::size_t end; (end = text_.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string line = text_.substr(start, end - start);
      if (line.ends_with('\r'))
        line.pop_back();
      result.push_back(line);
    }
    return result;
  }

  // The exit code, waiting at most `limit`; nullopt when it is still running.
  std::optional<DWORD> exit_code(std::chrono::milliseconds limit) {
    if (WaitForSingleObject(process_, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0)
      return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    return code;
  }

  DWORD process_id() const { return GetProcessId(process_); }

  // Whether the bytes came with Windows line ends.
  bool lines_end_with_crlf() const {
    return !text_.empty() && text_.find('\n') > 0 && text_[text_.find('\n') - 1] == '\r';
  }

 private:
  HANDLE process_ = nullptr;
  HANDLE output_ = nullptr;
  std::string text_;
};

bool answers(std::uint16_t port, std::chrono::seconds limit = 60s) {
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

// The first process of program `name` whose parent is `parent`, or 0. (A console program has a
// console host among its children too.)
DWORD child_of(DWORD parent, const wchar_t* name) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE)
    return 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  DWORD child = 0;
  for (BOOL more = Process32FirstW(snapshot, &entry); more && child == 0;
       more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ParentProcessID == parent && entry.th32ProcessID != parent &&
        _wcsicmp(entry.szExeFile, name) == 0)
      child = entry.th32ProcessID;
  }
  CloseHandle(snapshot);
  return child;
}

class LauncherProcessWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Under a user name beyond any one ANSI code page, as a user's own directories are.
    root_ = make_temp_dir("tallyrun-launcher-");
    home_ = root_ / fs::path(u8"Zo\u00eb \u0141uk\u00e1\u0161 \u5c71\u7530");
    const fs::path install = home_ / "Programs" / "Tallyrun";
    fs::create_directories(install);
    program_ = install / "tallyrun.exe";
    fs::copy_file(TALLYRUN_EXECUTABLE, program_);
    fs::copy_file(DASHBOARD_PAGE, install / "dashboard.html");
    proxy_port_ = free_port();
    do {
      dashboard_port_ = free_port();
    } while (dashboard_port_ == proxy_port_);
    settings_.emplace_back("TALLYRUN_CONFIG_DIR", utf8(home_ / "config"));
    settings_.emplace_back("TALLYRUN_LOCAL_API_KEY", "trk_launcher-test");
    settings_.emplace_back("PROXY_PORT", std::to_string(proxy_port_));
    settings_.emplace_back("PORT", std::to_string(dashboard_port_));
    settings_.emplace_back("REPL_ID", std::nullopt);
    settings_.emplace_back("REPLIT_DEPLOYMENT", std::nullopt);
    // The app window's browser is looked for here first; nothing reaches the default browser.
    settings_.emplace_back("LOCALAPPDATA", utf8(home_ / "AppData" / "Local"));
  }
  void TearDown() override {
    std::error_code ignored;
    for (int attempt = 0; attempt < 50 && fs::exists(root_); ++attempt) {
      fs::remove_all(root_, ignored);  // a program just ended may hold its file a moment longer
      if (fs::exists(root_))
        std::this_thread::sleep_for(100ms);
    }
  }

  struct Setting {
    Setting(std::string name, std::optional<std::string> value)
        : name(std::move(name)), value(std::move(value)) {}
    std::string name;
    std::optional<std::string> value;
  };

  // The settings, `extra` in place of those of the same name, as environment variables of this
  // process, which the program inherits; each variable is set once, so that each is put back.
  std::vector<std::unique_ptr<ScopedEnv>> apply(const std::vector<Setting>& extra = {}) const {
    std::vector<Setting> merged = extra;
    for (const Setting& setting : settings_) {
      if (std::none_of(extra.begin(), extra.end(),
                       [&](const Setting& other) { return other.name == setting.name; }))
        merged.push_back(setting);
    }
    std::vector<std::unique_ptr<ScopedEnv>> applied;
    for (const Setting& setting : merged)
      applied.push_back(std::make_unique<ScopedEnv>(setting.name, setting.value));
    return applied;
  }

  fs::path root_;
  fs::path home_;
  fs::path program_;
  std::uint16_t proxy_port_ = 0;
  std::uint16_t dashboard_port_ = 0;
  std::vector<Setting> settings_;
};

TEST_F(LauncherProcessWindowsTest, DesktopRunPrintsUtf8AndOpensAnAppWindowThatOutlivesIt) {
  FakeBrowser browser(home_ / "AppData" / "Local" / "Google" / "Chrome" / "Application" /
                      "chrome.exe");
  const auto environment = apply();
  RunningProgram run(program_, {});
  auto lines = run.lines(3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "[Tallyrun] Starting proxy on port " + std::to_string(proxy_port_) + "...");
  EXPECT_EQ(lines[1],
            "[Tallyrun] Starting dashboard on port " + std::to_string(dashboard_port_) + "...");
  // With a desktop (the Wine test run has an X display) the program shows its tray icon; without
  // one it runs browser-only. Either line carries the dash as its three UTF-8 bytes, not as the
  // bytes of a code page's letters.
  const std::string tray_line =
      "[Tallyrun] Running in system tray \xE2\x80\x94 right-click the icon to open dashboard.";
  if (lines[2] != tray_line) {
    EXPECT_TRUE(lines[2].starts_with("[Tallyrun] ")) << lines[2];
    EXPECT_TRUE(lines[2].ends_with(" \xE2\x80\x94 running in browser-only mode.")) << lines[2];
    lines = run.lines(4);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[3], "[Tallyrun] Open http://localhost:" + std::to_string(dashboard_port_) +
                            " in your browser.");
  }
  EXPECT_TRUE(run.lines_end_with_crlf()) << "a Windows program's lines end with CR LF";

  const auto agents =
      http_request(proxy_port_, "GET", "/agents", {{"x-api-key", "trk_launcher-test"}});
  EXPECT_EQ(agents.status, 200u);
  ASSERT_TRUE(answers(dashboard_port_));

  const auto start = browser.wait_for_start(60s);
  ASSERT_TRUE(start.has_value()) << "no app window was opened";
  EXPECT_EQ(start->arguments,
            (std::vector<std::string>{"--app=http://localhost:" + std::to_string(dashboard_port_),
                                      "--window-size=1440,900"}));

  // The dashboard child goes with the program; the browser is the user's and stays.
  run.end();
  EXPECT_TRUE(browser.running()) << "the browser was ended with the program";
  bool dashboard_gone = false;
  for (int attempt = 0; attempt < 100 && !dashboard_gone; ++attempt) {
    try {
      http_request(dashboard_port_, "GET", "/");
      std::this_thread::sleep_for(100ms);
    } catch (const std::exception&) {
      dashboard_gone = true;
    }
  }
  EXPECT_TRUE(dashboard_gone) << "the dashboard child outlived the program";
}

TEST_F(LauncherProcessWindowsTest, HostedRunEndsWithItsDashboard) {
  const auto environment = apply({{"REPL_ID", "hosted"}});
  RunningProgram run(program_, {});
  const auto lines = run.lines(3, 10s);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.size(), 2u) << "a hosted run shows no browser-only lines";
  ASSERT_TRUE(answers(dashboard_port_));

  const DWORD dashboard_id = child_of(run.process_id(), L"tallyrun.exe");
  ASSERT_NE(dashboard_id, 0u) << "no dashboard child";
  HANDLE dashboard = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, dashboard_id);
  ASSERT_NE(dashboard, nullptr);
  TerminateProcess(dashboard, 1);
  CloseHandle(dashboard);
  EXPECT_EQ(run.exit_code(30s), 0u);
}

TEST_F(LauncherProcessWindowsTest, ProxyThatCannotBindLeavesItsTraceWithTheConfiguration) {
  // Every port of the proxy's range is taken by another listener, below the ephemeral range.
  boost::asio::io_context context;
  std::vector<tcp::acceptor> held;
  std::uint16_t start = 0;
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> first(20000, 32000 - 16);
  for (int attempt = 0; attempt < 100 && held.size() < 16; ++attempt) {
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
  if (dashboard_port_ >= start && dashboard_port_ <= start + 15)
    dashboard_port_ = free_port();

  const auto environment = apply({{"REPL_ID", "hosted"},
                                  {"PROXY_PORT", std::to_string(start)},
                                  {"PORT", std::to_string(dashboard_port_)}});
  RunningProgram run(program_, {});
  const auto lines = run.lines(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[Tallyrun] Starting proxy on port " + std::to_string(start) + "...");
  ASSERT_TRUE(answers(dashboard_port_));
  // An installed run writes nothing beside its executable: the trace goes with the configuration,
  // in a directory whose name no ANSI code page holds.
  EXPECT_FALSE(fs::exists(program_.parent_path() / "proxy_error.log"));
  const fs::path log = home_ / "config" / "proxy_error.log";
  ASSERT_TRUE(fs::exists(log));
  std::ifstream in(log);
  const std::string trace((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(trace.find(std::to_string(start)), std::string::npos) << trace;
}

TEST_F(LauncherProcessWindowsTest, PortSettingThatIsNotAPortEndsTheProgram) {
  for (const Setting& bad : {Setting("PROXY_PORT", "eighty"), Setting("PORT", "70000")}) {
    SCOPED_TRACE(bad.name);
    const auto environment = apply({bad});
    RunningProgram run(program_, {});
    const auto lines = run.lines(1, 30s);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("[Tallyrun] ")) << lines[0];
    EXPECT_NE(lines[0].find(bad.name), std::string::npos) << lines[0];
    EXPECT_EQ(run.exit_code(30s), 2u);
  }
}

TEST_F(LauncherProcessWindowsTest, VersionIsPrintedAndNothingElseHappens) {
  const auto environment = apply({{"PROXY_PORT", "eighty"}});
  RunningProgram run(program_, {"--version", "--run-dashboard"});
  EXPECT_EQ(run.lines(2, 30s), std::vector<std::string>{"tallyrun " TALLYRUN_PROJECT_VERSION});
  EXPECT_EQ(run.exit_code(30s), 0u);
  EXPECT_FALSE(fs::exists(home_ / "config")) << "no configuration directory made";
}

}  // namespace
}  // namespace tallyrun::testing
