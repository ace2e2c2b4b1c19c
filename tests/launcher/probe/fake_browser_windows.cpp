// A stand-in browser: writes its process id and its command line, as UTF-8 lines, to
// "<its own path>.command-line" (whole or not at all), then stays until "<its own path>.release"
// exists or half a minute has passed, as a browser's main process would stay.

#include <windows.h>

#include <string>

namespace {

std::string utf8(const std::wstring& text) {
  if (text.empty())
    return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), size,
                      nullptr, nullptr);
  return bytes;
}

}  // namespace

int wmain() {
  std::wstring self(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    if (length == 0)
      return 1;
    if (length < self.size()) {
      self.resize(length);
      break;
    }
    self.resize(self.size() * 2);
  }
  const std::string record =
      std::to_string(GetCurrentProcessId()) + "\n" + utf8(GetCommandLineW()) + "\n";
  const std::wstring partial = self + L".partial";
  HANDLE file = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return 1;
  DWORD written = 0;
  const bool whole =
      WriteFile(file, record.data(), static_cast<DWORD>(record.size()), &written, nullptr) &&
      written == record.size();
  CloseHandle(file);
  if (!whole ||
      !MoveFileExW(partial.c_str(), (self + L".command-line").c_str(), MOVEFILE_REPLACE_EXISTING))
    return 1;
  const std::wstring release = self + L".release";
  for (int waited = 0; waited < 600; ++waited) {
    if (GetFileAttributesW(release.c_str()) != INVALID_FILE_ATTRIBUTES)
      return 0;
    Sleep(50);
  }
  return 0;
}
