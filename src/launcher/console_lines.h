#pragma once
// The lines the program prints for the person who started it, "[Tallyrun] ..." and the like: UTF-8
// text that must read the same on a console, in a pipe and in a file, whatever the script.

#include <string_view>

namespace tallyrun::launcher {

// For the rest of the run, the console (when the standard output or error is one) takes the C++
// streams' bytes as UTF-8, so that the lines other parts of the program write to std::cout and
// std::cerr read right there too. On Windows the console's own output code page is changed, which
// outlives the process: restore_console_output() puts back the one found. Nothing elsewhere.
void prepare_console_output();
void restore_console_output();

// Writes `line` and a line end to the standard output and flushes: as text on a console (right
// whatever its code page), as the UTF-8 bytes themselves anywhere else (a pipe, a file, the null
// device). Any thread; lines from several threads do not interleave.
void write_console_line(std::string_view line);

}  // namespace tallyrun::launcher
