#include "proxy/chat_route.h"

#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "proxy/local_access_key.h"
#include "proxy/metered_call.h"
#include "proxy/openai_usage.h"
#include "proxy/sibling_endpoint_dialect.h"
#include "proxy/upstream_routing.h"
#include "store/json_style.h"
#include "store/records.h"
#include "store/storage.h"

namespace tallyrun::proxy_server {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;

constexpr std::string_view NO_BASE_URL_DETAIL =
    "This agent has no base URL set. Edit it and paste the provider's OpenAI-compatible endpoint "
    "(for example https://api.together.xyz/v1).";

// A member that the route amends: absent or null reads as a fresh object; any other value that
// is not an object is refused.
bool amendable(const json::object& body, std::string_view name) {
  const json::value* member = body.if_contains(name);
  return member == nullptr || member->is_null() || member->is_object();
}

json::object& member_object(json::object& body, std::string_view name) {
  json::value& member = body[name];
  if (!member.is_object())
    member = json::object();
  return member.get_object();
}

// The chat completions API, or the legacy text completions API beside it: the same call shapes
// (usage, choices[0].finish_reason, stream_options.include_usage), another endpoint.
enum class Api { chat, completions };

// The generated text a chunk carries in its choices: a chat delta's content and tool call
// arguments, a legacy completion's text.
std::size_t delta_text_chars(const json::object& chunk) {
  const json::value* choices = chunk.if_contains("choices");
  if (choices == nullptr || !choices->is_array())
    return 0;
  std::size_t chars = 0;
  const auto add = [&chars](const json::value* text) {
    if (text != nullptr && text->is_string())
      chars += storage::text_chars(text->get_string());
  };
  for (const json::value& choice : choices->get_array()) {
    if (const json::object* legacy = choice.if_object())
      add(legacy->if_contains("text"));
    const json::object* delta = storage::object_member(choice, "delta");
    if (delta == nullptr)
      continue;
    add(delta->if_contains("content"));
    const json::value* calls = delta->if_contains("tool_calls");
    if (calls == nullptr || !calls->is_array())
      continue;
    for (const json::value& tool_call : calls->get_array()) {
      if (const json::object* function = storage::object_member(tool_call, "function"))
        add(function->if_contains("arguments"));
    }
  }
  return chars;
}

class ChatDialect final : public MeteredDialect {
 public:
  ChatDialect(const RouteSettings& settings, Api api) : settings_(settings), api_(api) {}

  bool accepts_x_api_key() const override { return false; }

  std::optional<Refusal> refuse_agent(const json::object& agent,
                                      std::string_view agent_id) const override {
    if (api_ == Api::completions) {
      if (sibling_url(agent, "completions", settings_.upstream))
        return std::nullopt;
      return Refusal{http::status::bad_request,
                     "The '" + std::string(storage::text_or(agent, "provider", "")) +
                         "' provider has no text completions API. Use the chat completions "
                         "endpoint (/v1/chat/completions) for this agent.",
                     RefusalCode::unsupported_by_provider};
    }
    if (storage::text_or(agent, "provider", "") != "anthropic")
      return std::nullopt;
    return Refusal{
        http::status::bad_request,
        "This is an Anthropic agent — use the Claude Code endpoint, not the OpenAI one. Set  "
        "ANTHROPIC_BASE_URL=http://127.0.0.1:" +
            std::to_string(settings_.published_port) + "/proxy/" + std::string(agent_id) +
            "  and  ANTHROPIC_API_KEY=" + std::string(KEY_PLACEHOLDER) + "  (see the agent card).",
        RefusalCode::wrong_route_for_agent};
  }

  std::optional<Refusal> refuse_body(const json::object& agent, const MeteredBody& body,
                                     bool streamed) const override {
    if (streamed && !amendable(body.body, "stream_options")) {
      return Refusal{http::status::bad_request,
                     "Invalid JSON body: \"stream_options\" must be an object",
                     RefusalCode::invalid_json_body};
    }
    if (storage::text_or(agent, "provider", "") == "openrouter" && !amendable(body.body, "usage")) {
      return Refusal{http::status::bad_request, "Invalid JSON body: \"usage\" must be an object",
                     RefusalCode::invalid_json_body};
    }
    return std::nullopt;
  }

  std::variant<std::string, Refusal> endpoint(const json::object& agent) const override {
    if (api_ == Api::completions)
      return *sibling_url(agent, "completions", settings_.upstream);  // refuse_agent saw it
    std::optional<std::string> url = chat_url(agent, settings_.upstream);
    if (!url) {
      return Refusal{http::status::bad_request, std::string(NO_BASE_URL_DETAIL),
                     RefusalCode::no_base_url};
    }
    return std::move(*url);
  }

  UpstreamRequest build_request(AdmittedCall call) override {
    body_ = std::move(call.body);
    if (call.streamed)
      request_usage();
    if (storage::text_or(call.agent, "provider", "") == "openrouter")
      member_object(body_, "usage")["include"] = true;
    url_ = std::move(call.url);
    provider_key_ = std::move(call.provider_key);
    return upstream_request();
  }

  // The provider refused the usage request the proxy added: once, the same call without it. Only
  // a refusal of the body itself (400, 422) can be about stream_options; any other (a 401, a 429
  // with its retry-after) would come back the same, and is the client's to see.
  std::optional<UpstreamRequest> retry(unsigned status) override {
    if (!usage_requested_ || (status != 400 && status != 422))
      return std::nullopt;
    json::object& options = body_.at("stream_options").get_object();
    options.stable_erase("include_usage");
    if (options.empty())
      body_.stable_erase("stream_options");
    usage_requested_ = false;
    return upstream_request();
  }

