// The dashboard window on Windows as a user's machine shows it: the process environment's program
// directories, a browser file at one of the five places, started as an app window through
// CreateProcessW; with none of them, the URL handed to the default browser through the shell.

#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_browser_windows.h"
#include "launcher/dashboard_window.h"
#include "support/test_platform.h"

namespace tallyrun::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path CHROME = fs::path("Google") / "Chrome" / "Application" / "chrome.exe";
const fs::path EDGE = fs::path("Microsoft") / "Edge" / "Application" / "msedge.exe";
constexpr std::uint16_t PORT = 8501;

class DashboardWindowWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (launcher::app_window_command(launcher::dashboard_url(PORT)))
      GTEST_SKIP() << "Chrome or Edge is installed here: the stand-in would not be the one found";
    // A name beyond any one ANSI code page: the lookup and the start must stay wide.
    root_ = make_temp_dir("tallyrun-app-window-");
    places_ = root_ / fs::path(u8"Zo\u00eb \u0141uk\u00e1\u0161 \u5c71\u7530");
  }
  void TearDown() override {
    std::error_code ignored;
    if (!root_.empty())
      fs::remove_all(root_, ignored);
  }

  fs::path root_;
  fs::path places_;
};

TEST_F(DashboardWindowWindowsTest, BrowserAtEachPlaceOpensAsAnAppWindow) {
  const struct {
    const char* variable;
    fs::path browser;
  } places[] = {
      {"ProgramFiles", CHROME},    {"ProgramFiles(x86)", CHROME}, {"LOCALAPPDATA", CHROME},
      {"ProgramFiles(x86)", EDGE}, {"ProgramFiles", EDGE},
  };
  int round = 0;
  for (const auto& place : places) {
    SCOPED_TRACE(std::string(place.variable) + " " + place.browser.string());
    const fs::path directory = places_ / std::to_string(round++);
    const ScopedEnv pointed(place.variable, utf8(directory));
    FakeBrowser browser(directory / place.browser);

    launcher::open_dashboard(PORT);
    const auto start = browser.wait_for_start(30s);
    ASSERT_TRUE(start.has_value()) << "the browser was not started";
    EXPECT_EQ(start->program, utf8(directory / place.browser));
    EXPECT_EQ(start->arguments,
              (std::vector<std::string>{"--app=http://localhost:8501", "--window-size=1440,900"}));
  }
}

// The account's own LOCALAPPDATA as the system set it, where a per-user Chrome installs itself.
TEST_F(DashboardWindowWindowsTest, ChromeInstalledForTheUserIsFoundThroughTheRealEnvironment) {
  const wchar_t* local = _wgetenv(L"LOCALAPPDATA");
  if (local == nullptr || *local == L'\0')
    GTEST_SKIP() << "no LOCALAPPDATA in this environment";
  const fs::path google = fs::path(local) / "Google";
  if (fs::exists(google))
    GTEST_SKIP() << "a Google directory of the user's own is there; the test leaves it alone";
  struct Removed {
    fs::path path;
    ~Removed() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } removed{google};
  std::optional<BrowserStart> start;
  {
    FakeBrowser browser(google.parent_path() / CHROME);
    launcher::open_dashboard(PORT);
    start = browser.wait_for_start(30s);
  }
  ASSERT_TRUE(start.has_value()) << "the browser was not started";
  EXPECT_EQ(start->program, utf8(google.parent_path() / CHROME));
  EXPECT_EQ(start->arguments,
            (std::vector<std::string>{"--app=http://localhost:8501", "--window-size=1440,900"}));
}

// The open verb of the http scheme: HKEY_CLASSES_ROOT's, put back afterwards.
class HttpHandler {
 public:
  static constexpr const wchar_t* KEY = L"http\\shell\\open\\command";

  HttpHandler() {
    DWORD size = 0;
    if (RegGetValueW(HKEY_CLASSES_ROOT, KEY, nullptr, RRF_RT_REG_SZ, nullptr, nullptr, &size) ==
        ERROR_SUCCESS) {
      std::wstring value(size / sizeof(wchar_t), L'\0');
      if (RegGetValueW(HKEY_CLASSES_ROOT, KEY, nullptr, RRF_RT_REG_SZ, nullptr, value.data(),
                       &size) == ERROR_SUCCESS) {
        value.resize(size / sizeof(wchar_t) - 1);
        saved_ = value;
      }
    }
  }
  ~HttpHandler() {
    if (saved_)
      set(*saved_);
  }
  HttpHandler(const HttpHandler&) = delete;
  HttpHandler& operator=(const HttpHandler&) = delete;

  bool set(const std::wstring& command) {
    return RegSetKeyValueW(HKEY_CLASSES_ROOT, KEY, nullptr, REG_SZ, command.c_str(),
                           static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t))) ==
           ERROR_SUCCESS;
  }

 private:
  std::optional<std::wstring> saved_;
};

TEST_F(DashboardWindowWindowsTest, WithoutChromeOrEdgeTheDefaultBrowserOpensTheUrl) {
  // Windows itself picks the default browser through the user's choice, which no program may set;
  // Wine goes by the scheme's open verb.
  if (!running_under_wine())
    GTEST_SKIP() << "the default browser can be stood in for only under Wine";
  const fs::path stand_in = places_ / "default" / "browser.exe";
  FakeBrowser browser(stand_in);
  HttpHandler handler;
  ASSERT_TRUE(handler.set(L"\"" + stand_in.wstring() + L"\" \"%1\""));

  launcher::open_dashboard(PORT);
  const auto start = browser.wait_for_start(60s);
  ASSERT_TRUE(start.has_value()) << "the default browser was not asked";
  EXPECT_EQ(start->arguments, std::vector<std::string>{"http://localhost:8501"});
}

}  // namespace
}  // namespace tallyrun::testing
