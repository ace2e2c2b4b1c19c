// Upstream routing: an agent's chat and sibling URLs, the TALLYRUN_UPSTREAM_* redirections, the
// client's query string, the provider headers passed back, and the end of an upstream call.

#include "proxy/upstream_routing.h"

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>

#include "proxy/upstream_client.h"
#include "proxy/upstream_endpoints.h"

namespace tallyrun::proxy_server {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

// Redirections as the launcher reads them, from a table of variables in place of the environment.
UpstreamOverrides overrides_from(const std::map<std::string, std::string>& variables) {
  return UpstreamOverrides::load([&](std::string_view name) -> std::optional<std::string> {
    const auto found = variables.find(std::string(name));
    if (found == variables.end())
      return std::nullopt;
    return found->second;
  });
}

const UpstreamOverrides NO_REDIRECTION;

json::object agent_from(std::string_view text) {
  return json::parse(text).as_object();
}

TEST(UpstreamRouting, ChatAndSiblingUrlsFollowTheAgentRecord) {
  struct Case {
    std::string agent;
    std::optional<std::string> chat;
    std::optional<std::string> embeddings;
    std::optional<std::string> models;
  };
  const std::vector<Case> cases = {
      {R"({"provider":"openai"})", "https://api.openai.com/v1/chat/completions",
       "https://api.openai.com/v1/embeddings", "https://api.openai.com/v1/models"},
      {R"({"provider":"anthropic","base_url":"https://ignored.example/v1"})",
       "https://api.anthropic.com/v1/messages", std::nullopt, std::nullopt},
      {R"({"provider":"gemini"})",
       "https://generativelanguage.googleapis.com/v1beta/openai/chat/completions",
       "https://generativelanguage.googleapis.com/v1beta/openai/embeddings",
       "https://generativelanguage.googleapis.com/v1beta/openai/models"},
      {R"({"provider":"groq"})", "https://api.groq.com/openai/v1/chat/completions",
       "https://api.groq.com/openai/v1/embeddings", "https://api.groq.com/openai/v1/models"},
      {R"({"provider":"openrouter"})", "https://openrouter.ai/api/v1/chat/completions",
       "https://openrouter.ai/api/v1/embeddings", "https://openrouter.ai/api/v1/models"},
      // Blanks around and the final slash go; the suffix is added.
      {R"({"provider":"custom","base_url":"  https://llm.example/v1/ \t"})",
       "https://llm.example/v1/chat/completions", "https://llm.example/v1/embeddings",
       "https://llm.example/v1/models"},
      // Pasted text may bring Unicode blanks (here no-break spaces) as well.
      {"{\"provider\":\"custom\",\"base_url\":\"\u00a0https://llm.example/v1\u00a0\"}",
       "https://llm.example/v1/chat/completions", "https://llm.example/v1/embeddings",
       "https://llm.example/v1/models"},
      {"{\"provider\":\"custom\",\"base_url\":\"\u3000\"}", std::nullopt, std::nullopt,
       std::nullopt},
      // Already the chat endpoint: its slashes go, no second suffix.
      {R"({"provider":"custom","base_url":"http://127.0.0.1:9/v1/chat/completions//"})",
       "http://127.0.0.1:9/v1/chat/completions", "http://127.0.0.1:9/v1/embeddings",
       "http://127.0.0.1:9/v1/models"},
      // Blanks are trimmed before slashes: a blank between two slashes stays.
      {R"({"provider":"custom","base_url":"http://h/v1/ /"})", "http://h/v1/ /chat/completions",
       "http://h/v1/ /embeddings", "http://h/v1/ /models"},
      // Every occurrence is replaced, not only the last.
      {R"({"provider":"custom","base_url":"http://h/chat/completions/tenant"})",
       "http://h/chat/completions/tenant/chat/completions", "http://h/embeddings/tenant/embeddings",
       "http://h/models/tenant/models"},
      {R"({"provider":"custom","base_url":"   "})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"provider":"custom","base_url":"///"})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"provider":"custom","base_url":null})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"provider":"custom"})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"provider":"mistral","base_url":"https://api.mistral.ai/v1"})", std::nullopt,
       std::nullopt, std::nullopt},
      {R"({"provider":"OpenAI"})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"provider":""})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"base_url":"https://llm.example/v1"})", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.agent);
    const json::object agent = agent_from(row.agent);
    EXPECT_EQ(chat_url(agent, NO_REDIRECTION), row.chat);
    EXPECT_EQ(sibling_url(agent, "embeddings", NO_REDIRECTION), row.embeddings);
    EXPECT_EQ(sibling_url(agent, "models", NO_REDIRECTION), row.models);
  }
  EXPECT_EQ(ANTHROPIC_MESSAGES_URL(NO_REDIRECTION), "https://api.anthropic.com/v1/messages");
  EXPECT_EQ(ANTHROPIC_COUNT_TOKENS_URL(NO_REDIRECTION),
            "https://api.anthropic.com/v1/messages/count_tokens");
  EXPECT_EQ(ANTHROPIC_MODELS_URL(NO_REDIRECTION), "https://api.anthropic.com/v1/models");
  EXPECT_EQ(provider_url("custom", NO_REDIRECTION), std::nullopt);
}

TEST(UpstreamRouting, PathSegmentEncodesAllButUnreservedBytes) {
  struct Case {
    std::string text;
    std::string segment;
  };
  const std::vector<Case> cases = {
      {"gpt-4o_mini.1~x", "gpt-4o_mini.1~x"},
      {"ft:gpt-4o:org:x", "ft%3Agpt-4o%3Aorg%3Ax"},
      {"a/b c?d#e%f", "a%2Fb%20c%3Fd%23e%25f"},
      {"\xc3\xa9", "%C3%A9"},
      {"", ""},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(path_segment(row.text), row.segment);
  }
}

TEST(UpstreamRouting, RedirectionsKeepThePaths) {
  const UpstreamOverrides overrides = overrides_from({
      {"TALLYRUN_UPSTREAM_OPENAI", "http://127.0.0.1:9400"},
      {"TALLYRUN_UPSTREAM_ANTHROPIC", "HTTP://LocalHost:9500/"},
      {"TALLYRUN_UPSTREAM_GEMINI", ""},  // empty: no redirection
  });

  EXPECT_EQ(provider_url("openai", overrides), "http://127.0.0.1:9400/v1/chat/completions");
  EXPECT_EQ(sibling_url(agent_from(R"({"provider":"openai"})"), "models", overrides),
            "http://127.0.0.1:9400/v1/models");
  EXPECT_EQ(ANTHROPIC_MESSAGES_URL(overrides), "http://localhost:9500/v1/messages");
  EXPECT_EQ(ANTHROPIC_COUNT_TOKENS_URL(overrides),
            "http://localhost:9500/v1/messages/count_tokens");
  EXPECT_EQ(ANTHROPIC_MODELS_URL(overrides), "http://localhost:9500/v1/models");
  EXPECT_EQ(provider_url("groq", overrides), "https://api.groq.com/openai/v1/chat/completions");
  EXPECT_EQ(provider_url("gemini", overrides),
            "https://generativelanguage.googleapis.com/v1beta/openai/chat/completions");
  // A custom base URL is the user's own choice of address, even on a provider's host.
  EXPECT_EQ(chat_url(agent_from(R"({"provider":"custom","base_url":"https://api.openai.com/v1"})"),
                     overrides),
            "https://api.openai.com/v1/chat/completions");
}

TEST(UpstreamRouting, BadRedirectionStopsTheStartWithItsName) {
  for (const std::string value : {"127.0.0.1:9400", "ftp://127.0.0.1", "http://h/v1", "http://"}) {
    SCOPED_TRACE(value);
    try {
      overrides_from({{"TALLYRUN_UPSTREAM_GEMINI", value}});
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_NE(std::string(error.what()).find("TALLYRUN_UPSTREAM_GEMINI"), std::string::npos);
    }
  }
}

TEST(UpstreamRoutingQuery, AppendsOnlyANonEmptyQueryUnchanged) {
  const std::string url = "https://api.anthropic.com/v1/messages/count_tokens";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/proxy/a/v1/messages/count_tokens", url},
      {"/proxy/a/v1/messages/count_tokens?", url},
      {"/proxy/a/v1/messages/count_tokens?beta=true", url + "?beta=true"},
      {"/proxy/a/v1/messages/count_tokens?a=1&b=%20x&a=2", url + "?a=1&b=%20x&a=2"},
      {"/proxy/a/v1/messages/count_tokens??x", url + "??x"},
  };
  for (const auto& [target, expected] : cases) {
    SCOPED_TRACE(target);
    const Request request{http::verb::post, target, 11};
    EXPECT_EQ(with_query(url, request), expected);
  }
}

TEST(UpstreamRoutingRelayHeaders, PassesRateLimitAndRequestIdHeadersUnderTheirOwnNames) {
  const HeaderList upstream = {
      {"Content-Type", "application/json"},
      {"Anthropic-RateLimit-Requests-Remaining", "49"},
      {"Set-Cookie", "session=abc"},
      {"x-ratelimit-limit-tokens", "40000"},
      {"Date", "Tue, 01 Oct 2024 00:00:00 GMT"},
      {"Retry-After", "7"},
      {"request-id", "req_1"},
      {"X-Request-ID", "req_2"},
      {"anthropic-ratelimit-tokens-reset", "2024-10-01T00:00:10Z"},
      {"anthropic-ratelimit-tokens-reset", "2024-10-01T00:00:20Z"},
      {"X-RateLimitReset", "3"},
      {"Content-Length", "17"},
      {"x-anthropic-trace", "t"},
      {"anthropic", "bare word, no dash"},
      {"retry-after-ms", "7000"},
      {"request-id-extra", "x"},
      {"X-Should-Retry", "false"},
      {"Transfer-Encoding", "chunked"},
  };
  const HeaderList expected = {
      {"Anthropic-RateLimit-Requests-Remaining", "49"},
      {"x-ratelimit-limit-tokens", "40000"},
      {"Retry-After", "7"},
      {"request-id", "req_1"},
      {"X-Request-ID", "req_2"},
      {"anthropic-ratelimit-tokens-reset", "2024-10-01T00:00:10Z"},
      {"anthropic-ratelimit-tokens-reset", "2024-10-01T00:00:20Z"},
      {"X-RateLimitReset", "3"},
      {"X-Should-Retry", "false"},
  };
  EXPECT_EQ(relay_headers(upstream), expected);
  EXPECT_TRUE(relay_headers({}).empty());
}

TEST(UpstreamRoutingProviderKey, WithheldWhenTheStoredKeyCannotBeUnsealedHere) {
  EXPECT_EQ(provider_key(agent_from(R"({"api_key":"sk-plain"})")), "sk-plain");
  // What a record holds when another account sealed its key: the sealed text, never to go out.
  EXPECT_EQ(
      provider_key(agent_from(R"({"api_key":"tallyrun-sealed:v1:AAAAAAAAAAAAAAAAAAAAAAAA"})")),
      std::nullopt);
}

// A provider that sends a streamed reply's head and one line, then keeps the body open; it
// reports whether the proxy's side closed the connection.
struct OpenEndedProvider {
  explicit OpenEndedProvider(asio::io_context& io)
      : acceptor(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {}

  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/stream";
  }

  asio::awaitable<void> serve() {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    std::string request;
    co_await asio::async_read_until(socket, asio::dynamic_buffer(request), "\r\n\r\n",
                                    asio::use_awaitable);
    static constexpr std::string_view head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
        "8\r\ndata: 1\n\r\n";
    co_await asio::async_write(socket, asio::buffer(head), asio::use_awaitable);
    char byte;
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(&byte, 1),
                                                   asio::as_tuple(asio::use_awaitable));
    closed_by_peer = ec == asio::error::eof || ec == asio::error::connection_reset;
  }

  asio::ip::tcp::acceptor acceptor;
  bool closed_by_peer = false;
};

TEST(UpstreamRoutingClose, ClosesTheCallAndRaisesAHeldCancellationAgain) {
  for (const bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled ? "client gone" : "normal end");
    asio::io_context io;
    OpenEndedProvider provider(io);
    asio::co_spawn(io, provider.serve(), asio::detached);

    struct Outcome {
      std::string first_line;
      bool read_aborted = false;
      bool close_raised_aborted = false;
      bool setting_kept = false;
      bool finished = false;
      std::exception_ptr end;
    } outcome;
    asio::cancellation_signal signal;
    UpstreamClient upstream(io.get_executor(), {5s, 5s, 3600s});
    auto relay = [&]() -> asio::awaitable<void> {
      UpstreamRequest request{"GET", provider.url(), {}, ""};
      auto head = co_await upstream.open(std::move(request));
      if (!head)
        throw std::runtime_error(head.error().message);
      auto line = co_await upstream.read_line();
      if (line && *line)
        outcome.first_line = std::string(**line);
      if (cancelled) {
        // Runs once the task waits for the next line, as when the client goes away mid-stream.
        asio::post(io, [&] { signal.emit(asio::cancellation_type::terminal); });
        try {
          (void)co_await upstream.read_line();
        } catch (const boost::system::system_error& error) {
          outcome.read_aborted = error.code() == asio::error::operation_aborted;
        }
        co_await asio::this_coro::throw_if_cancelled(false);
      }
      try {
        co_await close_upstream(upstream);
      } catch (const boost::system::system_error& error) {
        outcome.close_raised_aborted = error.code() == asio::error::operation_aborted;
        throw;
      }
      outcome.setting_kept = co_await asio::this_coro::throw_if_cancelled();
    };
    asio::co_spawn(io, relay(),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                     outcome.end = e;
                     outcome.finished = true;
                   }));
    io.run_for(30s);

    ASSERT_TRUE(outcome.finished);
    EXPECT_EQ(outcome.first_line, "data: 1");
    EXPECT_TRUE(provider.closed_by_peer) << "the upstream connection is closed";
    EXPECT_EQ(outcome.read_aborted, cancelled);
    EXPECT_EQ(outcome.close_raised_aborted, cancelled);
    EXPECT_EQ(static_cast<bool>(outcome.end), cancelled) << "the task ends cancelled";
    EXPECT_EQ(outcome.setting_kept, !cancelled) << "the setting is as the task left it";
  }
}

}  // namespace
}  // namespace tallyrun::proxy_server
