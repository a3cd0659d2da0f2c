#include "platform/http.h"

#include <curl/curl.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/retry_policy.h"
#include "base/text.h"
#include "platform/env.h"

namespace tessarock {
namespace {

using Clock = std::chrono::steady_clock;

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

constexpr long kConnectTimeoutMs = static_cast<long>(kConnectTimeout.count());
constexpr int kMaxRedirects = 10;
// How often a waiting exchange looks at its caller's stop request and at a
// TLS handshake in progress; otherwise curl's own timers wake it.
constexpr int kShortSliceMs = 50;
constexpr int kLongSliceMs = 1000;

#ifdef CURL_WRITEFUNC_ERROR
constexpr size_t kWriteError = CURL_WRITEFUNC_ERROR;
#else
constexpr size_t kWriteError = 0xFFFFFFFF;
#endif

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
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) noexcept {
    static_cast<Transport*>(self)->mutexes_[data % kLocks].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) noexcept {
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


// One hop of an exchange: what curl hands back while it runs.
struct Exchange {
  const HttpRequestOptions* options = nullptr;
  std::size_t maxReply = kMaxReplyBytes;
  // The body to send, handed out once.
  const std::string* upload = nullptr;
  std::size_t uploaded = 0;
  bool rewindRefused = false;
  std::string body;
  std::string retryAfter;
  bool headersDone = false;
  bool overCap = false;
  // Set when a callback could not do its work (memory, the caller's handler).
  const char* callbackFailure = nullptr;
  // Sockets opened for this hop's new connection (none on a reused one).
  std::vector<curl_socket_t> sockets;
};

// The exchange this thread is driving, for the socket callbacks.
thread_local Exchange* tCurrent = nullptr;

size_t onBody(char* data, size_t size, size_t count, void* user) noexcept {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  try {
    if (ex->options->onBody) return ex->options->onBody(std::string_view(data, n)) ? n : kWriteError;
    if (n > ex->maxReply - std::min(ex->maxReply, ex->body.size())) {
      ex->overCap = true;
      return kWriteError;
    }
    ex->body.append(data, n);
    return n;
  } catch (const std::bad_alloc&) {
    ex->callbackFailure = "out of memory reading the reply";
  } catch (...) {
    ex->callbackFailure = "the reply handler failed";
  }
  return kWriteError;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) noexcept {
  auto* ex = static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  try {
    if (line.rfind("HTTP/", 0) == 0) {
      // A new response (after an interim 1xx) starts over.
      ex->body.clear();
      ex->retryAfter.clear();
      ex->headersDone = false;
    } else if (line == "\r\n" || line == "\n") {
      ex->headersDone = true;
    } else if (line.size() > 12 && line[11] == ':') {
      if (lowerASCII(line.substr(0, 11)) == "retry-after")
        ex->retryAfter = std::string(trimSpace(line.substr(12)));
    }
  } catch (...) {
    ex->callbackFailure = "out of memory reading the reply header";
    return kWriteError;
  }
  return size * count;
}

size_t onRead(char* buffer, size_t size, size_t count, void* user) noexcept {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = std::min(size * count, ex->upload->size() - ex->uploaded);
  std::copy_n(ex->upload->data() + ex->uploaded, n, buffer);
  ex->uploaded += n;
  return n;
}

// curl rewinds the body to send it again on a fresh connection when a kept
// connection closed after the request went out. The server may have acted on
// the first copy, so that is refused: the caller sees the failure and
// decides. Rewinding before anything was handed out sends nothing twice.
int onSeek(void* user, curl_off_t offset, int origin) noexcept {
  auto* ex = static_cast<Exchange*>(user);
  if (ex->uploaded == 0 && offset == 0 && origin == SEEK_SET) return CURL_SEEKFUNC_OK;
  ex->rewindRefused = true;
  return CURL_SEEKFUNC_FAIL;
}

void closeRaw(curl_socket_t s) {
#ifdef _WIN32
  ::closesocket(s);
#else
  ::close(s);
#endif
}

// Remembers the sockets of a new connection, so that the exchange can tell
// when the TCP connection stands and the TLS handshake begins.
curl_socket_t onOpenSocket(void* user, curlsocktype purpose, curl_sockaddr* addr) noexcept {
  auto* ex = static_cast<Exchange*>(user);
#ifdef SOCK_CLOEXEC
  const int type = addr->socktype | SOCK_CLOEXEC;
#else
  const int type = addr->socktype;
#endif
  const curl_socket_t s = ::socket(addr->family, type, addr->protocol);
  if (s == CURL_SOCKET_BAD || purpose != CURLSOCKTYPE_IPCXN) return s;
  try {
    ex->sockets.push_back(s);
  } catch (...) {
    closeRaw(s);
    return CURL_SOCKET_BAD;
  }
  return s;
}

// Connections outlive the exchange in the shared pool, so this callback has
// no data of its own; a socket of the exchange running on this thread is
// forgotten before its number can be given out again.
int onCloseSocket(void*, curl_socket_t s) noexcept {
  if (tCurrent != nullptr) {
    auto& open = tCurrent->sockets;
    open.erase(std::remove(open.begin(), open.end(), s), open.end());
  }
  closeRaw(s);
  return 0;
}

bool anyConnected(const std::vector<curl_socket_t>& sockets) {
  for (const curl_socket_t s : sockets) {
    sockaddr_storage peer{};
#ifdef _WIN32
    int len = sizeof peer;
#else
    socklen_t len = sizeof peer;
#endif
    if (::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &len) == 0) return true;
  }
  return false;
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

// Whether a failure proves that the server never saw the request: nothing
// was connected, or no byte of the request had left when the connection
// failed.
bool neverSent(CURLcode rc, long requestBytes, std::size_t bodyBytes) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return true;
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SSL_CONNECT_ERROR:
      return requestBytes == 0 && bodyBytes == 0;
    default:
      return false;
  }
}

