#pragma once
// Reading the members of records (agents, log entries, the settings section) that may be absent,
// null or of an unexpected type: the file may have been edited by hand, and the records every store
// operation answers are copies of it. Each accessor gives the default its caller names.

#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace tallyrun::storage {

// Any JSON number as a double; `fallback` when the member is absent, null or not a number.
double amount_or(const boost::json::object& record, std::string_view key, double fallback);

// The text of a string member; `fallback` when absent or null; empty text for any other type,
// which matches no known value. The view lives until the record changes.
std::string_view text_or(const boost::json::object& record, std::string_view key,
                         std::string_view fallback);

// True only for a JSON true.
bool flag_set(const boost::json::object& record, std::string_view key);

// The object a member holds; nullptr when it is absent or holds anything else. It lives as long
// as the record does.
const boost::json::object* object_member(const boost::json::object& record, std::string_view key);
// The same for a value that may not be an object itself.
const boost::json::object* object_member(const boost::json::value& value, std::string_view key);

}  // namespace tallyrun::storage
