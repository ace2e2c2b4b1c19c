// The spend analysis of the team's request log, grouped by the database: the log keeps the
// team's whole retention, far more than one read should carry to a member.
//
// Each row carries what its entry counts for (storage::entry_figures, read by the member that
// stored it), so the database sums columns and never reads a document; the file's grouping reads
// the same figures from the same entries, and the two answers agree.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <string>
#include <vector>

#include "store/storage.h"
#include "team/team_documents.h"
#include "team/team_store.h"

namespace tallyrun::team {
namespace {

using storage::StoreError;

// Rows read per statement by read_uncounted_rows.
constexpr int UNCOUNTED_BATCH = 2000;

constexpr std::string_view EXTENT =
    "SELECT count(*), min(at_us) FROM tallyrun_request_log WHERE logged_at IS NOT NULL";

// One row for each group, every statement with the same columns: first which group (a bit set
// for each of bucket, agent_id and model that the group is not by), then its key and figures.
// $1, $2: the range in microseconds; $3 the bucket starts. The groups by time need no durations,
// and the ones by model and agent no buckets: two statements, each sorting only what it needs.
constexpr std::string_view BUCKET_FIGURES = R"(
SELECT GROUPING(bucket, agent_id, model), bucket, agent_id, model,
       coalesce(round(sum(cost), 8), 0), count(*), 0, count(*) FILTER (WHERE status = 'error'),
       count(*) FILTER (WHERE status = 'blocked'), 0, 0, 0, NULL, NULL,
       round(sum(cost) FILTER (WHERE cost > 0), 8)
FROM (SELECT coalesce(agent_id, '') AS agent_id, model, status, cost,
             greatest(width_bucket(at_us, $3::bigint[]), 1) AS bucket
      FROM tallyrun_request_log
      WHERE at_us >= $1::bigint AND at_us < $2::bigint AND cardinality($3::bigint[]) > 0) e
GROUP BY GROUPING SETS ((bucket), (bucket, agent_id), (bucket, model)))";

constexpr std::string_view GROUP_FIGURES = R"(
SELECT 4 + GROUPING(agent_id, model), NULL, agent_id, model,
       coalesce(round(sum(cost), 8), 0), count(*), count(*) FILTER (WHERE status = 'success'),
       count(*) FILTER (WHERE status = 'error'), count(*) FILTER (WHERE status = 'blocked'),
       coalesce(sum(tokens), 0), coalesce(sum(input_tokens), 0), coalesce(sum(output_tokens), 0),
       percentile_disc(0.5) WITHIN GROUP (ORDER BY duration_ms),
       percentile_disc(0.95) WITHIN GROUP (ORDER BY duration_ms), NULL
FROM (SELECT coalesce(agent_id, '') AS agent_id, model, status, cost, tokens, input_tokens,
             output_tokens, duration_ms
      FROM tallyrun_request_log
      WHERE at_us >= $1::bigint AND at_us < $2::bigint AND cardinality($3::bigint[]) > 0) e
GROUP BY GROUPING SETS ((), (model), (agent_id)))";

constexpr int TOTALS = 7;
constexpr int BY_BUCKET = 3;
constexpr int BY_BUCKET_AND_AGENT = 1;
constexpr int BY_BUCKET_AND_MODEL = 2;
constexpr int BY_MODEL = 6;
constexpr int BY_AGENT = 5;

double amount(const PgResult& rows, int row, int column) {
  const std::string_view text = rows.text(row, column);
  double value = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    throw StoreError(StoreError::Kind::value_error,
                     "the team store answered a sum that is not a number");
  }
  return value;
}

std::optional<std::int64_t> optional_integer(const PgResult& rows, int row, int column) {
  if (rows.is_null(row, column))
    return std::nullopt;
  return rows.integer(row, column);
}

storage::LogTally tally_of(const PgResult& rows, int row) {
  return {.cost = amount(rows, row, 4),
          .requests = rows.integer(row, 5),
          .success = rows.integer(row, 6),
          .errors = rows.integer(row, 7),
          .blocked = rows.integer(row, 8),
          .tokens = rows.integer(row, 9),
          .input_tokens = rows.integer(row, 10),
          .output_tokens = rows.integer(row, 11),
          .duration_p50_ms = optional_integer(rows, row, 12),
          .duration_p95_ms = optional_integer(rows, row, 13)};
}

std::string micros_text(storage::SystemMicros when) {
  return number_text(when.time_since_epoch().count());
}

std::string bigint_array(const std::vector<storage::SystemMicros>& instants) {
  std::string text = "{";
  for (const storage::SystemMicros when : instants) {
    if (text.size() > 1)
      text += ',';
    text += micros_text(when);
  }
  text += '}';
  return text;
}

storage::LogBucket& bucket_of(storage::LogAnalysis& figures, const PgResult& rows, int row) {
  const std::int64_t number = rows.integer(row, 1);
  if (number < 1 || static_cast<std::size_t>(number) > figures.buckets.size())
    throw StoreError(StoreError::Kind::value_error, "the team store answered an unknown bucket");
  return figures.buckets[static_cast<std::size_t>(number - 1)];
}

