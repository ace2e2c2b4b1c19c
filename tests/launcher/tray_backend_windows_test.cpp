// The Windows tray on a real notification area (Wine's explorer under the tests): the icon as
// Shell_NotifyIconW receives it, the popup menu that the icon's click event opens, the commands
// its entries send, balloons asked for from another thread, and stop().
//
// Every Shell_NotifyIconW call of this program is recorded, with the shell's answer, by a
// recorder put in the call's import slot.

#include <windows.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <ostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "launcher/desktop_shell.h"
#include "launcher/tray_backend.h"
#include "proxy/notifications.h"

// The import slot through which every call of Shell_NotifyIconW in this program goes.
extern "C" decltype(&Shell_NotifyIconW) __imp_Shell_NotifyIconW;

namespace tallyrun::launcher {

void PrintTo(const Rgba& colour, std::ostream* out);  // tray_image_test.cpp's

namespace {

using namespace std::chrono_literals;

// The hidden window's side of the shell's protocol: its class, and the message the shell sends
// it for the icon's mouse events.
constexpr wchar_t WINDOW_CLASS[] = L"TallyrunTrayWindow";
constexpr UINT TRAY_EVENT = WM_APP + 1;

struct ShellCall {
  DWORD message = 0;
  NOTIFYICONDATAW data{};
  BOOL accepted = FALSE;
  DWORD thread = 0;
};

class ShellCalls {
 public:
  static ShellCalls& instance() {
    static ShellCalls calls;
    return calls;
  }

  void install() {
    std::lock_guard guard(mutex_);
    calls_.clear();
    real_ = __imp_Shell_NotifyIconW;
    replace_slot(&ShellCalls::record);
  }
  void uninstall() { replace_slot(real_); }

  // The real Shell_NotifyIconW, unrecorded.
  BOOL call(DWORD message, NOTIFYICONDATAW& data) const { return real_(message, &data); }

  std::vector<ShellCall> of(DWORD message) {
    std::lock_guard guard(mutex_);
    std::vector<ShellCall> found;
    for (const ShellCall& call : calls_) {
      if (call.message == message)
        found.push_back(call);
    }
    return found;
  }

  // Waits up to `limit` for `count` calls of `message`.
  std::vector<ShellCall> await(DWORD message, std::size_t count,
                               std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<ShellCall> found = of(message);
    while (found.size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      found = of(message);
    }
    return found;
  }

 private:
  static BOOL WINAPI record(DWORD message, PNOTIFYICONDATAW data) {
    ShellCalls& calls = instance();
    const BOOL accepted = calls.real_(message, data);
    std::lock_guard guard(calls.mutex_);
    calls.calls_.push_back({message, *data, accepted, GetCurrentThreadId()});
    return accepted;
  }

  static void replace_slot(decltype(&Shell_NotifyIconW) function) {
    DWORD protection = 0;
    VirtualProtect(&__imp_Shell_NotifyIconW, sizeof function, PAGE_READWRITE, &protection);
    __imp_Shell_NotifyIconW = function;
    VirtualProtect(&__imp_Shell_NotifyIconW, sizeof function, protection, &protection);
  }

