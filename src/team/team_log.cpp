// The request log of the team store, and the metering transaction's retries (the transaction
// itself is in team_charges.cpp).

#include <chrono>
#include <limits>
#include <thread>

#include "store/storage.h"
#include "store/store_rules.h"
#include "store/timestamps.h"
#include "store/uuid.h"
#include "team/team_documents.h"
#include "team/team_store.h"

namespace tallyrun::team {
namespace {

using storage::StoreError;

constexpr std::string_view AGENT_LOCKED =
    "SELECT position, doc FROM tallyrun_agents WHERE id = $1 ORDER BY position LIMIT 1 FOR UPDATE";
constexpr std::string_view SETTINGS_LOCKED = "SELECT doc FROM tallyrun_settings FOR UPDATE";

// How often a member deletes the entries older than the team's retention, and how long it waits
// between attempts of a charge whose connection broke.
constexpr std::chrono::hours PRUNE_INTERVAL{1};
constexpr std::chrono::milliseconds CHARGE_RETRY_PAUSE{200};

void insert_entry(PgConnection& connection, const boost::json::object& entry,
                  std::optional<std::string_view> charge_id) {
  insert_log_rows(connection, {log_row(entry, charge_id)});
}

boost::json::object settings_row(PgConnection& connection) {
  const PgResult row = connection.exec(SETTINGS_LOCKED);
  if (row.rows() == 0)
    throw StoreError(StoreError::Kind::type_error, "the team store has lost its settings row");
  return parse_record(row.text(0, 0));
}

std::int64_t steady_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void TeamStore::probe_write(std::optional<std::string_view> agent_id) {
  ready();
  database_.transact([&](PgConnection& connection) {
    const std::string now = storage::utc_now_timestamp();
    storage::ChargeOutcome outcome;
    if (agent_id) {
      const PgResult row = connection.exec(AGENT_LOCKED, {*agent_id});
      if (row.rows() > 0) {
        boost::json::object agent = opened_agent(row.text(0, 1));
        if (auto refusal = storage::charge_agent(agent, storage::PROBE_COST, now, outcome))
          throw StoreError(StoreError::Kind::value_error, *refusal);
      }
    }
    boost::json::object settings = settings_row(connection);
    if (auto refusal = storage::charge_account(settings, storage::PROBE_COST, now, outcome))
      throw StoreError(StoreError::Kind::value_error, *refusal);
    // Nothing is written: the locks taken tell that a charge could be.
  });
}

boost::json::object TeamStore::add_log(std::string_view agent_id, std::string_view model,
                                       std::int64_t tokens, double cost, std::string_view status,
                                       std::int64_t input_tokens, std::int64_t output_tokens,
                                       std::optional<std::string_view> stop_reason,
                                       const storage::LogDetails& details) {
  ready();
  boost::json::object entry =
      storage::plain_log_entry(agent_id, model, tokens, cost, status, input_tokens, output_tokens,
                               stop_reason, details, storage::utc_now_timestamp());
  database_.with_connection([&](PgConnection& connection) {
    insert_entry(connection, entry, std::nullopt);
    prune_log_if_due(connection);
  });
  return entry;
}

storage::ChargeOutcome TeamStore::record_request(const storage::MeteredCall& call) {
  const std::string charge_id = storage::random_uuid4();
  const auto deadline = std::chrono::steady_clock::now() + charge_retry_window_;
  bool sent_before = false;
  for (;;) {
    try {
      ready();
      storage::ChargeOutcome outcome = charge_in_group(call, charge_id, sent_before);
      try {
        database_.with_connection([&](PgConnection& connection) { prune_log_if_due(connection); });
      } catch (const StoreError&) {  // NOLINT(bugprone-empty-catch)
        // The charge stands; the old entries go at a later append.
      }
      return outcome;
    } catch (const TeamStoreUnreachable&) {
      // The call was forwarded already: its charge is tried again on fresh connections, for a
      // bounded time, so that a restart of the server loses no charge.
      if (std::chrono::steady_clock::now() + CHARGE_RETRY_PAUSE >= deadline)
        throw;
      sent_before = true;
      std::this_thread::sleep_for(CHARGE_RETRY_PAUSE);
    }
  }
}

std::vector<boost::json::object> TeamStore::list_logs(std::optional<std::string_view> agent_id,
                                                      std::size_t limit) {
  ready();
  // LIMIT NULL is no limit.
  std::optional<std::string> limit_text;
  if (limit <= static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max()))
    limit_text = number_text(static_cast<std::int64_t>(limit));
  const bool filtered = agent_id && !agent_id->empty();
  return database_.with_connection([&](PgConnection& connection) {
    // Newest first; entries with one timestamp in the order they were appended.
    const PgResult rows = filtered
                              ? connection.exec(
                                    "SELECT doc FROM tallyrun_request_log WHERE logged_at IS NOT "
                                    "NULL AND agent_id = $1 ORDER BY logged_at DESC, seq "
                                    "LIMIT $2::bigint",
                                    {*agent_id, limit_text})
                              : connection.exec(
                                    "SELECT doc FROM tallyrun_request_log WHERE logged_at IS NOT "
                                    "NULL ORDER BY logged_at DESC, seq LIMIT $1::bigint",
                                    {limit_text});
    std::vector<boost::json::object> entries;
    entries.reserve(static_cast<std::size_t>(rows.rows()));
    for (int row = 0; row < rows.rows(); ++row)
      entries.push_back(parse_record(rows.text(row, 0)));
    return entries;
  });
}

void TeamStore::visit_logs(std::optional<std::string_view> agent_id,
                           const storage::LogVisitor& visit) {
  ready();
  constexpr int LOG_PAGE = 1000;
  const bool filtered = agent_id && !agent_id->empty();
  // Newest first, as list_logs; each page starts after the last entry of the one before, so
  // entries appended meanwhile (newer) and pruned (older) shift nothing.
  const std::string page_query =
      std::string("SELECT seq, logged_at, doc FROM tallyrun_request_log WHERE logged_at IS NOT "
                  "NULL") +
      (filtered ? " AND agent_id = $3" : "") +
      " AND ($1::text IS NULL OR logged_at < $1 OR (logged_at = $1 AND seq > $2::bigint))"
      " ORDER BY logged_at DESC, seq LIMIT " +
      std::to_string(LOG_PAGE);
  database_.with_connection([&](PgConnection& connection) {
    std::optional<std::string> after_logged_at;
    std::optional<std::string> after_seq;
    for (;;) {
      std::vector<PgParam> parameters{after_logged_at, after_seq};
      if (filtered)
        parameters.emplace_back(*agent_id);
      const PgResult rows = connection.exec(page_query, parameters);
      for (int row = 0; row < rows.rows(); ++row) {
        if (!visit(parse_record(rows.text(row, 2))))
          return;
      }
      if (rows.rows() < LOG_PAGE)
        return;
      after_seq = std::string(rows.text(rows.rows() - 1, 0));
      after_logged_at = std::string(rows.text(rows.rows() - 1, 1));
    }
  });
}

void TeamStore::prune_log_if_due(PgConnection& connection) {
  const std::int64_t now = steady_seconds();
  std::int64_t due = next_prune_at_.load(std::memory_order_relaxed);
  // One thread of this process prunes; the others go on.
  if (now < due || !next_prune_at_.compare_exchange_strong(
                       due, now + std::chrono::seconds(PRUNE_INTERVAL).count())) {
    return;
  }
  const auto cutoff = std::chrono::time_point_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now() - std::chrono::hours(24) * retention_days_);
  const std::string stamp = storage::format_utc_timestamp(cutoff);
  connection.exec("DELETE FROM tallyrun_request_log WHERE logged_at < $1", {stamp});
}

}  // namespace tallyrun::team
