#pragma once
// What the metered OpenAI-style routes (chat completions, embeddings) share: the checked request
// body, the error entry, and the plain upstream exchange with its answers.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "proxy/http_frame.h"
#include "proxy/router.h"
#include "proxy/upstream_client.h"

namespace tallyrun::proxy_server {

// The time limit of each phase of a plain metered call (connecting, sending, each wait to read).
inline constexpr std::chrono::milliseconds PLAIN_TIME_LIMIT{120'000};

// The refusal detail for a local access key that is missing or wrong.
std::string invalid_key_detail();

struct MeteredBody {
  boost::json::object body;
  std::string model;  // "unknown" when the body names none
};

// The request body as a JSON object whose "model", when present, is a text; otherwise the 400
// to answer: "Invalid JSON body" for anything that is not JSON (empty, malformed, not UTF-8),
// with a reason added for JSON of the wrong shape.
std::variant<MeteredBody, Response> read_metered_body(const Request& request);

// Meters a successful plain reply (status below 400, JSON `reply`): runs the metering step. Runs
// on the store workers.
using PlainMeter = std::function<void(const boost::json::value& reply)>;

// Sends `request` through an upstream client of its own (PLAIN_TIME_LIMIT for each phase), reads
// the whole reply and answers the client:
//   transport failure: error entry, 502 "Upstream error: {error}";
//   reply not JSON: error entry, {"error": its text} (text_error_answer);
//   status 400 or more: error entry, the reply's JSON with its status and the relayed headers;
//   otherwise: `meter(reply)`, then the reply's JSON with its status and the relayed headers.
// The exchange is completed and metered even when the client goes away meanwhile: the provider
// has charged for it. The upstream connection is closed after the answer has gone out.
boost::asio::awaitable<void> forward_plain(ProxiedCall& call, std::string_view model,
                                           UpstreamRequest request, const PlainMeter& meter);

}  // namespace tallyrun::proxy_server
