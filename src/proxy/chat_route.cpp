#include "proxy/chat_route.h"

#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "proxy/local_access_key.h"
#include "proxy/metered_call.h"
#include "proxy/openai_usage.h"
#include "proxy/upstream_routing.h"
#include "store/json_style.h"
#include "store/records.h"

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

class ChatDialect final : public MeteredDialect {
 public:
  explicit ChatDialect(const RouteSettings& settings) : settings_(settings) {}

  bool accepts_x_api_key() const override { return false; }

  std::optional<Response> refuse_agent(const json::object& agent,
                                       std::string_view agent_id) const override {
    if (storage::text_or(agent, "provider", "") != "anthropic")
      return std::nullopt;
    return error_response(
        http::status::bad_request,
        "This is an Anthropic agent — use the Claude Code endpoint, not the OpenAI one. Set  "
        "ANTHROPIC_BASE_URL=http://127.0.0.1:" +
            std::to_string(settings_.published_port) + "/proxy/" + std::string(agent_id) +
            "  and  ANTHROPIC_API_KEY=" + std::string(KEY_PLACEHOLDER) + "  (see the agent card).");
  }

  std::optional<Response> refuse_body(const json::object& agent, const MeteredBody& body,
                                      bool streamed) const override {
    if (streamed && !amendable(body.body, "stream_options")) {
      return error_response(http::status::bad_request,
                            "Invalid JSON body: \"stream_options\" must be an object");
    }
    if (storage::text_or(agent, "provider", "") == "openrouter" && !amendable(body.body, "usage")) {
      return error_response(http::status::bad_request,
                            "Invalid JSON body: \"usage\" must be an object");
    }
    return std::nullopt;
  }

  std::variant<std::string, Response> endpoint(const json::object& agent) const override {
    std::optional<std::string> url = chat_url(agent, settings_.upstream);
    if (!url)
      return error_response(http::status::bad_request, NO_BASE_URL_DETAIL);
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

  // The provider refused the usage request the proxy added: once, the same call without it.
  std::optional<UpstreamRequest> retry(unsigned status) override {
    if (!usage_requested_ || status < 400 || status > 499)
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
  ReplyUsage stream_usage() const override { return {tracker_.usage(), tracker_.stop_reason()}; }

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
    return {"POST",
            url_,
            {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + provider_key_}},
            storage::write_style(body_)};
  }

  const RouteSettings& settings_;
  json::object body_;
  std::string url_;
  std::string provider_key_;
  bool usage_requested_ = false;  // the proxy itself added include_usage
  ChatStreamTracker tracker_;
};

}  // namespace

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
    usage_.input_tokens = counts.input_tokens;
    usage_.output_tokens = counts.output_tokens;
    if (counts.reported_cost)
      usage_.reported_cost = counts.reported_cost;
  }
  if (std::optional<std::string> reason = first_finish_reason(chunk))
    stop_reason_ = std::move(reason);
}

asio::awaitable<void> proxy_chat(ProxiedCall& call, const RouteSettings& settings) {
  ChatDialect dialect(settings);
  co_await run_metered_call(call, settings, dialect);
}

}  // namespace tallyrun::proxy_server
