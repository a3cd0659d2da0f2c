// The site's worker API: POST JSON with the worker token as a bearer token.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "base/error.h"
#include "platform/http.h"
#include "base/json_fwd.h"
#include "site/task_fwd.h"

namespace tessarock {

inline constexpr std::string_view kLeasePath = "/api/worker/tasks/lease";
inline constexpr std::string_view kReportPath = "/api/worker/tasks/report";

// One site call as the loop makes it: how it may be cut short, and what the
// retry policy needs of the reply to decide whether another attempt is safe.
struct SiteCall {
  // The cancel hook and deadline of this call.
  HttpRequestOptions request;
  // The reply's status and Retry-After header; 0 and empty when no reply
  // arrived.
  long status = 0;
  std::string retryAfter;
  // The request can have reached the site: a connection was open and the
  // request on its way. False when it surely did not (nothing connected, or
  // the call was cut short before a byte went out).
  bool mayHaveReached = false;
  // The site answered the POST with 301, 302 or 303 on the way: it may have
  // acted on it, whatever the final reply says.
  bool postRedirected = false;
};

// POSTs `body` to cfg.SiteURL + path with "Authorization: Bearer <token>"
// and "Content-Type: application/json". Returns the reply body of a 2xx
// reply (possibly empty); any other status is the error
// "<path> returned <status>: <trimmed body>", where <path> is the path
// that gave the reply (after a redirect, the one it led to). Encoding, address and
// transport failures are returned as they come.
Result<std::string> postJSON(const HttpClient& client, std::string_view path, const Json& body,
                             const Config& cfg);

// Decodes a lease reply body. An empty body, null, or a "task" that is null
// or absent mean no task. Keys match also when only their letter case
// differs (an exact match wins); a value of the wrong kind fails the whole
// reply.
Result<std::optional<Task>> decodeLeaseReply(std::string_view body);


// Asks for the next task; nullopt when the site has none.
Result<std::optional<Task>> leaseTask(const HttpClient& client, const Config& cfg);
Result<std::optional<Task>> leaseTask(const HttpClient& client, const Config& cfg, SiteCall& call);

// Hands back a task's result; the reply body is not read.
Status reportTask(const HttpClient& client, const std::string& taskID, const ResultMap& result,
                  bool failed, const Config& cfg);
Status reportTask(const HttpClient& client, const std::string& taskID, const ResultMap& result,
                  bool failed, const Config& cfg, SiteCall& call);
// The same with the "workerId" and "workerUserId" the task was leased with,
// which a report kept from an earlier start carries in place of cfg's.
Status reportTask(const HttpClient& client, const std::string& taskID, const ResultMap& result,
                  bool failed, const std::string& workerID, const std::string& workerUserID,
                  const Config& cfg, SiteCall& call);

}  // namespace tessarock
