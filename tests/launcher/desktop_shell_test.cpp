// The shell's logic over a fake tray backend: the order of the set-up, the menu, notifications
// that must never reach the caller, and Quit.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <unistd.h>

#include "launcher/desktop_shell.h"
#include "proxy/notifications.h"
#include "support/test_platform.h"

namespace tallyrun::launcher {
namespace {

// What the fake backend saw; outlives the backend, which the shell owns.
struct Seen {
  // Guards the attempt count and the list, which show_notification() may change from another
  // thread. The tests read them without it, after joining that thread.
  std::mutex mutex;
  // Stays empty when create_icon() throws, so a value means that the icon was created.
  std::optional<TrayIcon> icon;
  // Both flags start at the opposite of what the order test expects, so a backend method that was
  // never called fails the test too.
  bool hook_set_at_creation = true;
  bool hook_set_in_loop = false;
  // Counted before a failure is thrown, so failed attempts are included here but not in the list
  // below.
  int notification_attempts = 0;
  std::vector<std::pair<std::string, std::string>> notifications;  // heading, body
};

// The two notify failures differ in what is thrown: a std::exception, or an int that a handler for
// std::exception would miss.
enum class Failure { none, create_icon, notify_std, notify_other };

class FakeBackend final : public TrayBackend {
 public:
  // The callbacks let a test act at the very moment the shell is inside create_icon() or run();
  // empty ones are skipped.
  FakeBackend(Seen& seen, Failure failure = Failure::none, std::function<void()> in_loop = {},
              std::function<void()> in_create = {})
      : seen_(seen),
        failure_(failure),
        in_loop_(std::move(in_loop)),
        in_create_(std::move(in_create)) {}

  void create_icon(const TrayIcon& icon) override {
    // The hook is looked at before the callback or the failure can change anything, and the icon
    // is stored last.
    seen_.hook_set_at_creation = proxy_server::notify_hook_set();
    if (in_create_)
      in_create_();
    if (failure_ == Failure::create_icon)
      throw std::runtime_error("no status notifier host");
    seen_.icon = icon;
  }

  void show_notification(const std::string& heading, const std::string& body) override {
    // The guard also unlocks when one of the throws below leaves the function.
    std::lock_guard guard(seen_.mutex);
    ++seen_.notification_attempts;
    if (failure_ == Failure::notify_std)
      throw std::runtime_error("notification service gone");
    if (failure_ == Failure::notify_other)
      throw 42;
    seen_.notifications.emplace_back(heading, body);
  }

  // There is no real event loop: this returns once the callback does, so the shell's run() returns
  // to the test as well.
  void run() override {
    seen_.hook_set_in_loop = proxy_server::notify_hook_set();
    if (in_loop_)
      in_loop_();
  }

  void stop() override {
    // Raw write: the process may end before any stdio buffer is flushed.
    constexpr char line[] = "icon stopped\n";
    // One is taken off for the terminating NUL, leaving the 13 bytes of the text and its newline.
    [[maybe_unused]] auto ignored = ::write(STDERR_FILENO, line, sizeof line - 1);
  }

 private:
  Seen& seen_;
  Failure failure_;
  std::function<void()> in_loop_;
  std::function<void()> in_create_;
};

class DesktopShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if !defined(TALLYRUN_HAVE_TRAY_IMAGE)
    GTEST_SKIP() << "built without a drawing facility: the shell cannot draw its icon";
#endif
    // The hook is shared by the whole process, so one left over from another test would falsify
    // the checks for it.
    proxy_server::clear_notify_hook();
  }
  void TearDown() override {
    // This runs while shell_ still exists, so no hook outlasts the fixture.
    proxy_server::clear_notify_hook();
  }

  ChildProcess dashboard_;
  int windows_opened_ = 0;
  Seen seen_;
  // Declared last and therefore destroyed first: its window callback uses the fixture, and the
  // backend it owns holds a reference to seen_.
  DesktopShell shell_{dashboard_, [this] { ++windows_opened_; }};
};

TEST_F(DesktopShellTest, CreatesTheIconThenInstallsTheHookThenRunsTheLoop) {
  const bool ran = shell_.run(std::make_unique<FakeBackend>(seen_, Failure::none, [] {
    // The proxy raises its notifications on its own thread.
    std::thread proxy([] {
      proxy_server::notify("Tallyrun — budget cap reached", "Scraper hit its $5.00 cap.");
    });
    // Joined inside the loop, so the notification is complete before run() returns and the list
    // can be read without the lock.
    proxy.join();
  }));
  EXPECT_TRUE(ran);
  EXPECT_FALSE(seen_.hook_set_at_creation) << "the hook comes only after the icon";
  EXPECT_TRUE(seen_.hook_set_in_loop) << "the hook is in place before the loop runs";
  EXPECT_THAT(seen_.notifications,
              ::testing::ElementsAre(
                  ::testing::Pair("Tallyrun — budget cap reached", "Scraper hit its $5.00 cap.")));

  ASSERT_TRUE(seen_.icon.has_value());
  EXPECT_EQ(seen_.icon->name, "tallyrun");
  EXPECT_EQ(seen_.icon->title, "Tallyrun");
  EXPECT_EQ(seen_.icon->image.size, 64);
  // One pixel near the middle of the 64 by 64 image is enough to tell a drawing from an empty
  // buffer.
  EXPECT_EQ(seen_.icon->image.pixel(32, 35), GREEN_DARK) << "the drawn image, not a blank one";
}

