#pragma once
// The program's command line as UTF-8 text, whatever the system's code page.

#include <filesystem>
#include <string>
#include <vector>

namespace tallyrun::launcher {

// The arguments after the program's name. On Windows they come from the wide command line: the
// narrow argv holds the ANSI code page's rendering, which loses every character beyond it (a path
// under a user name in another script).
std::vector<std::string> program_arguments(int argc, char** argv);

// A path from UTF-8 text (on Windows a narrow path is read in the ANSI code page instead).
inline std::filesystem::path path_from_utf8(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace tallyrun::launcher
