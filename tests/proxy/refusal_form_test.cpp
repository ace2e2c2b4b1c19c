// Tallyrun's own refusals in the two SDK families' error forms, with the headers that tell SDKs
// whether a retry can help.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "proxy/refusal_form.h"

namespace tallyrun::proxy_server {
namespace {

namespace json = boost::json;

TEST(RefusalForm, KeepsTheDetailAndAddsTheShapeEachSdkReads) {
  struct Case {
    http::status status;
    RefusalCode code;
    const char* code_text;
    const char* openai_type;
    const char* anthropic_type;
    const char* should_retry;  // "" when absent
  };
  const std::vector<Case> cases = {
      {http::status::bad_request, RefusalCode::invalid_json_body, "invalid_json_body",
       "invalid_request_error", "invalid_request_error", "false"},
      {http::status::unauthorized, RefusalCode::invalid_local_key, "invalid_local_key",
       "authentication_error", "authentication_error", "false"},
      {http::status::payment_required, RefusalCode::spend_limit_reached, "spend_limit_reached",
       "insufficient_quota", "billing_error", "false"},
      {http::status::payment_required, RefusalCode::account_cap_reached, "account_cap_reached",
       "insufficient_quota", "billing_error", "false"},
      {http::status::forbidden, RefusalCode::agent_paused, "agent_paused", "permission_error",
       "permission_error", "false"},
      {http::status::not_found, RefusalCode::agent_not_found, "agent_not_found", "not_found_error",
       "not_found_error", "false"},
      {http::status::conflict, RefusalCode::provider_key_needs_reentry,
       "provider_key_needs_reentry", "invalid_request_error", "invalid_request_error", "false"},
      {http::status::bad_gateway, RefusalCode::upstream_unreachable, "upstream_unreachable",
       "server_error", "api_error", ""},
      {http::status::service_unavailable, RefusalCode::metering_unavailable, "metering_unavailable",
       "server_error", "api_error", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code_text);
    const Refusal refusal{c.status, "Refused, and why", c.code};

    const Response openai = render_refusal(refusal, ErrorFamily::openai);
    EXPECT_EQ(openai.result(), c.status);
    EXPECT_EQ(openai[http::field::content_type], "application/json");
    EXPECT_EQ(
        json::parse(openai.body()),
        (json::object{
            {"detail", "Refused, and why"},
            {"error",
             {{"message", "Refused, and why"}, {"type", c.openai_type}, {"code", c.code_text}}}}));
    EXPECT_EQ(openai["x-should-retry"], c.should_retry);
    EXPECT_EQ(openai[http::field::retry_after], "");

    const Response anthropic = render_refusal(refusal, ErrorFamily::anthropic);
    EXPECT_EQ(anthropic.result(), c.status);
    EXPECT_EQ(
        json::parse(anthropic.body()),
        (json::object{{"detail", "Refused, and why"},
                      {"type", "error"},
                      {"error", {{"type", c.anthropic_type}, {"message", "Refused, and why"}}}}));
    EXPECT_EQ(anthropic["x-should-retry"], c.should_retry);
  }
}

TEST(RefusalForm, ARefusalThatLiftsByItselfSaysWhenToComeBack) {
  const Refusal refusal{http::status::service_unavailable, "later",
                        RefusalCode::metering_unavailable, METERING_RETRY_AFTER_SECONDS};
  for (ErrorFamily family : {ErrorFamily::openai, ErrorFamily::anthropic}) {
    const Response answer = render_refusal(refusal, family);
    EXPECT_EQ(answer[http::field::retry_after], std::to_string(METERING_RETRY_AFTER_SECONDS));
    EXPECT_EQ(answer["x-should-retry"], "") << "the SDK's own retry may pick it up";
  }
}

TEST(RefusalForm, OnlyRefusalsNoRetryCanCureStopRetries) {
  for (unsigned status : {400u, 401u, 402u, 403u, 404u, 409u, 413u, 422u})
    EXPECT_TRUE(never_cured_by_retry(static_cast<http::status>(status))) << status;
  for (unsigned status : {408u, 429u, 500u, 502u, 503u, 529u})
    EXPECT_FALSE(never_cured_by_retry(static_cast<http::status>(status))) << status;
}

}  // namespace
}  // namespace tallyrun::proxy_server
