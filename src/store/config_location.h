#pragma once
// Where the configuration file lives. config_path() itself is public (storage.h). Internal to the
// store.

#include <filesystem>

namespace tallyrun::storage {

// The configuration directory: TALLYRUN_CONFIG_DIR when set (created if missing); in a
// development run the executable's own directory; in a packaged run the per-user directory,
// created with its parents, seeded once with a config.json found beside the executable.
std::filesystem::path config_dir();

// Points the store at another file for the rest of the process. For tests, which need a fresh
// directory per case; the lock handle follows at the next outermost entry.
void set_config_path(const std::filesystem::path& path);

}  // namespace tallyrun::storage
