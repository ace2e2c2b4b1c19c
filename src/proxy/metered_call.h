#pragma once
// A metered call, from the client's request to its log entry: the one sequence that every metered
// route follows, and the dialect through which each route says what differs.
//
// The sequence, on the store workers until the call goes out:
//   1. the local access key (401 with the dialect's detail);
//   2. the agent (404 "Agent not found");
//   3. the dialect's refusals of that agent, before the body is read;
//   4. the body: a JSON object whose "model", when present, is a text (400);
//   5. the dialect's refusals of that body;
//   6. the cap gate (enforce_caps: 503, 402, 403, 402);
//   7. the dialect's endpoint (or its refusal), with the client's query string appended;
//   8. the agent's provider key (409 when it cannot be unsealed here);
//   9. the dialect's request, sent plain or streamed.
// A plain call is answered once its reply is read whole; a streamed one is relayed line by line,
// after at most one retry the dialect asks for. A transport failure or a refusal upstream writes
// an error entry; a success is metered (finalize_request) with the usage the dialect reads, a
// stream however its relay ends.
//
// Every refusal of the sequence (and the 502 of a transport failure) is a Refusal, answered in
// the error form of the dialect's family (refusal_form.h); a provider's refusal is passed back as
// the provider wrote it, with the headers relay_headers passes (plain and streamed alike).

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "proxy/http_frame.h"
#include "proxy/refusal_form.h"
#include "proxy/route_settings.h"
#include "proxy/router.h"
#include "proxy/token_usage.h"
#include "proxy/upstream_types.h"

namespace tallyrun::proxy_server {

// The refusal detail for a local access key that is missing or wrong, telling the client to send
// it as a bearer token.
std::string invalid_key_detail();

// A request body that passed step 4.
struct MeteredBody {
  boost::json::object body;
  std::string model;  // "unknown" when the body names none
};

// What a reply told of its call: the usage to charge and the stop reason to log.
struct ReplyUsage {
  TokenUsage tokens;
  std::optional<std::string> stop_reason;
};

// A call that has passed every check, as build_request gets it.
struct AdmittedCall {
  const boost::json::object& agent;
  boost::json::object body;
  bool streamed = false;
  std::string url;  // the endpoint with the client's query string
  std::string provider_key;
};

// What one metered route does its own way. One object serves one call: it may keep what it
// needs between the steps (a streamed call's usage, the body of a retry). The checks and
// build_request run on a store worker, the rest on the call's event loop, one at a time.
class MeteredDialect {
 public:
  virtual ~MeteredDialect() = default;

  // The SDK family whose error shape the route's refusals take.
  virtual ErrorFamily error_family() const { return ErrorFamily::openai; }

  // Step 1: whether the key is accepted in x-api-key as well as in "Authorization: Bearer", and
  // the 401 detail.
  virtual bool accepts_x_api_key() const = 0;
  virtual std::string invalid_key_refusal() const { return invalid_key_detail(); }

  // Step 3, before the body is read.
  virtual std::optional<Refusal> refuse_agent(const boost::json::object& /*agent*/,
                                              std::string_view /*agent_id*/) const {
    return std::nullopt;
  }
  // Whether the body asks for a streamed answer: by default its "stream" when true in the JSON
  // sense (anything but false, null, 0, "", [] and {}).
  virtual bool wants_stream(const MeteredBody& body) const;
  // Step 5, after the body is read and before the caps.
  virtual std::optional<Refusal> refuse_body(const boost::json::object& /*agent*/,
                                             const MeteredBody& /*body*/, bool /*streamed*/) const {
    return std::nullopt;
  }

  // Step 7: the endpoint without the client's query string, or the refusal for an agent that has
  // none.
  virtual std::variant<std::string, Refusal> endpoint(const boost::json::object& agent) const = 0;
  // Step 9.
  virtual UpstreamRequest build_request(AdmittedCall call) = 0;
  // The provider the call is metered under: by default the agent's.
  virtual std::string metering_provider(const boost::json::object& agent) const;

  // A streamed call that the provider refused with `status` (not 200): the request to send once
  // more instead, or nothing to pass the refusal on. Asked after every refusal; a dialect that
  // retries says no the second time.
  virtual std::optional<UpstreamRequest> retry(unsigned /*status*/) { return std::nullopt; }

  // The usage of a successful plain reply (status below 400, JSON), metered under `provider`.
  virtual ReplyUsage plain_usage(const boost::json::value& reply,
                                 std::string_view provider) const = 0;

  // A streamed answer: each line without its end, in order, whether it was relayed or not; then
  // the usage seen, when the relay ends however it ends. A dialect that never streams keeps these
  // defaults.
  virtual void observe_line(std::string_view /*line*/) {}
  // Whether a line of a streamed answer goes out to the client, asked for each line in order
  // before it is sent (stream_relay.h's LineFilter). By default every line does.
  virtual bool relay_line(std::string_view /*line*/) { return true; }
  virtual ReplyUsage stream_usage() const { return {}; }
  // Whether stream_usage() holds the provider's final counts; until then a stream that is cut is
  // billed with estimates for what it did not report. By default it does.
  virtual bool stream_usage_final() const { return true; }
  // The characters of generated text the stream has carried so far (content, tool arguments),
  // from which a cut stream's output is estimated.
  virtual std::size_t streamed_text_chars() const { return 0; }
};

// Runs one metered call through the sequence above and answers the client. `dialect` and
// `settings` must outlive the call.
boost::asio::awaitable<void> run_metered_call(ProxiedCall& call, const RouteSettings& settings,
                                              MeteredDialect& dialect);

}  // namespace tallyrun::proxy_server