  std::mutex mutex_;
  std::vector<ShellCall> calls_;
  decltype(&Shell_NotifyIconW) real_ = nullptr;
};

// A filled 64 x 64 picture: green, with a transparent top-left corner.
TrayImage test_image() {
  TrayImage image;
  image.size = 64;
  image.rgba.resize(64 * 64 * 4);
  for (std::size_t i = 0; i < image.rgba.size(); i += 4) {
    image.rgba[i] = GREEN.r;
    image.rgba[i + 1] = GREEN.g;
    image.rgba[i + 2] = GREEN.b;
    image.rgba[i + 3] = GREEN.a;
  }
  for (std::size_t at : {std::size_t{0}, std::size_t{1}, std::size_t{64}}) {
    for (int channel = 0; channel < 4; ++channel)
      image.rgba[at * 4 + channel] = 0;
  }
  return image;
}

HWND tray_window_of(DWORD thread) {
  HWND found = nullptr;
  EnumThreadWindows(
      thread,
      [](HWND window, LPARAM result) -> BOOL {
        wchar_t name[64] = {};
        GetClassNameW(window, name, 64);
        if (std::wstring(name) != WINDOW_CLASS)
          return TRUE;
        *reinterpret_cast<HWND*>(result) = window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

// The popup menu window that `thread` shows, waited for up to ten seconds.
HWND await_menu_of(DWORD thread) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    HWND found = nullptr;
    EnumThreadWindows(
        thread,
        [](HWND window, LPARAM result) -> BOOL {
          wchar_t name[16] = {};
          GetClassNameW(window, name, 16);
          if (std::wstring(name) != L"#32768" || !IsWindowVisible(window))
            return TRUE;
          *reinterpret_cast<HWND*>(result) = window;
          return FALSE;
        },
        reinterpret_cast<LPARAM>(&found));
    if (found != nullptr)
      return found;
    std::this_thread::sleep_for(20ms);
  }
  return nullptr;
}

// Waits up to `limit` for `thread` to leave its popup menu.
bool await_menu_closed(DWORD thread, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    GUITHREADINFO info{};
    info.cbSize = sizeof info;
    if (GetGUIThreadInfo(thread, &info) && (info.flags & GUI_INMENUMODE) == 0)
      return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

void press(HWND window, WPARAM key) {
  PostMessageW(window, WM_KEYDOWN, key, 1);
  PostMessageW(window, WM_KEYUP, key, 1u | (1u << 30) | (1u << 31));
}

struct MenuEntry {
  std::wstring text;
  bool separator = false;
  bool grayed = false;
  UINT command = 0;
};

// The entries of the popup menu shown in `window`, read while it is open.
std::vector<MenuEntry> entries_of(HWND window) {
  auto* menu = reinterpret_cast<HMENU>(SendMessageW(window, MN_GETHMENU, 0, 0));
  std::vector<MenuEntry> entries;
  const int count = menu != nullptr ? GetMenuItemCount(menu) : 0;
  for (int i = 0; i < count; ++i) {
    wchar_t text[128] = {};
    MENUITEMINFOW item{};
    item.cbSize = sizeof item;
    item.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_ID | MIIM_STRING;
    item.dwTypeData = text;
    item.cch = 128;
    if (!GetMenuItemInfoW(menu, static_cast<UINT>(i), TRUE, &item))
      break;
    entries.push_back({text, (item.fType & MFT_SEPARATOR) != 0, (item.fState & MFS_GRAYED) != 0,
                       item.wID});
  }
  return entries;
}

struct OpenMenu {
  HWND window = nullptr;
  std::vector<MenuEntry> entries;
};

// The popup menu that `thread` shows, with its entries, waited for up to ten seconds. The window
// of a menu just closed may still be visible for a moment, without a menu.
OpenMenu await_open_menu(DWORD thread) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  OpenMenu open;
  while (std::chrono::steady_clock::now() < deadline) {
    open.window = await_menu_of(thread);
    if (open.window == nullptr)
      break;
    open.entries = entries_of(open.window);
    if (!open.entries.empty())
      return open;
    std::this_thread::sleep_for(20ms);
  }
  return {};
}

// The backend run on a loop thread of its own, as the shell runs it on the main thread. Its menu
// is the shell's, title, line, "Open Dashboard", line, Quit, but every item has an action that
// notes the thread it ran on (the disabled title's must never run); Quit stops the backend.
class WindowsTrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ShellCalls::instance().install();
    std::promise<void> ready;
    loop_ = std::thread([this, &ready] { run_loop(ready); });
    ready.get_future().wait();
    ASSERT_NE(backend_, nullptr) << "no tray: " << missing_;
    ASSERT_TRUE(created_) << "create_icon failed";
    window_ = tray_window_of(loop_thread_);
    ASSERT_NE(window_, nullptr) << "the tray's window is not the loop thread's";
  }

  // Opens the menu as a click on the icon does, reads its entries and closes it again.
  std::vector<MenuEntry> menu_from_click(UINT click) {
    PostMessageW(window_, TRAY_EVENT, 1, click);
    OpenMenu menu = await_open_menu(loop_thread_);
    if (menu.window == nullptr)
      return {};
    press(menu.window, VK_ESCAPE);
    EXPECT_TRUE(await_menu_closed(loop_thread_)) << "Escape did not close the menu";
    return menu.entries;
  }

  // The command of the entry with `text` in the menu a click shows.
  UINT command_of(const std::wstring& text) {
    for (const MenuEntry& entry : menu_from_click(WM_RBUTTONUP)) {
      if (entry.text == text)
        return entry.command;
    }
    ADD_FAILURE() << "no menu entry for the text";
    return 0;
  }

