/*
 * Posts JSON to the site and turns its replies into a task, a delivered report or an error. The
 * calls run through exchange, which encodes the body, adds the bearer token, notes in the caller's
 * SiteCall what it learned of the reply, and passes on 2xx replies alone. A lease then goes
 * through decodeLeaseReply, which tells "no task" from a broken reply. The overloads without a
 * SiteCall make one of their own and drop it, so their callers learn nothing about a retry.
 */
#include "site/site_client.h"

#include "base/http_status.h"
#include "base/text.h"
#include "site/task.h"

namespace tessarock {
namespace {

// The value for `key`: the exact key if present, else the first key that
// differs only in letter case; nullptr when neither exists.
const Json* field(const Json& object, std::string_view key) {
  if (auto it = object.find(key); it != object.end()) return &*it;
  for (const auto& [k, v] : object.items())
    if (k.size() == key.size() && lowerASCII(k) == lowerASCII(key)) return &v;
  return nullptr;
}

// The value itself is printed for numbers alone, since an object or a string could be long. A
// reward of 2.5 ends in "2.5 as task.rewardCredits (want 64-bit integer)".
Error wrongKind(const Json& v, std::string_view where, std::string_view want) {
  return Error("lease reply: cannot read " + std::string(jsonKind(v)) + " " +
               (v.is_number() ? v.dump() + " " : "") + "as " + std::string(where) + " (want " +
               std::string(want) + ")");
}

Status readText(const Json& task, std::string_view key, std::string& out) {
  const Json* v = field(task, key);
  // An absent or null key is no error and leaves `out` as it was, so a task without an "id"
  // decodes with an empty ID.
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return fail(wrongKind(*v, "task." + std::string(key), "string"));
  out = v->get<std::string>();
  return {};
}

// postJSON with the whole exchange: the 2xx reply, read error included.
Result<HttpResponse> exchange(const HttpClient& client, std::string_view path, const Json& body,
                              const Config& cfg, SiteCall& call) {
  // Encoding comes before anything is sent, so a failure here leaves `call` untouched.
  auto encoded = encodeJSON(body);
  if (!encoded) return fail(encoded.error());
  const HttpHeaders headers = {
      {"Authorization", "Bearer " + cfg.WorkerToken},
      {"Content-Type", "application/json"},
  };
  const std::string url = cfg.SiteURL + std::string(path);
  // The hook is wrapped in a copy of the options. `given` refers to the caller's own hook, so
  // storing the wrapper in call.request would make it call itself.
  HttpRequestOptions options = call.request;
  options.beforeSend = [&call, &given = call.request.beforeSend] {
    // The flag is set here and never cleared, so each attempt needs a fresh SiteCall for it to
    // speak of that attempt.
    call.mayHaveReached = true;
    if (given) given();
  };
  auto reply = client.post(url, headers, *encoded, options);
  if (!reply) return fail(reply.error());
  // Noted before the status is judged, so that a refusal such as 503 still hands its Retry-After
  // to the caller.
  call.status = reply->status;
  call.retryAfter = reply->retryAfter;
  call.postRedirected = reply->postRedirected;
  if (isSuccessStatus(reply->status)) return std::move(*reply);
  return fail(unsuccessfulReply(reply->redirected ? std::string_view(reply->path) : path,
                                reply->status, reply->body));
}

}  // namespace

Result<std::string> postJSON(const HttpClient& client, std::string_view path, const Json& body,
                             const Config& cfg) {
  SiteCall call;
  auto reply = exchange(client, path, body, cfg, call);
  if (!reply) return fail(reply.error());
  return std::move(reply->body);
}

Result<std::optional<Task>> decodeLeaseReply(std::string_view body) {
  if (body.empty()) return std::optional<Task>{};
  auto parsed = parseJSONRaw(body);
  if (!parsed) return fail(Error("lease reply: " + parsed.error().message()));
  const Json& reply = *parsed;
  if (reply.is_null()) return std::optional<Task>{};
  if (!reply.is_object()) return fail(wrongKind(reply, "lease reply", "object"));

  const Json* t = field(reply, "task");
  // An object without "task", such as {}, is a good reply that means no work.
  if (t == nullptr || t->is_null()) return std::optional<Task>{};
  if (!t->is_object()) return fail(wrongKind(*t, "task", "object"));

  Task task;
  TRY(readText(*t, "id", task.ID));
  TRY(readText(*t, "type", task.Type));
  if (const Json* in = field(*t, "input"); in != nullptr && !in->is_null()) {
    if (!in->is_object()) return fail(wrongKind(*in, "task.input", "object"));
    // Moved out of our own `parsed`, not copied: a scan's input can hold
    // thousands of candidates, and the reply is dropped right after.
    task.Input = std::move(const_cast<Json&>(*in));
    numbersToDouble(*task.Input);
  }
  if (const Json* r = field(*t, "rewardCredits"); r != nullptr && !r->is_null()) {
    // Only an integer literal within 64 bits: 2.5, 3.0 and 1e3 are refused.
    if (r->is_number_integer() && !r->is_number_unsigned()) {
      // The JSON library counts unsigned values as integers too, hence the second test: a negative
      // literal such as -5 comes this way, a plain 5 goes through the next branch.
      task.RewardCredits = r->get<std::int64_t>();
    } else if (r->is_number_unsigned() &&
               r->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
      // The bound is checked before the cast: 9223372036854775807 still fits, one more is refused
      // instead of wrapping to a negative reward.
      task.RewardCredits = static_cast<std::int64_t>(r->get<std::uint64_t>());
    } else {
      return fail(wrongKind(*r, "task.rewardCredits", "64-bit integer"));
    }
  }
  return std::optional<Task>{std::move(task)};
}

Result<std::optional<Task>> leaseTask(const HttpClient& client, const Config& cfg) {
  SiteCall call;
  return leaseTask(client, cfg, call);
}

Result<std::optional<Task>> leaseTask(const HttpClient& client, const Config& cfg, SiteCall& call) {
  const Json body = {{"workerId", cfg.WorkerID}, {"workerUserId", cfg.WorkerUserID}};
  auto reply = exchange(client, kLeasePath, body, cfg, call);
  if (!reply) return fail(reply.error());
  // A reply that broke off before any of its body arrived (a lying
  // Content-Encoding, a dropped connection) would read as "no task" and
  // silently drop whatever task the site handed out.
  if (!reply->readError.empty() && trimSpace(reply->body).empty())
    return fail(Error(reply->readError));
  // A body that broke off after some text still goes to the decoder: {"task":{"id fails there as
  // broken JSON, while an object that arrived whole can be used.
  return decodeLeaseReply(reply->body);
}

Status reportTask(const HttpClient& client, const std::string& taskID, const ResultMap& result,
                  bool failed, const Config& cfg) {
  SiteCall call;
  return reportTask(client, taskID, result, failed, cfg, call);
}

Status reportTask(const HttpClient& client, const std::string& taskID, const ResultMap& result,
                  bool failed, const Config& cfg, SiteCall& call) {
  return reportTask(client, taskID, result, failed, cfg.WorkerID, cfg.WorkerUserID, cfg, call);
}

// The two IDs replace cfg's in the body alone; the address and the token still come from cfg.
Status reportTask(const HttpClient& client, const std::string& taskID, const ResultMap& result,
                  bool failed, const std::string& workerID, const std::string& workerUserID,
                  const Config& cfg, SiteCall& call) {
  const Json body = {
      {"workerId", workerID}, {"workerUserId", workerUserID},
      {"taskId", taskID},     {"result", result ? *result : Json(nullptr)},
      {"failed", failed},
  };
  auto reply = exchange(client, kReportPath, body, cfg, call);
  if (!reply) return fail(reply.error());
  // Any 2xx counts as delivered, even when reading the reply's body failed.
  return {};
}

}  // namespace tessarock