TEST_F(DesktopShellTest, MenuIsTitleSeparatorOpenDashboardSeparatorQuit) {
  ASSERT_TRUE(shell_.run(std::make_unique<FakeBackend>(seen_)));
  ASSERT_TRUE(seen_.icon.has_value());
  const auto& menu = seen_.icon->menu;
  ASSERT_EQ(menu.size(), 5u);
  struct Expected {
    const char* text;
    bool enabled;
    bool separator;
  };
  const Expected expected[] = {{"\U0001F512 Tallyrun", false, false},
                               {"", false, true},
                               {"Open Dashboard", true, false},
                               {"", false, true},
                               {"Quit", true, false}};
  for (std::size_t i = 0; i < menu.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(menu[i].separator, expected[i].separator);
    // A separator's text, state and action are not compared.
    if (expected[i].separator)
      continue;
    EXPECT_EQ(menu[i].text, expected[i].text);
    EXPECT_EQ(menu[i].enabled, expected[i].enabled);
    // An action belongs to exactly the enabled entries; the title has none.
    EXPECT_EQ(bool(menu[i].action), expected[i].enabled);
  }
  // Called after run() has returned: the actions depend on the shell, which is still alive.
  menu[2].action();
  menu[2].action();
  EXPECT_EQ(windows_opened_, 2) << "each choice opens its own window, at once";
}

TEST_F(DesktopShellTest, NotificationBeforeTheIconExistsIsNotShown) {
  // Tried directly and through the proxy, as neither a backend nor a hook exists yet.
  shell_.notify("early", "before any backend");
  proxy_server::notify("early", "before the hook");
  // Raised while the facility is still creating the icon: the reference is not set yet.
  ASSERT_TRUE(shell_.run(std::make_unique<FakeBackend>(seen_, Failure::none, nullptr, [this] {
    shell_.notify("early", "while the icon is being created");
  })));
  // Attempts are checked rather than shown notifications, so that even a call that failed would be
  // noticed.
  EXPECT_EQ(seen_.notification_attempts, 0);
  shell_.notify("late", "after the icon");
  EXPECT_EQ(seen_.notification_attempts, 1);
}

TEST_F(DesktopShellTest, WithoutATrayThereIsNoIconAndNoHook) {
  // A null backend and one whose create_icon() throws must end alike: run() gives false and
  // installs no hook.
  EXPECT_FALSE(shell_.run(nullptr));
  EXPECT_FALSE(proxy_server::notify_hook_set());

  EXPECT_FALSE(shell_.run(std::make_unique<FakeBackend>(seen_, Failure::create_icon)));
  EXPECT_FALSE(proxy_server::notify_hook_set()) << "browser-only mode never sets the hook";
  shell_.notify("Tallyrun — budget cap reached", "nobody to show it");
  // The backend that failed to create its icon must not be asked to show anything later.
  EXPECT_EQ(seen_.notification_attempts, 0);
}

TEST_F(DesktopShellTest, FailingNotificationNeverReachesTheCaller) {
  for (const Failure failure : {Failure::notify_std, Failure::notify_other}) {
    SCOPED_TRACE(static_cast<int>(failure));
    // A new record and shell for each kind of failure, so the count starts from zero.
    Seen seen;
    ChildProcess none;
    DesktopShell shell(none, [] {});
    ASSERT_TRUE(shell.run(std::make_unique<FakeBackend>(seen, failure)));
    // notify() is noexcept: anything escaping it would end the test binary.
    shell.notify("Tallyrun — nearing budget cap", "first");
    // The first notification goes straight to the shell, this one through the installed hook on
    // another thread; together they make the two attempts expected below.
    std::thread proxy([] { proxy_server::notify("Tallyrun — nearing budget cap", "second"); });
    proxy.join();
    EXPECT_EQ(seen.notification_attempts, 2) << "a failure does not turn notifications off";
  }
}

// Written to standard error because that is the output a death test matches against.
void announce_exit_handler() {
  constexpr char line[] = "exit handlers ran\n";
  [[maybe_unused]] auto ignored = ::write(STDERR_FILENO, line, sizeof line - 1);
}

TEST_F(DesktopShellTest, QuitStopsTheIconEndsTheDashboardAndExitsAtOnce) {
  if (!tallyrun::testing::death_tests_fork())
    GTEST_SKIP() << "the quitting process must be the one that started the dashboard child, which "
                    "a death test here is not";
  // The shell was built around dashboard_ when it held no process; assigning to the same object
  // gives it a child to end.
  dashboard_ = ChildProcess::start("/bin/sleep", {"30"});
  ASSERT_TRUE(shell_.run(std::make_unique<FakeBackend>(seen_)));
  ASSERT_TRUE(seen_.icon.has_value());
  const auto& quit = seen_.icon->menu.at(4);
  ASSERT_EQ(quit.text, "Quit");
  // The statement runs in a forked process, so neither the exit handler nor the exit touches the
  // test binary. Seeing the first text without the second shows that Quit stops the icon but skips
  // the exit handlers.
  EXPECT_EXIT(
      {
        std::atexit(announce_exit_handler);
        quit.action();
      },
      ::testing::ExitedWithCode(0),
      ::testing::AllOf(::testing::HasSubstr("icon stopped"),
                       ::testing::Not(::testing::HasSubstr("exit handlers ran"))));
  // The test binary is still the parent of the sleep and can collect its status: 128 + 15 = 143
  // for SIGTERM, where a sleep that ran its full 30 seconds would give 0.
  EXPECT_EQ(dashboard_.wait(), 128 + SIGTERM) << "the dashboard child was terminated";
}

}  // namespace
}  // namespace tallyrun::launcher
