#include <cstdlib>
#include <string>

#include "store/config_location.h"
#include "store/run_layout.h"

namespace tallyrun::storage {

std::optional<std::filesystem::path> environment_path(const char* name) {
  // Variable names are ASCII: each byte is its own UTF-16 unit.
  const std::string narrow_name(name);
  const std::wstring wide_name(narrow_name.begin(), narrow_name.end());
  const wchar_t* value = _wgetenv(wide_name.c_str());
  if (value == nullptr || *value == L'\0')
    return std::nullopt;
  return std::filesystem::path(value);
}

std::filesystem::path per_user_dir() {
  const auto appdata = environment_path("APPDATA");
  return (appdata ? *appdata : home_dir()) / "Tallyrun";
}

}  // namespace tallyrun::storage
