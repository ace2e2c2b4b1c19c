#include "launcher/console_lines.h"

#include <iostream>
#include <mutex>

namespace tallyrun::launcher {
namespace {

std::mutex line_mutex;

}  // namespace

// A terminal takes the bytes as the locale says, which is the user's business, as for any
// program that prints UTF-8.
void prepare_console_output() {}
void restore_console_output() {}

void write_console_line(std::string_view line) {
  std::lock_guard guard(line_mutex);
  std::cout << line << std::endl;
}

}  // namespace tallyrun::launcher
