#include "team/team_documents.h"

#include <algorithm>
#include <charconv>

#include "store/json_style.h"
#include "store/log_figures.h"
#include "store/records.h"
#include "store/storage.h"

namespace tallyrun::team {

boost::json::value parse_document(std::string_view text) {
  storage::ReadResult read = storage::read_style(text);
  if (read.status != storage::ReadStatus::ok) {
    throw storage::StoreError(storage::StoreError::Kind::type_error,
                              "a record in the team store is not JSON: " + read.error);
  }
  return std::move(read.value);
}

boost::json::object parse_record(std::string_view text) {
  boost::json::value value = parse_document(text);
  if (!value.is_object()) {
    throw storage::StoreError(storage::StoreError::Kind::type_error,
                              "a record in the team store is not a JSON object");
  }
  return std::move(value.get_object());
}

std::string document_text(const boost::json::value& value) {
  return storage::write_style(value);
}

std::optional<std::string> agent_id_of(const boost::json::value& member) {
  const boost::json::object* record = member.if_object();
  if (record == nullptr)
    return std::nullopt;
  const boost::json::value* id = record->if_contains("id");
  if (id == nullptr || !id->is_string())
    return std::nullopt;
  return std::string(id->get_string());
}

namespace {

// The database's texts hold no NUL character; the analysis groups such a text under U+FFFD.
std::string column_text(std::string_view text) {
  std::string column;
  column.reserve(text.size());
  for (const char c : text) {
    if (c == '\0')
      column += "\xEF\xBF\xBD";
    else
      column += c;
  }
  return column;
}

// The shortest text that reads back as `amount`, as the store's writer gives it.
std::string amount_text(double amount) {
  char text[32];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, amount);
  return ec == std::errc() ? std::string(text, end) : std::string("0");
}

}  // namespace

LogColumns log_columns_of(const boost::json::value& member) {
  const boost::json::object* entry = member.if_object();
  if (entry == nullptr)
    return {};
  const storage::EntryFigures figures = storage::entry_figures(*entry);
  LogColumns columns;
  columns.logged_at = std::string(storage::text_or(*entry, "timestamp", ""));
  columns.agent_id = std::string(storage::text_or(*entry, "agent_id", ""));
  if (figures.at)
    columns.at_us = number_text(figures.at->time_since_epoch().count());
  columns.status = column_text(figures.status);
  columns.model = column_text(figures.model);
  columns.cost = amount_text(figures.cost);
  columns.tokens = number_text(figures.tokens);
  columns.input_tokens = number_text(figures.input_tokens);
  columns.output_tokens = number_text(figures.output_tokens);
  if (figures.duration_ms)
    columns.duration_ms = number_text(*figures.duration_ms);
  return columns;
}

LogRow log_row(const boost::json::value& member, std::optional<std::string_view> charge_id) {
  LogRow row;
  row.doc = document_text(member);
  row.columns = log_columns_of(member);
  if (charge_id)
    row.charge_id = std::string(*charge_id);
  return row;
}

void insert_log_rows(PgConnection& connection, const std::vector<LogRow>& rows) {
  constexpr std::size_t ROWS_PER_INSERT = 100;
  constexpr std::size_t PARAMS_PER_ROW = 12;
  for (std::size_t first = 0; first < rows.size(); first += ROWS_PER_INSERT) {
    const std::size_t last = std::min(rows.size(), first + ROWS_PER_INSERT);
    std::string sql =
        "INSERT INTO tallyrun_request_log (doc, charge_id, logged_at, agent_id, at_us, status, "
        "model, cost, tokens, input_tokens, output_tokens, duration_ms, counted) VALUES ";
    std::vector<PgParam> params;
    params.reserve((last - first) * PARAMS_PER_ROW);
    for (std::size_t i = first; i < last; ++i) {
      const std::size_t n = PARAMS_PER_ROW * (i - first);
      auto p = [&](std::size_t k, const char* type = "") {
        return "$" + std::to_string(n + k) + type;
      };
      if (i > first)
        sql += ", ";
      sql += "(" + p(1) + ", " + p(2, "::uuid") + ", " + p(3) + ", " + p(4) + ", " +
             p(5, "::bigint") + ", " + p(6) + ", " + p(7) + ", " + p(8, "::numeric") + ", " +
             p(9, "::bigint") + ", " + p(10, "::bigint") + ", " + p(11, "::bigint") + ", " +
             p(12, "::bigint") + ", true)";
      const LogRow& row = rows[i];
      const LogColumns& c = row.columns;
      params.insert(params.end(),
                    {row.doc, row.charge_id, c.logged_at, c.agent_id, c.at_us, c.status, c.model,
                     c.cost, c.tokens, c.input_tokens, c.output_tokens, c.duration_ms});
    }
    connection.exec(sql, params);
  }
}

std::string number_text(std::int64_t number) {
  return std::to_string(number);
}

}  // namespace tallyrun::team
