// Finding the app window browser on Windows, probing the dashboard's port, and waiting for it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <set>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>

#include "launcher/dashboard_window.h"

namespace tallyrun::launcher {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr const char* URL = "http://localhost:8501";

struct LookupCase {
  const char* name;
  std::map<std::string, std::string> environment;
  std::set<std::string> files;
  std::optional<std::string> browser;  // nullopt: no app window
};

TEST(AppWindowCommand, PrefersChromeThenEdgeInTheirOrderOfPlaces) {
  const std::string chrome = "\\Google\\Chrome\\Application\\chrome.exe";
  const std::string edge = "\\Microsoft\\Edge\\Application\\msedge.exe";
  const std::map<std::string, std::string> windows = {
      {"ProgramFiles", "C:\\PF"},
      {"ProgramFiles(x86)", "C:\\PF86"},
      {"LOCALAPPDATA", "C:\\Users\\u\\AppData\\Local"}};
  const LookupCase cases[] = {
      {"chrome only under LOCALAPPDATA",
       windows,
       {"C:\\Users\\u\\AppData\\Local" + chrome},
       "C:\\Users\\u\\AppData\\Local" + chrome},
      {"chrome and edge",
       windows,
       {"C:\\PF86" + edge, "C:\\PF" + edge, "C:\\PF86" + chrome},
       "C:\\PF86" + chrome},
      {"chrome under both program directories",
       windows,
       {"C:\\PF" + chrome, "C:\\PF86" + chrome},
       "C:\\PF" + chrome},
      {"edge under both program directories",
       windows,
       {"C:\\PF" + edge, "C:\\PF86" + edge},
       "C:\\PF86" + edge},
      {"edge under ProgramFiles only", windows, {"C:\\PF" + edge}, "C:\\PF" + edge},
      {"neither", windows, {"C:\\PF\\Mozilla Firefox\\firefox.exe"}, std::nullopt},
      {"LOCALAPPDATA unset: relative path",
       {{"ProgramFiles", "C:\\PF"}},
       {"Google\\Chrome\\Application\\chrome.exe"},
       "Google\\Chrome\\Application\\chrome.exe"},
      {"nothing set: the default program directory",
       {},
       {"C:\\Program Files" + edge},
       "C:\\Program Files" + edge},
      {"ProgramFiles(x86) unset: ProgramFiles stands in",
       {{"ProgramFiles", "D:\\Apps"}},
       {"D:\\Apps" + edge},
       "D:\\Apps" + edge},
      {"a directory with a trailing separator",
       {{"ProgramFiles", "E:\\"}},
       {"E:\\Google\\Chrome\\Application\\chrome.exe"},
       "E:\\Google\\Chrome\\Application\\chrome.exe"},
  };
  for (const LookupCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> tested;
    const AppWindowLookup lookup{[&](const std::string& name) -> std::optional<std::string> {
                                   const auto found = c.environment.find(name);
                                   if (found == c.environment.end())
                                     return std::nullopt;
                                   return found->second;
                                 },
                                 [&](const std::string& path) {
                                   tested.push_back(path);
                                   return c.files.count(path) > 0;
                                 }};
    const auto command = windows_app_window_command(URL, lookup);
    if (!c.browser) {
      EXPECT_FALSE(command.has_value());
      EXPECT_EQ(tested.size(), 5u) << "every candidate is tried";
      continue;
    }
    ASSERT_TRUE(command.has_value());
    EXPECT_EQ(*command, (std::vector<std::string>{*c.browser, "--app=http://localhost:8501",
                                                  "--window-size=1440,900"}));
  }
}

TEST(AppWindowCommand, IsAbsentOutsideWindows) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows looks for a browser";
#else
  EXPECT_FALSE(app_window_command(URL).has_value());
#endif
  EXPECT_EQ(dashboard_url(8765), "http://localhost:8765");
}

// A port reserved by a bound socket that does not listen: connections to it are refused until
// listen() is called.
class ReservedPort {
 public:
  ReservedPort() : acceptor_(io_) {
    acceptor_.open(tcp::v4());
    acceptor_.bind({boost::asio::ip::address_v4::loopback(), 0});
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  void listen() { acceptor_.listen(); }
  tcp::socket accept() { return acceptor_.accept(); }

 private:
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
};

TEST(PortOpen, TellsAListenerFromARefusalAndSendsNothing) {
  ReservedPort port;
  EXPECT_FALSE(port_open(port.port()));
  port.listen();
  EXPECT_TRUE(port_open(port.port()));

  tcp::socket accepted = port.accept();
  char byte;
  boost::system::error_code error;
  EXPECT_EQ(boost::asio::read(accepted, boost::asio::buffer(&byte, 1), error), 0u);
  EXPECT_EQ(error, boost::asio::error::eof) << "the probe closes at once without a byte";
}

TEST(OpenWhenReady, OpensSoonAfterTheDashboardStartsToAnswer) {
  ReservedPort port;
  std::promise<Clock::time_point> opened;
  std::atomic<int> calls = 0;
  std::thread opener([&] {
    open_when_ready(port.port(), 60s, [&] {
      if (calls++ == 0)
        opened.set_value(Clock::now());
    });
  });
  std::this_thread::sleep_for(1200ms);
  const auto answering_from = Clock::now();
  port.listen();
  auto when = opened.get_future();
  const bool ready = when.wait_for(20s) == std::future_status::ready;
  opener.join();
  ASSERT_TRUE(ready);
  EXPECT_EQ(calls, 1);
  const auto opened_at = when.get();
  EXPECT_GE(opened_at, answering_from) << "opened before the dashboard answered";
  // One probe of at most a second and one pause of half a second lie between; the rest is slack
  // for a loaded machine.
  EXPECT_LT(opened_at - answering_from, 2500ms);
}

TEST(OpenWhenReady, OpensOnceWhenTheLimitPassesWithoutAnAnswer) {
  ReservedPort port;
  std::atomic<int> calls = 0;
  const auto started = Clock::now();
  open_when_ready(port.port(), 1s, [&] { ++calls; });
  const auto waited = Clock::now() - started;
  EXPECT_EQ(calls, 1);
  EXPECT_GE(waited, 1s);
  EXPECT_LT(waited, 3500ms) << "one last probe and pause at most, plus slack";
}

TEST(OpenWhenReady, AnOpenerThatThrowsEndsOnlyItsAttempt) {
  ReservedPort port;
  port.listen();
  int calls = 0;
  EXPECT_NO_THROW(open_when_ready(port.port(), 5s, [&] {
    ++calls;
    throw std::runtime_error("no browser");
  }));
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace tallyrun::launcher
