#include "proxy/sse_line_splitter.h"

namespace tallyrun::proxy_server {

void SseLineSplitter::feed(std::string_view chunk) {
  if (chunk.empty()) {
    return;
  }
  if (skip_lf_) {
    skip_lf_ = false;
    if (chunk.front() == '\n') {
      chunk.remove_prefix(1);
    }
  }
  // Handed-out lines are dropped here, so the buffer holds at most one partial line plus what the
  // caller has not asked for yet; its capacity is kept, so steady streams stop allocating.
  if (start_ > 0) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(chunk);
}

std::optional<std::string_view> SseLineSplitter::next_line() {
  const char* data = buffer_.data();
  const std::size_t size = buffer_.size();
  for (std::size_t i = start_ + scanned_; i < size; ++i) {
    const char c = data[i];
    if (c != '\n' && c != '\r') {
      continue;
    }
    std::string_view line(data + start_, i - start_);
    std::size_t end = i + 1;
    if (c == '\r') {
      if (end == size) {
        skip_lf_ = true;
      } else if (data[end] == '\n') {
        ++end;
      }
    }
    start_ = end;
    scanned_ = 0;
    return line;
  }
  scanned_ = size - start_;
  if (ended_ && start_ < size) {
    std::string_view line(data + start_, size - start_);
    start_ = size;
    scanned_ = 0;
    return line;
  }
  return std::nullopt;
}

}  // namespace tallyrun::proxy_server
