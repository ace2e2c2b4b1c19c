#pragma once
// Record documents in the team's tables: the text of each record in the store's writing style,
// so that every member reads back exactly what another wrote (members in their order, unknown
// members kept, amounts as the file keeps them). Internal to the team store.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "team/pg_connection.h"

namespace tallyrun::team {

// Throws StoreError (type_error) for text that is not JSON: a row written by hand.
boost::json::value parse_document(std::string_view text);
// The same for a row that must hold an object.
boost::json::object parse_record(std::string_view text);
std::string document_text(const boost::json::value& value);

// The id column of an agent row: the record's id text, none for a member that is no record or
// has no text id.
std::optional<std::string> agent_id_of(const boost::json::value& member);

// The columns of a log row: the timestamp text (none for a member that is no entry) and the
// agent id text, each as the file's listing reads them (absent: empty); and what the entry counts
// for in the spend analysis (storage::entry_figures) as parameters of INSERT_LOG_ROW: its instant
// in microseconds (none when it does not read), status, model, cost, token counts and duration.
struct LogColumns {
  std::optional<std::string> logged_at;
  std::optional<std::string> agent_id;
  std::optional<std::string> at_us;
  std::optional<std::string> status;
  std::optional<std::string> model;
  std::optional<std::string> cost;
  std::optional<std::string> tokens;
  std::optional<std::string> input_tokens;
  std::optional<std::string> output_tokens;
  std::optional<std::string> duration_ms;
};
LogColumns log_columns_of(const boost::json::value& member);

// A row of the request log as it is inserted: the member's document text, its charge id (none
// for an entry that is no charge) and its columns.
struct LogRow {
  std::string doc;
  std::optional<std::string> charge_id;
  LogColumns columns;
};
LogRow log_row(const boost::json::value& member, std::optional<std::string_view> charge_id);

// Appends `rows` in their order, a hundred to a statement.
void insert_log_rows(PgConnection& connection, const std::vector<LogRow>& rows);

// Parameters in text form.
std::string number_text(std::int64_t number);

}  // namespace tallyrun::team
