#include "proxy/chat_route.h"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "proxy/client_connection.h"
#include "proxy/local_access_key.h"
#include "proxy/metering.h"
#include "proxy/openai_forwarding.h"
#include "proxy/openai_usage.h"
#include "proxy/reply_text.h"
#include "proxy/stream_relay.h"
#include "proxy/upstream_client.h"
#include "proxy/upstream_routing.h"
#include "store/json_style.h"
#include "store/storage.h"

namespace tallyrun::proxy_server {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

constexpr UpstreamTimeLimits STREAM_TIME_LIMITS{10'000ms, 10'000ms, 120'000ms};
constexpr std::uint16_t DEFAULT_PROXY_PORT = 8000;

// The port clients reach the service on, as the launcher publishes it.
std::uint16_t published_port() {
  const char* text = std::getenv("PROXY_PORT");
  if (text == nullptr)
    return DEFAULT_PROXY_PORT;
  const std::string_view digits(text);
  unsigned port = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (error != std::errc() || end != digits.data() + digits.size() || port == 0 || port > 65535)
    return DEFAULT_PROXY_PORT;
  return static_cast<std::uint16_t>(port);
}

std::string anthropic_agent_detail(std::string_view agent_id) {
  return "This is an Anthropic agent — use the Claude Code endpoint, not the OpenAI one. Set  "
         "ANTHROPIC_BASE_URL=http://127.0.0.1:" +
         std::to_string(published_port()) + "/proxy/" + std::string(agent_id) +
         "  and  ANTHROPIC_API_KEY=" + std::string(KEY_PLACEHOLDER) + "  (see the agent card).";
}

constexpr std::string_view NO_BASE_URL_DETAIL =
    "This agent has no base URL set. Edit it and paste the provider's OpenAI-compatible endpoint "
    "(for example https://api.together.xyz/v1).";

std::string text_of(const json::object& record, std::string_view name) {
  const json::value* value = record.if_contains(name);
  return value != nullptr && value->is_string() ? std::string(value->get_string()) : std::string();
}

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

// One chat call once its checks have passed: where it goes and what it sends.
struct ChatCall {
  std::string agent_id;
  std::string model;
  std::string provider;
  std::string url;
  std::string provider_key;
  json::object body;
  bool streamed = false;
  bool usage_requested = false;  // the proxy itself added include_usage

  UpstreamRequest upstream_request() const {
    UpstreamRequest request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Content-Type", "application/json"},
                       {"Authorization", "Bearer " + provider_key}};
    request.body = storage::write_style(body);
    return request;
  }

  void request_usage() {
    json::object& options = member_object(body, "stream_options");
    const json::value* include = options.if_contains("include_usage");
    if (include != nullptr && json_truthy(*include))
      return;
    options["include_usage"] = true;
    usage_requested = true;
  }

  void withdraw_usage_request() {
    json::object& options = body.at("stream_options").get_object();
    options.stable_erase("include_usage");
    if (options.empty())
      body.stable_erase("stream_options");
    usage_requested = false;
  }

  void meter_plain(const json::value& reply) const {
    ChatUsage usage;
    std::optional<std::string> stop_reason;
    if (reply.is_object()) {
      const json::value* found = reply.get_object().if_contains("usage");
      if (found != nullptr && found->is_object())
        usage = chat_usage(found->get_object());
      stop_reason = first_finish_reason(reply.get_object());
    }
    const std::optional<double> cost = provider == "openrouter" ? usage.cost : std::nullopt;
    finalize_request(agent_id, model, provider, usage.input_tokens, usage.output_tokens, 0, 0,
                     stop_reason, cost);
  }
};

// A streamed call refused upstream: its body as JSON, else as text, under the upstream status.
Response refused_stream_answer(unsigned status, const std::string& body) {
  // A status that cannot carry a body cannot carry the provider's refusal either.
  if (status < 200 || status == 204 || status == 304)
    status = 502;
  const storage::ReadResult parsed = storage::read_style(body);
  if (parsed.status == storage::ReadStatus::ok)
    return json_response(static_cast<http::status>(status), parsed.value);
  const json::object error{
      {"error", decode_text(body, Charset::utf8, Undecodable::drop, ERROR_TEXT_CHARS)}};
  return json_response(static_cast<http::status>(status), error);
}

asio::awaitable<void> streamed_path(ProxiedCall& call, ChatCall& chat) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    // Closed explicitly on every path below; the destructor closes it on a throw.
    auto upstream = std::make_unique<UpstreamClient>(executor, STREAM_TIME_LIMITS);
    UpstreamRequest request = chat.upstream_request();
    auto opened = co_await (call.client.wait_until_gone() || upstream->open(std::move(request)));
    if (opened.index() == 0) {
      // Gone before the provider answered: nothing was relayed, so nothing is metered.
      co_await close_upstream(*upstream);
      co_return;
    }
    const auto& head = std::get<1>(opened);
    if (!head) {
      co_await close_upstream(*upstream);
      co_await write_error_entry(call.store, chat.agent_id, chat.model);
      Response answer =
          error_response(http::status::bad_gateway, "Upstream error: " + head.error().message);
      co_await call.client.send(std::move(answer));
      co_return;
    }
    const unsigned status = head->status;
    if (status != 200 && chat.usage_requested && status >= 400 && status <= 499) {
      co_await close_upstream(*upstream);
      chat.withdraw_usage_request();
      continue;
    }
    if (status != 200) {
      const auto body = co_await upstream->read_rest();
      co_await close_upstream(*upstream);
      co_await write_error_entry(call.store, chat.agent_id, chat.model);
      // Built apart from the co_await: g++ 12 miscompiles a temporary chosen there.
      Response answer = body ? refused_stream_answer(status, *body)
                             : error_response(http::status::bad_gateway,
                                              "Upstream error: " + body.error().message);
      co_await call.client.send(std::move(answer));
      co_return;
    }

