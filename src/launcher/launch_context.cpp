#include "launcher/launch_context.h"

#include "store/run_layout.h"

namespace tallyrun::launcher {

std::filesystem::path resource_dir() {
  const auto exe_dir = storage::executable_dir();
#if defined(_WIN32)
  return exe_dir;
#else
  if (storage::is_development_run())
    return exe_dir;
  return exe_dir.parent_path() / "share" / "tallyrun";
#endif
}

std::filesystem::path log_dir(const LaunchContext& context) {
  return storage::is_development_run() ? context.base_dir : storage::executable_dir();
}

}  // namespace tallyrun::launcher
