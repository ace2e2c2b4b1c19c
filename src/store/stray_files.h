#pragma once
// The temporary files that saves of killed processes leave behind. Internal to the store.

#include <filesystem>

namespace tallyrun::storage {

// Removes the temporary files of the configuration file at `config_path`, named as save() names
// them ("<config file name>.<process id>.<32 hexadecimal digits>.tmp", beside it), whose process
// no longer runs; does so once per path in this process. Call only inside the store lock, before
// the first load: no save of this process is then under way, so a file named with this process's
// id was left by an earlier process that had the same id. A file of any other process that runs
// is left alone, whatever it is doing. Failures to list or remove are ignored: such a file is
// never read.
void sweep_stray_temporaries(const std::filesystem::path& config_path);

}  // namespace tallyrun::storage
