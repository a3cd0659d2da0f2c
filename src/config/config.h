// The worker's settings, read once at start from the environment (which the
// settings file beside the executable fills in first).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tessarock {

// The public site; paths are appended to it directly.
inline constexpr std::string_view kDefaultSiteURL = "https://tessarock.app";
inline constexpr std::string_view kEnvFileName = "tessarock-worker.env";

struct Config {
  std::string SiteURL;
  std::string WorkerToken;
  std::string WorkerUserID;
  std::string WorkerID;
  std::int64_t PollMS = 5000;
  std::string LocalAIProvider;
  std::string OllamaHost;
  std::string OllamaModel;
  std::string LocalAIBaseURL;
  std::string LocalAIModel;
  std::string LocalAIAPIKey;
  double LocalAITemperature = 0.25;
  std::int64_t LocalAIMaxTokens = 1800;
  std::int64_t LocalAITimeoutSeconds = 600;
  std::string Python;
  bool OllamaAutoPull = true;
  bool LocalAIFallbackOnError = true;
};

// Applies the settings file, then reads every setting with its default.
Config loadConfig();

// Applies "tessarock-worker.env" from the executable's directory to the
// environment: a variable is set only while it is unset or empty. A missing
// or unreadable file is ignored, and so is a UTF-8 byte-order mark at its
// start.
void loadEnvFile();

// Applies settings-file text (the rules of loadEnvFile, without the file).
void applyEnvText(std::string_view text);

// The variable trimmed of white space, or `fallback` when that is empty.
std::string env(const std::string& name, std::string_view fallback);
// Base-10 signed 64-bit integer; anything unparsable gives `fallback`.
std::int64_t envInt(const std::string& name, std::int64_t fallback);
// A double (decimal, hex float, inf, nan); anything unparsable or out of
// range gives `fallback`.
double envFloat(const std::string& name, double fallback);
// "1", "true", "yes", "on" (any case) are true; empty gives `fallback`;
// any other text is false.
bool envBool(const std::string& name, bool fallback);

// 2n lowercase hex digits from n strongly random bytes.
std::string randomHex(std::size_t n);

}  // namespace tessarock
