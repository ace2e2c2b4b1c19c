#pragma once
// Small helpers the store's tests share for building and inspecting records.

#include <chrono>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "store/timestamps.h"

namespace tallyrun::testing {

// A store timestamp `age` before now.
inline std::string stamp_ago(std::chrono::hours age) {
  return storage::format_utc_timestamp(std::chrono::time_point_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now() - age));
}

// The member names of `object`, in their order.
inline std::vector<std::string> keys_of(const boost::json::object& object) {
  std::vector<std::string> keys;
  for (const auto& member : object)
    keys.emplace_back(member.key());
  return keys;
}

}  // namespace tallyrun::testing
