#pragma once
// The checks and sections the store's operations share: finite amounts, the document's sections
// and the agent lookup inside them. Internal to the store; the member accessors are public in
// store/records.h.

#include <cstddef>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "store/records.h"

namespace tallyrun::storage {

// Throws StoreError of kind value_error, naming `what`, when `amount` is NaN or infinite; so
// that no non-finite amount enters the file through the store.
void require_finite(double amount, std::string_view what);

// Throws StoreError of kind value_error, naming `what` (never quoting `text`, which may be a
// secret), when `text` is longer than `max_chars` characters as text_chars() counts them.
void require_text_within(std::string_view text, std::size_t max_chars, std::string_view what);

// The sections of a loaded document. Throws StoreError of kind type_error when the section holds
// a value of the wrong type, so that nothing is saved over it.
boost::json::array& agents_section(boost::json::object& document);
boost::json::array& logs_section(boost::json::object& document);
boost::json::object& settings_section(boost::json::object& document);

// The first agent record whose id equals `agent_id` exactly, or nullptr. Members of the array
// that are not objects are never matched and are carried unchanged.
boost::json::object* find_agent(boost::json::array& agents, std::string_view agent_id);
const boost::json::object* find_agent(const boost::json::array& agents, std::string_view agent_id);

}  // namespace tallyrun::storage
