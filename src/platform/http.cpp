#include "platform/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/text.h"
#include "platform/env.h"

namespace tessarock {
namespace {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// The one transport: connections, DNS answers and TLS sessions are shared by
// every client of the process.
class Transport final {
 public:
  static Transport& get() {
    static Transport t;
    return t;
  }
  CURLSH* share() const { return share_; }

 private:
  Transport() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Transport*>(self)->mutexes_[data % kLocks].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Transport*>(self)->mutexes_[data % kLocks].unlock();
  }
  static constexpr int kLocks = 8;
  std::mutex mutexes_[kLocks];
  CURLSH* share_ = nullptr;
};

std::string envAny(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    if (auto v = getEnv(name); v && !v->empty()) return *v;
  }
  return "";
}

bool isLoopbackHost(std::string host) {
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!host.empty() && host.front() == '[') host = host.substr(1, host.size() - 2);
  if (host == "localhost" || host == "::1") return true;
  // 127.0.0.0/8, written as a dotted quad.
  if (host.rfind("127.", 0) != 0) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.')
      ++dots;
    else if (c < '0' || c > '9')
      return false;
  }
  return dots == 3;
}

struct Exchange {
  const HttpRequestOptions* options = nullptr;
  std::string body;
  std::string retryAfter;
  bool cancelled = false;
  long lastStatusLineSeen = 0;
  bool headersDone = false;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  if (ex->options->onBody) {
    if (!ex->options->onBody(std::string_view(data, size * count))) return 0;
    return size * count;
  }
  ex->body.append(data, size * count);
  return size * count;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  if (ex->options->cancelled && ex->options->cancelled()) {
    ex->cancelled = true;
    return 1;
  }
  return 0;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response (after a redirect or an interim 1xx) starts over.
    ex->body.clear();
    ex->retryAfter.clear();
    ex->headersDone = false;
    ++ex->lastStatusLineSeen;
  } else if (line == "\r\n" || line == "\n") {
    ex->headersDone = true;
  } else if (line.size() > 12 && line[11] == ':') {
    std::string name(line.substr(0, 11));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "retry-after") ex->retryAfter = std::string(trimSpace(line.substr(12)));
  }
  return size * count;
}

// Failures that can only happen while the reply body is being read.
bool isBodyReadFailure(CURLcode rc) {
  switch (rc) {
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_GOT_NOTHING:
      return true;
    default:
      return false;
  }
}

struct UrlParts {
  std::string scheme;
  std::string host;
};

// The scheme and host of `url`, parsed once per address and thread: a worker
// posts to the same two addresses for as long as it runs.
Result<UrlParts> urlParts(std::string_view verb, const std::string& url) {
  thread_local std::unordered_map<std::string, UrlParts> known;
  if (auto it = known.find(url); it != known.end()) return it->second;

  UrlHandle parsed(curl_url());
  if (!parsed) return fail(std::string(verb) + " \"" + url + "\": out of memory");
  if (CURLUcode uc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); uc != CURLUE_OK)
    return fail(std::string(verb) + " \"" + url + "\": " + curl_url_strerror(uc));
  char* scheme = nullptr;
  char* host = nullptr;
  curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0);
  curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0);
  UrlParts parts{scheme ? scheme : "", host ? host : ""};
  curl_free(scheme);
  curl_free(host);
  // A handful of addresses in practice; never let the table grow unbounded.
  if (known.size() >= 16) known.clear();
  known.emplace(url, parts);
  return parts;
}

// The handle of this thread, made once and reused for every request: a new
// handle costs its buffers and an internal multi handle with a socket pair
// each time (about a tenth of a demo task's CPU time). Every option is reset
// before use; connections stay in the shared pool either way.
CURL* reusedHandle() {
  thread_local EasyHandle handle;
  if (handle)
    curl_easy_reset(handle.get());
  else
    handle.reset(curl_easy_init());
  return handle.get();
}