  void choose(UINT command) { PostMessageW(window_, WM_COMMAND, MAKEWPARAM(command, 0), 0); }

  void TearDown() override {
    if (loop_.joinable()) {
      if (!loop_ended_.load()) {
        if (HWND menu = FindWindowW(L"#32768", nullptr); menu != nullptr) {
          press(menu, VK_ESCAPE);
          await_menu_closed(loop_thread_);
        }
        PostThreadMessageW(loop_thread_, WM_QUIT, 0, 0);
      }
      loop_.join();
    }
    ShellCalls::instance().uninstall();
  }

  std::vector<TrayMenuItem> menu() {
    return {
        {"\U0001F512 Tallyrun", [this] { title_ran_on_.push_back(GetCurrentThreadId()); }, false},
        TrayMenuItem::line(),
        {"Open Dashboard", [this] { opened_on_.push_back(GetCurrentThreadId()); }, true},
        TrayMenuItem::line(),
        {"Quit", [this] { backend_->stop(); }, true},
    };
  }

  bool await_loop_end(std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!loop_ended_.load() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    return loop_ended_.load();
  }

  // Whether the shell still knows the icon: it accepts a change of the tip only then.
  bool shell_knows_icon() {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window_;
    data.uID = added_id_;
    data.uFlags = NIF_TIP;
    wcscpy(data.szTip, L"Tallyrun");
    return ShellCalls::instance().call(NIM_MODIFY, data) != FALSE;
  }

  std::thread loop_;
  DWORD loop_thread_ = 0;
  std::unique_ptr<TrayBackend> owned_;  // the loop thread's, destroyed there
  TrayBackend* backend_ = nullptr;
  std::string missing_;
  bool created_ = false;
  std::atomic<bool> loop_ended_{false};
  HWND window_ = nullptr;
  UINT added_id_ = 0;
  // Written on the loop thread, read once it has ended.
  std::vector<DWORD> opened_on_;
  std::vector<DWORD> title_ran_on_;

