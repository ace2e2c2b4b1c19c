#include "dashboard/api_views.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "proxy/key_mask.h"
#include "proxy/router.h"
#include "store/money.h"
#include "store/records.h"
#include "store/storage.h"
#include "store/timestamps.h"

namespace tallyrun::dashboard {

namespace json = boost::json;

namespace {

// One query value, '+' and percent escapes decoded.
std::string decoded_value(std::string_view raw) {
  std::string plus_decoded(raw);
  std::replace(plus_decoded.begin(), plus_decoded.end(), '+', ' ');
  // decoded_path stops at '?', which a value can only hold escaped; decode it as a path.
  return proxy_server::decoded_path(plus_decoded);
}

}  // namespace

json::object agent_view(const json::object& agent) {
  json::object view = proxy_server::masked_agent(agent);
  view["key_needs_reentry"] = storage::api_key_needs_reentry(agent);
  // A spend or limit that is not a finite number (a hand-edited file) blocks the agent's calls
  // until its limit is set again.
  view["needs_attention"] = !std::isfinite(storage::amount_or(agent, "spent_usd", 0.0)) ||
                            !std::isfinite(storage::amount_or(agent, "limit_usd", 0.0));
  return view;
}

json::object account_cap_view(const json::object& settings) {
  const double limit = storage::amount_or(settings, "global_limit_usd", 0.0);
  const double spent = storage::amount_or(settings, "global_spent_usd", 0.0);
  json::object cap;
  cap["limit_usd"] = limit != 0 ? json::value(limit) : json::value(nullptr);
  cap["spent_usd"] = spent;
  const std::string_view period = storage::text_or(settings, "global_period", {});
  cap["period"] = period.empty() ? std::string_view("monthly") : period;
  if (const json::value* started = settings.if_contains("global_period_started_at"))
    cap["period_started_at"] = *started;
  else
    cap["period_started_at"] = nullptr;
  cap["blocked"] = limit != 0 && spent >= limit;
  return cap;
}

json::object overview_view(const std::vector<json::object>& agents, const json::object& settings,
                           std::optional<std::uint16_t> proxy_port) {
  json::array views;
  double spend = 0.0;
  double limit = 0.0;
  std::int64_t active = 0;
  for (const json::object& agent : agents) {
    views.emplace_back(agent_view(agent));
    // A member that is absent or not a number (a hand-edited file) adds nothing to a sum.
    spend += storage::amount_or(agent, "spent_usd", 0.0);
    limit += storage::amount_or(agent, "limit_usd", 0.0);
    if (storage::text_or(agent, "status", {}) == "active")
      ++active;
  }
  json::object totals;
  totals["spend_usd"] = storage::round8(spend);
  totals["limit_usd"] = storage::round8(limit);
  totals["agent_count"] = static_cast<std::int64_t>(agents.size());
  totals["active_agents"] = active;

  json::object overview;
  overview["proxy_port"] = proxy_port ? json::value(*proxy_port) : json::value(nullptr);
  overview["warn_ratio"] = storage::WARN_RATIO;
  overview["agents"] = std::move(views);
  overview["totals"] = std::move(totals);
  overview["account_cap"] = account_cap_view(settings);
  return overview;
}

std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    const std::size_t end = query.find('&');
    const std::string_view pair = query.substr(0, end);
    query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
    const std::size_t equals = pair.find('=');
    std::string value =
        equals == std::string_view::npos ? std::string() : decoded_value(pair.substr(equals + 1));
    if (!value.empty())
      pairs.emplace_back(decoded_value(pair.substr(0, equals)), std::move(value));
  }
  return pairs;
}

std::optional<LogFilter> parse_log_filter(std::string_view query, std::string& field,
                                          std::string& error) {
  LogFilter filter;
  for (auto& [name, value] : query_pairs(query)) {
    if (name == "agent") {
      filter.agent_id = std::move(value);
    } else if (name == "status") {
      filter.status = std::move(value);
    } else if (name == "model") {
      filter.model = std::move(value);
    } else if (name == "q") {
      filter.search = std::move(value);
    } else if (name == "from" || name == "to") {
      const std::optional<Instant> when = parse_instant(value);
      if (!when) {
        field = name;
        error = "Input should be a date and time with an offset, e.g. 2024-05-01T00:00:00Z";
        return std::nullopt;
      }
      (name == "from" ? filter.from : filter.to) = when;
    } else if (name == "limit" && value == "all") {
      filter.limit = std::numeric_limits<std::size_t>::max();
    } else if (name == "limit") {
      std::size_t limit = 0;
      const auto [stop, ec] = std::from_chars(value.data(), value.data() + value.size(), limit);
      if (ec != std::errc() || stop != value.data() + value.size() || limit < 1 ||
          limit > static_cast<std::size_t>(storage::MAX_LOGS)) {
        field = "limit";
        error = "limit must be a whole number from 1 to " + std::to_string(storage::MAX_LOGS) +
                ", or all";
        return std::nullopt;
      }
      filter.limit = limit;
    }
  }
  return filter;
}

