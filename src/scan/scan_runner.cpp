#include "scan/scan_runner.h"

#include <string>
#include <string_view>
#include <utility>

#include "platform/files.h"
#include "platform/json.h"
#include "platform/process.h"
#include "scan/qiskit_worker_py.h"

namespace tessarock {
namespace {

constexpr std::string_view kTempDirPrefix = "tessarock-qiskit-";
constexpr std::string_view kScriptName = "qiskit_worker.py";

// Removes the run's directory however the run ends; a failure to remove it
// must not hide the run's own outcome.
class TempDirGuard final {
 public:
  explicit TempDirGuard(std::string path) : path_(std::move(path)) {}
  ~TempDirGuard() { (void)removeTree(path_); }
  TempDirGuard(const TempDirGuard&) = delete;
  TempDirGuard& operator=(const TempDirGuard&) = delete;

 private:
  std::string path_;
};

// The byte length of the Unicode white-space character that starts at `i`
// in UTF-8 text, or 0.
std::size_t spaceAt(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u;
  };
  const unsigned b0 = byte(0);
  if (b0 == ' ' || (b0 >= '\t' && b0 <= '\r')) return 1;
  const unsigned b1 = byte(1);
  if (b0 == 0xC2 && (b1 == 0x85 || b1 == 0xA0)) return 2;
  const unsigned b2 = byte(2);
  if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;
  if (b0 == 0xE2 && b1 == 0x80 &&
      ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF))
    return 3;
  if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;
  if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;
  return 0;
}

// A traceback ends with a line break, and the interpreter's output may carry
// non-ASCII spacing; the message gets the text between.
std::string_view trimSpace(std::string_view s) {
  for (std::size_t n; !s.empty() && (n = spaceAt(s, 0)) != 0;) s.remove_prefix(n);
  for (bool trimmed = true; trimmed && !s.empty();) {
    trimmed = false;
    for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
      if (spaceAt(s, s.size() - len) == len) {
        s.remove_suffix(len);
        trimmed = true;
        break;
      }
    }
  }
  return s;
}

}  // namespace

Result<ResultMap> runQiskit(const Task& task, const Config& cfg) {
  return runQiskit(task, cfg, kScanDeadline);
}

Result<ResultMap> runQiskit(const Task& task, const Config& cfg,
                            std::chrono::milliseconds deadline) {
  const std::string script(kQiskitWorkerPy, kQiskitWorkerPySize);

  auto dir = makeTempDir(std::string(kTempDirPrefix));
  if (!dir) return fail(dir.error());
  const TempDirGuard guard(*dir);

  const std::string scriptPath = joinPath(*dir, std::string(kScriptName));
  TRY(writePrivateFile(scriptPath, script));

  std::string input = "null";
  if (task.Input) {
    auto encoded = encodeJSON(*task.Input);
    if (!encoded) return fail(encoded.error());
    input = std::move(*encoded);
  }

  const auto until = std::chrono::steady_clock::now() + deadline;
  auto run = runProcess(cfg.Python, {scriptPath}, input, until);
  if (!run) return fail(run.error());
  if (auto status = exitError(*run); !status) {
    if (!run->err.empty())
      return fail("qiskit worker failed: " + std::string(trimSpace(run->err)));
    return fail(status.error());
  }

  auto decoded = decodeJSON(run->out);
  if (decoded && decoded->is_object()) return ResultMap(std::move(*decoded));
  if (decoded && decoded->is_null()) return ResultMap();
  return fail("invalid qiskit JSON: " + run->out);
}

}  // namespace tessarock
