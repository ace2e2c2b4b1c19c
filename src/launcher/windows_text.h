#pragma once
// UTF-8 text to the UTF-16 the Windows API takes. Windows builds only.

#include <windows.h>

#include <string>

namespace tallyrun::launcher {

inline std::wstring widen(const std::string& text) {
  if (text.empty())
    return {};
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

}  // namespace tallyrun::launcher
