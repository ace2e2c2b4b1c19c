#include "store/stray_files.h"

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "store/file_ops.h"

namespace tallyrun::storage {
namespace {

// The process id in `name` when it is the name of a temporary file of `config_name`.
std::optional<long> temporary_of(std::string_view name, std::string_view config_name) {
  constexpr std::string_view suffix = ".tmp";
  constexpr std::size_t uuid_digits = 32;
  if (!name.starts_with(config_name) || !name.ends_with(suffix))
    return std::nullopt;
  name.remove_prefix(config_name.size());
  name.remove_suffix(suffix.size());
  // What is left: ".<pid>.<32 hex>".
  if (name.size() < 2 + 1 + uuid_digits || name.front() != '.' ||
      name[name.size() - uuid_digits - 1] != '.') {
    return std::nullopt;
  }
  for (const char c : name.substr(name.size() - uuid_digits)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return std::nullopt;
  }
  const std::string_view digits = name.substr(1, name.size() - uuid_digits - 2);
  long pid = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.front() == '-')
    return std::nullopt;
  return pid;
}

}  // namespace

void sweep_stray_temporaries(const std::filesystem::path& config_path) {
  static std::filesystem::path swept;  // guarded by the store lock
  if (swept == config_path)
    return;
  swept = config_path;

  const std::string config_name = config_path.filename().string();
  const long own_pid = current_process_id();
  std::error_code error;
  std::filesystem::directory_iterator entries(config_path.parent_path(), error);
  for (const std::filesystem::directory_iterator end; !error && entries != end;
       entries.increment(error)) {
    const std::filesystem::path& path = entries->path();
    const std::optional<long> pid = temporary_of(path.filename().string(), config_name);
    if (pid && (*pid == own_pid || process_is_gone(*pid))) {
      std::error_code ignored;  // another process may have removed it first
      std::filesystem::remove(path, ignored);
    }
  }
}

}  // namespace tallyrun::storage