Error curlError(std::string_view verb, const std::string& url, CURLcode rc, const char* detail) {
  std::string msg = curl_easy_strerror(rc);
  if (detail != nullptr && *detail != '\0') {
    std::string d = detail;
    while (!d.empty() && (d.back() == '\n' || d.back() == '\r')) d.pop_back();
    msg += " (" + d + ")";
  }
  return Error(std::string(verb) + " \"" + url + "\": " + msg);
}

}  // namespace

Result<HttpResponse> HttpClient::post(const std::string& url, const HttpHeaders& headers,
                                      const std::string& body,
                                      const HttpRequestOptions& options) const {
  return perform("Post", url, headers, &body, options);
}

Result<HttpResponse> HttpClient::get(const std::string& url, const HttpHeaders& headers,
                                     const HttpRequestOptions& options) const {
  return perform("Get", url, headers, nullptr, options);
}

Result<HttpResponse> HttpClient::perform(std::string_view verb, const std::string& url,
                                         const HttpHeaders& headers, const std::string* body,
                                         const HttpRequestOptions& options) const {
  const std::string prefix = std::string(verb) + " \"" + url + "\": ";
  const auto& deadline = options.deadline;
  Transport& transport = Transport::get();

  auto parts = urlParts(verb, url);
  if (!parts) return fail(parts.error());
  const std::string& schemeText = parts->scheme;
  const std::string& hostText = parts->host;
  if (schemeText != "http" && schemeText != "https")
    return fail(prefix + "unsupported protocol scheme \"" + schemeText + "\"");

  CURL* h = reusedHandle();
  if (h == nullptr) return fail(prefix + "out of memory");
  char detail[CURL_ERROR_SIZE] = {0};
  Exchange ex;
  ex.options = &options;

  HeaderList list;
  auto addHeader = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next != nullptr) {
      (void)list.release();
      list.reset(next);
    }
  };
  for (const auto& [name, value] : headers) addHeader(name + ": " + value);
  // No interim 100-continue round trip and no Accept header of curl's own.
  addHeader("Expect:");
  addHeader("Accept:");

  std::string proxy;
  std::string noProxy;
  if (!isLoopbackHost(hostText)) {
    proxy = schemeText == "https" ? envAny("HTTPS_PROXY", "https_proxy")
                                  : envAny("HTTP_PROXY", "http_proxy");
    noProxy = envAny("NO_PROXY", "no_proxy");
  }

  std::optional<std::chrono::milliseconds> limit = overall_;
  if (deadline && (!limit || *deadline < *limit)) limit = deadline;

  static const std::string userAgent =
      std::string("libcurl/") + curl_version_info(CURLVERSION_NOW)->version;

  curl_easy_setopt(h, CURLOPT_SHARE, transport.share());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (body != nullptr) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(h, CURLOPT_USERAGENT, userAgent.c_str());
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  // long is 32 bits on Windows; about 24 days is as good as no limit.
  const long limitMs = limit ? static_cast<long>(std::clamp<std::chrono::milliseconds::rep>(
                                   limit->count(), 1, 2147483647))
                             : 0L;
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, limitMs);
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, noProxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  if (options.cancelled) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
  }

  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (ex.cancelled) return fail(Error(prefix + "stopped", ErrorKind::kCancelled));
  if (rc != CURLE_OK && !(ex.headersDone && status >= 200 && isBodyReadFailure(rc)))
    return fail(curlError(verb, url, rc, detail));
  // curl takes a connection closed inside the header section for a whole
  // reply without a body; a status line alone is no reply.
  if (!ex.headersDone)
    return fail(prefix + "connection closed before the end of the reply header");
  HttpResponse reply{status, std::move(ex.body), {}, std::move(ex.retryAfter)};
  if (rc != CURLE_OK) reply.readError = curlError(verb, url, rc, detail).message();
  return reply;
}

}  // namespace tessarock
