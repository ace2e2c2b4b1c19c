#include "support/mock_provider.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace tallyrun::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// ---- A CA and a server certificate issued by it, made in memory.

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
  if (!ok) {
    throw std::runtime_error(std::string("mock provider certificate: ") + what + " failed");
  }
}

bool is_address(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

void add_extension(X509* cert, X509V3_CTX* context, int nid, const std::string& value) {
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, context, nid, value.c_str());
  check(extension != nullptr, "extension");
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

// A CA certificate when `hosts` is empty, else a server certificate for them; self-signed when
// `issuer` is null.
Cert make_certificate(EVP_PKEY* key, const std::string& common_name, X509* issuer,
                      EVP_PKEY* issuer_key, const std::vector<std::string>& hosts) {
  static std::atomic<long> serial{1};
  Cert cert(X509_new());
  check(cert != nullptr, "X509_new");
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);

  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  add_extension(cert.get(), &context, NID_subject_key_identifier, "hash");
  if (hosts.empty()) {
    add_extension(cert.get(), &context, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), &context, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    std::string names;
    for (const auto& host : hosts) {
      names += (names.empty() ? "" : ",") + std::string(is_address(host) ? "IP:" : "DNS:") + host;
    }
    add_extension(cert.get(), &context, NID_authority_key_identifier, "keyid:always");
    add_extension(cert.get(), &context, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), &context, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), &context, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), &context, NID_subject_alt_name, names);
  }
  check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "X509_sign");
  return cert;
}

std::string to_pem(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  check(bio && PEM_write_bio_X509(bio.get(), cert) == 1, "PEM_write_bio_X509");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

asio::awaitable<void> wait_for(MockGate gate) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!gate.is_open()) {
    timer.expires_after(std::chrono::milliseconds(2));
    co_await timer.async_wait(kTuple);
  }
}

// True once the peer of a plain connection has closed it or reset it (a peek finds the end),
// false while it is open or when that cannot be told (TLS: bytes of the TLS layer may wait).
bool peer_gone(tcp::socket& socket) {
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  if (ec)
    return false;
  char byte = 0;
  const std::size_t peeked = socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
  boost::system::error_code ignored;  // async operations keep their own non-blocking mode
  socket.non_blocking(false, ignored);
  if (ec == asio::error::would_block)
    return false;
  return ec || peeked == 0;
}
bool peer_gone(ssl::stream<tcp::socket>&) {
  return false;
}

// A streamed step's wait: its delay, then its gate. False when the peer went away meanwhile.
template <typename Stream>
asio::awaitable<bool> wait_step(const MockStep& step, Stream& stream) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto due = std::chrono::steady_clock::now() + step.delay;
  while (std::chrono::steady_clock::now() < due || (step.gate && !step.gate->is_open())) {
    if (peer_gone(stream))
      co_return false;
    timer.expires_after(std::chrono::milliseconds(2));
    co_await timer.async_wait(kTuple);
  }
  co_return true;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (beast::iequals(key, name)) {
      return value;
    }
  }
  return std::nullopt;
}

struct MockProvider::Impl {
  explicit Impl(MockOptions options);
  ~Impl();

  asio::awaitable<void> accept_loop(tcp::acceptor acceptor);
  asio::awaitable<void> session(tcp::socket socket);
  // Serves requests on one connection until it ends; false when the connection must be dropped
  // without a proper close (a reply that cuts its body).
  template <typename Stream>
  asio::awaitable<bool> serve(Stream& stream);
  MockReply take_reply(const std::string& method, std::string_view path);

  MockOptions options;
  std::string ca_pem;
  std::optional<ssl::context> tls;
  std::uint16_t port = 0;
  mutable std::mutex mutex;
  std::map<std::pair<std::string, std::string>, std::deque<MockReply>, std::less<>> scripts;
  std::vector<RecordedRequest> received;
  std::atomic<std::size_t> ended{0};
  // Declared after everything its handlers use, so that it is destroyed (with every connection
  // still open) first.
  asio::io_context io;
  std::thread thread;
};

MockProvider::Impl::Impl(MockOptions options_in) : options(std::move(options_in)) {
  if (options.tls) {
    check(!options.certificate_hosts.empty(), "a certificate without host names");
    Key ca_key(EVP_EC_gen("P-256"));
    Key server_key(EVP_EC_gen("P-256"));
    check(ca_key && server_key, "EVP_EC_gen");
    Cert ca = make_certificate(ca_key.get(), "Tallyrun mock CA", nullptr, nullptr, {});
    Cert server = make_certificate(server_key.get(), options.certificate_hosts.front(), ca.get(),
                                   ca_key.get(), options.certificate_hosts);
    ca_pem = to_pem(ca.get());
    tls.emplace(ssl::context::tls_server);
    check(SSL_CTX_use_certificate(tls->native_handle(), server.get()) == 1, "use_certificate");
    check(SSL_CTX_use_PrivateKey(tls->native_handle(), server_key.get()) == 1, "use_PrivateKey");
  }
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  port = acceptor.local_endpoint().port();
  asio::co_spawn(io, accept_loop(std::move(acceptor)), asio::detached);
  thread = std::thread([this] { io.run(); });
}

