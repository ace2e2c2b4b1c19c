#include <array>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "store/key_sealing.h"
#include "store/storage.h"
#include "store/store_transaction.h"

namespace tallyrun::storage {
namespace {

std::string new_local_api_key() {
  std::array<unsigned char, 24> bytes{};  // 192 bits
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw StoreError(StoreError::Kind::os_error, "the system's random number generator failed");
  }
  std::string text(4 * bytes.size() / 3, '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                  static_cast<int>(bytes.size()));
  for (char& c : text) {
    if (c == '+')
      c = '-';
    if (c == '/')
      c = '_';
  }
  return "trk_" + text;
}

}  // namespace

std::string ensure_local_api_key() {
  StoreTransaction transaction;
  auto& document = transaction.document();
  if (const auto* key = document.if_contains("local_api_key");
      key && key->is_string() && !key->get_string().empty() && !is_sealed(key->get_string())) {
    return std::string(key->get_string());
  }
  std::string key = new_local_api_key();
  document["local_api_key"] = key;
  transaction.commit();
  return key;
}

}  // namespace tallyrun::storage
