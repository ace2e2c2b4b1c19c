// A second process for the store's cross-process tests.
//
//   store_worker append <config.json> <count> <tag>   appends <count> log entries "<tag>-<i>"
//   store_worker save-loop <config.json>              saves the file over and over until killed

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "store/config_location.h"
#include "store/storage.h"

namespace storage = tallyrun::storage;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: store_worker append|save-loop <config.json> ...\n");
    return 2;
  }
  const std::string_view mode = argv[1];
  storage::set_config_path(argv[2]);
  try {
    if (mode == "append" && argc == 5) {
      const int count = std::atoi(argv[3]);
      for (int i = 0; i < count; ++i) {
        storage::add_log("worker", std::string(argv[4]) + "-" + std::to_string(i), 0, 0.0);
      }
      return 0;
    }
    if (mode == "save-loop") {
      for (int i = 0;; ++i) {
        storage::add_log("loop", "model-" + std::to_string(i), 1, 0.0);
        storage::probe_write();
      }
    }
  } catch (const storage::StoreError& error) {
    std::fprintf(stderr, "%s\n", error.describe().c_str());
    return 1;
  }
  std::fprintf(stderr, "bad arguments\n");
  return 2;
}