struct UrlParts {
  std::string scheme;
  std::string host;
  std::string port;
};

// The scheme, host and port of `url`, parsed once per address and thread: a
// worker posts to the same two addresses for as long as it runs.
Result<UrlParts> urlParts(const std::string& prefix, const std::string& url) {
  thread_local std::unordered_map<std::string, UrlParts> known;
  if (auto it = known.find(url); it != known.end()) return it->second;

  UrlHandle parsed(curl_url());
  if (!parsed) return fail(prefix + "out of memory");
  if (CURLUcode uc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); uc != CURLUE_OK)
    return fail(prefix + curl_url_strerror(uc));
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0);
  curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0);
  curl_url_get(parsed.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
  UrlParts parts{scheme ? scheme : "", host ? host : "", port ? port : ""};
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  // A handful of addresses in practice; never let the table grow unbounded.
  if (known.size() >= 16) known.clear();
  known.emplace(url, parts);
  return parts;
}

// The handles of this thread, made once and reused for every request: a new
// easy handle costs its buffers, and curl_easy_perform an internal multi
// handle with a socket pair each time (about a tenth of a demo task's CPU
// time). Every option is reset before use; connections stay in the shared
// pool either way. The multi handle lets the exchange wake up in short
// slices to honour a stop request and the TLS handshake limit.
struct ThreadHandles {
  EasyHandle easy;
  MultiHandle multi;
};

ThreadHandles* threadHandles() {
  thread_local ThreadHandles handles;
  if (!handles.easy) handles.easy.reset(curl_easy_init());
  if (!handles.multi) handles.multi.reset(curl_multi_init());
  if (!handles.easy || !handles.multi) return nullptr;
  return &handles;
}

Error curlError(const std::string& prefix, CURLcode rc, std::string_view detail,
                ErrorKind kind = ErrorKind::kOther) {
  std::string msg = curl_easy_strerror(rc);
  std::string d(detail);
  while (!d.empty() && (d.back() == '\n' || d.back() == '\r')) d.pop_back();
  if (!d.empty()) msg += " (" + d + ")";
  return Error(prefix + msg, kind);
}

// What one hop of an exchange came to.
struct Hop {
  CURLcode rc = CURLE_OK;
  long status = 0;
  std::string redirectUrl;
  long requestBytes = 0;
  // Set when the exchange was cut short by the transport itself.
  std::optional<Error> abandoned;
};

