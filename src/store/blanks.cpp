#include "store/blanks.h"

namespace tallyrun::storage {

std::string_view trim_blanks(std::string_view text) {
  const auto strip_one = [&](bool front) {
    for (std::string_view blank : BLANKS) {
      if (front ? text.starts_with(blank) : text.ends_with(blank)) {
        text = front ? text.substr(blank.size()) : text.substr(0, text.size() - blank.size());
        return true;
      }
    }
    return false;
  };
  while (strip_one(true)) {
  }
  while (strip_one(false)) {
  }
  return text;
}

bool is_blank(std::string_view text) {
  while (!text.empty()) {
    bool stripped = false;
    for (std::string_view blank : BLANKS) {
      if (text.starts_with(blank)) {
        text.remove_prefix(blank.size());
        stripped = true;
        break;
      }
    }
    if (!stripped)
      return false;
  }
  return true;
}

}  // namespace tallyrun::storage
