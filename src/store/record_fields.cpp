#include "store/record_fields.h"

#include <cmath>
#include <cstdint>
#include <string>

#include "store/storage.h"
#include "store/utf8.h"

namespace tallyrun::storage {

double amount_or(const boost::json::object& record, std::string_view key, double fallback) {
  const boost::json::value* member = record.if_contains(key);
  if (member == nullptr)
    return fallback;
  if (const double* d = member->if_double())
    return *d;
  if (const std::int64_t* i = member->if_int64())
    return static_cast<double>(*i);
  if (const std::uint64_t* u = member->if_uint64())
    return static_cast<double>(*u);
  return fallback;
}

std::string_view text_or(const boost::json::object& record, std::string_view key,
                         std::string_view fallback) {
  const boost::json::value* member = record.if_contains(key);
  if (member == nullptr || member->is_null())
    return fallback;
  if (const boost::json::string* text = member->if_string())
    return *text;
  return {};
}

const boost::json::object* object_member(const boost::json::object& record, std::string_view key) {
  const boost::json::value* member = record.if_contains(key);
  return member != nullptr ? member->if_object() : nullptr;
}

const boost::json::object* object_member(const boost::json::value& value, std::string_view key) {
  const boost::json::object* record = value.if_object();
  return record != nullptr ? object_member(*record, key) : nullptr;
}

bool flag_set(const boost::json::object& record, std::string_view key) {
  const boost::json::value* member = record.if_contains(key);
  return member != nullptr && member->is_bool() && member->get_bool();
}

void require_finite(double amount, std::string_view what) {
  if (!std::isfinite(amount)) {
    throw StoreError(StoreError::Kind::value_error, std::string(what) + " must be a finite number");
  }
}

std::size_t text_chars(std::string_view text) {
  return count_wtf8_chars(text);
}

void require_text_within(std::string_view text, std::size_t max_chars, std::string_view what) {
  const std::size_t chars = text_chars(text);
  if (chars > max_chars) {
    throw StoreError(StoreError::Kind::value_error,
                     std::string(what) + " must be at most " + std::to_string(max_chars) +
                         " characters long (it has " + std::to_string(chars) + ")");
  }
}

namespace {

boost::json::value& section(boost::json::object& document, std::string_view name) {
  // load() adds every missing section, so an absent one means a document not from load().
  boost::json::value* found = document.if_contains(name);
  if (found == nullptr) {
    throw StoreError(StoreError::Kind::key_error,
                     "the configuration has no \"" + std::string(name) + "\" section");
  }
  return *found;
}

[[noreturn]] void wrong_type(std::string_view name, std::string_view expected) {
  throw StoreError(StoreError::Kind::type_error, "the configuration's \"" + std::string(name) +
                                                     "\" section is not " + std::string(expected));
}

}  // namespace

boost::json::array& agents_section(boost::json::object& document) {
  boost::json::value& value = section(document, "agents");
  if (!value.is_array())
    wrong_type("agents", "an array");
  return value.get_array();
}

boost::json::array& logs_section(boost::json::object& document) {
  boost::json::value& value = section(document, "logs");
  if (!value.is_array())
    wrong_type("logs", "an array");
  return value.get_array();
}

boost::json::object& settings_section(boost::json::object& document) {
  boost::json::value& value = section(document, "settings");
  if (!value.is_object())
    wrong_type("settings", "an object");
  return value.get_object();
}

const boost::json::object* find_agent(const boost::json::array& agents, std::string_view agent_id) {
  for (const boost::json::value& member : agents) {
    const boost::json::object* record = member.if_object();
    if (record == nullptr)
      continue;
    const boost::json::value* id = record->if_contains("id");
    if (id != nullptr && id->is_string() && id->get_string() == agent_id)
      return record;
  }
  return nullptr;
}

boost::json::object* find_agent(boost::json::array& agents, std::string_view agent_id) {
  return const_cast<boost::json::object*>(
      find_agent(static_cast<const boost::json::array&>(agents), agent_id));
}

}  // namespace tallyrun::storage
