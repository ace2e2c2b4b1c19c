#include "proxy/local_access_key.h"

#include <array>
#include <cstdlib>
#include <mutex>

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "store/storage.h"

namespace tallyrun::proxy_server {
namespace {

// Written before serving starts and read-only afterwards; the mutex covers tests that set it
// while another server of the process is idle.
std::mutex key_mutex;
std::string local_key;

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

Digest digest_of(std::string_view text) {
  Digest digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return digest;
}

// Comparing digests keeps both the time and the length of the key out of reach of a caller
// who measures how fast a guess is refused.
bool equals_key(std::string_view candidate, const std::string& key) {
  if (key.empty())
    return false;
  const Digest a = digest_of(candidate);
  const Digest b = digest_of(key);
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string current_key() {
  std::lock_guard guard(key_mutex);
  return local_key;
}

std::optional<std::string_view> header_value(const Request& request, std::string_view name) {
  const auto found = request.find(name);
  if (found == request.end())
    return std::nullopt;
  return found->value();
}

}  // namespace

void load_local_api_key() {
  if (const char* forced = std::getenv("TALLYRUN_LOCAL_API_KEY"); forced && *forced) {
    set_local_api_key(forced);
    return;
  }
  set_local_api_key(storage::ensure_local_api_key());
}

void set_local_api_key(std::string key) {
  std::lock_guard guard(key_mutex);
  local_key = std::move(key);
}

bool tallyrun_authorized(std::optional<std::string_view> x_api_key,
                         std::optional<std::string_view> authorization) {
  const std::string key = current_key();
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
  return tallyrun_authorized(header_value(request, "x-api-key"),
                             header_value(request, "authorization"));
}

bool bearer_authorized(const Request& request) {
  return tallyrun_authorized(std::nullopt, header_value(request, "authorization"));
}

}  // namespace tallyrun::proxy_server
