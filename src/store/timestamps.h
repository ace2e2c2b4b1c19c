#pragma once
// Store timestamps: UTC, "YYYY-MM-DDTHH:MM:SS[.ffffff]+00:00", the microseconds left out when 0.
// Text in this form sorts in time order.

#include <chrono>
#include <string>

namespace tallyrun::storage {

using SystemMicros = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

std::string format_utc_timestamp(SystemMicros when);
std::string utc_now_timestamp();

}  // namespace tallyrun::storage
