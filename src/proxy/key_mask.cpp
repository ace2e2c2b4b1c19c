#include "proxy/key_mask.h"

#include <vector>

namespace tallyrun::proxy_server {

namespace {

constexpr std::string_view BULLETS = "\u2022\u2022\u2022\u2022";
constexpr std::string_view ELLIPSIS = "\u2026";
constexpr std::size_t SHOWN = 4;
constexpr std::size_t HIDDEN_UP_TO = 8;

// A byte that starts a character: anything but a UTF-8 continuation byte (10xxxxxx). Keys come
// from parsed JSON, whose text is well-formed UTF-8; for other bytes the count is still bounded
// by the byte count, so a short mask never shows more than it should.
bool starts_character(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
}

}  // namespace

std::string mask_key(std::string_view key) {
  std::vector<std::size_t> starts;
  starts.reserve(key.size());
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (starts_character(key[i]))
      starts.push_back(i);
  }
  if (starts.size() <= HIDDEN_UP_TO)
    return std::string(BULLETS);
  const std::size_t head_end = starts[SHOWN];
  const std::size_t tail_begin = starts[starts.size() - SHOWN];
  std::string masked(key.substr(0, head_end));
  masked += ELLIPSIS;
  masked += key.substr(tail_begin);
  return masked;
}

std::string mask_key(const boost::json::value* key) {
  if (key == nullptr || !key->is_string())
    return std::string(BULLETS);
  return mask_key(std::string_view(key->get_string()));
}

boost::json::object masked_agent(const boost::json::object& agent) {
  boost::json::object masked = agent;
  masked["api_key"] = mask_key(agent.if_contains("api_key"));
  return masked;
}

}  // namespace tallyrun::proxy_server
