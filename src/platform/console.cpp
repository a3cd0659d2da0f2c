/*
 * Masks registered secrets in console text before it is written. consoleHideSecret adds to a list
 * that lives as long as the process, and consoleWrite runs hideSecret once for each entry, so a
 * secret must be registered before the first text that may hold it.
 */
#include "platform/console.h"

#include <cstdio>
#include <string>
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

bool isTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

std::string hideSecret(std::string_view text, std::string_view secret) {
  if (secret.empty()) return std::string(text);
  const bool whole = secret.size() < kWholeTokenLength;
  std::string shown;
  std::size_t copied = 0;
  // The search moves on by one byte, since a match refused as part of a word may overlap a good
  // one: with secret "t.t", "xt.t.t" becomes "xt.[hidden]".
  for (auto at = text.find(secret); at != std::string_view::npos; at = text.find(secret, at + 1)) {
    if (at < copied) continue;  // overlaps an occurrence already hidden
    const std::size_t end = at + secret.size();
    if (whole && ((at > 0 && isTokenChar(text[at - 1])) ||
                  (end < text.size() && isTokenChar(text[end]))))
      continue;
    shown.append(text, copied, at - copied);
    shown += "[hidden]";
    copied = end;
  }
  shown.append(text, copied, std::string_view::npos);
  return shown;
}

void consoleHideSecret(std::string secret) {
  if (!secret.empty()) secrets().push_back(std::move(secret));
}

void consoleWrite(std::string_view text) {
  static const bool prepared = (prepareNativeConsole(), true);
  (void)prepared;
  std::string shown(text);
  for (const std::string& secret : secrets()) shown = hideSecret(shown, secret);
  // Escaping comes after masking, as a secret holding control bytes would no longer match once
  // they are escaped.
  shown = escapeTerminalControls(shown);
  // A console that cannot be written to has nowhere to say so.
  (void)std::fwrite(shown.data(), 1, shown.size(), stdout);
  (void)std::fflush(stdout);
}

}  // namespace tessarock
