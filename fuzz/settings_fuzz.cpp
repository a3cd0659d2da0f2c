// The settings-file parser over arbitrary file text, with the accessors
// reading back every variable it set. Applying the same text twice changes
// nothing more (the first non-empty value of a name wins), and each
// accessor either parses or gives its fallback. The environment is put back
// after every input.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "config/config.h"
#include "fuzz_check.h"

namespace tessarock {
namespace {

std::set<std::string> environment() {
  std::set<std::string> entries;
  if (environ == nullptr) return entries;  // after clearenv() of an empty environment
  for (char** e = environ; *e != nullptr; ++e) entries.emplace(*e);
  return entries;
}

void restore(const std::set<std::string>& entries) {
  (void)clearenv();
  for (const std::string& entry : entries) {
    const auto eq = entry.find('=');
    (void)setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
  }
}

void checkAccessors(const std::string& name) {
  const std::string text = env(name, "");
  FUZZ_CHECK(env(name, "fallback") == (text.empty() ? "fallback" : text));

  FUZZ_CHECK(envBool(name, true) == (text.empty() || envBool(name, false)));
  const std::int64_t i1 = envInt(name, 1);
  const std::int64_t i2 = envInt(name, 2);
  FUZZ_CHECK(i1 == i2 || (i1 == 1 && i2 == 2));
  if (text.empty()) FUZZ_CHECK(i1 == 1);

  const double f1 = envFloat(name, 1.5);
  const double f2 = envFloat(name, 2.5);
  FUZZ_CHECK(f1 == f2 || (std::isnan(f1) && std::isnan(f2)) || (f1 == 1.5 && f2 == 2.5));
  if (text.empty()) FUZZ_CHECK(f1 == 1.5);
}

}  // namespace
}  // namespace tessarock

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessarock;
  static const std::set<std::string> before = environment();
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  applyEnvText(text);
  const std::set<std::string> once = environment();
  applyEnvText(text);
  FUZZ_CHECK(environment() == once);

  for (const std::string& entry : once) {
    if (before.count(entry) != 0) continue;
    FUZZ_CHECK(entry.find('=') != std::string::npos);
    checkAccessors(entry.substr(0, entry.find('=')));
  }
  restore(before);
  return 0;
}
