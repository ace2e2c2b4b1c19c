#include "service_harness.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/parse.hpp>

#include "proxy/local_access_key.h"
#include "proxy/provider_table.h"
#include "proxy/route_index.h"

namespace tallyrun::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

boost::json::value ClientReply::json() const {
  return boost::json::parse(body);
}

proxy_server::UpstreamOverrides redirected_to(const std::string& base_url,
                                              std::initializer_list<std::string_view> providers) {
  return proxy_server::UpstreamOverrides::load(
      [&](std::string_view variable) -> std::optional<std::string> {
        for (std::string_view id : providers) {
          const proxy_server::ProviderEndpoint* provider = proxy_server::find_provider(id);
          if (provider != nullptr && provider->override_variable == variable)
            return base_url;
        }
        return std::nullopt;
      });
}

void ServiceTest::SetUp() {
  TempConfigTest::SetUp();
  proxy_server::set_local_api_key(TEST_LOCAL_KEY);
  proxy_server::ServerSettings settings;
  settings.port = 0;
  // Several loops whatever the machine, so that connections at once are served by different
  // threads, as on a user's machine.
  settings.loop_threads = 3;
  router_ = std::make_unique<proxy_server::Router>(proxy_server::route_index(route_settings_));
  server_ = std::make_unique<proxy_server::ProxyServer>(settings, *router_);
  // As the launcher publishes the port it chose.
  route_settings_.published_port = server_->port();
  thread_ = std::thread([this] { server_->run(); });
}

void ServiceTest::TearDown() {
  server_->stop();
  thread_.join();
  server_.reset();
  TempConfigTest::TearDown();
}

namespace {

http::request<http::string_body> message_of(const ClientCall& request, std::uint16_t port) {
  http::request<http::string_body> message{http::string_to_verb(request.method), request.target,
                                           11};
  bool host_given = false;
  for (const auto& [name, value] : request.headers) {
    message.insert(name, value);
    host_given = host_given || beast::iequals(name, "host");
  }
  if (!host_given)
    message.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  message.body() = request.body;
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
    message.prepare_payload();
  }
  return message;
}

}  // namespace

ClientReply ServiceTest::call(const ClientCall& request) const {
  return {http_request(port(), request.method, request.target, request.headers, request.body)};
}

ClientReply ServiceTest::call_with_key(ClientCall request) const {
  request.headers.emplace_back("x-api-key", TEST_LOCAL_KEY);
  return call(request);
}

struct StreamingClient::Impl {
  asio::io_context context;
  beast::tcp_stream stream{context};
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;

  // One asynchronous step run to its end under the stall limit (the stream's own deadline).
  template <typename Start>
  boost::system::error_code run(Start start) {
    boost::system::error_code result;
    stream.expires_after(std::chrono::seconds(10));
    start([&result](boost::system::error_code ec, std::size_t) { result = ec; });
    context.restart();
    context.run();
    return result;
  }
  boost::system::error_code read_some() {
    return run([this](auto handler) {
      http::async_read_some(stream, buffer, parser, std::move(handler));
    });
  }
};

StreamingClient::StreamingClient(std::uint16_t port, const ClientCall& request)
    : impl_(std::make_unique<Impl>()) {
  impl_->stream.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
  impl_->parser.body_limit(256 * 1024 * 1024);
  auto message = message_of(request, port);
  if (const auto ec = impl_->run(
          [&](auto handler) { http::async_write(impl_->stream, message, std::move(handler)); })) {
    throw boost::system::system_error(ec, "sending the request");
  }
  if (const auto ec = impl_->run([this](auto handler) {
        http::async_read_header(impl_->stream, impl_->buffer, impl_->parser, std::move(handler));
      })) {
    throw boost::system::system_error(ec, "reading the answer's header");
  }
}

StreamingClient::~StreamingClient() = default;

unsigned StreamingClient::status() const {
  return impl_->parser.get().result_int();
}

std::string StreamingClient::header(std::string_view name) const {
  const auto& message = impl_->parser.get();
  const auto found = message.find(name);
  return found == message.end() ? std::string() : std::string(found->value());
}

const std::string& StreamingClient::body() const {
  return impl_->parser.get().body();
}

bool StreamingClient::read_until(std::string_view text) {
  while (body().find(text) == std::string::npos) {
    if (impl_->parser.is_done() || impl_->read_some())
      return false;
  }
  return true;
}

bool StreamingClient::read_to_end() {
  while (!impl_->parser.is_done()) {
    if (impl_->read_some())
      return false;
  }
  return true;
}

void StreamingClient::disconnect() {
  boost::system::error_code ignored;  // the service may have closed already
  impl_->stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  impl_->stream.close();
}

}  // namespace tallyrun::testing
