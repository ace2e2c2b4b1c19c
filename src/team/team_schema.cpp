#include "team/team_schema.h"

#include <string>
#include <string_view>

namespace tallyrun::team {
namespace {

// The advisory lock that orders migrations between members: any fixed number, the same for
// every Tallyrun, that nothing else in the database is likely to use.
constexpr std::string_view MIGRATION_LOCK = "8386109791360152881";  // "tallyru1" in ASCII

// Record documents are kept as text in the store's own writing style beside the columns that
// queries need. Timestamps and ids are compared byte by byte, as the store compares them: their
// columns use the "C" collation.
constexpr std::string_view MIGRATION_1[] = {
    R"(CREATE TABLE tallyrun_schema (version integer PRIMARY KEY, applied_at timestamptz NOT NULL DEFAULT now()))",
    // One row: the team's time zone, the log's retention, and what a member needs to derive the
    // team key from the passphrase and to tell whether it derived the right one.
    R"(CREATE TABLE tallyrun_team (
         singleton boolean PRIMARY KEY DEFAULT true CHECK (singleton),
         time_zone text NOT NULL,
         key_params text NOT NULL,
         key_check text NOT NULL,
         log_retention_days integer NOT NULL DEFAULT 90 CHECK (log_retention_days > 0),
         created_at timestamptz NOT NULL DEFAULT now()))",
    // Creation order is the order of the agents section; id is null for a member that is no
    // record. Ids are not unique: an agents section may hold two records with one id, of which
    // the first is the one every operation finds.
    R"(CREATE TABLE tallyrun_agents (
         position bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
         id text COLLATE "C",
         doc text NOT NULL))",
    R"(CREATE INDEX tallyrun_agents_id ON tallyrun_agents (id, position))",
    R"(CREATE TABLE tallyrun_settings (
         singleton boolean PRIMARY KEY DEFAULT true CHECK (singleton),
         doc text NOT NULL))",
    R"(CREATE TABLE tallyrun_custom_pricing (
         singleton boolean PRIMARY KEY DEFAULT true CHECK (singleton),
         doc text NOT NULL))",
    // logged_at is the entry's timestamp text (null for a member that is no entry); charge_id
    // makes a charge that is sent again after a lost answer land once.
    R"(CREATE TABLE tallyrun_request_log (
         seq bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
         logged_at text COLLATE "C",
         agent_id text COLLATE "C",
         charge_id uuid UNIQUE,
         doc text NOT NULL))",
    // The dashboard's and the management routes' reads: newest first, all agents or one.
    R"(CREATE INDEX tallyrun_request_log_time ON tallyrun_request_log (logged_at DESC, seq))",
    R"(CREATE INDEX tallyrun_request_log_agent ON tallyrun_request_log (agent_id, logged_at DESC, seq))",
    R"(INSERT INTO tallyrun_settings (doc) VALUES ('{"global_limit_usd":null,"global_period":"monthly","global_spent_usd":0.0,"global_period_started_at":null,"global_warned_high":false}'))",
    R"(INSERT INTO tallyrun_custom_pricing (doc) VALUES ('{}'))",
};

// The spend analysis is grouped by the database from columns read out of each entry when it is
// stored (storage::entry_figures). Rows stored before, or by a member that does not know these
// columns yet, have `counted` null, and are read by the next analysis.
constexpr std::string_view MIGRATION_2[] = {
    R"(ALTER TABLE tallyrun_request_log
         ADD COLUMN counted boolean,
         ADD COLUMN at_us bigint,
         ADD COLUMN status text COLLATE "C",
         ADD COLUMN model text COLLATE "C",
         ADD COLUMN cost numeric,
         ADD COLUMN tokens bigint,
         ADD COLUMN input_tokens bigint,
         ADD COLUMN output_tokens bigint,
         ADD COLUMN duration_ms bigint)",
    // The analysis's range and the log's oldest instant.
    R"(CREATE INDEX tallyrun_request_log_at ON tallyrun_request_log (at_us))",
    R"(CREATE INDEX tallyrun_request_log_uncounted ON tallyrun_request_log (seq) WHERE counted IS NULL)",
};

struct Migration {
  int version;
  const std::string_view* first;
  const std::string_view* last;
};

constexpr Migration MIGRATIONS[] = {
    {1, std::begin(MIGRATION_1), std::end(MIGRATION_1)},
    {2, std::begin(MIGRATION_2), std::end(MIGRATION_2)},
};
static_assert(std::size(MIGRATIONS) == TEAM_SCHEMA_VERSION);

int applied_version(PgConnection& connection) {
  // The catalog is read with a query, not with to_regclass: a name looked up in vain before is
  // remembered by the session as missing, and only a query sees the table another member made
  // meanwhile. The tables live in the schema that CREATE TABLE uses.
  const PgResult exists = connection.exec(
      "SELECT EXISTS (SELECT 1 FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON "
      "n.oid = c.relnamespace WHERE c.relname = 'tallyrun_schema' AND n.nspname = "
      "current_schema())");
  if (exists.text(0, 0) != "t")
    return 0;
  const PgResult version = connection.exec("SELECT coalesce(max(version), 0) FROM tallyrun_schema");
  return static_cast<int>(version.integer(0, 0));
}

void require_known(int version) {
  if (version > TEAM_SCHEMA_VERSION) {
    throw storage::StoreError(storage::StoreError::Kind::value_error,
                              "the team store was set up by a newer Tallyrun (schema version " +
                                  std::to_string(version) + "; this one knows " +
                                  std::to_string(TEAM_SCHEMA_VERSION) +
                                  "): update Tallyrun on this machine");
  }
}

}  // namespace

int migrate_team_schema(PgConnection& connection) {
  // Current already: nothing to lock, nothing to create.
  const int found = applied_version(connection);
  require_known(found);
  if (found == TEAM_SCHEMA_VERSION)
    return found;

  int current = 0;
  connection.exec("BEGIN");
  try {
    connection.exec("SELECT pg_advisory_xact_lock($1::bigint)", {MIGRATION_LOCK});
    // Another member may have migrated while this one waited for the lock.
    current = applied_version(connection);
    require_known(current);
    for (const Migration& migration : MIGRATIONS) {
      if (migration.version <= current)
        continue;
      for (const std::string_view* statement = migration.first; statement != migration.last;
           ++statement) {
        connection.exec(*statement);
      }
      const std::string version = std::to_string(migration.version);
      connection.exec("INSERT INTO tallyrun_schema (version) VALUES ($1::integer)", {version});
    }
    connection.exec("COMMIT");
  } catch (...) {
    if (!connection.broken() && connection.in_transaction()) {
      try {
        connection.exec("ROLLBACK");
      } catch (...) {  // NOLINT(bugprone-empty-catch)
        // The connection is dropped by its owner when it is still in a transaction.
      }
    }
    throw;
  }
  return current;
}

}  // namespace tallyrun::team
