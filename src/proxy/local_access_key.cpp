#include "proxy/local_access_key.h"

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "store/storage.h"

namespace tallyrun::proxy_server {
namespace {

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

// Fetched once: the one-shot digest functions look the algorithm up at every call, which shows
// on a route that checks the key for every request.
const EVP_MD* sha256() {
  static const std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> algorithm(
      EVP_MD_fetch(nullptr, "SHA256", nullptr), &EVP_MD_free);
  return algorithm.get();
}

Digest digest_of(std::string_view text) {
  Digest digest{};
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &size, sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 is not available");
  return digest;
}

// Written before serving starts and read-only afterwards; the mutex covers tests that set it
// while another server of the process is idle. Only the key's digest is kept for comparing.
std::mutex key_mutex;
std::optional<Digest> local_key_digest;

std::optional<Digest> current_key_digest() {
  std::lock_guard guard(key_mutex);
  return local_key_digest;
}

// Comparing digests keeps both the time and the length of the key out of reach of a caller
// who measures how fast a guess is refused.
bool equals_key(std::string_view candidate, const std::optional<Digest>& key_digest) {
  if (!key_digest)
    return false;
  const Digest digest = digest_of(candidate);
  return CRYPTO_memcmp(digest.data(), key_digest->data(), digest.size()) == 0;
}

}  // namespace

void load_local_api_key(const std::optional<std::string>& override_key) {
  if (override_key && !override_key->empty()) {
    set_local_api_key(*override_key);
    return;
  }
  set_local_api_key(storage::ensure_local_api_key());
}

void set_local_api_key(std::string key) {
  std::optional<Digest> digest;
  if (!key.empty())
    digest = digest_of(key);
  OPENSSL_cleanse(key.data(), key.size());
  std::lock_guard guard(key_mutex);
  local_key_digest = digest;
}

bool tallyrun_authorized(std::optional<std::string_view> x_api_key,
                         std::optional<std::string_view> authorization) {
  const std::optional<Digest> key = current_key_digest();
  if (x_api_key && !x_api_key->empty() && equals_key(*x_api_key, key))
    return true;
  if (authorization && !authorization->empty()) {
    constexpr std::string_view scheme = "Bearer ";
    return authorization->starts_with(scheme) &&
           equals_key(authorization->substr(scheme.size()), key);
  }
  return false;
}

bool tallyrun_authorized(const Request& request) {
  return tallyrun_authorized(request_header(request, "x-api-key"),
                             request_header(request, "authorization"));
}

bool bearer_authorized(const Request& request) {
  return tallyrun_authorized(std::nullopt, request_header(request, "authorization"));
}

}  // namespace tallyrun::proxy_server
