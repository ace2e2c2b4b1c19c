#include "proxy/messages_route.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/json/value.hpp>

#include "proxy/client_connection.h"
#include "proxy/local_access_key.h"
#include "proxy/metering.h"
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
using namespace std::chrono_literals;

constexpr std::string_view PROVIDER = "anthropic";
constexpr UpstreamTimeLimits PLAIN_LIMITS{120s, 120s, 120s};
// The read limit bounds each wait for more of the stream, not the whole stream.
constexpr UpstreamTimeLimits STREAM_LIMITS{10s, 10s, 120s};

// A count as a whole number: a positive number, a fraction cut to its whole part; nothing for
// anything else, negative counts included (they would refund spend).
std::optional<std::int64_t> positive_count(const json::value* value) {
  if (value == nullptr)
    return std::nullopt;
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  switch (value->kind()) {
    case json::kind::int64:
      if (value->get_int64() > 0)
        return value->get_int64();
      return std::nullopt;
    case json::kind::uint64:
      if (value->get_uint64() > static_cast<std::uint64_t>(max))
        return max;
      if (value->get_uint64() > 0)
        return static_cast<std::int64_t>(value->get_uint64());
      return std::nullopt;
    case json::kind::double_: {
      const double number = std::trunc(value->get_double());
      if (!(number >= 1.0))  // NaN too
        return std::nullopt;
      if (number >= 9223372036854775808.0)  // 2^63, past the largest count
        return max;
      return static_cast<std::int64_t>(number);
    }
    default:
      return std::nullopt;
  }
}

// A call that has passed the common checks, ready to go upstream.
struct Forward {
  std::string agent_id;
  std::string model;
  bool streamed = false;
  UpstreamRequest request;
};

std::optional<std::string_view> request_header(const Request& request, std::string_view name) {
  const auto found = request.find(name);
  if (found == request.end())
    return std::nullopt;
  return found->value();
}

HeaderList upstream_headers(const Request& request, std::string provider_key) {
  const auto version = request_header(request, "anthropic-version");
  HeaderList headers = {
      {"Content-Type", "application/json"},
      {"x-api-key", std::move(provider_key)},
      {"anthropic-version",
       std::string(version && !version->empty() ? *version : ANTHROPIC_VERSION_DEFAULT)},
  };
  if (const auto beta = request_header(request, "anthropic-beta"); beta && !beta->empty())
    headers.emplace_back("anthropic-beta", std::string(*beta));
  return headers;
}

// The key, the agent, the body, the caps and the provider key, in this order. Answers the first
// refusal and gives nothing; nothing has been sent upstream then. Blocks on the store.
std::optional<Response> check_call(const ProxiedCall& call, Forward& forward) {
  if (!tallyrun_authorized(call.request)) {
    return error_response(http::status::unauthorized,
                          "Invalid key. Set ANTHROPIC_API_KEY=" + std::string(KEY_PLACEHOLDER));
  }
  forward.agent_id = call.params.agent_id;
  const std::optional<json::object> agent = storage::get_agent(forward.agent_id);
  if (!agent)
    return error_response(http::status::not_found, "Agent not found");

  storage::ReadResult parsed = storage::read_style(call.request.body());
  if (parsed.status != storage::ReadStatus::ok)
    return error_response(http::status::bad_request, "Invalid JSON body");
  if (!parsed.value.is_object())
    return error_response(http::status::bad_request, "Invalid JSON body: expected an object");
  const json::object& body = parsed.value.get_object();
  forward.model = "unknown";
  if (const json::value* model = body.if_contains("model")) {
    if (!model->is_string()) {
      return error_response(http::status::bad_request,
                            "Invalid JSON body: \"model\" must be a string");
    }
    forward.model = std::string(model->get_string());
  }
  const json::value* stream = body.if_contains("stream");
  forward.streamed = stream != nullptr && json_truthy(*stream);

  if (std::optional<Response> refusal = enforce_caps(*agent, forward.agent_id, forward.model))
    return refusal;
  std::optional<std::string> key = provider_key(*agent);
  if (!key)
    return error_response(http::status::conflict, KEY_REENTRY_DETAIL);

  forward.request.method = "POST";
  forward.request.url = with_query(ANTHROPIC_MESSAGES_URL(), call.request);
  forward.request.headers = upstream_headers(call.request, std::move(*key));
  forward.request.body = storage::write_style(parsed.value);
  return std::nullopt;
}