  ReplyUsage plain_usage(const json::value& reply, std::string_view provider) const override {
    ReplyUsage usage;
    if (const json::object* document = reply.if_object()) {
      const json::value* found = document->if_contains("usage");
      if (found != nullptr && found->is_object())
        usage.tokens = chat_usage(found->get_object());
      usage.stop_reason = first_finish_reason(*document);
    }
    // Only OpenRouter's reported cost is its price.
    if (provider != "openrouter")
      usage.tokens.reported_cost.reset();
    return usage;
  }

  void observe_line(std::string_view line) override { tracker_.observe(line); }

  // The usage chunk the proxy asked for is the proxy's: a client that did not ask for it reads
  // every chunk's choices[0], so that chunk (and the blank line that ends its event) stays here.
  bool relay_line(std::string_view line) override {
    if (!usage_requested_)
      return true;
    const bool event_start = at_event_start_;
    at_event_start_ = line.empty();
    if (line.empty() && dropping_event_) {
      dropping_event_ = false;
      return false;
    }
    dropping_event_ = false;
    if (!is_usage_only_chunk(line))
      return true;
    // Alone in its event: the whole event goes. After other fields of its event, only the line.
    dropping_event_ = event_start;
    return false;
  }
  ReplyUsage stream_usage() const override { return {tracker_.usage(), tracker_.stop_reason()}; }
  bool stream_usage_final() const override { return tracker_.usage_seen(); }
  std::size_t streamed_text_chars() const override { return tracker_.text_chars(); }

 private:
  void request_usage() {
    json::object& options = member_object(body_, "stream_options");
    const json::value* include = options.if_contains("include_usage");
    if (include != nullptr && json_truthy(*include))
      return;
    options["include_usage"] = true;
    usage_requested_ = true;
  }

  UpstreamRequest upstream_request() const {
    return bearer_json_request(url_, provider_key_, body_);
  }

  const RouteSettings& settings_;
  Api api_;
  json::object body_;
  std::string url_;
  std::string provider_key_;
  bool usage_requested_ = false;  // the proxy itself added include_usage
  ChatStreamTracker tracker_;
  bool at_event_start_ = true;   // the last line seen ended an event (or none was seen)
  bool dropping_event_ = false;  // the blank line ending the event left out goes too
};

}  // namespace

bool is_usage_only_chunk(std::string_view line) {
  constexpr std::string_view prefix = "data: ";
  if (!line.starts_with(prefix))
    return false;
  // Most chunks carry choices: look for an empty array before parsing anything.
  const std::string_view payload = line.substr(prefix.size());
  constexpr std::string_view blanks = " \t\r\n";
  bool empty_choices = false;
  for (std::size_t at = payload.find("\"choices\""); at != std::string_view::npos && !empty_choices;
       at = payload.find("\"choices\"", at + 1)) {
    std::size_t next = payload.find_first_not_of(blanks, at + 9);
    if (next == std::string_view::npos || payload[next] != ':')
      continue;
    next = payload.find_first_not_of(blanks, next + 1);
    if (next == std::string_view::npos || payload[next] != '[')
      continue;
    next = payload.find_first_not_of(blanks, next + 1);
    empty_choices = next != std::string_view::npos && payload[next] == ']';
  }
  if (!empty_choices)
    return false;
  const storage::ReadResult parsed = storage::read_style(payload);
  if (parsed.status != storage::ReadStatus::ok || !parsed.value.is_object())
    return false;
  const json::object& chunk = parsed.value.get_object();
  const json::value* choices = chunk.if_contains("choices");
  const json::value* usage = chunk.if_contains("usage");
  return choices != nullptr && choices->is_array() && choices->get_array().empty() &&
         usage != nullptr && usage->is_object() && !usage->get_object().empty();
}

void ChatStreamTracker::observe(std::string_view line) {
  constexpr std::string_view prefix = "data: ";
  if (!line.starts_with(prefix))
    return;
  std::string_view payload = line.substr(prefix.size());
  const std::size_t first = payload.find_first_not_of(" \t\r\n\f\v");
  const std::size_t last = payload.find_last_not_of(" \t\r\n\f\v");
  if (first != std::string_view::npos && payload.substr(first, last - first + 1) == "[DONE]")
    return;
  const storage::ReadResult parsed = storage::read_style(payload);
  if (parsed.status != storage::ReadStatus::ok || !parsed.value.is_object())
    return;
  const json::object& chunk = parsed.value.get_object();
  if (const json::value* usage = chunk.if_contains("usage");
      usage != nullptr && usage->is_object() && !usage->get_object().empty()) {
    const TokenUsage counts = chat_usage(usage->get_object());
    usage_seen_ = true;
    usage_.input_tokens = counts.input_tokens;
    usage_.output_tokens = counts.output_tokens;
    if (counts.reported_cost)
      usage_.reported_cost = counts.reported_cost;
  }
  if (std::optional<std::string> reason = first_finish_reason(chunk))
    stop_reason_ = std::move(reason);
  text_chars_ += delta_text_chars(chunk);
}

asio::awaitable<void> proxy_chat(ProxiedCall& call, const RouteSettings& settings) {
  ChatDialect dialect(settings, Api::chat);
  co_await run_metered_call(call, settings, dialect);
}

asio::awaitable<void> proxy_completions(ProxiedCall& call, const RouteSettings& settings) {
  ChatDialect dialect(settings, Api::completions);
  co_await run_metered_call(call, settings, dialect);
}

}  // namespace tallyrun::proxy_server
