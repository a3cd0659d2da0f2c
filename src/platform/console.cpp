#include "platform/console.h"

#include <cstdio>
#include <vector>

#include "base/text.h"

namespace tessarock {

// Per platform: whatever the console needs before the first line.
void prepareNativeConsole();

namespace {

std::vector<std::string>& secrets() {
  static std::vector<std::string> all;
  return all;
}

}  // namespace

void consoleHideSecret(std::string secret) {
  if (!secret.empty()) secrets().push_back(std::move(secret));
}

void consoleWrite(std::string_view text) {
  static const bool prepared = (prepareNativeConsole(), true);
  (void)prepared;
  std::string shown(text);
  for (const std::string& secret : secrets()) {
    for (auto at = shown.find(secret); at != std::string::npos; at = shown.find(secret, at + 8)) {
      shown.replace(at, secret.size(), "[hidden]");
    }
  }
  shown = escapeTerminalControls(shown);
  // A console that cannot be written to has nowhere to say so.
  (void)std::fwrite(shown.data(), 1, shown.size(), stdout);
  (void)std::fflush(stdout);
}

}  // namespace tessarock
