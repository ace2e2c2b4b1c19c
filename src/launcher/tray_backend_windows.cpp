// The Windows tray: a notification-area icon (Shell_NotifyIconW) owned by a hidden window whose
// procedure shows the popup menu, runs the chosen item and shows the balloon notifications.
// Everything that touches the icon runs on the thread that created the window; other threads post
// messages to it.

#include <windows.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>

#include <algorithm>
#include <cwchar>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "launcher/tray_backend.h"
#include "launcher/windows_text.h"

namespace tallyrun::launcher {
namespace {

constexpr UINT TRAY_EVENT = WM_APP + 1;   // the icon's mouse events
constexpr UINT SHOW_NOTICE = WM_APP + 2;  // lParam: a Notice* the window procedure takes over
constexpr UINT ICON_ID = 1;
constexpr UINT FIRST_COMMAND = 100;  // menu item i has command FIRST_COMMAND + i
constexpr wchar_t WINDOW_CLASS[] = L"TallyrunTrayWindow";

// Copies as much of `text` as fits, always terminated.
template <std::size_t N>
void copy_truncated(wchar_t (&target)[N], const std::wstring& text) {
  const std::size_t length = std::min(text.size(), N - 1);
  std::wmemcpy(target, text.data(), length);
  target[length] = L'\0';
}

// A 32-bit icon with straight alpha, as the notification area expects.
HICON icon_from_image(const TrayImage& image) {
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = image.size;
  header.bV5Height = -image.size;  // top-down rows, like the image
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00ff0000;
  header.bV5GreenMask = 0x0000ff00;
  header.bV5BlueMask = 0x000000ff;
  header.bV5AlphaMask = 0xff000000;
  void* bits = nullptr;
  HDC screen = GetDC(nullptr);
  HBITMAP colour = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS,
                                    &bits, nullptr, 0);
  ReleaseDC(nullptr, screen);
  if (colour == nullptr)
    return nullptr;
  auto* out = static_cast<unsigned char*>(bits);
  for (std::size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
    *out++ = image.rgba[i + 2];
    *out++ = image.rgba[i + 1];
    *out++ = image.rgba[i];
    *out++ = image.rgba[i + 3];
  }
  HBITMAP mask = CreateBitmap(image.size, image.size, 1, 1, nullptr);
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmMask = mask;
  info.hbmColor = colour;
  HICON icon = CreateIconIndirect(&info);
  DeleteObject(mask);
  DeleteObject(colour);
  return icon;
}

struct Notice {
  std::wstring heading;
  std::wstring body;
};

class WindowsTray final : public TrayBackend {
 public:
  WindowsTray() = default;
  WindowsTray(const WindowsTray&) = delete;
  WindowsTray& operator=(const WindowsTray&) = delete;
  ~WindowsTray() override {
    if (window_ != nullptr)
      DestroyWindow(window_);
    if (icon_ != nullptr)
      DestroyIcon(icon_);
  }

  // Creates the hidden window on the calling thread; false, with what failed in `missing` (if
  // given), when Windows refuses.
  bool open(std::string* missing) {
    const auto refused = [missing](const char* what) {
      const DWORD error = GetLastError();
      if (missing != nullptr) {
        *missing = what;
        if (error != 0)
          *missing += " (Windows error " + std::to_string(error) + ")";
      }
      return false;
    };
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = window_procedure;
    window_class.hInstance = instance;
    window_class.lpszClassName = WINDOW_CLASS;
    if (RegisterClassExW(&window_class) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
      return refused("The tray icon's window class cannot be registered");
    taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
    // A top-level window that is never shown, rather than a message-only one: only top-level
    // windows hear that Explorer restarted and the icon must be added again.
    window_ = CreateWindowExW(0, WINDOW_CLASS, L"Tallyrun", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                              nullptr, instance, this);
    if (window_ == nullptr)
      return refused("No desktop to show a tray icon on: its window cannot be created");
    return true;
  }

  void create_icon(const TrayIcon& icon) override {
    icon_ = icon_from_image(icon.image);
    if (icon_ == nullptr)
      throw std::runtime_error("the tray image cannot be made into an icon");
    title_ = widen(icon.title);
    menu_ = icon.menu;
    // Explorer may not be up yet (a start at log-on); the icon is then added when it says so.
    add_icon();
  }

  void show_notification(const std::string& heading, const std::string& body) override {
    auto notice = std::make_unique<Notice>(Notice{widen(heading), widen(body)});
    if (PostMessageW(window_, SHOW_NOTICE, 0, reinterpret_cast<LPARAM>(notice.get())))
      notice.release();  // the window procedure owns it now
  }

  void run() override {
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }

  void stop() override {
    NOTIFYICONDATAW data = icon_data();
    Shell_NotifyIconW(NIM_DELETE, &data);
    PostQuitMessage(0);
  }

 private:
  NOTIFYICONDATAW icon_data() const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window_;
    data.uID = ICON_ID;
    return data;
  }

