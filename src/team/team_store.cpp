#include "team/team_store.h"

#include <utility>

#include <boost/json/array.hpp>

#include "store/config_file.h"
#include "store/periods.h"
#include "store/record_fields.h"
#include "store/storage.h"
#include "store/uuid.h"
#include "team/team_documents.h"
#include "team/team_schema.h"
#include "team/team_zone.h"

namespace tallyrun::team {
namespace {

using storage::StoreError;

struct TeamRow {
  std::string time_zone;
  TeamKeyParams key_params;
  std::string key_check;
  int log_retention_days = 90;
};

std::optional<TeamRow> read_team_row(PgConnection& connection) {
  const PgResult row = connection.exec(
      "SELECT time_zone, key_params, key_check, log_retention_days FROM tallyrun_team");
  if (row.rows() == 0)
    return std::nullopt;
  TeamRow team;
  team.time_zone = std::string(row.text(0, 0));
  team.key_params = TeamKeyParams::from_text(row.text(0, 1));
  team.key_check = std::string(row.text(0, 2));
  team.log_retention_days = static_cast<int>(row.integer(0, 3));
  return team;
}

[[noreturn]] void no_team_there() {
  throw NoTeamThere();
}

[[noreturn]] void not_the_passphrase() {
  throw StoreError(StoreError::Kind::value_error, "the passphrase is not this team's passphrase");
}

}  // namespace

TeamKey create_team(const std::string& conninfo, std::string_view passphrase,
                    const TeamSetup& setup) {
  if (passphrase.empty())
    throw StoreError(StoreError::Kind::value_error, "a team passphrase is needed");
  if (setup.log_retention_days <= 0)
    throw StoreError(StoreError::Kind::value_error, "the log retention must be at least one day");
  const std::string zone_name = setup.time_zone.empty() ? local_zone_name() : setup.time_zone;
  team_zone(zone_name);  // refuses a name the zone database does not hold
  const TeamKey key = TeamKey::derive(passphrase, setup.key_params);

  PgConnection connection(conninfo);
  migrate_team_schema(connection);
  const std::string retention = number_text(setup.log_retention_days);
  const std::string params = setup.key_params.to_text();
  const std::string check = key.make_check();
  const PgResult inserted = connection.exec(
      "INSERT INTO tallyrun_team (time_zone, key_params, key_check, log_retention_days) "
      "VALUES ($1, $2, $3, $4::integer) ON CONFLICT DO NOTHING",
      {zone_name, params, check, retention});
  if (inserted.affected() == 0)
    throw TeamExistsAlready();
  return key;
}

TeamKey join_team(const std::string& conninfo, std::string_view passphrase) {
  PgConnection connection(conninfo);
  migrate_team_schema(connection);
  const std::optional<TeamRow> team = read_team_row(connection);
  if (!team)
    no_team_there();
  TeamKey key = TeamKey::derive(passphrase, team->key_params);
  if (!key.passes_check(team->key_check))
    not_the_passphrase();
  return key;
}

TeamStore::TeamStore(const std::string& conninfo, std::size_t max_connections, const TeamKey& key)
    : database_(conninfo, max_connections), key_(key), member_id_(storage::random_uuid4()) {}

std::unique_ptr<CrossingListener> TeamStore::listen_for_crossings(
    CrossingListener::Deliver deliver) const {
  return std::make_unique<CrossingListener>(database_.conninfo(), member_id_, std::move(deliver));
}

std::shared_ptr<TeamStore> TeamStore::open(const std::string& conninfo, const TeamKey& key,
                                           std::size_t max_connections) {
  std::shared_ptr<TeamStore> store(new TeamStore(conninfo, max_connections, key));
  store->ready();
  return store;
}

std::shared_ptr<TeamStore> TeamStore::open_when_reachable(const std::string& conninfo,
                                                          const TeamKey& key,
                                                          std::size_t max_connections) {
  std::shared_ptr<TeamStore> store(new TeamStore(conninfo, max_connections, key));
  try {
    store->ready();
  } catch (const TeamStoreUnreachable&) {  // NOLINT(bugprone-empty-catch)
    // Made ready by the first operation that reaches the server.
  }
  return store;
}

void TeamStore::ready() {
  if (opened_.load(std::memory_order_acquire))
    return;
  std::lock_guard lock(open_mutex_);
  if (opened_.load(std::memory_order_relaxed))
    return;
  const TeamRow team = database_.with_connection([](PgConnection& connection) {
    migrate_team_schema(connection);
    std::optional<TeamRow> row = read_team_row(connection);
    if (!row)
      no_team_there();
    return std::move(*row);
  });
  if (!key_.passes_check(team.key_check))
    not_the_passphrase();
  zone_ = team_zone(team.time_zone);
  time_zone_ = team.time_zone;
  retention_days_ = team.log_retention_days;
  opened_.store(true, std::memory_order_release);
  // A store selected before it was ready computes its period keys in the team's zone from now.
  if (storage::selected_backend().get() == this)
    storage::set_period_zone(zone_);
}

void use_team_store(std::shared_ptr<TeamStore> store) {
  if (store && store->ready_now()) {
    storage::set_period_zone(store->zone());
  } else {
    storage::set_period_zone(nullptr);
  }
  storage::select_backend(std::move(store));
}

std::string TeamStore::stored_agent(const boost::json::object& record) const {
  const boost::json::value* key = record.if_contains("api_key");
  if (key == nullptr || !key->is_string() || is_team_sealed(key->get_string()))
    return document_text(record);
  boost::json::object sealed = record;
  sealed["api_key"] = key_.seal(key->get_string());
  return document_text(sealed);
}

boost::json::object TeamStore::opened_agent(std::string_view text) const {
  boost::json::object record = parse_record(text);
  boost::json::value* key = record.if_contains("api_key");
  // A seal this key cannot open stays as it is: the agent's key must be entered again.
  if (key != nullptr && key->is_string()) {
    if (std::optional<std::string> plain = key_.open(key->get_string()))
      *key = *plain;
  }
  return record;
}

boost::json::object TeamStore::get_config() {
  ready();
  return database_.transact(
      [&](PgConnection& connection) {
        boost::json::object document;
        boost::json::array agents;
        const PgResult agent_rows =
            connection.exec("SELECT doc LIKE '{%', doc FROM tallyrun_agents ORDER BY position");
        for (int row = 0; row < agent_rows.rows(); ++row) {
          if (agent_rows.text(row, 0) == "t") {
            agents.push_back(opened_agent(agent_rows.text(row, 1)));
          } else {
            agents.push_back(parse_document(agent_rows.text(row, 1)));
          }
        }
        boost::json::array logs;
        const std::string newest = number_text(storage::MAX_LOGS);
        const PgResult log_rows = connection.exec(
            "SELECT doc FROM (SELECT seq, doc FROM tallyrun_request_log ORDER BY seq DESC "
            "LIMIT $1::bigint) newest ORDER BY seq",
            {newest});
        for (int row = 0; row < log_rows.rows(); ++row)
          logs.push_back(parse_document(log_rows.text(row, 0)));
        const PgResult pricing = connection.exec("SELECT doc FROM tallyrun_custom_pricing");
        const PgResult settings = connection.exec("SELECT doc FROM tallyrun_settings");
        document["agents"] = std::move(agents);
        document["logs"] = std::move(logs);
        document["custom_pricing"] =
            pricing.rows() > 0 ? parse_document(pricing.text(0, 0)) : boost::json::object();
        document["settings"] =
            settings.rows() > 0 ? parse_document(settings.text(0, 0)) : boost::json::object();
        return document;
      },
      "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
}

int TeamStore::move_into_team(const boost::json::object& document) {
  ready();
  return database_.transact([&](PgConnection& connection) {
    int added = 0;
    if (const boost::json::value* agents = document.if_contains("agents");
        agents != nullptr && agents->is_array()) {
      for (const boost::json::value& member : agents->get_array()) {
        const std::optional<std::string> id = agent_id_of(member);
        if (!id)
          continue;
        const std::string text = stored_agent(member.get_object());
        const PgResult inserted = connection.exec(
            "INSERT INTO tallyrun_agents (id, doc) SELECT $1, $2 "
            "WHERE NOT EXISTS (SELECT 1 FROM tallyrun_agents WHERE id = $1)",
            {*id, text});
        added += static_cast<int>(inserted.affected());
      }
    }
    if (const boost::json::value* logs = document.if_contains("logs");
        logs != nullptr && logs->is_array()) {
      std::vector<LogRow> rows;
      for (const boost::json::value& member : logs->get_array()) {
        if (member.is_object())
          rows.push_back(log_row(member, std::nullopt));
      }
      insert_log_rows(connection, rows);
    }
    return added;
  });
}

void TeamStore::replace_contents_for_testing(const boost::json::object& document) {
  ready();
  database_.transact([&](PgConnection& connection) {
    connection.exec("DELETE FROM tallyrun_agents");
    connection.exec("DELETE FROM tallyrun_request_log");
    if (const boost::json::value* agents = document.if_contains("agents");
        agents != nullptr && agents->is_array()) {
      for (const boost::json::value& member : agents->get_array()) {
        const std::optional<std::string> id = agent_id_of(member);
        const std::string text =
            member.is_object() ? stored_agent(member.get_object()) : document_text(member);
        connection.exec("INSERT INTO tallyrun_agents (id, doc) VALUES ($1, $2)", {id, text});
      }
    }
    if (const boost::json::value* logs = document.if_contains("logs");
        logs != nullptr && logs->is_array()) {
      std::vector<LogRow> rows;
      for (const boost::json::value& member : logs->get_array())
        rows.push_back(log_row(member, std::nullopt));
      insert_log_rows(connection, rows);
    }
    const boost::json::value* pricing = document.if_contains("custom_pricing");
    const std::string pricing_text =
        document_text(pricing != nullptr ? *pricing : boost::json::value(boost::json::object()));
    connection.exec("UPDATE tallyrun_custom_pricing SET doc = $1", {pricing_text});
    const boost::json::value* settings = document.if_contains("settings");
    const std::string settings_text = settings != nullptr
                                          ? document_text(*settings)
                                          : document_text(storage::default_config().at("settings"));
    connection.exec("UPDATE tallyrun_settings SET doc = $1", {settings_text});
  });
}

}  // namespace tallyrun::team
