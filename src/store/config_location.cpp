#include <mutex>
#include <optional>
#include <system_error>

#include "store/config_location.h"
#include "store/run_layout.h"
#include "store/storage.h"

namespace tallyrun::storage {
namespace {

std::mutex path_mutex;
std::optional<std::filesystem::path> chosen_path;

// Seeds a fresh per-user directory with a config.json shipped beside the executable. Best
// effort: a failed copy leaves the store to start without a file.
void adopt_file_beside_executable(const std::filesystem::path& dir) {
  std::error_code error;
  const auto shipped = executable_dir() / "config.json";
  const auto target = dir / "config.json";
  if (!std::filesystem::is_regular_file(shipped, error) || std::filesystem::exists(target, error)) {
    return;
  }
  if (!std::filesystem::copy_file(shipped, target, error))
    return;
  const auto stamp = std::filesystem::last_write_time(shipped, error);
  if (!error)
    std::filesystem::last_write_time(target, stamp, error);
}

}  // namespace

std::filesystem::path config_dir() {
  std::error_code error;
  if (const auto forced = environment_path("TALLYRUN_CONFIG_DIR")) {
    std::filesystem::create_directories(*forced, error);
    return std::filesystem::absolute(*forced, error);
  }
  if (is_development_run())
    return executable_dir();
  const auto dir = per_user_dir();
  std::filesystem::create_directories(dir, error);
  if (error || !std::filesystem::is_directory(dir, error))
    return executable_dir();
  adopt_file_beside_executable(dir);
  return dir;
}

std::filesystem::path config_path() {
  std::lock_guard guard(path_mutex);
  if (!chosen_path)
    chosen_path = config_dir() / "config.json";
  return *chosen_path;
}

void set_config_path(const std::filesystem::path& path) {
  std::lock_guard guard(path_mutex);
  chosen_path = path;
}

}  // namespace tallyrun::storage