  void add_icon() {
    NOTIFYICONDATAW data = icon_data();
    data.uFlags = NIF_ICON | NIF_MESSAGE | NIF_TIP;
    data.uCallbackMessage = TRAY_EVENT;
    data.hIcon = icon_;
    copy_truncated(data.szTip, title_);
    Shell_NotifyIconW(NIM_ADD, &data);
  }

  void show_balloon(const Notice& notice) {
    NOTIFYICONDATAW data = icon_data();
    data.uFlags = NIF_INFO;
    copy_truncated(data.szInfoTitle, notice.heading);
    copy_truncated(data.szInfo, notice.body);
    data.dwInfoFlags = NIIF_INFO;
    Shell_NotifyIconW(NIM_MODIFY, &data);
  }

  void show_menu() {
    HMENU menu = CreatePopupMenu();
    if (menu == nullptr)
      return;
    for (std::size_t i = 0; i < menu_.size(); ++i) {
      const TrayMenuItem& item = menu_[i];
      if (item.separator) {
        AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      } else {
        AppendMenuW(menu, MF_STRING | (item.enabled ? 0u : MF_GRAYED),
                    FIRST_COMMAND + static_cast<UINT>(i), widen(item.text).c_str());
      }
    }
    POINT cursor{};
    GetCursorPos(&cursor);
    // Without the window in front the menu would not close when the user clicks elsewhere.
    SetForegroundWindow(window_);
    // The chosen item comes back as WM_COMMAND, once the menu has closed.
    TrackPopupMenu(menu, TPM_RIGHTBUTTON, cursor.x, cursor.y, 0, window_, nullptr);
    PostMessageW(window_, WM_NULL, 0, 0);
    DestroyMenu(menu);
  }

  void run_command(UINT command) {
    if (command < FIRST_COMMAND || command - FIRST_COMMAND >= menu_.size())
      return;
    const TrayMenuItem& chosen = menu_[command - FIRST_COMMAND];
    if (!chosen.enabled || !chosen.action)
      return;
    try {
      chosen.action();
    } catch (...) {
      // An exception must not unwind through the window procedure; the action is simply over.
    }
  }

  static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam,
                                           LPARAM lparam) {
    if (message == WM_NCCREATE) {
      const auto* creation = reinterpret_cast<const CREATESTRUCTW*>(lparam);
      SetWindowLongPtrW(window, GWLP_USERDATA,
                        reinterpret_cast<LONG_PTR>(creation->lpCreateParams));
    }
    auto* tray = reinterpret_cast<WindowsTray*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (tray == nullptr)
      return DefWindowProcW(window, message, wparam, lparam);
    if (message == SHOW_NOTICE) {
      std::unique_ptr<Notice> notice(reinterpret_cast<Notice*>(lparam));
      tray->show_balloon(*notice);
      return 0;
    }
    if (message == WM_COMMAND && HIWORD(wparam) == 0) {  // from a menu
      tray->run_command(LOWORD(wparam));
      return 0;
    }
    if (message == TRAY_EVENT) {
      const UINT event = LOWORD(lparam);
      if (event == WM_RBUTTONUP || event == WM_LBUTTONUP || event == WM_CONTEXTMENU)
        tray->show_menu();
      return 0;
    }
    if (message == tray->taskbar_created_ && tray->icon_ != nullptr) {
      tray->add_icon();
      return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
  }

  HWND window_ = nullptr;
  HICON icon_ = nullptr;
  UINT taskbar_created_ = 0;
  std::wstring title_;
  std::vector<TrayMenuItem> menu_;
};

}  // namespace

std::unique_ptr<TrayBackend> open_tray_backend(std::string* missing) {
  auto tray = std::make_unique<WindowsTray>();
  if (!tray->open(missing))
    return nullptr;
  return tray;
}

}  // namespace tallyrun::launcher
