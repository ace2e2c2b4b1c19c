// The request log and the metering transaction: one entry and both charges in one transaction.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "store/grouped_commit.h"
#include "store/money.h"
#include "store/periods.h"
#include "store/record_fields.h"
#include "store/storage.h"
#include "store/store_backend.h"
#include "store/store_rules.h"
#include "store/store_transaction.h"
#include "store/timestamps.h"
#include "store/utf8.h"

namespace tallyrun::storage {

namespace {

struct LogFields {
  std::string_view agent_id;
  std::string_view model;
  std::int64_t tokens = 0;
  double cost = 0.0;
  std::string_view status;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::optional<std::string_view> stop_reason;
  std::int64_t cache_read_tokens = 0;
  std::int64_t cache_creation_tokens = 0;
  std::optional<std::string_view> pricing_source;
  const LogDetails* details = nullptr;
};

constexpr std::int64_t MIN_HTTP_STATUS = 100;
constexpr std::int64_t MAX_HTTP_STATUS = 999;

// A log entry with its members in their fixed order; the cache counts only when either is
// non-zero, the pricing source only when given and not empty, then the details that are given.
// The texts a client or a provider chose are cut to MAX_LOG_TEXT_CHARS: a refused call's model
// can be as long as its body.
boost::json::object build_log(const LogFields& fields, std::string_view timestamp) {
  boost::json::object entry;
  entry["timestamp"] = timestamp;
  entry["agent_id"] = fields.agent_id;
  entry["model"] = wtf8_prefix(fields.model, MAX_LOG_TEXT_CHARS);
  entry["tokens"] = fields.tokens;
  entry["input_tokens"] = fields.input_tokens;
  entry["output_tokens"] = fields.output_tokens;
  entry["cost"] = fields.cost;
  entry["status"] = fields.status;
  if (fields.stop_reason) {
    entry["stop_reason"] = wtf8_prefix(*fields.stop_reason, MAX_LOG_TEXT_CHARS);
  } else {
    entry["stop_reason"] = nullptr;
  }
  if (fields.cache_read_tokens != 0 || fields.cache_creation_tokens != 0) {
    entry["cache_read_tokens"] = fields.cache_read_tokens;
    entry["cache_creation_tokens"] = fields.cache_creation_tokens;
  }
  if (fields.pricing_source && !fields.pricing_source->empty()) {
    entry["pricing"] = *fields.pricing_source;
  }
  if (fields.details != nullptr) {
    const LogDetails& details = *fields.details;
    if (details.reason)
      entry["reason"] = wtf8_prefix(*details.reason, MAX_LOG_TEXT_CHARS);
    if (details.http_status && *details.http_status >= MIN_HTTP_STATUS &&
        *details.http_status <= MAX_HTTP_STATUS)
      entry["http_status"] = *details.http_status;
    if (details.duration_ms && *details.duration_ms >= 0)
      entry["duration_ms"] = *details.duration_ms;
  }
  return entry;
}

std::int64_t saturating_sum(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum))
    return sum;
  return b > 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

// The reason a sum of spend and cost cannot be stored, or none. A spend that is no finite number
// (edited by hand) stays so whatever is added; a finite one plus a cost within the bounds of
// pricing and of reported costs stays finite.
std::optional<std::string> non_finite_sum(double sum, std::string_view whose) {
  if (std::isfinite(sum))
    return std::nullopt;
  return std::string(whose) + " spend plus the cost of this call is not a finite number";
}

}  // namespace

std::optional<std::string> charge_agent(boost::json::object& agent, double cost,
                                        std::string_view now, ChargeOutcome& outcome) {
  roll_period(agent, now);
  const bool was_blocked = text_or(agent, "status", "") == "limit_reached";
  const double spent = round8(amount_or(agent, "spent_usd", 0.0) + cost);
  if (auto refusal = non_finite_sum(spent, "the agent's"))
    return refusal;
  agent["spent_usd"] = spent;
  const double limit = amount_or(agent, "limit_usd", 0.0);
  if (spent >= limit) {
    agent["status"] = "limit_reached";
    outcome.newly_blocked = !was_blocked;
  } else if (limit > 0 && spent >= limit * WARN_RATIO) {
    outcome.newly_warned = !flag_set(agent, "warned_high");
    agent["warned_high"] = true;
  }
  outcome.agent_after = agent;
  return std::nullopt;
}