Response with_relayed_headers(Response answer, const HeaderList& upstream_headers) {
  for (const auto& [name, value] : relay_headers(upstream_headers))
    answer.insert(name, value);
  return answer;
}

// The client's answer to a plain reply, writing the error entry or metering as it goes. Blocks on
// the store.
Response plain_answer(const Forward& forward, const UpstreamResult<UpstreamReply>& reply) {
  if (!reply) {
    write_error_entry(forward.agent_id, forward.model);
    return error_response(http::status::bad_gateway, "Upstream error: " + reply.error().message);
  }
  const UpstreamReply& upstream = reply.value();
  storage::ReadResult parsed = storage::read_style(upstream.body);
  if (parsed.status != storage::ReadStatus::ok) {
    write_error_entry(forward.agent_id, forward.model);
    return text_error_answer(upstream);
  }
  if (upstream.status >= 400) {
    write_error_entry(forward.agent_id, forward.model);
  } else {
    // A reply that is not an object, or whose usage is not one, carries no usage.
    MessagesUsage counts;
    std::optional<std::string> stop_reason;
    if (const json::object* message = parsed.value.if_object()) {
      const json::value* usage = message->if_contains("usage");
      if (usage != nullptr && usage->is_object())
        absorb_usage(counts, usage->get_object());
      const json::value* reason = message->if_contains("stop_reason");
      if (reason != nullptr && reason->is_string())
        stop_reason = std::string(reason->get_string());
    }
    finalize_request(forward.agent_id, forward.model, PROVIDER, counts.input_tokens,
                     counts.output_tokens, counts.cache_read_tokens, counts.cache_creation_tokens,
                     stop_reason, std::nullopt);
  }
  return with_relayed_headers(
      json_response(static_cast<http::status>(upstream.status), parsed.value), upstream.headers);
}

asio::awaitable<void> plain_path(ProxiedCall& call, Forward& forward) {
  std::optional<UpstreamResult<UpstreamReply>> reply;
  {
    UpstreamClient upstream(co_await asio::this_coro::executor, PLAIN_LIMITS);
    reply.emplace(co_await upstream.exchange(std::move(forward.request)));
    co_await close_upstream(upstream);
  }
  auto answer_for = [&] { return plain_answer(forward, *reply); };
  Response answer = co_await on_store(call.store, std::move(answer_for));
  co_await call.client.send(std::move(answer));
}

// What a stream's events have told so far.
struct StreamTally {
  MessagesUsage counts;
  std::optional<std::string> stop_reason;
};

const json::object* object_member(const json::object& object, std::string_view name) {
  const json::value* member = object.if_contains(name);
  return member != nullptr ? member->if_object() : nullptr;
}

// Reads one relayed line. Only "data: " lines whose payload is a JSON object count; any other
// line, and any member of another type than the event format gives it, is passed over.
void observe_line(StreamTally& tally, std::string_view line) {
  constexpr std::string_view data_prefix = "data: ";
  if (!line.starts_with(data_prefix))
    return;
  const storage::ReadResult parsed = storage::read_style(line.substr(data_prefix.size()));
  if (parsed.status != storage::ReadStatus::ok || !parsed.value.is_object())
    return;
  const json::object& event = parsed.value.get_object();
  if (const json::object* message = object_member(event, "message")) {
    if (const json::object* usage = object_member(*message, "usage"))
      absorb_usage(tally.counts, *usage);
  }
  if (const json::object* usage = object_member(event, "usage"))
    absorb_usage(tally.counts, *usage);
  if (const json::object* delta = object_member(event, "delta")) {
    const json::value* reason = delta->if_contains("stop_reason");
    if (reason != nullptr && reason->is_string() && !reason->get_string().empty())
      tally.stop_reason = std::string(reason->get_string());
  }
}

