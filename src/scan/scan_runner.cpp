#include "scan/scan_runner.h"

#include <string>
#include <string_view>
#include <utility>

#include "platform/files.h"
#include "base/json.h"
#include "platform/process.h"
#include "base/text.h"
#include "scan/qiskit_worker_py.h"
#include "site/task.h"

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

}  // namespace

Result<ResultMap> runQiskit(const Task& task, const Config& cfg, const Limits& limits,
                            const std::function<bool()>& cancelled) {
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

  const auto until = std::chrono::steady_clock::now() + limits.scanDeadline;
  // Below normal priority: a scan must not make the contributor's own work
  // stutter.
  ProcessOptions options;
  options.cancelled = cancelled;
  options.lowPriority = true;
  auto run = runProcess(cfg.Python, {scriptPath}, input, until, options);
  if (!run) return fail(run.error());
  if (run->cancelled)
    return fail(Error(std::string(kStoppedError), ErrorKind::kCancelled));
  if (auto status = exitError(*run); !status) {
    if (!run->err.empty()) return fail("qiskit worker failed: " + std::string(trimSpace(run->err)));
    return fail(status.error());
  }

  // A stray invalid byte in a text of the output must not cost the scan.
  auto decoded = decodeJSONLenient(run->out);
  if (decoded && decoded->is_object()) return ResultMap(std::move(*decoded));
  if (decoded && decoded->is_null()) return ResultMap();
  return fail("invalid qiskit JSON: " + run->out);
}

}  // namespace tessarock
