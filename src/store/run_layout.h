#pragma once
// Where this run of the program lives. A development run is the executable started from its
// build tree (a CMakeCache.txt in its directory or one of its parents); everything else is a
// packaged run.

#include <filesystem>

namespace tallyrun::storage {

std::filesystem::path executable_path();
std::filesystem::path executable_dir();
bool is_development_run();

// The user's home directory: HOME (USERPROFILE on Windows), else the account database.
std::filesystem::path home_dir();

}  // namespace tallyrun::storage
