#include "team/pg_connection.h"

#include <charconv>
#include <vector>

#include <libpq-fe.h>
#include <poll.h>

namespace tallyrun::team {
namespace {

// libpq's messages end with a line break; a message shown to a user reads better without.
std::string trimmed_message(const char* message) {
  std::string text = message != nullptr ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
    text.pop_back();
  return text.empty() ? std::string("no detail given") : text;
}

}  // namespace

PgResult::~PgResult() {
  if (result_ != nullptr)
    PQclear(result_);
}

int PgResult::rows() const noexcept {
  return PQntuples(result_);
}

bool PgResult::is_null(int row, int column) const noexcept {
  return PQgetisnull(result_, row, column) != 0;
}

std::string_view PgResult::text(int row, int column) const noexcept {
  return {PQgetvalue(result_, row, column),
          static_cast<std::size_t>(PQgetlength(result_, row, column))};
}

std::int64_t PgResult::integer(int row, int column) const {
  const std::string_view value = text(row, column);
  std::int64_t number = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (ec != std::errc() || end != value.data() + value.size()) {
    throw storage::StoreError(storage::StoreError::Kind::value_error,
                              "the team store answered a value that is not an integer");
  }
  return number;
}

std::int64_t PgResult::affected() const {
  const char* count = PQcmdTuples(result_);
  std::int64_t number = 0;
  std::from_chars(count, count + std::char_traits<char>::length(count), number);
  return number;
}

PgConnection::PgConnection(const std::string& conninfo) {
  // Keywords before "dbname" are defaults that the connection string's own settings override;
  // the ones after it apply only where the string sets none.
  const char* const keywords[] = {"connect_timeout",
                                  "keepalives",
                                  "keepalives_idle",
                                  "keepalives_interval",
                                  "keepalives_count",
                                  "tcp_user_timeout",
                                  "dbname",
                                  "fallback_application_name",
                                  nullptr};
  const char* const values[] = {"10",       "1",    "10", "5", "3", "15000", conninfo.c_str(),
                                "tallyrun", nullptr};
  conn_ = PQconnectdbParams(keywords, values, /*expand_dbname=*/1);
  if (conn_ == nullptr)
    throw TeamStoreUnreachable("out of memory while connecting");
  if (PQstatus(conn_) != CONNECTION_OK) {
    const std::string message = trimmed_message(PQerrorMessage(conn_));
    PQfinish(conn_);
    conn_ = nullptr;
    throw TeamStoreUnreachable(message);
  }
  // The server's own notices (a table that exists already, ...) are no news to anyone.
  PQsetNoticeProcessor(
      conn_, [](void*, const char*) {}, nullptr);
}

PgConnection::~PgConnection() {
  if (conn_ != nullptr)
    PQfinish(conn_);
}

PgResult PgConnection::exec(std::string_view sql, std::initializer_list<PgParam> params) {
  return exec(sql, std::vector<PgParam>(params));
}

PgResult PgConnection::exec(std::string_view sql, const std::vector<PgParam>& params) {
  if (broken())
    throw TeamStoreUnreachable("the connection was lost");
  // PQexecParams takes NUL-terminated values: each one is copied once into its own string.
  const std::string statement(sql);
  std::vector<std::string> texts;
  texts.reserve(params.size());
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const PgParam& param : params) {
    if (param) {
      texts.emplace_back(*param);
      values.push_back(texts.back().c_str());
    } else {
      values.push_back(nullptr);
    }
  }
  PgResult result(PQexecParams(conn_, statement.c_str(), static_cast<int>(values.size()),
                               /*paramTypes=*/nullptr, values.data(), /*paramLengths=*/nullptr,
                               /*paramFormats=*/nullptr, /*resultFormat=*/0));
  pg_result* raw = result.result_;
  const ExecStatusType status = raw != nullptr ? PQresultStatus(raw) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
    return result;
  if (broken() || raw == nullptr)
    lose(trimmed_message(PQerrorMessage(conn_)));
  const char* sqlstate = PQresultErrorField(raw, PG_DIAG_SQLSTATE);
  std::string code = sqlstate != nullptr ? sqlstate : "";
  // Every error the server reports carries its SQLSTATE; one without is libpq's own, such as
  // "server closed the connection unexpectedly", which can come while the connection still looks
  // open. Class 08 is a connection exception, 57P01..57P03 an administrator's shutdown or a
  // server that is starting or stopping. All of them mean the server is out of reach for now.
  if (code.empty() || code.rfind("08", 0) == 0 || code == "57P01" || code == "57P02" ||
      code == "57P03") {
    lose(trimmed_message(PQresultErrorMessage(raw)));
  }
  throw TeamStatementFailed(std::move(code), trimmed_message(PQresultErrorMessage(raw)));
}

void PgConnection::lose(std::string message) {
  lost_ = true;
  throw TeamStoreUnreachable(std::move(message));
}

bool PgConnection::broken() const noexcept {
  return lost_ || conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK;
}

bool PgConnection::closed_by_server() noexcept {
  if (broken())
    return true;
  pollfd socket{PQsocket(conn_), POLLIN, 0};
  // An idle connection that listens to nothing has nothing to read, unless the server said
  // goodbye: a server stopped in a hurry sends its reason before it closes, and libpq may read
  // that much while the connection still looks open. Whatever came, the connection is not
  // trusted again.
  return ::poll(&socket, 1, 0) != 0;
}

bool PgConnection::in_transaction() const noexcept {
  return conn_ != nullptr && PQtransactionStatus(conn_) != PQTRANS_IDLE;
}

}  // namespace tallyrun::team
