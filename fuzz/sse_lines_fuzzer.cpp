// The event-stream line splitter against a plain reference: the stream is cut into chunks of
// sizes taken from the input, and the lines handed out must be the lines of the whole stream,
// however it was cut.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/sse_line_splitter.h"

namespace {

// Lines end at CR LF, LF or CR; a last line without an end counts once the stream ends.
std::vector<std::string> reference_lines(std::string_view stream) {
  std::vector<std::string> lines;
  std::string line;
  for (std::size_t i = 0; i < stream.size(); ++i) {
    const char c = stream[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(line);
      line.clear();
      if (c == '\r' && i + 1 < stream.size() && stream[i + 1] == '\n')
        ++i;
    } else {
      line.push_back(c);
    }
  }
  if (!line.empty())
    lines.push_back(line);
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte says how many of the following bytes are chunk sizes (each 1 to 256).
  if (size == 0)
    return 0;
  const std::size_t size_count = std::min<std::size_t>(data[0] % 16, size - 1);
  const std::uint8_t* sizes = data + 1;
  const std::string_view stream(reinterpret_cast<const char*>(data + 1 + size_count),
                                size - 1 - size_count);

  tallyrun::proxy_server::SseLineSplitter splitter;
  std::vector<std::string> lines;
  std::size_t at = 0;
  for (std::size_t i = 0; at < stream.size(); ++i) {
    const std::size_t chunk = size_count == 0 ? stream.size() : sizes[i % size_count] + 1u;
    splitter.feed(stream.substr(at, chunk));
    at += std::min(chunk, stream.size() - at);
    while (const auto line = splitter.next_line())
      lines.emplace_back(*line);
  }
  splitter.end_input();
  while (const auto line = splitter.next_line())
    lines.emplace_back(*line);

  if (lines != reference_lines(stream)) {
    std::cerr << "sse_lines_fuzzer: the lines differ from the reference's\n";
    std::abort();
  }
  if (splitter.pending_size() != 0) {
    std::cerr << "sse_lines_fuzzer: bytes left over after the end\n";
    std::abort();
  }
  return 0;
}
