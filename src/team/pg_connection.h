#pragma once
// One synchronous connection to the team's PostgreSQL server through libpq. Every statement is
// sent with its values as parameters (PQexecParams), never spliced into the SQL text. Failures
// are StoreErrors: TeamStoreUnreachable when the connection is gone or cannot be made, so that a
// caller can tell a server it cannot reach from a statement the server refused.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/storage.h"

struct pg_conn;
struct pg_result;

namespace tallyrun::team {

// The team store cannot be reached: the server is down, the network is cut, the connection broke
// in the middle of a statement. What was sent in a transaction that had not committed is rolled
// back by the server; a COMMIT whose answer was lost may or may not have taken effect.
class TeamStoreUnreachable : public storage::StoreError {
 public:
  explicit TeamStoreUnreachable(const std::string& detail)
      : storage::StoreError(Kind::connection_error, "the team store is unreachable: " + detail) {}
};

// The server refused a statement. `sqlstate` is its five-character code ("40P01" deadlock,
// "40001" serialization failure, "23505" unique violation, ...).
class TeamStatementFailed : public storage::StoreError {
 public:
  TeamStatementFailed(std::string sqlstate, const std::string& message)
      : storage::StoreError(Kind::os_error, "the team store refused a statement: " + message),
        sqlstate_(std::move(sqlstate)) {}
  const std::string& sqlstate() const noexcept { return sqlstate_; }
  // A conflict with a concurrent transaction: running the whole transaction again may succeed.
  bool worth_retrying() const noexcept { return sqlstate_ == "40P01" || sqlstate_ == "40001"; }

 private:
  std::string sqlstate_;
};

// The rows a statement answered. Columns are read as text, the form every statement here asks
// for; the views live as long as the result.
class PgResult {
 public:
  explicit PgResult(pg_result* result) noexcept : result_(result) {}
  ~PgResult();
  PgResult(PgResult&& other) noexcept : result_(other.result_) { other.result_ = nullptr; }
  PgResult& operator=(PgResult&&) = delete;
  PgResult(const PgResult&) = delete;
  PgResult& operator=(const PgResult&) = delete;

  int rows() const noexcept;
  bool is_null(int row, int column) const noexcept;
  std::string_view text(int row, int column) const noexcept;
  // A column holding an integer; throws StoreError when it holds anything else.
  std::int64_t integer(int row, int column) const;
  // The number of rows an INSERT, UPDATE or DELETE touched.
  std::int64_t affected() const;

 private:
  friend class PgConnection;
  pg_result* result_;
};

// A parameter's value in text form; none is SQL NULL.
using PgParam = std::optional<std::string_view>;

class PgConnection {
 public:
  // Connects with the given connection string (key=value pairs or a postgresql:// URI; its
  // sslmode and every other setting are honoured), adding a connect timeout, TCP keepalives and a
  // user timeout where the string sets none, so that a server that goes silent is noticed.
  // Throws TeamStoreUnreachable when the connection cannot be made.
  explicit PgConnection(const std::string& conninfo);
  ~PgConnection();
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  // Runs one statement with `params` bound to $1, $2, ... Throws TeamStoreUnreachable when the
  // connection is lost (broken() is true from then on) and TeamStatementFailed when the server
  // refuses the statement.
  PgResult exec(std::string_view sql, std::initializer_list<PgParam> params = {});
  // The same with parameters counted at run time; each view must live until the call returns.
  PgResult exec(std::string_view sql, const std::vector<PgParam>& params);

  // The connection is lost; it must not be used again.
  bool broken() const noexcept;
  // For an idle connection that listens to nothing, about to be used again: true when the server
  // has closed it since (it restarted, or ended idle sessions), or sent anything at all, which an
  // idle connection is only sent on its way out. Never waits.
  bool closed_by_server() noexcept;
  // Inside a transaction (or a failed one) rather than idle.
  bool in_transaction() const noexcept;

  // The underlying connection, for LISTEN and the reading of notifications.
  pg_conn* native() noexcept { return conn_; }

 private:
  [[noreturn]] void lose(std::string message);

  pg_conn* conn_ = nullptr;
  // Set when a statement failed for want of the connection, which libpq may report before it
  // marks the connection bad.
  bool lost_ = false;
};

}  // namespace tallyrun::team