namespace {

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether `needle`, already lower case, is in `text`, ignoring ASCII case.
bool contains_folded(std::string_view text, std::string_view needle) {
  if (needle.size() > text.size())
    return false;
  for (std::size_t at = 0; at + needle.size() <= text.size(); ++at) {
    std::size_t i = 0;
    while (i < needle.size() && ascii_lower(text[at + i]) == needle[i])
      ++i;
    if (i == needle.size())
      return true;
  }
  return false;
}

std::optional<Instant> entry_time(const json::object& entry) {
  const json::value* stamp = entry.if_contains("timestamp");
  return stamp != nullptr && stamp->is_string() ? parse_instant(stamp->get_string())
                                                : std::nullopt;
}

}  // namespace

LogSelection::LogSelection(const LogFilter& filter) : filter_(filter) {
  if (filter.search) {
    needle_ = *filter.search;
    std::transform(needle_.begin(), needle_.end(), needle_.begin(), ascii_lower);
  }
}

bool LogSelection::offer(const json::object& entry) {
  if (rows_.size() >= filter_.limit)
    return false;
  if (filter_.from || filter_.to) {
    const std::optional<Instant> when = entry_time(entry);
    // Stores order the log by the stamp's text, which for stamps in the store's own form is the
    // order of time: past such an entry before `from`, every entry is older.
    if (when && filter_.from && *when < *filter_.from &&
        storage::format_utc_timestamp(*when) == storage::text_or(entry, "timestamp", "")) {
      return false;
    }
    if (!when || (filter_.from && *when < *filter_.from) || (filter_.to && *when >= *filter_.to))
      return true;
  }
  const auto matches = [&](std::string_view key, const std::optional<std::string>& wanted) {
    if (!wanted)
      return true;
    const json::value* member = entry.if_contains(key);
    return member != nullptr && member->is_string() && member->get_string() == *wanted;
  };
  const auto found = [&] {
    return !filter_.search || contains_folded(storage::text_or(entry, "model", ""), needle_) ||
           contains_folded(storage::text_or(entry, "reason", ""), needle_);
  };
  if (matches("agent_id", filter_.agent_id) && matches("status", filter_.status) &&
      matches("model", filter_.model) && found()) {
    rows_.emplace_back(entry);
  }
  return rows_.size() < filter_.limit;
}

json::array LogSelection::rows() && {
  return std::move(rows_);
}

json::array filtered_logs(const std::vector<json::object>& logs, const LogFilter& filter) {
  LogSelection selection(filter);
  for (const json::object& entry : logs) {
    if (!selection.offer(entry))
      break;
  }
  return std::move(selection).rows();
}

json::array log_agents(const std::vector<json::object>& logs,
                       const std::vector<json::object>& agents) {
  json::array rows;
  std::vector<std::string_view> seen;
  for (const json::object& agent : agents) {
    const std::string_view id = storage::text_or(agent, "id", "");
    seen.push_back(id);
    rows.emplace_back(json::object{
        {"agent_id", id}, {"name", storage::text_or(agent, "name", "")}, {"deleted", false}});
  }
  for (auto entry = logs.rbegin(); entry != logs.rend(); ++entry) {
    const std::string_view id = storage::text_or(*entry, "agent_id", "");
    if (id.empty() || std::find(seen.begin(), seen.end(), id) != seen.end())
      continue;
    seen.push_back(id);
    rows.emplace_back(json::object{{"agent_id", id}, {"name", nullptr}, {"deleted", true}});
  }
  return rows;
}

std::vector<std::string> models_seen(const std::vector<json::object>& logs) {
  std::vector<std::string> models;
  for (const json::object& entry : logs) {
    const json::value* model = entry.if_contains("model");
    if (model != nullptr && model->is_string())
      models.emplace_back(model->get_string());
  }
  std::sort(models.begin(), models.end());
  models.erase(std::unique(models.begin(), models.end()), models.end());
  return models;
}

}  // namespace tallyrun::dashboard
