#pragma once
// The custom pricing table's entries and its per-process cache. The rule for what counts as a
// usable entry lives here so that the store, which refuses to save a bad entry, and pricing,
// which skips one found in a file, can never disagree about it.

#include <array>
#include <cstdint>
#include <optional>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace tallyrun::storage {

// The (input rate, output rate) that a custom pricing entry holds, or none when the entry is not
// an array whose first two elements are each a number from 0 to MAX_CUSTOM_RATE_USD (storage.h),
// or a string holding one. Further elements are ignored. A string may carry white space around a
// plain decimal number ("0.5", " 1e-3 ", "+2"); anything else in it (hex, digit separators, "inf",
// "nan") makes it unusable.
std::optional<std::array<double, 2>> custom_rate(const boost::json::value& entry);

// The custom pricing section of a loaded document, empty when it is missing or not an object.
boost::json::object custom_pricing_section(const boost::json::object& document);

// How many times get_custom_pricing has loaded the configuration file in this process. Every
// other read is served from the cache.
std::uint64_t custom_pricing_loads() noexcept;

}  // namespace tallyrun::storage
