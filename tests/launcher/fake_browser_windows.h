#pragma once
// The stand-in browser (probe/fake_browser_windows.cpp) placed where a browser is looked for, and
// what it was started with.

#include <windows.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tallyrun::testing {

inline std::string utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

inline std::string utf8(const std::wstring& text) {
  return utf8(std::filesystem::path(text));
}

struct BrowserStart {
  DWORD process_id = 0;
  std::string program;                 // as the command line names it
  std::vector<std::string> arguments;  // after the program
};

class FakeBrowser {
 public:
  // Copies the stand-in to `path`, making its directories.
  explicit FakeBrowser(std::filesystem::path path) : path_(std::move(path)) {
    std::filesystem::create_directories(path_.parent_path());
    std::filesystem::copy_file(FAKE_BROWSER, path_);
  }

  // Lets a started stand-in go and waits for it, so that its directory can be removed.
  ~FakeBrowser() {
    std::ofstream(record(".release")).put('\n');
    if (process_ != nullptr) {
      WaitForSingleObject(process_, 10000);
      CloseHandle(process_);
    }
  }

  FakeBrowser(const FakeBrowser&) = delete;
  FakeBrowser& operator=(const FakeBrowser&) = delete;

  // Its command line once it has started, or nullopt when it has not within `limit`.
  std::optional<BrowserStart> wait_for_start(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const std::filesystem::path written = record(".command-line");
    while (!std::filesystem::exists(written)) {
      if (std::chrono::steady_clock::now() >= deadline)
        return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::ifstream in(written, std::ios::binary);
    BrowserStart start;
    std::string line;
    in >> start.process_id;
    in.ignore(1);
    std::getline(in, line);
    int count = 0;
    const std::filesystem::path wide_line(std::u8string(line.begin(), line.end()));
    LPWSTR* argv = CommandLineToArgvW(wide_line.wstring().c_str(), &count);
    for (int i = 0; argv != nullptr && i < count; ++i) {
      if (i == 0)
        start.program = utf8(std::wstring(argv[i]));
      else
        start.arguments.push_back(utf8(std::wstring(argv[i])));
    }
    LocalFree(argv);
    if (process_ == nullptr)
      process_ = OpenProcess(SYNCHRONIZE, FALSE, start.process_id);
    return start;
  }

  // Whether the started stand-in is still running.
  bool running() const {
    return process_ != nullptr && WaitForSingleObject(process_, 0) == WAIT_TIMEOUT;
  }

  // Whether it has started at all, looking once.
  bool started() const { return std::filesystem::exists(record(".command-line")); }

 private:
  std::filesystem::path record(const char* suffix) const {
    std::filesystem::path file = path_;
    file += suffix;
    return file;
  }

  std::filesystem::path path_;
  HANDLE process_ = nullptr;
};

}  // namespace tallyrun::testing
