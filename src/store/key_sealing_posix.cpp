// Sealing under a random per-user master key with AES-256-GCM.

#include <array>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "store/file_ops.h"
#include "store/key_sealing.h"
#include "store/run_layout.h"
#include "store/storage.h"
#include "store/uuid.h"

namespace tallyrun::storage {
namespace {

constexpr std::size_t KEY_BYTES = 32;
constexpr std::size_t NONCE_BYTES = 12;
constexpr std::size_t TAG_BYTES = 16;
using MasterKey = std::array<unsigned char, KEY_BYTES>;

std::filesystem::path master_key_path() {
#if defined(__APPLE__)
  return home_dir() / "Library" / "Application Support" / "Tallyrun Keys" / "master.key";
#else
  const char* data_home = std::getenv("XDG_DATA_HOME");
  const std::filesystem::path base =
      (data_home && *data_home) ? std::filesystem::path(data_home) : home_dir() / ".local/share";
  return base / "tallyrun" / "master.key";
#endif
}

std::optional<MasterKey> read_master_key(const std::filesystem::path& path) {
  std::string content;
  std::string message;
  if (read_whole_file(path, content, message) != FileStatus::ok)
    return std::nullopt;
  if (content.size() != KEY_BYTES)
    return std::nullopt;
  MasterKey key;
  std::copy(content.begin(), content.end(), key.begin());
  return key;
}

// Creates the master key on first need. Two processes may race here: each writes a private
// temporary file and links it into place without replacing, so the loser adopts the winner's.
MasterKey create_master_key(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  ::chmod(path.parent_path().c_str(), S_IRWXU);
  MasterKey key;
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    throw StoreError(StoreError::Kind::os_error, "the system's random number generator failed");
  }
  auto temporary = path;
  temporary += '.';
  temporary += random_uuid4_hex();
  temporary += ".tmp";
  std::string message;
  FileStatus status = write_private_file(
      temporary, std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), message);
  if (status == FileStatus::ok)
    status = rename_no_replace(temporary, path, message);
  std::filesystem::remove(temporary, error);
  if (status == FileStatus::already_exists) {
    if (auto existing = read_master_key(path))
      return *existing;
  }
  if (status != FileStatus::ok) {
    throw StoreError(StoreError::Kind::os_error,
                     "could not create the key-sealing master key: " + message);
  }
  return key;
}

std::mutex keys_mutex;
std::map<std::filesystem::path, MasterKey> keys_by_path;

// The master key for the current user, read once per path. `create` says whether a missing key
// may be made now (sealing) or means that nothing can be unsealed (unsealing).
std::optional<MasterKey> master_key(bool create) {
  const auto path = master_key_path();
  std::lock_guard guard(keys_mutex);
  if (auto found = keys_by_path.find(path); found != keys_by_path.end())
    return found->second;
  std::optional<MasterKey> key = read_master_key(path);
  if (!key && create)
    key = create_master_key(path);
  if (key)
    keys_by_path.emplace(path, *key);
  return key;
}

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

const unsigned char* aad_bytes() {
  return reinterpret_cast<const unsigned char*>(SEALED_AES_PREFIX.data());
}

std::string base64_encode(const std::vector<unsigned char>& bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(n));
  return text;
}

std::optional<std::vector<unsigned char>> base64_decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0)
    return std::nullopt;
  std::vector<unsigned char> bytes(3 * text.size() / 4);
  const int n = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0)
    return std::nullopt;
  std::size_t padding = 0;
  if (text.ends_with("==")) {
    padding = 2;
  } else if (text.ends_with("=")) {
    padding = 1;
  }
  bytes.resize(static_cast<std::size_t>(n) - padding);
  return bytes;
}

}  // namespace

std::string seal_key(std::string_view plain) {
  const MasterKey key = *master_key(true);
  std::vector<unsigned char> sealed(NONCE_BYTES + plain.size() + TAG_BYTES);
  if (RAND_bytes(sealed.data(), NONCE_BYTES) != 1) {
    throw StoreError(StoreError::Kind::os_error, "the system's random number generator failed");
  }
  CipherContext context(EVP_CIPHER_CTX_new());
  int length = 0;
  const bool ok =
      context &&
      EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(), sealed.data()) ==
          1 &&
      EVP_EncryptUpdate(context.get(), nullptr, &length, aad_bytes(),
                        static_cast<int>(SEALED_AES_PREFIX.size())) == 1 &&
      EVP_EncryptUpdate(context.get(), sealed.data() + NONCE_BYTES, &length,
                        reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(context.get(), sealed.data() + NONCE_BYTES + length, &length) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, TAG_BYTES,
                          sealed.data() + NONCE_BYTES + plain.size()) == 1;
  if (!ok)
    throw StoreError(StoreError::Kind::os_error, "sealing a provider key failed");
  return std::string(SEALED_AES_PREFIX) + base64_encode(sealed);
}

std::optional<std::string> unseal_key(std::string_view text) {
  if (!is_sealed(text))
    return std::string(text);
  if (!text.starts_with(SEALED_AES_PREFIX))
    return std::nullopt;
  const auto sealed = base64_decode(text.substr(SEALED_AES_PREFIX.size()));
  if (!sealed || sealed->size() < NONCE_BYTES + TAG_BYTES)
    return std::nullopt;
  std::optional<MasterKey> key;
  try {
    key = master_key(false);
  } catch (const StoreError&) {
    return std::nullopt;
  }
  if (!key)
    return std::nullopt;
  const std::size_t plain_size = sealed->size() - NONCE_BYTES - TAG_BYTES;
  std::string plain(plain_size, '\0');
  std::vector<unsigned char> tag(sealed->end() - TAG_BYTES, sealed->end());
  CipherContext context(EVP_CIPHER_CTX_new());
  int length = 0;
  const bool ok =
      context &&
      EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key->data(), sealed->data()) ==
          1 &&
      EVP_DecryptUpdate(context.get(), nullptr, &length, aad_bytes(),
                        static_cast<int>(SEALED_AES_PREFIX.size())) == 1 &&
      EVP_DecryptUpdate(context.get(), reinterpret_cast<unsigned char*>(plain.data()), &length,
                        sealed->data() + NONCE_BYTES, static_cast<int>(plain_size)) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, TAG_BYTES, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(context.get(), reinterpret_cast<unsigned char*>(plain.data()) + length,
                          &length) == 1;
  if (!ok)
    return std::nullopt;
  return plain;
}

}  // namespace tallyrun::storage
