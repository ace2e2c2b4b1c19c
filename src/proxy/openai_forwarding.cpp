#include "proxy/openai_forwarding.h"

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "proxy/client_connection.h"
#include "proxy/local_access_key.h"
#include "proxy/metering.h"
#include "proxy/reply_text.h"
#include "proxy/upstream_routing.h"
#include "store/json_style.h"
#include "store/storage.h"

namespace tallyrun::proxy_server {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;

Response bad_body(std::string_view detail) {
  return error_response(http::status::bad_request, detail);
}

Response relayed_json(unsigned status, const json::value& body, const HeaderList& headers) {
  Response answer = json_response(static_cast<http::status>(status), body);
  for (const auto& [name, value] : relay_headers(headers))
    answer.insert(name, value);
  return answer;
}

// The client's answer to a plain reply, writing the error entry or metering as it goes. Blocks on
// the store.
Response answer_plain(const ProxiedCall& call, std::string_view model,
                      const UpstreamResult<UpstreamReply>& reply, const PlainMeter& meter) {
  if (!reply) {
    write_error_entry(call.params.agent_id, model);
    return error_response(http::status::bad_gateway, "Upstream error: " + reply.error().message);
  }
  const storage::ReadResult parsed = storage::read_style(reply->body);
  if (parsed.status != storage::ReadStatus::ok) {
    write_error_entry(call.params.agent_id, model);
    return text_error_answer(*reply);
  }
  if (reply->status >= 400) {
    write_error_entry(call.params.agent_id, model);
  } else {
    meter(parsed.value);
  }
  return relayed_json(reply->status, parsed.value, reply->headers);
}

}  // namespace

std::string invalid_key_detail() {
  return "Invalid key. Send:  Authorization: Bearer " + std::string(KEY_PLACEHOLDER);
}

std::variant<MeteredBody, Response> read_metered_body(const Request& request) {
  storage::ReadResult parsed = storage::read_style(request.body());
  if (parsed.status != storage::ReadStatus::ok)
    return bad_body("Invalid JSON body");
  if (!parsed.value.is_object())
    return bad_body("Invalid JSON body: expected an object");
  MeteredBody checked{std::move(parsed.value.get_object()), "unknown"};
  if (const json::value* model = checked.body.if_contains("model")) {
    if (!model->is_string())
      return bad_body("Invalid JSON body: \"model\" must be a string");
    checked.model = std::string(model->get_string());
  }
  return checked;
}

asio::awaitable<void> forward_plain(ProxiedCall& call, std::string_view model,
                                    UpstreamRequest request, const PlainMeter& meter) {
  UpstreamClient upstream(co_await asio::this_coro::executor,
                          {PLAIN_TIME_LIMIT, PLAIN_TIME_LIMIT, PLAIN_TIME_LIMIT});
  const auto reply = co_await upstream.exchange(std::move(request));
  std::exception_ptr failure;
  try {
    auto answer_for = [&] { return answer_plain(call, model, reply, meter); };
    Response answer = co_await on_store(call.store, std::move(answer_for));
    co_await call.client.send(std::move(answer));
  } catch (...) {
    failure = std::current_exception();
  }
  co_await close_upstream(upstream);
  if (failure)
    std::rethrow_exception(failure);
}

}  // namespace tallyrun::proxy_server
