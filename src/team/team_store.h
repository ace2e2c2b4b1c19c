#pragma once
// The team store: every store operation of storage.h as one transaction on the team's
// PostgreSQL database, with the configuration file's rules (store_rules.h) applied to the
// records it locks. Selected at start in team mode (use_team_store); the configuration file
// stays the store of everything that is per machine.
//
// What differs from the file, by design: the request log keeps every entry for the team's
// retention (90 days unless set otherwise) instead of the newest MAX_LOGS, and get_config
// answers the newest MAX_LOGS of them; period keys follow the team's time zone; provider keys
// are sealed under the team key in the database.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "store/periods.h"
#include "store/store_backend.h"
#include "team/team_crossings.h"
#include "team/team_database.h"
#include "team/team_key.h"

namespace tallyrun::team {

// The database holds the schema, or nothing, but no team: one must be created there first.
class NoTeamThere : public storage::StoreError {
 public:
  NoTeamThere()
      : storage::StoreError(Kind::value_error,
                            "the database holds no Tallyrun team yet: create the team first") {}
};

// create_team found a team in the database already: it is joined instead.
class TeamExistsAlready : public storage::StoreError {
 public:
  TeamExistsAlready()
      : storage::StoreError(Kind::value_error,
                            "the database holds a Tallyrun team already: join it instead") {}
};

struct TeamSetup {
  std::string time_zone;  // an IANA name; empty: this machine's own zone
  int log_retention_days = 90;
  TeamKeyParams key_params = TeamKeyParams::fresh();
};

// Makes the schema and the team in the database that `conninfo` names, with the team key derived
// from `passphrase`, and returns that key. Throws StoreError when the database cannot be reached,
// refuses, or holds a team already (which is joined instead), and for a time zone or retention
// that cannot be used.
TeamKey create_team(const std::string& conninfo, std::string_view passphrase,
                    const TeamSetup& setup = {});

// The team key of the team in the database that `conninfo` names, derived from `passphrase` and
// checked against the team's key check. Throws StoreError when there is no team there, or the
// passphrase is not the team's.
TeamKey join_team(const std::string& conninfo, std::string_view passphrase);

class TeamStore final : public storage::StoreBackend {
 public:
  // Connects, brings the schema up to date and reads the team; throws StoreError when the
  // database cannot be reached, holds no team, or `key` is not the team's.
  static std::shared_ptr<TeamStore> open(const std::string& conninfo, const TeamKey& key,
                                         std::size_t max_connections = 4);
  // The same, except that a server that cannot be reached now is no failure: the store is made
  // ready by the first operation that reaches it, and until then every operation fails with
  // TeamStoreUnreachable, as it would later while the server is down.
  static std::shared_ptr<TeamStore> open_when_reachable(const std::string& conninfo,
                                                        const TeamKey& key,
                                                        std::size_t max_connections = 4);

  // Known once the store is ready (after open, or the first operation that reached the server).
  bool ready_now() const noexcept { return opened_.load(std::memory_order_acquire); }
  const std::string& time_zone() const noexcept { return time_zone_; }
  const std::shared_ptr<const storage::PeriodZone>& zone() const noexcept { return zone_; }
  int log_retention_days() const noexcept { return retention_days_; }
  TeamDatabase& database() noexcept { return database_; }
  // This store's name in the team's crossing announcements: one per process.
  const std::string& member_id() const noexcept { return member_id_; }

  // Starts listening for the crossings that other members' charges announce; `deliver` is
  // called on the listener's thread for each, until the listener is destroyed.
  std::unique_ptr<CrossingListener> listen_for_crossings(CrossingListener::Deliver deliver) const;

  boost::json::object get_config() override;
  void probe_write(std::optional<std::string_view> agent_id) override;

  std::vector<boost::json::object> list_agents() override;
  std::optional<boost::json::object> get_agent(std::string_view agent_id) override;
  boost::json::object create_agent(std::string_view name, std::string_view provider,
                                   std::string_view api_key, double limit_usd,
                                   std::string_view period,
                                   std::optional<std::string_view> base_url) override;
  std::optional<boost::json::object> update_agent(std::string_view agent_id,
                                                  const boost::json::object& updates) override;
  bool delete_agent(std::string_view agent_id) override;
  int pause_all_agents() override;
  int resume_all_agents() override;

  boost::json::object get_settings() override;
  boost::json::object set_global_cap(std::optional<double> limit_usd,
                                     std::string_view period) override;