struct HopRequest {
  const std::string* url = nullptr;
  const UrlParts* parts = nullptr;
  const HttpHeaders* headers = nullptr;
  bool keepAuthorization = true;
  // nullptr for a GET.
  const std::string* body = nullptr;
  std::optional<std::chrono::milliseconds> limit;
};

}  // namespace

bool redirectKeepsAuthorization(std::string_view fromHost, std::string_view toHost,
                                std::string_view toScheme, bool sawHttps) {
  if (sawHttps && toScheme != "https") return false;
  const std::string from = lowerASCII(fromHost);
  const std::string to = lowerASCII(toHost);
  if (to == from) return true;
  return !from.empty() && to.size() > from.size() && to.ends_with(from) &&
         to[to.size() - from.size() - 1] == '.';
}

bool isLoopbackHost(std::string_view hostIn) {
  std::string host = lowerASCII(hostIn);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (const auto zone = host.find('%'); zone != std::string::npos) host.resize(zone);
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host == "localhost") return true;
  unsigned char v4[4];
  if (inet_pton(AF_INET, host.c_str(), v4) == 1) return v4[0] == 127;
  unsigned char v6[16];
  if (inet_pton(AF_INET6, host.c_str(), v6) != 1) return false;
  static constexpr unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(v6, kLoop, 16) == 0) return true;
  return std::memcmp(v6, kMapped, 12) == 0 && v6[12] == 127;
}

std::string noProxyForCurl(std::string_view noProxy, std::string_view port) {
  std::string out;
  std::size_t start = 0;
  while (start <= noProxy.size()) {
    std::size_t end = noProxy.find(',', start);
    if (end == std::string_view::npos) end = noProxy.size();
    std::string_view entry = trimSpace(noProxy.substr(start, end - start));
    start = end + 1;
    if (entry.empty()) continue;
    std::string_view host = entry;
    std::string_view entryPort;
    if (entry.front() == '[') {
      const std::size_t close = entry.find(']');
      if (close == std::string_view::npos) continue;
      host = entry.substr(1, close - 1);
      const std::string_view rest = entry.substr(close + 1);
      if (!rest.empty() && rest.front() == ':') entryPort = rest.substr(1);
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      const std::size_t colon = entry.find(':');
      host = entry.substr(0, colon);
      entryPort = entry.substr(colon + 1);
    }
    if (!entryPort.empty() && entryPort != port) continue;
    if (host.starts_with("*.")) host.remove_prefix(1);
    if (host.empty()) continue;
    if (!out.empty()) out += ',';
    out += host;
  }
  return out;
}

Result<HttpResponse> HttpClient::post(const std::string& url, const HttpHeaders& headers,
                                      const std::string& body,
                                      const HttpRequestOptions& options) const {
  return perform("Post", url, headers, &body, options);
}

Result<HttpResponse> HttpClient::get(const std::string& url, const HttpHeaders& headers,
                                     const HttpRequestOptions& options) const {
  return perform("Get", url, headers, nullptr, options);
}