std::optional<std::string> charge_account(boost::json::object& settings, double cost,
                                          std::string_view now, ChargeOutcome& outcome) {
  roll_global(settings, now);
  const double cap = amount_or(settings, "global_limit_usd", 0.0);
  const double before = amount_or(settings, "global_spent_usd", 0.0);
  const double spent = round8(before + cost);
  if (auto refusal = non_finite_sum(spent, "the account-wide"))
    return refusal;
  settings["global_spent_usd"] = spent;
  if (cap == 0)
    return std::nullopt;
  if (spent >= cap) {
    // Reached before this charge (a cap set below the spend already counted): no new crossing.
    const bool already_reached = before >= cap;
    if (!already_reached)
      outcome.global_event = "blocked";
  } else if (spent >= cap * WARN_RATIO && !flag_set(settings, "global_warned_high")) {
    settings["global_warned_high"] = true;
    outcome.global_event = "warned";
  }
  return std::nullopt;
}

namespace {

// One call's charges, worked out on copies of the records they change.
struct PlannedCharge {
  boost::json::object* agent = nullptr;               // the charged record in the document, if any
  boost::json::object agent_after;                    // what it becomes
  std::optional<boost::json::object> settings_after;  // none when nothing is charged
  ChargeOutcome outcome;
  std::optional<std::string> refusal;  // why this charge cannot be made; all else unset then
};

PlannedCharge refused(std::string why) {
  PlannedCharge plan;
  plan.refusal = std::move(why);
  return plan;
}

// Every check the metering transaction makes before it changes `document`, and the charges it
// would make; the document itself is left as it is. Throws StoreError (type_error) for a section
// of the wrong type, which fails every charge alike; a charge that cannot be made for reasons of
// its own (a sum that is not finite) comes back as a refusal, so that it fails alone. The probe
// runs this very function, so that whatever makes a charge fail makes the probe fail too.
PlannedCharge plan_charge(boost::json::object& document, std::optional<std::string_view> agent_id,
                          double cost, std::string_view now) {
  logs_section(document);  // the entry is appended there
  boost::json::array& agents = agents_section(document);
  const boost::json::object& settings = settings_section(document);
  PlannedCharge plan;
  if (!(cost > 0))
    return plan;  // nothing is charged and no period is rolled over
  // The account is charged whether or not the agent still exists.
  if (boost::json::object* agent = agent_id ? find_agent(agents, *agent_id) : nullptr) {
    plan.agent = agent;
    plan.agent_after = *agent;
    if (auto refusal = charge_agent(plan.agent_after, cost, now, plan.outcome))
      return refused(std::move(*refusal));
  }
  plan.settings_after = settings;
  if (auto refusal = charge_account(*plan.settings_after, cost, now, plan.outcome))
    return refused(std::move(*refusal));
  return plan;
}

void probe_charge(std::optional<std::string_view> agent_id) {
  StoreTransaction transaction;
  const PlannedCharge plan =
      plan_charge(transaction.document(), agent_id, PROBE_COST, utc_now_timestamp());
  if (plan.refusal)
    throw StoreError(StoreError::Kind::value_error, *plan.refusal);
  // Saved as it was loaded: the probe tells whether a save works, and changes nothing.
  transaction.commit();
}

}  // namespace

boost::json::object plain_log_entry(std::string_view agent_id, std::string_view model,
                                    std::int64_t tokens, double cost, std::string_view status,
                                    std::int64_t input_tokens, std::int64_t output_tokens,
                                    std::optional<std::string_view> stop_reason,
                                    const LogDetails& details, std::string_view now) {
  return build_log({.agent_id = agent_id,
                    .model = model,
                    .tokens = tokens,
                    .cost = cost,
                    .status = status,
                    .input_tokens = input_tokens,
                    .output_tokens = output_tokens,
                    .stop_reason = stop_reason,
                    .cache_read_tokens = 0,
                    .cache_creation_tokens = 0,
                    .pricing_source = std::nullopt,
                    .details = &details},
                   now);
}

