#pragma once
// The team's tables, created and brought up to date by Tallyrun itself. Each version of the
// schema is one migration; the version table records the ones applied. Migrations run in one
// transaction under an advisory lock, so that members starting at the same moment apply each
// one once, and a member that finds the schema current changes nothing (and needs no right to
// create tables).

#include "team/pg_connection.h"

namespace tallyrun::team {

// The version this program writes and reads.
inline constexpr int TEAM_SCHEMA_VERSION = 2;

// Applies the migrations the database lacks, on `connection` (idle, outside any transaction).
// Returns the version found before, under the lock: a member that waited for another's migration
// finds the version that one applied. Throws StoreError (value_error) when the database holds a
// newer schema than this program knows: a member running an older Tallyrun must not write to it.
int migrate_team_schema(PgConnection& connection);

}  // namespace tallyrun::team
