#include "proxy/responses_route.h"

#include <array>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "proxy/metered_call.h"
#include "proxy/openai_usage.h"
#include "proxy/sibling_endpoint_dialect.h"
#include "proxy/upstream_routing.h"
#include "store/json_style.h"
#include "store/records.h"

namespace tallyrun::proxy_server {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;

// The events that end a response and carry its final usage.
constexpr std::array<std::string_view, 3> FINAL_EVENTS = {"response.completed",
                                                          "response.incomplete", "response.failed"};

bool is_final_event(std::string_view type) {
  for (std::string_view final_type : FINAL_EVENTS) {
    if (type == final_type)
      return true;
  }
  return false;
}

// What a response document (a plain reply, or the "response" of a final event) says of its call.
ReplyUsage response_usage(const json::object& response) {
  ReplyUsage usage;
  if (const json::value* counts = response.if_contains("usage");
      counts != nullptr && counts->is_object())
    usage.tokens = responses_usage(counts->get_object());
  if (const json::value* status = response.if_contains("status");
      status != nullptr && status->is_string() && !status->get_string().empty())
    usage.stop_reason = std::string(status->get_string());
  return usage;
}

class ResponsesDialect final : public SiblingEndpointDialect {
 public:
  explicit ResponsesDialect(const RouteSettings& settings)
      : SiblingEndpointDialect(settings, "responses") {}

  bool accepts_x_api_key() const override { return false; }

  ReplyUsage plain_usage(const json::value& reply, std::string_view) const override {
    if (const json::object* document = reply.if_object())
      return response_usage(*document);
    return {};
  }

  void observe_line(std::string_view line) override { tracker_.observe(line); }
  ReplyUsage stream_usage() const override { return {tracker_.usage(), tracker_.stop_reason()}; }

 private:
  std::string no_endpoint_detail(std::string_view provider) const override {
    return "The '" + std::string(provider) +
           "' provider has no Responses API. Use the chat completions endpoint "
           "(/v1/chat/completions) for this agent.";
  }

  ResponsesStreamTracker tracker_;
};

}  // namespace

void ResponsesStreamTracker::observe(std::string_view line) {
  constexpr std::string_view prefix = "data: ";
  if (!line.starts_with(prefix))
    return;
  // Most events are deltas: parse only a line that may be a final event.
  bool may_be_final = false;
  for (std::string_view type : FINAL_EVENTS)
    may_be_final = may_be_final || line.find(type) != std::string_view::npos;
  if (!may_be_final)
    return;
  const storage::ReadResult parsed = storage::read_style(line.substr(prefix.size()));
  if (parsed.status != storage::ReadStatus::ok || !parsed.value.is_object())
    return;
  const json::object& event = parsed.value.get_object();
  const json::value* type = event.if_contains("type");
  if (type == nullptr || !type->is_string() || !is_final_event(type->get_string()))
    return;
  const json::value* response = event.if_contains("response");
  if (response == nullptr || !response->is_object())
    return;
  const json::object& document = response->get_object();
  ReplyUsage seen = response_usage(document);
  if (const json::value* counts = document.if_contains("usage");
      counts != nullptr && counts->is_object())
    usage_ = seen.tokens;
  if (seen.stop_reason)
    stop_reason_ = std::move(seen.stop_reason);
}

asio::awaitable<void> proxy_responses(ProxiedCall& call, const RouteSettings& settings) {
  ResponsesDialect dialect(settings);
  co_await run_metered_call(call, settings, dialect);
}

}  // namespace tallyrun::proxy_server
