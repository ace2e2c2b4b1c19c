// The mock provider's TLS side over OpenSSL.

#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <stdexcept>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "support/mock_serving.h"

namespace tallyrun::testing::mock_serving {

namespace ssl = asio::ssl;

namespace {

// A CA and a server certificate issued by it, made in memory.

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

// Whether both halves of the certificate's P-256 signature take their full 32 bytes. Wine's chain
// engine reads a half with leading zero bytes (about one signature in 128) as a bad signature, so
// the Windows TLS tests, which run under Wine against these certificates, would fail at random.
bool signature_halves_are_full_width(const X509* cert) {
  const ASN1_BIT_STRING* signature = nullptr;
  X509_get0_signature(&signature, nullptr, cert);
  const unsigned char* der = signature->data;
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> halves(
      d2i_ECDSA_SIG(nullptr, &der, signature->length), &ECDSA_SIG_free);
  check(halves != nullptr, "d2i_ECDSA_SIG");
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(halves.get(), &r, &s);
  return BN_num_bytes(r) == 32 && BN_num_bytes(s) == 32;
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
  // Each signing draws a fresh nonce, so a few tries give full-width halves.
  for (int attempt = 0; attempt < 64; ++attempt) {
    check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "X509_sign");
    if (signature_halves_are_full_width(cert.get())) {
      return cert;
    }
  }
  check(false, "a full-width signature");
  return cert;
}

std::string to_pem(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  check(bio && PEM_write_bio_X509(bio.get(), cert) == 1, "PEM_write_bio_X509");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

struct MockTls {
  ssl::context context{ssl::context::tls_server};
};

void MockTlsDelete::operator()(MockTls* tls) const {
  delete tls;
}

bool mock_tls_available() {
  return true;
}

MockTlsPtr make_mock_tls(const std::vector<std::string>& hosts, std::string& ca_pem) {
  check(!hosts.empty(), "a certificate without host names");
  Key ca_key(EVP_EC_gen("P-256"));
  Key server_key(EVP_EC_gen("P-256"));
  check(ca_key && server_key, "EVP_EC_gen");
  Cert ca = make_certificate(ca_key.get(), "Tallyrun mock CA", nullptr, nullptr, {});
  Cert server = make_certificate(server_key.get(), hosts.front(), ca.get(), ca_key.get(), hosts);
  ca_pem = to_pem(ca.get());
  MockTlsPtr tls(new MockTls);
  check(SSL_CTX_use_certificate(tls->context.native_handle(), server.get()) == 1,
        "use_certificate");
  check(SSL_CTX_use_PrivateKey(tls->context.native_handle(), server_key.get()) == 1,
        "use_PrivateKey");
  return tls;
}

asio::awaitable<void> serve_tls(MockTls& tls, tcp::socket socket, MockScript& script) {
  ssl::stream<tcp::socket> stream(std::move(socket), tls.context);
  auto [handshake_ec] = co_await stream.async_handshake(ssl::stream_base::server, kTuple);
  if (!handshake_ec && co_await serve_connection(stream, script)) {
    auto [shutdown_ec] = co_await stream.async_shutdown(kTuple);
    (void)shutdown_ec;  // the client may have gone already
  }
}

}  // namespace tallyrun::testing::mock_serving