namespace {

// Runs one hop on this thread's handles: one request, one reply, no redirect
// followed.
Hop runHop(ThreadHandles& th, const HopRequest& req, const HttpRequestOptions& options,
           const HttpTransportLimits& limits, const std::string& prefix, Exchange& ex,
           char (&detail)[CURL_ERROR_SIZE]) {
  CURL* h = th.easy.get();
  CURLM* m = th.multi.get();
  curl_easy_reset(h);
  Hop hop;

  HeaderList list;
  curl_slist* pins = nullptr;
  HeaderList pinList;
  auto append = [](HeaderList& to, const std::string& line) {
    curl_slist* next = curl_slist_append(to.get(), line.c_str());
    if (next != nullptr) {
      (void)to.release();
      to.reset(next);
    }
  };
  for (const auto& [name, value] : *req.headers) {
    if (!req.keepAuthorization && lowerASCII(name) == "authorization") continue;
    append(list, name + ": " + value);
  }
  // No interim 100-continue round trip and no Accept header of curl's own.
  append(list, "Expect:");
  append(list, "Accept:");
  for (const auto& pin : limits.pinnedHosts) append(pinList, pin);
  pins = pinList.get();

  const std::string& scheme = req.parts->scheme;
  std::string proxy;
  std::string noProxy;
  if (!isLoopbackHost(req.parts->host)) {
    proxy = scheme == "https" ? envAny("HTTPS_PROXY", "https_proxy")
                              : envAny("HTTP_PROXY", "http_proxy");
    noProxy = noProxyForCurl(envAny("NO_PROXY", "no_proxy"), req.parts->port);
  }

  static const std::string userAgent =
      std::string("libcurl/") + curl_version_info(CURLVERSION_NOW)->version;

  curl_easy_setopt(h, CURLOPT_SHARE, Transport::get().share());
  curl_easy_setopt(h, CURLOPT_URL, req.url->c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  if (req.body != nullptr) {
    ex.upload = req.body;
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &onRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &ex);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &onSeek);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &ex);
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(h, CURLOPT_USERAGENT, userAgent.c_str());
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  // long is 32 bits on Windows; about 24 days is as good as no limit.
  const long limitMs = req.limit ? static_cast<long>(std::clamp<std::chrono::milliseconds::rep>(
                                       req.limit->count(), 1, 2147483647))
                                 : 0L;
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, limitMs);
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, noProxy.c_str());
  if (pins != nullptr) curl_easy_setopt(h, CURLOPT_RESOLVE, pins);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &onOpenSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &ex);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &onCloseSocket);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, nullptr);

  ex.sockets.reserve(4);
  tCurrent = &ex;
  struct Forget {
    ~Forget() { tCurrent = nullptr; }
  } forget;

  if (curl_multi_add_handle(m, h) != CURLM_OK) {
    hop.abandoned = Error(prefix + "out of memory");
    return hop;
  }
  const bool tls = scheme == "https";
  std::optional<Clock::time_point> connectedAt;
  bool handshakeDone = false;
  for (;;) {
    int running = 0;
    if (const CURLMcode mc = curl_multi_perform(m, &running); mc != CURLM_OK) {
      hop.abandoned = Error(prefix + curl_multi_strerror(mc));
      break;
    }
    if (running == 0) break;
    if (options.cancelled && options.cancelled()) {
      hop.abandoned = Error(prefix + "stopped", ErrorKind::kCancelled);
      break;
    }
    // Only a new connection opens sockets; its TLS handshake gets its own
    // limit, counted from the moment TCP stands (curl's connect time-out
    // would otherwise cover the handshake too).
    const bool watchHandshake = tls && !handshakeDone && !ex.sockets.empty();
    if (watchHandshake) {
      curl_off_t appConnect = 0;
      curl_easy_getinfo(h, CURLINFO_APPCONNECT_TIME_T, &appConnect);
      if (appConnect > 0) {
        handshakeDone = true;
      } else if (!connectedAt) {
        if (anyConnected(ex.sockets)) connectedAt = Clock::now();
      } else if (Clock::now() - *connectedAt >= limits.tlsHandshake) {
        hop.abandoned = curlError(prefix, CURLE_OPERATION_TIMEDOUT,
                                  "TLS handshake not done within " +
                                      durationText(limits.tlsHandshake),
                                  ErrorKind::kNotSent);
        break;
      }
    }
    const int slice = options.cancelled || watchHandshake ? kShortSliceMs : kLongSliceMs;
    if (const CURLMcode mc = curl_multi_poll(m, nullptr, 0, slice, nullptr); mc != CURLM_OK) {
      hop.abandoned = Error(prefix + curl_multi_strerror(mc));
      break;
    }
  }
  if (!hop.abandoned) {
    int left = 0;
    hop.rc = CURLE_GOT_NOTHING;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) hop.rc = msg->data.result;
    }
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &hop.status);
  curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &hop.requestBytes);
  char* redirect = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect != nullptr)
    hop.redirectUrl = redirect;
  // An unfinished transfer leaves its connection closed, never in the pool.
  curl_multi_remove_handle(m, h);
  return hop;
}

}  // namespace