boost::json::object metered_log_entry(const MeteredCall& call, std::string_view now) {
  std::optional<std::string_view> stop_reason;
  if (call.stop_reason)
    stop_reason = *call.stop_reason;
  std::optional<std::string_view> pricing_source;
  if (call.pricing_source)
    pricing_source = *call.pricing_source;
  return build_log({.agent_id = call.agent_id,
                    .model = call.model,
                    .tokens = saturating_sum(call.input_tokens, call.output_tokens),
                    .cost = call.cost,
                    .status = call.status,
                    .input_tokens = call.input_tokens,
                    .output_tokens = call.output_tokens,
                    .stop_reason = stop_reason,
                    .cache_read_tokens = call.cache_read_tokens,
                    .cache_creation_tokens = call.cache_creation_tokens,
                    .pricing_source = pricing_source,
                    .details = &call.details},
                   now);
}

void probe_write() {
  if (const auto backend = selected_backend()) {
    backend->probe_write(std::nullopt);
    return;
  }
  probe_charge(std::nullopt);
}

void probe_write(std::string_view agent_id) {
  if (const auto backend = selected_backend()) {
    backend->probe_write(agent_id);
    return;
  }
  probe_charge(agent_id);
}

boost::json::object add_log(std::string_view agent_id, std::string_view model, std::int64_t tokens,
                            double cost, std::string_view status, std::int64_t input_tokens,
                            std::int64_t output_tokens, std::optional<std::string_view> stop_reason,
                            const LogDetails& details) {
  require_finite(cost, "cost");
  if (const auto backend = selected_backend()) {
    return backend->add_log(agent_id, model, tokens, cost, status, input_tokens, output_tokens,
                            stop_reason, details);
  }
  boost::json::object entry;
  commit_grouped([&](StoreTransaction& transaction) {
    entry = plain_log_entry(agent_id, model, tokens, cost, status, input_tokens, output_tokens,
                            stop_reason, details, utc_now_timestamp());
    // A longer log read from the file is cut here, at its next append, and not before.
    transaction.append_log(entry, MAX_LOGS);
    return true;
  });
  return entry;
}

ChargeOutcome record_request(const MeteredCall& call) {
  require_finite(call.cost, "cost");
  if (const auto backend = selected_backend())
    return backend->record_request(call);

  ChargeOutcome outcome;
  std::optional<std::string> refusal;
  commit_grouped([&](StoreTransaction& transaction) {
    boost::json::object& document = transaction.document();
    const std::string now = utc_now_timestamp();
    PlannedCharge plan = plan_charge(document, call.agent_id, call.cost, now);
    if (plan.refusal) {
      refusal = std::move(plan.refusal);
      return false;
    }
    transaction.append_log(metered_log_entry(call, now), MAX_LOGS);
    if (plan.agent != nullptr)
      *plan.agent = std::move(plan.agent_after);
    if (plan.settings_after)
      settings_section(document) = std::move(*plan.settings_after);
    outcome = std::move(plan.outcome);
    return true;
  });
  if (refusal)
    throw StoreError(StoreError::Kind::value_error, *refusal);
  return outcome;
}

std::vector<boost::json::object> list_logs(std::optional<std::string_view> agent_id,
                                           std::size_t limit) {
  if (const auto backend = selected_backend())
    return backend->list_logs(agent_id, limit);
  StoreTransaction txn;
  const boost::json::array& logs = logs_section(txn.document());
  const bool filtered = agent_id && !agent_id->empty();

  struct Row {
    std::string_view timestamp;
    const boost::json::object* entry;
  };
  std::vector<Row> rows;
  rows.reserve(logs.size());
  for (const boost::json::value& member : logs) {
    const boost::json::object* entry = member.if_object();
    if (entry == nullptr)
      continue;
    if (filtered && text_or(*entry, "agent_id", "") != *agent_id)
      continue;
    rows.push_back({text_or(*entry, "timestamp", ""), entry});
  }
  // Stable, so that entries with equal timestamps keep the order in which they were appended.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Row& a, const Row& b) { return a.timestamp > b.timestamp; });

  std::vector<boost::json::object> newest;
  newest.reserve(std::min(limit, rows.size()));
  for (std::size_t i = 0; i < rows.size() && i < limit; ++i)
    newest.push_back(*rows[i].entry);
  return newest;
}

void visit_logs(std::optional<std::string_view> agent_id, const LogVisitor& visit) {
  if (const auto backend = selected_backend()) {
    backend->visit_logs(agent_id, visit);
    return;
  }
  // The file keeps MAX_LOGS entries or so, which one reading holds well.
  for (const boost::json::object& entry :
       list_logs(agent_id, std::numeric_limits<std::size_t>::max())) {
    if (!visit(entry))
      return;
  }
}

}  // namespace tallyrun::storage