 private:
  void run_loop(std::promise<void>& ready) {
    loop_thread_ = GetCurrentThreadId();
    owned_ = open_tray_backend(&missing_);
    backend_ = owned_.get();
    if (backend_ != nullptr) {
      try {
        backend_->create_icon({"tallyrun", test_image(), "Tallyrun", menu()});
        created_ = true;
      } catch (...) {
      }
    }
    const auto added = ShellCalls::instance().of(NIM_ADD);
    if (!added.empty())
      added_id_ = added.front().data.uID;
    ready.set_value();
    if (created_)
      backend_->run();
    owned_.reset();  // the window goes on the thread that made it
    loop_ended_.store(true);
  }
};

TEST_F(WindowsTrayTest, IconIsAddedWithItsPictureTipAndCallback) {
  const std::vector<ShellCall> added = ShellCalls::instance().of(NIM_ADD);
  ASSERT_EQ(added.size(), 1u);
  const ShellCall& add = added.front();
  EXPECT_TRUE(add.accepted) << "the notification area refused the icon";
  EXPECT_EQ(add.thread, loop_thread_);
  EXPECT_EQ(add.data.hWnd, window_);
  EXPECT_EQ(add.data.uFlags & (NIF_ICON | NIF_MESSAGE | NIF_TIP),
            UINT(NIF_ICON | NIF_MESSAGE | NIF_TIP));
  EXPECT_EQ(add.data.uCallbackMessage, TRAY_EVENT);
  EXPECT_EQ(std::wstring(add.data.szTip), L"Tallyrun");
  EXPECT_TRUE(shell_knows_icon());

  // The icon's colour bitmap holds the picture's pixels, channel for channel, alpha included.
  ICONINFO info{};
  ASSERT_TRUE(GetIconInfo(add.data.hIcon, &info));
  BITMAPINFO format{};
  format.bmiHeader.biSize = sizeof format.bmiHeader;
  format.bmiHeader.biWidth = 64;
  format.bmiHeader.biHeight = -64;
  format.bmiHeader.biPlanes = 1;
  format.bmiHeader.biBitCount = 32;
  format.bmiHeader.biCompression = BI_RGB;
  std::vector<unsigned char> bgra(64 * 64 * 4);
  HDC screen = GetDC(nullptr);
  const int rows = GetDIBits(screen, info.hbmColor, 0, 64, bgra.data(), &format, DIB_RGB_COLORS);
  ReleaseDC(nullptr, screen);
  DeleteObject(info.hbmColor);
  DeleteObject(info.hbmMask);
  ASSERT_EQ(rows, 64);
  const auto pixel = [&bgra](int x, int y) {
    const unsigned char* at = &bgra[(std::size_t(y) * 64 + x) * 4];
    return Rgba{at[2], at[1], at[0], at[3]};
  };
  EXPECT_EQ(pixel(0, 0).a, 0);
  EXPECT_EQ(pixel(1, 0).a, 0);
  EXPECT_EQ(pixel(0, 1).a, 0);
  EXPECT_EQ(pixel(2, 0), GREEN);
  EXPECT_EQ(pixel(40, 50), GREEN);
}

TEST_F(WindowsTrayTest, ClickOnTheIconShowsTheMenuAndItsCommandsRunOnTheLoopThread) {
  std::vector<MenuEntry> shown;
  for (const UINT click : {UINT(WM_RBUTTONUP), UINT(WM_LBUTTONUP)}) {
    SCOPED_TRACE(click == WM_RBUTTONUP ? "right click" : "left click");
    shown = menu_from_click(click);
    ASSERT_EQ(shown.size(), 5u) << "no menu, or not the five entries";
    EXPECT_EQ(shown[0].text, L"\U0001F512 Tallyrun");
    EXPECT_TRUE(shown[0].grayed);
    EXPECT_TRUE(shown[1].separator);
    EXPECT_EQ(shown[2].text, L"Open Dashboard");
    EXPECT_FALSE(shown[2].grayed);
    EXPECT_TRUE(shown[3].separator);
    EXPECT_EQ(shown[4].text, L"Quit");
    EXPECT_FALSE(shown[4].grayed);
  }
  ASSERT_EQ(opened_on_.size(), 0u) << "closing the menu chose an entry";

  // The commands as the menu sends them when an entry is chosen: the disabled title's and one
  // that is no entry's do nothing; Quit comes last, so that all before it have been handled.
  choose(shown[2].command);
  choose(shown[0].command);
  choose(shown[2].command);
  choose(shown[4].command + 100);
  choose(shown[4].command);
  ASSERT_TRUE(await_loop_end()) << "Quit did not end the loop";
  EXPECT_EQ(opened_on_, (std::vector<DWORD>{loop_thread_, loop_thread_}));
  EXPECT_TRUE(title_ran_on_.empty()) << "the disabled title's action ran";
}

struct NoticeCase {
  std::string heading, body;
  std::wstring shown_heading, shown_body;
};

TEST_F(WindowsTrayTest, NotificationsFromAnotherThreadBecomeBalloonsOnTheLoop) {
  const std::string long_body(300, 'x');
  const NoticeCase cases[] = {
      {"Tallyrun \xe2\x80\x94 budget cap reached", "Agent \xe2\x80\x9c" "caf\xc3\xa9\xe2\x80\x9d is at 100%",
       L"Tallyrun \u2014 budget cap reached", L"Agent \u201c" L"caf\u00e9\u201d is at 100%"},
      {std::string(100, 'h'), long_body, std::wstring(63, L'h'), std::wstring(255, L'x')},
  };
  std::thread other([this, &cases] {
    for (const NoticeCase& notice : cases)
      backend_->show_notification(notice.heading, notice.body);
  });
  other.join();

  const std::vector<ShellCall> shown = ShellCalls::instance().await(NIM_MODIFY, 2);
  ASSERT_EQ(shown.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(shown[i].accepted) << "the notification area refused the balloon";
    EXPECT_EQ(shown[i].thread, loop_thread_);
    EXPECT_EQ(shown[i].data.hWnd, window_);
    EXPECT_EQ(shown[i].data.uID, added_id_);
    EXPECT_NE(shown[i].data.uFlags & NIF_INFO, 0u);
    EXPECT_EQ(std::wstring(shown[i].data.szInfoTitle), cases[i].shown_heading);
    EXPECT_EQ(std::wstring(shown[i].data.szInfo), cases[i].shown_body);
  }
}

TEST_F(WindowsTrayTest, StopEndsTheLoopAndRemovesTheIcon) {
  ASSERT_TRUE(shell_knows_icon());
  // stop() belongs on the loop thread: it is what the Quit item runs there.
  choose(command_of(L"Quit"));
  ASSERT_TRUE(await_loop_end()) << "stop() did not end run()";

  const std::vector<ShellCall> deleted = ShellCalls::instance().of(NIM_DELETE);
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_TRUE(deleted.front().accepted);
  EXPECT_EQ(deleted.front().thread, loop_thread_);
  EXPECT_EQ(deleted.front().data.uID, added_id_);
  EXPECT_FALSE(shell_knows_icon()) << "the icon is still in the notification area";
}

// The shell's own set-up on this tray, as tallyrun.exe runs it: its picture and menu reach the
// notification area, and a notification the proxy raises on its thread becomes a balloon.
TEST(DesktopShellOnWindowsTray, IconMenuAndProxyNotificationsReachTheNotificationArea) {
  ShellCalls::instance().install();
  proxy_server::clear_notify_hook();
  ChildProcess dashboard;
  int dashboards_opened = 0;
  std::optional<DesktopShell> shell;
  shell.emplace(dashboard, [&dashboards_opened] { ++dashboards_opened; });
  std::atomic<DWORD> loop_thread = 0;
  std::atomic<bool> ran = false;
  std::thread loop([&] {
    loop_thread = GetCurrentThreadId();
    ran = shell->run(open_tray_backend());
  });
  // Ends the loop, should an assertion leave before the end does.
  struct EndLoop {
    std::thread& loop;
    std::atomic<DWORD>& thread;
    ~EndLoop() {
      if (loop.joinable()) {
        PostThreadMessageW(thread, WM_QUIT, 0, 0);
        loop.join();
      }
    }
  } end_loop{loop, loop_thread};

  const std::vector<ShellCall> added = ShellCalls::instance().await(NIM_ADD, 1);
  ASSERT_EQ(added.size(), 1u);
  EXPECT_TRUE(added.front().accepted);
  EXPECT_EQ(std::wstring(added.front().data.szTip), L"Tallyrun");
  ICONINFO info{};
  ASSERT_TRUE(GetIconInfo(added.front().data.hIcon, &info));
  BITMAP colour{};
  GetObjectW(info.hbmColor, sizeof colour, &colour);
  DeleteObject(info.hbmColor);
  DeleteObject(info.hbmMask);
  EXPECT_EQ(colour.bmWidth, 64);
  EXPECT_EQ(colour.bmHeight, 64);

  PostMessageW(added.front().data.hWnd, TRAY_EVENT, 1, WM_RBUTTONUP);
  const OpenMenu menu = await_open_menu(loop_thread);
  ASSERT_NE(menu.window, nullptr) << "no popup menu";
  const std::vector<MenuEntry>& entries = menu.entries;
  press(menu.window, VK_ESCAPE);
  EXPECT_TRUE(await_menu_closed(loop_thread));
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0].text, L"\U0001F512 Tallyrun");
  EXPECT_TRUE(entries[0].grayed);
  EXPECT_EQ(entries[2].text, L"Open Dashboard");
  EXPECT_EQ(entries[4].text, L"Quit");

  std::thread proxy([] {
    proxy_server::notify("Tallyrun \xe2\x80\x94 budget cap reached", "Scraper hit its $5.00 cap.");
  });
  proxy.join();
  const std::vector<ShellCall> shown = ShellCalls::instance().await(NIM_MODIFY, 1);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_TRUE(shown.front().accepted);
  EXPECT_EQ(shown.front().thread, loop_thread.load());
  EXPECT_NE(shown.front().data.uFlags & NIF_INFO, 0u);
  EXPECT_EQ(std::wstring(shown.front().data.szInfoTitle), L"Tallyrun \u2014 budget cap reached");
  EXPECT_EQ(std::wstring(shown.front().data.szInfo), L"Scraper hit its $5.00 cap.");

  // Quit would end this process; the loop is ended from outside instead.
  PostThreadMessageW(loop_thread, WM_QUIT, 0, 0);
  loop.join();
  EXPECT_TRUE(ran);
  EXPECT_EQ(dashboards_opened, 0);
  shell.reset();
  ShellCalls::instance().uninstall();
}

}  // namespace
}  // namespace tallyrun::launcher
