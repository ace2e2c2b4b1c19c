// Sealing with DPAPI for the current user.

// windows.h first: wincrypt.h uses its types.
#include <windows.h>

#include <wincrypt.h>

#include <vector>

#include "store/key_sealing.h"
#include "store/storage.h"

namespace tallyrun::storage {
namespace {

std::string base64_encode(const BYTE* bytes, DWORD size) {
  DWORD length = 0;
  const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
  if (!CryptBinaryToStringA(bytes, size, flags, nullptr, &length))
    return {};
  std::string text(length, '\0');
  if (!CryptBinaryToStringA(bytes, size, flags, text.data(), &length))
    return {};
  text.resize(length);
  return text;
}

std::optional<std::vector<BYTE>> base64_decode(std::string_view text) {
  DWORD length = 0;
  if (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64,
                            nullptr, &length, nullptr, nullptr)) {
    return std::nullopt;
  }
  std::vector<BYTE> bytes(length);
  if (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64,
                            bytes.data(), &length, nullptr, nullptr)) {
    return std::nullopt;
  }
  bytes.resize(length);
  return bytes;
}

// Frees a blob that DPAPI allocated, on every path out of the scope.
struct LocalBlob {
  DATA_BLOB blob{0, nullptr};
  ~LocalBlob() {
    if (blob.pbData)
      LocalFree(blob.pbData);
  }
};

}  // namespace

std::string seal_key(std::string_view plain) {
  DATA_BLOB input{static_cast<DWORD>(plain.size()),
                  reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
  LocalBlob output;
  if (!CryptProtectData(&input, L"Tallyrun provider key", nullptr, nullptr, nullptr,
                        CRYPTPROTECT_UI_FORBIDDEN, &output.blob)) {
    throw StoreError(StoreError::Kind::os_error, "sealing a provider key failed (error " +
                                                     std::to_string(GetLastError()) + ")");
  }
  const std::string encoded = base64_encode(output.blob.pbData, output.blob.cbData);
  if (encoded.empty())
    throw StoreError(StoreError::Kind::os_error, "encoding a sealed provider key failed");
  return std::string(SEALED_DPAPI_PREFIX) + encoded;
}

std::optional<std::string> unseal_key(std::string_view text) {
  if (!is_sealed(text))
    return std::string(text);
  if (!text.starts_with(SEALED_DPAPI_PREFIX))
    return std::nullopt;
  auto sealed = base64_decode(text.substr(SEALED_DPAPI_PREFIX.size()));
  if (!sealed || sealed->empty())
    return std::nullopt;
  DATA_BLOB input{static_cast<DWORD>(sealed->size()), sealed->data()};
  LocalBlob output;
  if (!CryptUnprotectData(&input, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &output.blob)) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(output.blob.pbData), output.blob.cbData);
}

}  // namespace tallyrun::storage
