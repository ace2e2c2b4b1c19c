#include "proxy/sse_line_splitter.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tallyrun::proxy_server {
namespace {

using Lines = std::vector<std::string>;

// Feeds the chunks one by one, taking every line as soon as it is complete, then ends the input.
Lines split(const std::vector<std::string>& chunks) {
  SseLineSplitter splitter;
  Lines lines;
  auto drain = [&] {
    while (auto line = splitter.next_line()) {
      lines.emplace_back(*line);
    }
  };
  for (const auto& chunk : chunks) {
    splitter.feed(chunk);
    drain();
  }
  splitter.end_input();
  drain();
  return lines;
}

std::vector<std::string> one_byte_each(const std::string& text) {
  std::vector<std::string> out;
  for (char c : text) {
    out.emplace_back(1, c);
  }
  return out;
}

struct SplitCase {
  const char* name;
  std::vector<std::string> chunks;
  Lines expected;
};

// Line ends do not depend on how the stream is cut into chunks, so each case must give the same
// lines as chunked, as one chunk and one byte at a time.
TEST(SseLineSplitter, SplitsAtEveryLineEndWhateverTheChunking) {
  const std::vector<SplitCase> cases = {
      {"lf", {"data: a\ndata: b\n"}, {"data: a", "data: b"}},
      {"crlf", {"data: a\r\ndata: b\r\n"}, {"data: a", "data: b"}},
      {"cr", {"data: a\rdata: b\r"}, {"data: a", "data: b"}},
      {"mixed ends", {"a\nb\r\nc\rd\n"}, {"a", "b", "c", "d"}},
      {"cr and lf split across chunks", {"data: a\r", "\ndata: b\n"}, {"data: a", "data: b"}},
      {"cr at a chunk end, then another cr", {"a\r", "\rb\n"}, {"a", "", "b"}},
      {"cr at a chunk end, then text", {"a\r", "b\n"}, {"a", "b"}},
      {"empty chunk between cr and lf", {"a\r", "", "\nb\n"}, {"a", "b"}},
      {"event separators", {"data: 1\n\ndata: 2\r\n\r\n"}, {"data: 1", "", "data: 2", ""}},
      {"line spread over chunks", {"da", "ta: {\"x\"", ":1}", "\n"}, {"data: {\"x\":1}"}},
      {"last line without an end is kept", {"a\nb"}, {"a", "b"}},
      {"last line ending in cr", {"a\nb\r"}, {"a", "b"}},
      {"nothing after the last end", {"a\n"}, {"a"}},
      {"only line ends", {"\r\n\n\r"}, {"", "", ""}},
      {"no input", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string whole;
    for (const auto& chunk : c.chunks) {
      whole += chunk;
    }
    EXPECT_EQ(split(c.chunks), c.expected) << "as chunked";
    EXPECT_EQ(split({whole}), c.expected) << "as one chunk";
    EXPECT_EQ(split(one_byte_each(whole)), c.expected) << "one byte at a time";
  }
}

TEST(SseLineSplitter, HandsOutALineBeforeTheNextChunkArrives) {
  SseLineSplitter splitter;
  splitter.feed("data: a\r");
  auto line = splitter.next_line();
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, "data: a");
  EXPECT_FALSE(splitter.next_line().has_value());

  splitter.feed("\ndata: b");
  EXPECT_FALSE(splitter.next_line().has_value()) << "the LF belongs to the CR before it";
  EXPECT_EQ(splitter.pending_size(), std::string("data: b").size());
  splitter.end_input();
  line = splitter.next_line();
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, "data: b");
  EXPECT_FALSE(splitter.next_line().has_value());
}

}  // namespace
}  // namespace tallyrun::proxy_server
