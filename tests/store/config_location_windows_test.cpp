// Where a run on Windows keeps its configuration: %APPDATA%\Tallyrun for an installed run, or
// the directory TALLYRUN_CONFIG_DIR names, made on first need, whatever the names are written in.

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/test_platform.h"

namespace tallyrun::testing {
namespace {

namespace fs = std::filesystem;

std::string utf8(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// A copy of store_worker outside any build tree is an installed run.
TEST(InstalledRunOnWindows, KeepsItsConfigurationInAppData) {
  const fs::path root = make_temp_dir("tallyrun-installed-");
  const fs::path program_dir = root / "Programs" / "Tallyrun";
  fs::create_directories(program_dir);
  const fs::path program = program_dir / "store_worker.exe";
  fs::copy_file(STORE_WORKER_PATH, program);
  // Latin, Polish and Japanese letters: not all of them are in any one ANSI code page.
  const fs::path appdata = root / "Users" /
                           fs::path(u8"Zo\u00eb \u0141uk\u00e1\u0161 \u5c71\u7530") / "AppData" /
                           "Roaming";
  fs::create_directories(appdata);

  const ScopedEnv unforced("TALLYRUN_CONFIG_DIR", std::nullopt);
  const ScopedEnv roaming("APPDATA", utf8(appdata));
  const fs::path printed = root / "where.txt";
  ChildProcess where(program, {"where"}, printed);
  ASSERT_EQ(where.wait().exit_code, 0);

  std::ifstream output(printed);
  std::string path_text;
  std::getline(output, path_text);
  EXPECT_EQ(path_text, utf8(appdata / "Tallyrun" / "config.json"));
  EXPECT_TRUE(fs::is_directory(appdata / "Tallyrun"));
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

// The directory the variable names wins over every other place, and is made with its parents.
TEST(ConfigDirSettingOnWindows, NamesTheDirectoryInAnyScript) {
  const fs::path root = make_temp_dir("tallyrun-forced-");
  const fs::path program = root / "store_worker.exe";
  fs::copy_file(STORE_WORKER_PATH, program);
  const fs::path forced =
      root / fs::path(u8"caf\u00e9 \u0141\u00f3d\u017a \u65e5\u672c") / "Tallyrun data";
  const fs::path appdata = root / "Roaming";
  fs::create_directories(appdata);

  const ScopedEnv setting("TALLYRUN_CONFIG_DIR", utf8(forced));
  const ScopedEnv roaming("APPDATA", utf8(appdata));
  const fs::path printed = root / "where.txt";
  ChildProcess where(program, {"where"}, printed);
  ASSERT_EQ(where.wait().exit_code, 0);

  std::ifstream output(printed);
  std::string path_text;
  std::getline(output, path_text);
  EXPECT_EQ(path_text, utf8(forced / "config.json"));
  EXPECT_TRUE(fs::is_directory(forced));
  EXPECT_FALSE(fs::exists(appdata / "Tallyrun")) << "the per-user directory is left alone";
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

}  // namespace
}  // namespace tallyrun::testing
