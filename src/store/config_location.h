#pragma once
// Where the configuration file lives. config_path() itself is public (storage.h). Internal to the
// store.

#include <filesystem>
#include <optional>

namespace tallyrun::storage {

// The configuration directory: TALLYRUN_CONFIG_DIR when set (created if missing); in a
// development run the executable's own directory; in a packaged run the per-user directory,
// created with its parents, seeded once with a config.json found beside the executable.
std::filesystem::path config_dir();

// Points the store at another file for the rest of the process. For tests, which need a fresh
// directory per case; the lock handle follows at the next outermost entry.
void set_config_path(const std::filesystem::path& path);

// The platform's part (config_location_posix.cpp, config_location_windows.cpp).

// A path held in an environment variable, as the platform keeps it: on Windows the wide value,
// since a name beyond the ANSI code page does not survive the narrow one. nullopt when the
// variable is unset or empty.
std::optional<std::filesystem::path> environment_path(const char* name);

// The per-user configuration directory of a packaged run (not created here).
std::filesystem::path per_user_dir();

}  // namespace tallyrun::storage