  boost::json::object add_log(std::string_view agent_id, std::string_view model,
                              std::int64_t tokens, double cost, std::string_view status,
                              std::int64_t input_tokens, std::int64_t output_tokens,
                              std::optional<std::string_view> stop_reason,
                              const storage::LogDetails& details) override;
  storage::ChargeOutcome record_request(const storage::MeteredCall& call) override;
  std::vector<boost::json::object> list_logs(std::optional<std::string_view> agent_id,
                                             std::size_t limit) override;
  // In pages of LOG_PAGE entries, each page one query, so that the whole retained log is reached
  // without being held at once.
  void visit_logs(std::optional<std::string_view> agent_id,
                  const storage::LogVisitor& visit) override;
  // Grouped by the database over the whole log, in one read-only snapshot (team_analysis.cpp).
  std::optional<storage::LogAnalysis> analyse_log(
      const storage::AnalysisRangeChoice& choose) override;

  boost::json::object get_custom_pricing() override;
  void save_custom_pricing(const boost::json::object& pricing) override;

  // Appends the agents and the log entries of `document` (a configuration file's document as
  // get_config gives it, keys plain) to the team, in one transaction: an agent whose id the team
  // has already is left out. The team's settings and custom pricing stay as they are. Returns
  // how many agents were added.
  int move_into_team(const boost::json::object& document);

  // Replaces everything the team holds by the sections of `document`, as if it were the team's
  // configuration file; for the tests that run the store's cases against both backends.
  void replace_contents_for_testing(const boost::json::object& document);

  // How long a charge whose connection broke is tried again on fresh connections before it
  // counts as failed.
  void set_charge_retry_window_for_testing(std::chrono::milliseconds window) noexcept {
    charge_retry_window_ = window;
  }

 private:
  TeamStore(const std::string& conninfo, std::size_t max_connections, const TeamKey& key);

  // Reads the team (its zone, retention and key check) at the first call that reaches the
  // server; every operation calls it first. Throws TeamStoreUnreachable, or StoreError when the
  // database holds no team or the key is not the team's.
  void ready();

  // Record documents as the database holds them (provider keys sealed) and as callers get them.
  std::string stored_agent(const boost::json::object& record) const;
  boost::json::object opened_agent(std::string_view text) const;
  void prune_log_if_due(PgConnection& connection);
  // Charges wait in a queue; the one at its front makes one transaction of every charge queued by
  // then (team_charges.cpp). A commit costs the server the same for one charge as for many, and
  // the team's settings row is held once for all of them.
  struct QueuedCharge {
    const storage::MeteredCall* call = nullptr;
    std::string_view charge_id;
    bool sent_before = false;  // an earlier attempt may have committed
    storage::ChargeOutcome outcome;
    std::exception_ptr failure;  // its own (a sum that is not finite), or its group's
    bool done = false;
  };
  storage::ChargeOutcome charge_in_group(const storage::MeteredCall& call,
                                         std::string_view charge_id, bool sent_before);
  void charge_group(PgConnection& connection, const std::vector<QueuedCharge*>& group);

  TeamDatabase database_;
  TeamKey key_;
  const std::string member_id_;
  std::string time_zone_;
  std::shared_ptr<const storage::PeriodZone> zone_;
  int retention_days_ = 90;
  std::chrono::milliseconds charge_retry_window_{15000};
  std::atomic<std::int64_t> next_prune_at_{0};  // steady-clock seconds
  // The custom pricing table read last, for the pricing of calls: read again when older than a
  // second, and served while the server cannot be reached, so that a call forwarded before the
  // server went down is priced and its charge can wait for the server.
  struct PricingCache {
    std::mutex mutex;
    std::optional<boost::json::object> table;
    std::chrono::steady_clock::time_point read_at;
  } pricing_;
  struct ChargeQueue {
    std::mutex mutex;
    std::condition_variable turn;
    std::deque<QueuedCharge*> waiting;  // the front leads; only the leader removes entries
  } charges_;
  std::mutex open_mutex_;
  std::atomic<bool> opened_{false};  // the members above are set before this, under open_mutex_
};

// Makes `store` the store of this process, and its time zone the zone of every period key; null
// returns to the configuration file and the machine's own zone.
void use_team_store(std::shared_ptr<TeamStore> store);

}  // namespace tallyrun::team
