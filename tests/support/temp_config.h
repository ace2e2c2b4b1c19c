#pragma once
// A fresh configuration directory per test, with its own master key directory, pointed at by the
// store for the test's duration and removed afterwards.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace tallyrun::testing {

class TempConfigTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path config_file() const { return dir_ / "config.json"; }
  std::string read_file(const std::filesystem::path& path) const;
  void write_file(const std::filesystem::path& path, std::string_view content) const;
  // From here on the store runs as another account would with a copy of this directory: another
  // master key, so the seals made so far no longer open, and nothing read before kept.
  void become_another_account() const;

 private:
  std::filesystem::path dir_;
};

}  // namespace tallyrun::testing