    // Named, not built inside the co_await: g++ 12 miscompiles temporaries there that are passed
    // by value to a coroutine.
    auto tracker = std::make_shared<ChatStreamTracker>();
    LineObserver observe = [tracker](std::string_view line) { tracker->observe(line); };
    RelayEndStep meter = [tracker, &chat] {
      finalize_request(chat.agent_id, chat.model, chat.provider, tracker->input_tokens(),
                       tracker->output_tokens(), 0, 0, tracker->stop_reason(),
                       tracker->reported_cost());
    };
    co_await relay_stream(*upstream, head->headers, call.client, call.store, std::move(observe),
                          std::move(meter));
    co_return;
  }
}

// Runs the checks in their order: the call to forward, or the refusal to answer. Blocks on the
// store.
std::variant<ChatCall, Response> checked_call(const ProxiedCall& call) {
  if (!bearer_authorized(call.request))
    return error_response(http::status::unauthorized, invalid_key_detail());
  const std::string& agent_id = call.params.agent_id;
  const std::optional<json::object> agent = storage::get_agent(agent_id);
  if (!agent)
    return error_response(http::status::not_found, "Agent not found");
  const std::string provider = text_of(*agent, "provider");
  if (provider == "anthropic")
    return error_response(http::status::bad_request, anthropic_agent_detail(agent_id));
  auto read = read_metered_body(call.request);
  if (auto* refusal = std::get_if<Response>(&read))
    return std::move(*refusal);
  MeteredBody& body = std::get<MeteredBody>(read);
  const json::value* stream = body.body.if_contains("stream");
  const bool streamed = stream != nullptr && json_truthy(*stream);
  if (streamed && !amendable(body.body, "stream_options")) {
    return error_response(http::status::bad_request,
                          "Invalid JSON body: \"stream_options\" must be an object");
  }
  if (provider == "openrouter" && !amendable(body.body, "usage"))
    return error_response(http::status::bad_request,
                          "Invalid JSON body: \"usage\" must be an object");

  if (std::optional<Response> refusal = enforce_caps(*agent, agent_id, body.model))
    return std::move(*refusal);
  const std::optional<std::string> url = chat_url(*agent);
  if (!url)
    return error_response(http::status::bad_request, NO_BASE_URL_DETAIL);
  std::optional<std::string> key = provider_key(*agent);
  if (!key)
    return error_response(http::status::conflict, KEY_REENTRY_DETAIL);

  ChatCall chat{agent_id,        body.model,           provider, with_query(*url, call.request),
                std::move(*key), std::move(body.body), streamed};
  if (streamed)
    chat.request_usage();
  if (provider == "openrouter")
    member_object(chat.body, "usage")["include"] = true;
  return chat;
}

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
    const ChatUsage counts = chat_usage(usage->get_object());
    input_tokens_ = counts.input_tokens;
    output_tokens_ = counts.output_tokens;
    if (counts.cost)
      reported_cost_ = counts.cost;
  }
  if (std::optional<std::string> reason = first_finish_reason(chunk))
    stop_reason_ = std::move(reason);
}

asio::awaitable<void> proxy_chat(ProxiedCall& call) {
  auto check = [&call] { return checked_call(call); };
  auto checked = co_await on_store(call.store, std::move(check));
  if (auto* refusal = std::get_if<Response>(&checked)) {
    co_await call.client.send(std::move(*refusal));
    co_return;
  }
  ChatCall& chat = std::get<ChatCall>(checked);
  if (chat.streamed) {
    co_await streamed_path(call, chat);
    co_return;
  }
  UpstreamRequest request = chat.upstream_request();
  const PlainMeter meter = [&chat](const json::value& reply) { chat.meter_plain(reply); };
  co_await forward_plain(call, chat.model, std::move(request), meter);
}

}  // namespace tallyrun::proxy_server
