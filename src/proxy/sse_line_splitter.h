#pragma once
// Splits a byte stream into the lines of a server-sent-events stream. A line ends at CR LF, LF or
// CR, and is handed out without its end. Bytes may arrive in chunks of any size; a CR that ends one
// chunk and an LF that starts the next are one line end, and the line before them is handed out as
// soon as the CR arrives. Pure: no I/O, and no allocation except when the held bytes outgrow the
// buffer.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tallyrun::proxy_server {

class SseLineSplitter {
 public:
  // Appends the next bytes of the stream. Invalidates any line handed out before.
  void feed(std::string_view chunk);

  // Marks the end of the stream: a last line without a line end becomes available.
  void end_input() { ended_ = true; }

  // The next complete line, or nothing until more bytes are fed (or, after end_input(), when every
  // line has been handed out). The view stays valid until the next feed() or next_line().
  std::optional<std::string_view> next_line();

  // Bytes held that belong to no line handed out yet.
  std::size_t pending_size() const noexcept { return buffer_.size() - start_; }

 private:
  std::string buffer_;
  std::size_t start_ = 0;    // first byte of buffer_ not handed out
  std::size_t scanned_ = 0;  // bytes from start_ known to hold no line end
  bool skip_lf_ = false;     // the last line ended at a CR that was the last byte fed
  bool ended_ = false;
};

}  // namespace tallyrun::proxy_server