// A refusal of a streamed call: the upstream's JSON, else the start of its text (UTF-8, bad
// bytes left out), with the upstream's status and none of its headers.
Response streamed_refusal(unsigned status, const std::string& body) {
  storage::ReadResult parsed = storage::read_style(body);
  if (parsed.status == storage::ReadStatus::ok)
    return json_response(static_cast<http::status>(status), parsed.value);
  const json::object text{
      {"error", decode_text(body, Charset::utf8, Undecodable::drop, ERROR_TEXT_CHARS)}};
  return json_response(static_cast<http::status>(status), text);
}

asio::awaitable<void> streamed_path(ProxiedCall& call, Forward& forward) {
  UpstreamClient upstream(co_await asio::this_coro::executor, STREAM_LIMITS);
  UpstreamResult<UpstreamResponseHead> head = co_await upstream.open(std::move(forward.request));
  if (!head) {
    co_await close_upstream(upstream);
    co_await write_error_entry(call.store, forward.agent_id, forward.model);
    co_await call.client.send(
        error_response(http::status::bad_gateway, "Upstream error: " + head.error().message));
    co_return;
  }
  if (head->status != 200) {
    UpstreamResult<std::string> body = co_await upstream.read_rest();
    co_await close_upstream(upstream);
    co_await write_error_entry(call.store, forward.agent_id, forward.model);
    // A refusal whose body broke off leaves nothing whole to pass on.
    Response answer =
        body ? streamed_refusal(head->status, *body)
             : error_response(http::status::bad_gateway, "Upstream error: " + body.error().message);
    co_await call.client.send(std::move(answer));
    co_return;
  }

  StreamTally tally;
  // Named, not built in the co_await expression: see UpstreamClient on g++ 12.
  LineObserver on_line = [&tally](std::string_view line) { observe_line(tally, line); };
  RelayEndStep end_step = [&tally, &forward] {
    const MessagesUsage& counts = tally.counts;
    finalize_request(forward.agent_id, forward.model, PROVIDER, counts.input_tokens,
                     counts.output_tokens, counts.cache_read_tokens, counts.cache_creation_tokens,
                     tally.stop_reason, std::nullopt);
  };
  co_await relay_stream(upstream, head->headers, call.client, call.store, std::move(on_line),
                        std::move(end_step));
}

}  // namespace

void absorb_usage(MessagesUsage& counts, const json::object& usage) {
  const std::pair<std::string_view, std::int64_t MessagesUsage::*> fields[] = {
      {"input_tokens", &MessagesUsage::input_tokens},
      {"output_tokens", &MessagesUsage::output_tokens},
      {"cache_read_input_tokens", &MessagesUsage::cache_read_tokens},
      {"cache_creation_input_tokens", &MessagesUsage::cache_creation_tokens},
  };
  for (const auto& [name, count] : fields) {
    if (const std::optional<std::int64_t> value = positive_count(usage.if_contains(name)))
      counts.*count = *value;
  }
}

asio::awaitable<void> proxy_messages(ProxiedCall& call) {
  Forward forward;
  auto check = [&] { return check_call(call, forward); };
  if (std::optional<Response> refusal = co_await on_store(call.store, std::move(check))) {
    co_await call.client.send(std::move(*refusal));
    co_return;
  }
  if (forward.streamed)
    co_await streamed_path(call, forward);
  else
    co_await plain_path(call, forward);
}

}  // namespace tallyrun::proxy_server
