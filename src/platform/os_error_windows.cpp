/*
 * Fetches the system's wide text for an error code, trims its ending and narrows it, falling back
 * to the bare number when no text remains.
 */
#include "platform/os_error_windows.h"

#include <cwctype>

#include "platform/wide.h"

namespace tessarock {

std::string systemMessage(DWORD code) {
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  if (n == 0 || buf == nullptr) return "Windows error " + std::to_string(code);
  // The text is copied first because FormatMessageW allocated the buffer and LocalFree releases
  // it.
  std::wstring text(buf, n);
  LocalFree(buf);
  while (!text.empty() && (std::iswspace(text.back()) || text.back() == L'.')) text.pop_back();
  if (text.empty()) return "Windows error " + std::to_string(code);
  return narrow(text);
}

Error osError(const std::string& context, DWORD code) {
  return Error(context + ": " + systemMessage(code));
}

}  // namespace tessarock
