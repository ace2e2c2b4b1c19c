// The metering transaction of the team store, for a group of charges at once. The group locks its
// agents' rows (in the order of the agents section) and then the settings row: every transaction
// that takes an agent's row and the settings row takes them in this order, so that members
// charging at once are charged one after the other, each reading what the one before wrote, and
// no two of them wait for each other. Inside the group the charges are applied one after the
// other, in the order they were queued, with the file's rules; each lands with its entry or, when
// its own sum cannot be stored, fails alone. The group commits once, or changes nothing.

#include <algorithm>
#include <map>

#include "store/storage.h"
#include "store/store_rules.h"
#include "store/timestamps.h"
#include "team/team_documents.h"
#include "team/team_store.h"

namespace tallyrun::team {
namespace {

using storage::StoreError;

// Bounds what one transaction holds locked, and what a failed one takes with it.
constexpr std::size_t MAX_GROUP = 64;

// A PostgreSQL array literal of texts, each quoted: '{"a1","b\"2"}'. Passed as a parameter, never
// spliced into SQL.
std::string text_array(const std::vector<std::string>& texts) {
  std::string literal = "{";
  for (const std::string& text : texts) {
    if (literal.size() > 1)
      literal += ',';
    literal += '"';
    for (char c : text) {
      if (c == '"' || c == '\\')
        literal += '\\';
      literal += c;
    }
    literal += '"';
  }
  literal += '}';
  return literal;
}

struct LockedAgent {
  std::string position;
  boost::json::object record;
  bool changed = false;
};

}  // namespace

storage::ChargeOutcome TeamStore::charge_in_group(const storage::MeteredCall& call,
                                                  std::string_view charge_id, bool sent_before) {
  QueuedCharge mine;
  mine.call = &call;
  mine.charge_id = charge_id;
  mine.sent_before = sent_before;
  std::unique_lock lock(charges_.mutex);
  charges_.waiting.push_back(&mine);
  charges_.turn.wait(lock, [&] { return mine.done || charges_.waiting.front() == &mine; });
  if (!mine.done) {
    // The group is what is queued now; those queued from here on make the next one.
    const std::size_t taken = std::min(charges_.waiting.size(), MAX_GROUP);
    const std::vector<QueuedCharge*> group(charges_.waiting.begin(),
                                           charges_.waiting.begin() + static_cast<long>(taken));
    lock.unlock();
    std::exception_ptr failure;
    try {
      database_.transact([&](PgConnection& connection) { charge_group(connection, group); });
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    for (std::size_t i = 0; i < taken; ++i) {
      QueuedCharge* finished = charges_.waiting.front();
      charges_.waiting.pop_front();
      if (failure)
        finished->failure = failure;
      finished->done = true;
    }
    charges_.turn.notify_all();
  }
  if (mine.failure)
    std::rethrow_exception(mine.failure);
  return std::move(mine.outcome);
}

void TeamStore::charge_group(PgConnection& connection, const std::vector<QueuedCharge*>& group) {
  // The transaction may run again after a conflict: everything is worked out afresh each time.
  for (QueuedCharge* charge : group) {
    charge->outcome = {};
    charge->failure = nullptr;
  }

  // Charges whose earlier attempt's COMMIT lost its answer: if it took effect, the charge stands
  // and is not made twice; its crossings, reported by nobody, are lost with that answer.
  std::vector<std::string> resent;
  for (const QueuedCharge* charge : group) {
    if (charge->sent_before)
      resent.emplace_back(charge->charge_id);
  }
  std::vector<std::string> landed;
  if (!resent.empty()) {
    const std::string ids = text_array(resent);
    const PgResult rows = connection.exec(
        "SELECT charge_id::text FROM tallyrun_request_log WHERE charge_id = ANY($1::uuid[])",
        {ids});
    for (int row = 0; row < rows.rows(); ++row)
      landed.emplace_back(rows.text(row, 0));
  }
  const auto has_landed = [&](const QueuedCharge* charge) {
    return std::find(landed.begin(), landed.end(), charge->charge_id) != landed.end();
  };

  // The agents of the group's positive charges, locked in the order of the agents section; of
  // two records with one id, the first is the one charged.
  std::vector<std::string> agent_ids;
  bool charges_account = false;
  for (const QueuedCharge* charge : group) {
    if (!(charge->call->cost > 0))
      continue;
    agent_ids.push_back(charge->call->agent_id);
    charges_account |= !has_landed(charge);
  }
  std::map<std::string, LockedAgent, std::less<>> agents;
  if (!agent_ids.empty()) {
    const std::string ids = text_array(agent_ids);
    const PgResult rows = connection.exec(
        "SELECT position, id, doc FROM tallyrun_agents WHERE id = ANY($1::text[]) "
        "ORDER BY position FOR UPDATE",
        {ids});
    for (int row = 0; row < rows.rows(); ++row) {
      const std::string id(rows.text(row, 1));
      if (!agents.contains(id))
        agents[id] = {std::string(rows.text(row, 0)), opened_agent(rows.text(row, 2)), false};
    }
  }
  std::optional<boost::json::object> settings;
  if (charges_account) {
    const PgResult row = connection.exec("SELECT doc FROM tallyrun_settings FOR UPDATE");
    if (row.rows() == 0)
      throw StoreError(StoreError::Kind::type_error, "the team store has lost its settings row");
    settings = parse_record(row.text(0, 0));
  }

  std::vector<LogRow> entries;
  std::vector<std::string> announcements;
  bool settings_changed = false;
  for (QueuedCharge* charge : group) {
    const storage::MeteredCall& call = *charge->call;
    const auto agent = agents.find(call.agent_id);
    if (has_landed(charge)) {
      if (call.cost > 0 && agent != agents.end())
        charge->outcome.agent_after = agent->second.record;
      continue;
    }
    const std::string now = storage::utc_now_timestamp();
    storage::ChargeOutcome outcome;
    std::optional<boost::json::object> agent_after;
    std::optional<boost::json::object> settings_after;
    // Nothing is charged and no period is rolled over for a cost that is not above 0.
    if (call.cost > 0) {
      std::optional<std::string> refusal;
      if (agent != agents.end()) {
        agent_after = agent->second.record;
        refusal = storage::charge_agent(*agent_after, call.cost, now, outcome);
      }
      if (!refusal) {
        settings_after = *settings;
        refusal = storage::charge_account(*settings_after, call.cost, now, outcome);
      }
      if (refusal) {
        charge->failure =
            std::make_exception_ptr(StoreError(StoreError::Kind::value_error, *refusal));
        continue;
      }
    }
    if (agent_after) {
      agent->second.record = std::move(*agent_after);
      agent->second.changed = true;
    }
    if (settings_after) {
      settings = std::move(*settings_after);
      settings_changed = true;
    }
    const boost::json::object entry = storage::metered_log_entry(call, now);
    entries.push_back(log_row(entry, charge->charge_id));
    if (has_crossing(outcome))
      announcements.push_back(crossing_payload(member_id_, outcome));
    charge->outcome = std::move(outcome);
  }

  insert_log_rows(connection, entries);
  for (const auto& [id, agent] : agents) {
    if (!agent.changed)
      continue;
    const std::string text = stored_agent(agent.record);
    connection.exec("UPDATE tallyrun_agents SET doc = $2 WHERE position = $1::bigint",
                    {agent.position, text});
  }
  if (settings_changed) {
    const std::string text = document_text(*settings);
    connection.exec("UPDATE tallyrun_settings SET doc = $1", {text});
  }
  // Delivered to the listening members when, and only if, the group commits.
  for (const std::string& payload : announcements)
    connection.exec("SELECT pg_notify($1, $2)", {CROSSINGS_CHANNEL, payload});
}

}  // namespace tallyrun::team
