// Console lines on a real Windows console: the text itself, whatever the console's code page.

#include <windows.h>

#include <string>

#include <gtest/gtest.h>

#include "launcher/console_lines.h"

namespace tallyrun::launcher {
namespace {

// A screen buffer of its own as the standard output while it lives; the process's console is
// made for it when there is none.
class ConsoleOutput {
 public:
  ConsoleOutput() {
    if (GetConsoleWindow() == nullptr && !AllocConsole() && GetLastError() != ERROR_ACCESS_DENIED)
      return;
    buffer_ =
        CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, CONSOLE_TEXTMODE_BUFFER, nullptr);
    if (buffer_ == INVALID_HANDLE_VALUE) {
      buffer_ = nullptr;
      return;
    }
    saved_ = GetStdHandle(STD_OUTPUT_HANDLE);
    SetStdHandle(STD_OUTPUT_HANDLE, buffer_);
  }
  ~ConsoleOutput() {
    if (buffer_ == nullptr)
      return;
    SetStdHandle(STD_OUTPUT_HANDLE, saved_);
    CloseHandle(buffer_);
  }
  ConsoleOutput(const ConsoleOutput&) = delete;
  ConsoleOutput& operator=(const ConsoleOutput&) = delete;

  bool available() const { return buffer_ != nullptr; }

  // The characters of row `row`, without the blanks that pad it.
  std::wstring row(short row) const {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    GetConsoleScreenBufferInfo(buffer_, &info);
    std::wstring text(static_cast<std::size_t>(info.dwSize.X), L' ');
    DWORD read = 0;
    ReadConsoleOutputCharacterW(buffer_, text.data(), static_cast<DWORD>(text.size()), {0, row},
                                &read);
    text.resize(read);
    text.erase(text.find_last_not_of(L' ') + 1);
    return text;
  }

 private:
  HANDLE buffer_ = nullptr;
  HANDLE saved_ = nullptr;
};

TEST(ConsoleLinesOnWindows, ReachTheConsoleAsTheirCharactersInAnyCodePage) {
  ConsoleOutput console;
  if (!console.available())
    GTEST_SKIP() << "no console to be had (Wine gives none without a display or a terminal)";
  const UINT code_page = GetConsoleOutputCP();
  for (const UINT page : {437u, 1252u, 65001u}) {
    SCOPED_TRACE(page);
    SetConsoleOutputCP(page);
    write_console_line("[Tallyrun] caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xE2\x80\x94 ok");
  }
  SetConsoleOutputCP(code_page);
  for (short row = 0; row < 3; ++row)
    EXPECT_EQ(console.row(row), L"[Tallyrun] caf\u00e9 \u65e5\u672c \u2014 ok") << row;
}

}  // namespace
}  // namespace tallyrun::launcher
