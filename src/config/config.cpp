#include "config/config.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "platform/env.h"
#include "platform/files.h"
#include "platform/random.h"
#include "platform/text.h"

namespace tessarock {
namespace {

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string withoutTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

void applyEnvText(std::string_view text) {
  // Windows editors may save the file with a UTF-8 byte-order mark; it is
  // not part of the first name.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = trimSpace(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string name(trimSpace(line.substr(0, eq)));
    std::string_view value = trimSpace(line.substr(eq + 1));
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    if (auto current = getEnv(name); current && !current->empty()) continue;
    (void)setEnv(name, std::string(value));
  }
}

void loadEnvFile() {
  auto exe = executablePath();
  if (!exe) return;
  auto text = readFile(joinPath(directoryOf(*exe), std::string(kEnvFileName)));
  if (!text) return;
  applyEnvText(*text);
}

std::string env(const std::string& name, std::string_view fallback) {
  const auto v = getEnv(name);
  const std::string_view t = v ? trimSpace(*v) : std::string_view{};
  return t.empty() ? std::string(fallback) : std::string(t);
}

std::int64_t envInt(const std::string& name, std::int64_t fallback) {
  const std::string v = env(name, "");
  std::string_view s = v;
  // from_chars takes "-" but not "+".
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) return fallback;
  }
  if (s.empty()) return fallback;
  std::int64_t out = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  if (ec != std::errc{} || end != s.data() + s.size()) return fallback;
  return out;
}

double envFloat(const std::string& name, double fallback) {
  const std::string v = env(name, "");
  if (v.empty()) return fallback;
  std::string_view s = v;
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return fallback;
  const std::string word = lower(std::string(s));
  double out = 0;
  if (word == "inf" || word == "infinity") {
    out = HUGE_VAL;
  } else if (word == "nan") {
    out = std::nan("");
  } else {
    auto format = std::chars_format::general;
    if (word.size() > 2 && word[0] == '0' && word[1] == 'x') {
      // Hexadecimal digits need a power-of-two exponent.
      if (word.find('p') == std::string::npos) return fallback;
      s.remove_prefix(2);
      format = std::chars_format::hex;
    }
    if (s.empty() || s.front() == '+' || s.front() == '-') return fallback;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, format);
    if (ec != std::errc{} || end != s.data() + s.size()) return fallback;
  }
  return negative ? -out : out;
}

bool envBool(const std::string& name, bool fallback) {
  const std::string v = lower(env(name, ""));
  if (v.empty()) return fallback;
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

std::string randomHex(std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned char b : randomBytes(n)) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

Config loadConfig() {
  loadEnvFile();
  Config c;
  c.SiteURL = env("SITE_URL", kDefaultSiteURL);
  c.WorkerToken = env("WORKER_TOKEN", "");
  c.WorkerUserID = env("WORKER_USER_ID", "local-contributor");
  const std::string generatedID = "worker_" + randomHex(6);
  c.WorkerID = env("WORKER_ID", generatedID);
  c.PollMS = envInt("WORKER_POLL_MS", 5000);
  c.LocalAIProvider = lower(env("LOCAL_AI_PROVIDER", "ollama"));
  c.OllamaHost = withoutTrailingSlashes(env("OLLAMA_HOST", "http://127.0.0.1:11434"));
  c.OllamaModel = env("OLLAMA_MODEL", "qwen2.5-coder:7b");
  c.LocalAIBaseURL = withoutTrailingSlashes(env("LOCAL_AI_BASE_URL", "http://127.0.0.1:1234/v1"));
  c.LocalAIModel = env("LOCAL_AI_MODEL", "local-model");
  c.LocalAIAPIKey = env("LOCAL_AI_API_KEY", "vexil");
  c.LocalAITemperature = envFloat("LOCAL_AI_TEMPERATURE", 0.25);
  c.LocalAIMaxTokens = envInt("LOCAL_AI_MAX_TOKENS", 1800);
  c.LocalAITimeoutSeconds = envInt("LOCAL_AI_TIMEOUT_SECONDS", 600);
  c.Python = env("PYTHON", "python");
  c.OllamaAutoPull = envBool("OLLAMA_AUTO_PULL", true);
  c.LocalAIFallbackOnError = envBool("LOCAL_AI_FALLBACK_ON_ERROR", true);
  return c;
}

}  // namespace tessarock
