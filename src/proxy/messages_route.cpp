#include "proxy/messages_route.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "proxy/anthropic_usage.h"
#include "proxy/local_access_key.h"
#include "proxy/metered_call.h"
#include "proxy/upstream_routing.h"
#include "store/json_style.h"
#include "store/records.h"
#include "store/storage.h"

namespace tallyrun::proxy_server {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;

class MessagesDialect final : public MeteredDialect {
 public:
  MessagesDialect(const Request& client, const RouteSettings& settings)
      : client_(client), settings_(settings) {}

  ErrorFamily error_family() const override { return ErrorFamily::anthropic; }
  bool accepts_x_api_key() const override { return true; }
  std::string invalid_key_refusal() const override {
    return "Invalid key. Set ANTHROPIC_API_KEY=" + std::string(KEY_PLACEHOLDER);
  }

  // Every agent's calls go to the Anthropic endpoint and are metered as Anthropic's.
  std::variant<std::string, Refusal> endpoint(const json::object&) const override {
    return ANTHROPIC_MESSAGES_URL(settings_.upstream);
  }
  std::string metering_provider(const json::object&) const override { return "anthropic"; }

  UpstreamRequest build_request(AdmittedCall call) override {
    return {"POST", std::move(call.url), anthropic_headers(client_, std::move(call.provider_key)),
            storage::write_style(call.body)};
  }

  // A reply that is not an object, or whose usage is not one, carries no usage.
  ReplyUsage plain_usage(const json::value& reply, std::string_view) const override {
    ReplyUsage usage;
    if (const json::object* message = reply.if_object()) {
      if (const json::object* counts = storage::object_member(*message, "usage"))
        absorb_usage(usage.tokens, *counts);
      const json::value* reason = message->if_contains("stop_reason");
      if (reason != nullptr && reason->is_string())
        usage.stop_reason = std::string(reason->get_string());
    }
    return usage;
  }

  // Only "data: " lines whose payload is a JSON object count; any other line, and any member of
  // another type than the event format gives it, is passed over.
  void observe_line(std::string_view line) override {
    constexpr std::string_view data_prefix = "data: ";
    if (!line.starts_with(data_prefix))
      return;
    const storage::ReadResult parsed = storage::read_style(line.substr(data_prefix.size()));
    if (parsed.status != storage::ReadStatus::ok || !parsed.value.is_object())
      return;
    const json::object& event = parsed.value.get_object();
    if (const json::object* message = storage::object_member(event, "message")) {
      if (const json::object* counts = storage::object_member(*message, "usage"))
        absorb_usage(seen_.tokens, *counts);
    }
    if (const json::object* counts = storage::object_member(event, "usage")) {
      absorb_usage(seen_.tokens, *counts);
      final_usage_ = true;  // the closing delta's: the call's output count
    }
    if (const json::object* delta = storage::object_member(event, "delta")) {
      for (std::string_view text : {"text", "partial_json", "thinking"}) {
        const json::value* part = delta->if_contains(text);
        if (part != nullptr && part->is_string())
          text_chars_ += storage::text_chars(part->get_string());
      }
      const json::value* reason = delta->if_contains("stop_reason");
      if (reason != nullptr && reason->is_string() && !reason->get_string().empty())
        seen_.stop_reason = std::string(reason->get_string());
    }
  }
  ReplyUsage stream_usage() const override { return seen_; }
  bool stream_usage_final() const override { return final_usage_; }
  std::size_t streamed_text_chars() const override { return text_chars_; }

 private:
  const Request& client_;
  const RouteSettings& settings_;
  ReplyUsage seen_;
  bool final_usage_ = false;
  std::size_t text_chars_ = 0;  // of the text, JSON and thinking deltas relayed
};

}  // namespace

asio::awaitable<void> proxy_messages(ProxiedCall& call, const RouteSettings& settings) {
  MessagesDialect dialect(call.request, settings);
  co_await run_metered_call(call, settings, dialect);
}

}  // namespace tallyrun::proxy_server