Result<HttpResponse> HttpClient::perform(std::string_view verb, const std::string& url,
                                         const HttpHeaders& headers, const std::string* body,
                                         const HttpRequestOptions& options) const {
  const std::string prefix = std::string(verb) + " \"" + url + "\": ";
  const auto started = Clock::now();

  std::optional<std::chrono::milliseconds> limit = overall_;
  if (options.deadline && (!limit || *options.deadline < *limit)) limit = options.deadline;

  ThreadHandles* th = threadHandles();
  if (th == nullptr) return fail(prefix + "out of memory");

  auto first = urlParts(prefix, url);
  if (!first) return fail(first.error());
  const UrlParts origin = *first;

  std::string current = url;
  const std::string* sendBody = body;
  bool sawHttps = false;
  // After a 301, 302 or 303 to a POST the server may have acted on it, so a
  // later failure no longer proves that nothing reached it.
  bool mayHaveActed = false;
  for (int redirects = 0;; ++redirects) {
    auto parts = urlParts(prefix, current);
    if (!parts) return fail(parts.error());
    if (parts->scheme != "http" && parts->scheme != "https")
      return fail(prefix + "unsupported protocol scheme \"" + parts->scheme + "\"");
    const bool keepAuth = redirects == 0 || redirectKeepsAuthorization(origin.host, parts->host,
                                                                       parts->scheme, sawHttps);
    sawHttps = sawHttps || parts->scheme == "https";

    std::optional<std::chrono::milliseconds> left;
    if (limit) {
      left = *limit - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
      if (left->count() <= 0)
        return fail(curlError(prefix, CURLE_OPERATION_TIMEDOUT,
                              "Operation timed out after " + std::to_string(limit->count()) +
                                  " milliseconds"));
    }

    char detail[CURL_ERROR_SIZE] = {0};
    Exchange ex;
    ex.options = &options;
    ex.maxReply = limits_.maxReplyBytes;
    const HopRequest req{&current, &*parts, &headers, keepAuth, sendBody, left};
    const Hop hop = runHop(*th, req, options, limits_, prefix, ex, detail);

    if (hop.abandoned) return fail(*hop.abandoned);
    if (ex.overCap)
      return fail(prefix + "reply larger than " +
                  std::to_string(limits_.maxReplyBytes / (std::size_t{1024} * 1024)) + " MB");
    if (ex.callbackFailure != nullptr) return fail(prefix + ex.callbackFailure);
    if (hop.rc != CURLE_OK && !(ex.headersDone && hop.status >= 200 && isBodyReadFailure(hop.rc))) {
      if (ex.rewindRefused)
        return fail(curlError(prefix, CURLE_GOT_NOTHING,
                              "connection closed after the request was sent; not sent again"));
      const bool notSent = !mayHaveActed && neverSent(hop.rc, hop.requestBytes, ex.uploaded);
      return fail(
          curlError(prefix, hop.rc, detail, notSent ? ErrorKind::kNotSent : ErrorKind::kOther));
    }
    // curl takes a connection closed inside the header section for a whole
    // reply without a body; a status line alone is no reply.
    if (!ex.headersDone)
      return fail(prefix + "connection closed before the end of the reply header");

    const long status = hop.status;
    if (hop.rc == CURLE_OK && status >= 300 && status <= 399 && status != 304 &&
        !hop.redirectUrl.empty()) {
      if (redirects == kMaxRedirects)
        return fail(curlError(prefix, CURLE_TOO_MANY_REDIRECTS,
                              "Maximum (" + std::to_string(kMaxRedirects) +
                                  ") redirects followed"));
      // 301, 302 and 303 turn a POST into a GET without a body, as browsers
      // and curl do; 307 and 308 send the same request again on purpose.
      if (sendBody != nullptr && (status == 301 || status == 302 || status == 303)) {
        sendBody = nullptr;
        mayHaveActed = true;
      }
      current = hop.redirectUrl;
      continue;
    }

    HttpResponse reply{status, std::move(ex.body), {}, std::move(ex.retryAfter)};
    if (hop.rc != CURLE_OK) reply.readError = curlError(prefix, hop.rc, detail).message();
    return reply;
  }
}

}  // namespace tessarock
