#pragma once
// Reading the members of records and sections that may be absent, null or of an unexpected type
// (the file may have been edited by hand), each with the default its operation gives it; and the
// document's sections. Internal to the store.

#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace tallyrun::storage {

// Any JSON number as a double; `fallback` when the member is absent, null or not a number.
double amount_or(const boost::json::object& record, std::string_view key, double fallback);

// The text of a string member; `fallback` when absent or null; empty text for any other type,
// which matches no known value. The view lives until the record changes.
std::string_view text_or(const boost::json::object& record, std::string_view key,
                         std::string_view fallback);

// True only for a JSON true.
bool flag_set(const boost::json::object& record, std::string_view key);

// Throws StoreError of kind "ValueError", naming `what`, when `amount` is NaN or infinite; so
// that no non-finite amount enters the file through the store.
void require_finite(double amount, std::string_view what);

// The sections of a loaded document. Throws StoreError of kind "TypeError" when the section holds
// a value of the wrong type, so that nothing is saved over it.
boost::json::array& agents_section(boost::json::object& document);
boost::json::array& logs_section(boost::json::object& document);
boost::json::object& settings_section(boost::json::object& document);

// The first agent record whose id equals `agent_id` exactly, or nullptr. Members of the array
// that are not objects are never matched and are carried unchanged.
boost::json::object* find_agent(boost::json::array& agents, std::string_view agent_id);
const boost::json::object* find_agent(const boost::json::array& agents, std::string_view agent_id);

}  // namespace tallyrun::storage