void add_figures(storage::LogAnalysis& figures, const PgResult& rows) {
  for (int row = 0; row < rows.rows(); ++row) {
    const std::int64_t sets = rows.integer(row, 0);
    if (sets == TOTALS) {
      figures.totals = tally_of(rows, row);
    } else if (sets == BY_BUCKET) {
      storage::LogBucket& bucket = bucket_of(figures, rows, row);
      bucket.cost = amount(rows, row, 4);
      bucket.requests = rows.integer(row, 5);
      bucket.errors = rows.integer(row, 7);
      bucket.blocked = rows.integer(row, 8);
    } else if (sets == BY_BUCKET_AND_AGENT || sets == BY_BUCKET_AND_MODEL) {
      if (rows.is_null(row, 14))
        continue;  // none of the group's entries cost anything
      storage::LogBucket& bucket = bucket_of(figures, rows, row);
      storage::CostByKey& costs =
          sets == BY_BUCKET_AND_AGENT ? bucket.cost_by_agent : bucket.cost_by_model;
      costs.emplace(rows.text(row, sets == BY_BUCKET_AND_AGENT ? 2 : 3), amount(rows, row, 14));
    } else if (sets == BY_MODEL) {
      figures.by_model.emplace_back(rows.text(row, 3), tally_of(rows, row));
    } else if (sets == BY_AGENT) {
      figures.by_agent.emplace_back(rows.text(row, 2), tally_of(rows, row));
    }
  }
}

// A PostgreSQL array literal of texts, each quoted, none as NULL. Passed as a parameter.
std::string text_array(const std::vector<std::optional<std::string>>& texts) {
  std::string literal = "{";
  for (const std::optional<std::string>& text : texts) {
    if (literal.size() > 1)
      literal += ',';
    if (!text) {
      literal += "NULL";
      continue;
    }
    literal += '"';
    for (const char c : *text) {
      if (c == '"' || c == '\\')
        literal += '\\';
      literal += c;
    }
    literal += '"';
  }
  literal += '}';
  return literal;
}

// Reads the figures of rows stored without them (by a member that did not know the columns, or
// before they were added), a batch at a time. A document that does not read counts for nothing.
void count_uncounted_rows(PgConnection& connection) {
  for (;;) {
    const PgResult rows = connection.exec(
        "SELECT seq, doc FROM tallyrun_request_log WHERE counted IS NULL ORDER BY seq LIMIT "
        "$1::integer",
        {number_text(UNCOUNTED_BATCH)});
    if (rows.rows() == 0)
      return;
    // Column by column: seq, at_us, status, model, cost, tokens, input, output, duration.
    std::vector<std::vector<std::optional<std::string>>> columns(9);
    for (int row = 0; row < rows.rows(); ++row) {
      LogColumns figures;
      try {
        figures = log_columns_of(parse_document(rows.text(row, 1)));
      } catch (const StoreError&) {  // NOLINT(bugprone-empty-catch)
        // Not JSON: a row written by hand, which counts for nothing.
      }
      columns[0].emplace_back(rows.text(row, 0));
      columns[1].push_back(figures.at_us);
      columns[2].push_back(figures.status);
      columns[3].push_back(figures.model);
      columns[4].push_back(figures.cost);
      columns[5].push_back(figures.tokens);
      columns[6].push_back(figures.input_tokens);
      columns[7].push_back(figures.output_tokens);
      columns[8].push_back(figures.duration_ms);
    }
    std::vector<std::string> arrays;
    for (const auto& column : columns)
      arrays.push_back(text_array(column));
    connection.exec(
        "UPDATE tallyrun_request_log AS l SET counted = true, at_us = u.at_us, status = u.status, "
        "model = u.model, cost = u.cost, tokens = u.tokens, input_tokens = u.input_tokens, "
        "output_tokens = u.output_tokens, duration_ms = u.duration_ms FROM unnest($1::bigint[], "
        "$2::bigint[], $3::text[], $4::text[], $5::numeric[], $6::bigint[], $7::bigint[], "
        "$8::bigint[], $9::bigint[]) AS u(seq, at_us, status, model, cost, tokens, input_tokens, "
        "output_tokens, duration_ms) WHERE l.seq = u.seq",
        {arrays[0], arrays[1], arrays[2], arrays[3], arrays[4], arrays[5], arrays[6], arrays[7],
         arrays[8]});
    if (rows.rows() < UNCOUNTED_BATCH)
      return;
  }
}

}  // namespace

std::optional<storage::LogAnalysis> TeamStore::analyse_log(
    const storage::AnalysisRangeChoice& choose) {
  ready();
  const bool uncounted = database_.with_connection([](PgConnection& connection) {
    return connection
               .exec("SELECT EXISTS (SELECT 1 FROM tallyrun_request_log WHERE counted IS NULL)")
               .text(0, 0) == "t";
  });
  if (uncounted)
    database_.transact(count_uncounted_rows);
  // One snapshot for the extent and the figures, so that they count the same entries.
  return database_.transact(
      [&](PgConnection& connection) -> std::optional<storage::LogAnalysis> {
        storage::LogAnalysis figures;
        const PgResult extent = connection.exec(EXTENT);
        figures.extent.entries = extent.integer(0, 0);
        if (!extent.is_null(0, 1))
          figures.extent.oldest =
              storage::SystemMicros(std::chrono::microseconds(extent.integer(0, 1)));
        const std::optional<storage::AnalysisRange> range = choose(figures.extent);
        if (!range)
          return std::nullopt;
        figures.buckets.resize(range->bucket_starts.size());
        const std::string from = micros_text(range->from);
        const std::string to = micros_text(range->to);
        const std::string starts = bigint_array(range->bucket_starts);
        // The groups' sorts fit in memory at the team's retention.
        connection.exec("SET LOCAL work_mem = '64MB'");
        add_figures(figures, connection.exec(BUCKET_FIGURES, {from, to, starts}));
        add_figures(figures, connection.exec(GROUP_FIGURES, {from, to, starts}));
        return figures;
      },
      "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
}

}  // namespace tallyrun::team
