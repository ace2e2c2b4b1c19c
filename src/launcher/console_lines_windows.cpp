#include "launcher/console_lines.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "launcher/windows_text.h"

namespace tallyrun::launcher {
namespace {

std::mutex line_mutex;
// The console's output code page before prepare_console_output changed it; 0 while unchanged.
UINT replaced_code_page = 0;

bool is_console(HANDLE handle) {
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
}

// WriteConsoleW may write less than it was given, as WriteFile may. A console that takes nothing
// more (closed under the process) ends the line where it stands.
void write_whole(HANDLE console, const std::wstring& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 8192));
    if (!WriteConsoleW(console, text.data() + done, chunk, &written, nullptr) || written == 0)
      return;
    done += written;
  }
}

}  // namespace

void prepare_console_output() {
  std::lock_guard guard(line_mutex);
  if (!is_console(GetStdHandle(STD_OUTPUT_HANDLE)) && !is_console(GetStdHandle(STD_ERROR_HANDLE)))
    return;
  const UINT current = GetConsoleOutputCP();
  if (current != 0 && current != CP_UTF8 && SetConsoleOutputCP(CP_UTF8))
    replaced_code_page = current;
}

void restore_console_output() {
  std::lock_guard guard(line_mutex);
  if (replaced_code_page != 0 && SetConsoleOutputCP(replaced_code_page))
    replaced_code_page = 0;
}

void write_console_line(std::string_view line) {
  std::lock_guard guard(line_mutex);
  // Whatever the streams hold goes first, so that lines keep their order.
  std::cout.flush();
  std::fflush(stdout);
  const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  if (is_console(output)) {
    write_whole(output, widen(std::string(line)) + L"\r\n");
    return;
  }
  // Not a console: the bytes as they are (the C runtime's text mode ends the line with CR LF).
  std::cout << line << std::endl;
}

}  // namespace tallyrun::launcher
