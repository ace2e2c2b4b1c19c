#pragma once
// The configuration store: the only way to config.json. Every function here is one store
// transaction (lock, load, change in memory, save at most once, unlock) and is safe to call
// from any thread of either process. Records are JSON objects; every record returned is the
// caller's own copy and holds the plain provider key.
//
// One exception: get_agent, get_settings (and so global_blocked) and get_custom_pricing, called
// while this process saves log entries and charges, answer from the state being saved instead
// of waiting for the save to end, unless they would have to roll a period over.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

namespace tallyrun::storage {

inline constexpr int MAX_LOGS = 2000;
inline constexpr double WARN_RATIO = 0.8;
inline constexpr std::array<std::string_view, 4> PERIODS = {"total", "daily", "weekly", "monthly"};

// Bounds on the texts the store keeps from outside, so that no input can grow the file beyond
// what its reader holds. Lengths are in characters, as text_chars() counts them.
// A log entry's model and stop reason are cut to this length (add_log, record_request).
inline constexpr std::size_t MAX_LOG_TEXT_CHARS = 256;
// create_agent and update_agent refuse longer values with a StoreError (value_error) that names
// the field.
inline constexpr std::size_t MAX_AGENT_NAME_CHARS = 200;
inline constexpr std::size_t MAX_BASE_URL_CHARS = 2048;
inline constexpr std::size_t MAX_API_KEY_CHARS = 4096;

// The length of `text` in characters (code points) as the bounds above count it. `text` is
// UTF-8, or WTF-8 as read from JSON (a lone surrogate is one character); each ill-formed byte
// sequence counts as one character.
std::size_t text_chars(std::string_view text);

// The largest custom rate accepted, in US dollars per 1000 tokens. save_custom_pricing refuses a
// rate that is not a finite number from 0 to this bound, naming the key; pricing skips such an
// entry found in the file.
inline constexpr double MAX_CUSTOM_RATE_USD = 1000.0;

// Every failure of the store and of pricing. `kind()` names the failure class, `what()` is the
// message alone; `describe()` is "kind: message", the text the proxy shows for a failed write.
class StoreError : public std::runtime_error {
 public:
  enum class Kind {
    os_error,
    permission_error,
    file_not_found_error,
    unicode_decode_error,
    value_error,
    type_error,
    key_error,
    connection_error,  // a shared store (team mode) that cannot be reached
  };

  // The kind as users read it in `describe()`: "OSError", "ValueError", ...
  static std::string_view kind_name(Kind kind) noexcept;

  StoreError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }
  std::string describe() const;

 private:
  Kind kind_;
};

// The configuration file's path, fixed at the first use of the store in this process.
std::filesystem::path config_path();

// Whole document.
boost::json::object get_config();

// A text that differs between two versions of the configuration file as its stamp tells them
// (identity, size, modification and change times): for a reader that wants to know cheaply
// whether anything changed since it last looked. Neither loads the file nor takes the store lock;
// empty while the file cannot be stamped (not yet written).
std::string config_version();

// Whether a metering transaction can be recorded now, for the proxy to lift its latch: loads,
// makes every check that record_request makes, for a dry charge to the agent with `agent_id`
// (when given and found) and to the account, without changing anything, and saves the document
// back unchanged. Throws whatever would make such a charge fail, a failed save included.
void probe_write();
void probe_write(std::string_view agent_id);

// Agents and budget periods.
std::vector<boost::json::object> list_agents();
std::optional<boost::json::object> get_agent(std::string_view agent_id);
boost::json::object create_agent(std::string_view name, std::string_view provider,
                                 std::string_view api_key, double limit_usd,
                                 std::string_view period = "total",
                                 std::optional<std::string_view> base_url = std::nullopt);
std::optional<boost::json::object> update_agent(std::string_view agent_id,
                                                const boost::json::object& updates);
bool delete_agent(std::string_view agent_id);
int pause_all_agents();
int resume_all_agents();

// True when the agent's stored key is sealed text that this user cannot unseal (a file copied
// from another account): the key must be entered again before the agent can be used.
bool api_key_needs_reentry(const boost::json::object& agent);

// Account-wide cap. `limit_usd` of 0 or absent clears the cap.
boost::json::object get_settings();
boost::json::object set_global_cap(std::optional<double> limit_usd,
                                   std::string_view period = "monthly");
// True when the account-wide cap is reached, and also when the account's spend or cap in the
// file is not a finite number: what cannot be counted against is treated as reached.
bool global_blocked();

// Request log and the metering transaction.

// Optional members of a log entry, after the fixed ones and only when given, so that a reader
// that knows only the fixed members reads the entry as before:
//   "reason"       why the call was blocked or failed, cut to MAX_LOG_TEXT_CHARS;
//   "http_status"  the HTTP status the client was answered, from 100 to 999;
//   "duration_ms"  from the request's arrival to the end of its answer, 0 or more.
// A status or duration outside its range is left out.
struct LogDetails {
  std::optional<std::string> reason = std::nullopt;
  std::optional<std::int64_t> http_status = std::nullopt;
  std::optional<std::int64_t> duration_ms = std::nullopt;
};

boost::json::object add_log(std::string_view agent_id, std::string_view model, std::int64_t tokens,
                            double cost, std::string_view status = "success",
                            std::int64_t input_tokens = 0, std::int64_t output_tokens = 0,
                            std::optional<std::string_view> stop_reason = std::nullopt,
                            const LogDetails& details = {});

struct MeteredCall {
  std::string agent_id;
  std::string model;
  double cost = 0.0;
  std::string status = "success";
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t cache_read_tokens = 0;
  std::int64_t cache_creation_tokens = 0;
  std::optional<std::string> stop_reason;
  std::optional<std::string> pricing_source;
  LogDetails details;
};

// The crossings made by one charge; each is set only for the charge that crosses.
struct ChargeOutcome {
  std::optional<boost::json::object> agent_after;
  bool newly_blocked = false;
  bool newly_warned = false;
  std::optional<std::string> global_event;  // "warned" or "blocked"
};

// Appends the call's log entry and charges `cost` to the agent (when one has the id) and to the
// account, in one transaction. Throws StoreError, and records nothing of the call, when it cannot:
// a failed load or save, a section of the wrong type, or a sum of spend and cost that would not
// be a finite number (value_error).
ChargeOutcome record_request(const MeteredCall& call);
std::vector<boost::json::object> list_logs(std::optional<std::string_view> agent_id = std::nullopt,
                                           std::size_t limit = 200);

// Hands every log entry (of one agent, when given) to `visit`, newest first in list_logs' order,
// until `visit` answers false. Unlike list_logs it reaches the whole log a backend keeps, however
// long, without holding all of it at once.
using LogVisitor = std::function<bool(const boost::json::object& entry)>;
void visit_logs(std::optional<std::string_view> agent_id, const LogVisitor& visit);

// Custom pricing. The table read is served from a per-process cache keyed by the file's stamp
// (identity, size, modification and change times); the caller receives its own copy.
boost::json::object get_custom_pricing();
void save_custom_pricing(const boost::json::object& pricing);

// The local access key that clients present to the proxy, kept sealed in the document's
// top-level member "local_api_key", apart from every section that store operations return. Made at
// first need: 128 random bits or more, URL-safe, "trk_" in front. A stored key that cannot be
// unsealed here is replaced by a new one.
std::string ensure_local_api_key();

}  // namespace tallyrun::storage