MockProvider::Impl::~Impl() {
  io.stop();
  thread.join();
}

asio::awaitable<void> MockProvider::Impl::accept_loop(tcp::acceptor acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec) {
      co_return;
    }
    asio::co_spawn(io, session(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> MockProvider::Impl::session(tcp::socket socket) {
  struct CountEnd {
    std::atomic<std::size_t>& ended;
    ~CountEnd() { ++ended; }
  } count_end{ended};
  try {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (!tls) {
      if (co_await serve(socket)) {
        socket.shutdown(tcp::socket::shutdown_send, ignored);
      }
      co_return;
    }
    ssl::stream<tcp::socket> stream(std::move(socket), *tls);
    auto [handshake_ec] = co_await stream.async_handshake(ssl::stream_base::server, kTuple);
    if (!handshake_ec && co_await serve(stream)) {
      auto [shutdown_ec] = co_await stream.async_shutdown(kTuple);
      (void)shutdown_ec;  // the client may have gone already
    }
  } catch (const std::exception&) {
    // A connection's failure ends that connection only.
  }
}

template <typename Stream>
asio::awaitable<bool> MockProvider::Impl::serve(Stream& stream) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    auto [read_ec, read] = co_await http::async_read(stream, buffer, parser, kTuple);
    if (read_ec) {
      co_return true;
    }
    const auto& request = parser.get();
    RecordedRequest record{
        std::string(request.method_string()), std::string(request.target()), {}, request.body()};
    for (const auto& field : request) {
      record.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    MockReply reply = take_reply(record.method, record.path());
    {
      std::lock_guard lock(mutex);
      received.push_back(std::move(record));
    }
    const bool keep_alive = request.keep_alive();
    if (reply.hold) {
      co_await wait_for(*reply.hold);
    }

    if (reply.steps.empty()) {
      http::response<http::string_body> response;
      response.result(reply.status);
      for (const auto& [name, value] : reply.headers) {
        response.insert(name, value);
      }
      response.body() = std::move(reply.body);
      response.keep_alive(keep_alive);
      response.prepare_payload();
      auto [write_ec, written] = co_await http::async_write(stream, response, kTuple);
      if (write_ec || !keep_alive) {
        co_return !write_ec;
      }
      continue;
    }

    http::response<http::empty_body> response;
    response.result(reply.status);
    for (const auto& [name, value] : reply.headers) {
      response.insert(name, value);
    }
    response.keep_alive(keep_alive);
    response.chunked(true);
    http::response_serializer<http::empty_body> serializer(response);
    auto [head_ec, head] = co_await http::async_write_header(stream, serializer, kTuple);
    if (head_ec) {
      co_return false;
    }
    for (const auto& step : reply.steps) {
      if (!co_await wait_step(step, stream)) {
        co_return false;
      }
      if (step.data.empty()) {
        continue;
      }
      auto [chunk_ec, sent] =
          co_await asio::async_write(stream, http::make_chunk(asio::buffer(step.data)), kTuple);
      if (chunk_ec) {
        co_return false;
      }
    }
    if (reply.end == MockReply::End::cut) {
      co_return false;
    }
    auto [last_ec, sent] = co_await asio::async_write(stream, http::make_chunk_last(), kTuple);
    if (last_ec || !keep_alive) {
      co_return !last_ec;
    }
  }
}

MockReply MockProvider::Impl::take_reply(const std::string& method, std::string_view path) {
  std::lock_guard lock(mutex);
  const auto found = scripts.find(std::make_pair(method, std::string(path)));
  if (found == scripts.end() || found->second.empty()) {
    return MockReply{404,
                     {{"Content-Type", "application/json"}},
                     R"({"error":"no reply scripted for this method and path"})"};
  }
  auto& queue = found->second;
  if (queue.size() == 1) {
    return queue.front();
  }
  MockReply reply = std::move(queue.front());
  queue.pop_front();
  return reply;
}

MockProvider::MockProvider(MockOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

MockProvider::~MockProvider() = default;

std::uint16_t MockProvider::port() const {
  return impl_->port;
}

std::string MockProvider::base_url() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

const std::string& MockProvider::ca_pem() const {
  return impl_->ca_pem;
}

void MockProvider::on(std::string method, std::string path, MockReply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts[std::make_pair(std::move(method), std::move(path))].push_back(std::move(reply));
}

std::size_t MockProvider::connections_ended() const {
  return impl_->ended.load();
}

std::vector<RecordedRequest> MockProvider::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

}  // namespace tallyrun::testing
