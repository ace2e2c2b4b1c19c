#include <cstdlib>

#include "store/config_location.h"
#include "store/run_layout.h"

namespace tallyrun::storage {

std::optional<std::filesystem::path> environment_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0')
    return std::nullopt;
  return std::filesystem::path(value);
}

std::filesystem::path per_user_dir() {
#if defined(__APPLE__)
  return home_dir() / "Library" / "Application Support" / "Tallyrun";
#else
  return home_dir() / ".config" / "tallyrun";
#endif
}

}  // namespace tallyrun::storage
