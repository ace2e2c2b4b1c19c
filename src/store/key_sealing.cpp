#include "store/key_sealing.h"

namespace tallyrun::storage {

// Both forms are recognised on every platform, so that a file carried from one system to
// another keeps its keys sealed instead of mistaking them for plain keys.
bool is_sealed(std::string_view text) {
  return text.starts_with(SEALED_AES_PREFIX) || text.starts_with(SEALED_DPAPI_PREFIX);
}

}  // namespace tallyrun::storage
