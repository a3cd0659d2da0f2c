#include "platform/http.h"

#include <curl/curl.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/retry_policy.h"
#include "base/text.h"
#include "platform/env.h"
#include "platform/http_rules.h"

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

ProxySettings proxySettings() {
  return {envAny("HTTP_PROXY", "http_proxy"), envAny("HTTPS_PROXY", "https_proxy"),
          envAny("NO_PROXY", "no_proxy")};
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
  // A tunnel through a proxy: asked for with CONNECT, then open once the
  // proxy's answer ended. Followed only when a proxy may carry TLS.
  enum class Tunnel { kNone, kAsked, kOpen } tunnel = Tunnel::kNone;
  // The bytes of the CONNECT request.
  long proxyBytes = 0;
  // An earlier hop answered the POST with 301, 302 or 303.
  bool postRedirected = false;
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
      if (ex->options->onStatus && ex->tunnel != Exchange::Tunnel::kAsked) {
        // "HTTP/1.1 503 Service Unavailable", "HTTP/2 503"
        const std::size_t blank = line.find(' ');
        long status = 0;
        for (std::size_t i = blank + 1; blank != std::string_view::npos && i < line.size() &&
                                        i < blank + 4 && line[i] >= '0' && line[i] <= '9';
             ++i)
          status = status * 10 + (line[i] - '0');
        if (status >= 200) ex->options->onStatus(status, ex->postRedirected);
      }
    } else if (line == "\r\n" || line == "\n") {
      // A proxy's answer to CONNECT is not the reply.
      if (ex->tunnel == Exchange::Tunnel::kAsked)
        ex->tunnel = Exchange::Tunnel::kOpen;
      else
        ex->headersDone = true;
    } else if (line.size() > 12 && line[11] == ':') {
      if (equalsNoCaseASCII(line.substr(0, 11), "retry-after"))
        ex->retryAfter = std::string(trimSpace(line.substr(12)));
    }
  } catch (...) {
    ex->callbackFailure = "out of memory reading the reply header";
    return kWriteError;
  }
  return size * count;
}

// curl is about to send the request on an open connection.
int onPrereq(void* user, char* /*conn_primary_ip*/, char* /*conn_local_ip*/, int /*conn_primary_port*/,
             int /*conn_local_port*/) noexcept {
  auto* ex = static_cast<Exchange*>(user);
  try {
    ex->options->beforeSend();
  } catch (...) {
    ex->callbackFailure = "the caller's before-send handler failed";
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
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

// Sees the requests curl sends, to tell a CONNECT to a proxy (and its bytes)
// from the request to the server.
int onDebug(CURL*, curl_infotype type, char* data, size_t size, void* user) noexcept {
  auto* ex = static_cast<Exchange*>(user);
  if (type != CURLINFO_HEADER_OUT) return 0;
  if (std::string_view(data, size).starts_with("CONNECT ")) ex->tunnel = Exchange::Tunnel::kAsked;
  if (ex->tunnel == Exchange::Tunnel::kAsked) ex->proxyBytes += static_cast<long>(size);
  return 0;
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

struct UrlParts {
  std::string scheme;
  std::string host;
  std::string port;
  std::string path;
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
  char* path = nullptr;
  curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0);
  curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0);
  curl_url_get(parsed.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
  curl_url_get(parsed.get(), CURLUPART_PATH, &path, 0);
  UrlParts parts{scheme ? scheme : "", host ? host : "", port ? port : "", path ? path : "/"};
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_free(path);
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
  // See HopProgress.
  bool earlierHopMayHaveActed = false;
};

// The lists a hop's options point into: curl copies strings, not lists, so
// these must outlive the transfer.
struct HopLists {
  HeaderList headers;
  HeaderList pins;
};

void append(HeaderList& to, const std::string& line) {
  curl_slist* next = curl_slist_append(to.get(), line.c_str());
  if (next != nullptr) {
    (void)to.release();
    to.reset(next);
  }
}

HopLists hopLists(const HopRequest& req, const HttpTransportLimits& limits) {
  HopLists lists;
  for (const auto& [name, value] : *req.headers) {
    if (!req.keepAuthorization && equalsNoCaseASCII(name, "authorization")) continue;
    append(lists.headers, name + ": " + value);
  }
  // No interim 100-continue round trip and no Accept header of curl's own.
  append(lists.headers, "Expect:");
  append(lists.headers, "Accept:");
  for (const auto& pin : limits.pinnedHosts) append(lists.pins, pin);
  return lists;
}

// What the hop sends, where, and through which proxy.
void setRequest(CURL* h, const HopRequest& req, const HopLists& lists, Exchange& ex) {
  static const std::string userAgent =
      std::string("libcurl/") + curl_version_info(CURLVERSION_NOW)->version;
  const UrlParts& parts = *req.parts;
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
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, lists.headers.get());
  curl_easy_setopt(h, CURLOPT_USERAGENT, userAgent.c_str());
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  if (ex.options->beforeSend) {
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &onPrereq);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &ex);
  }
  if (lists.pins) curl_easy_setopt(h, CURLOPT_RESOLVE, lists.pins.get());
  const ProxyRoute route = proxyRoute(parts.scheme, parts.host, parts.port, proxySettings());
  curl_easy_setopt(h, CURLOPT_PROXY, route.proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, route.noProxy.c_str());
  // Only curl's trace tells a tunnel's CONNECT from the request itself.
  if (!route.proxy.empty() && parts.scheme == "https") {
    curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, &onDebug);
    curl_easy_setopt(h, CURLOPT_DEBUGDATA, &ex);
    curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
  }
}

// The hop's limits and the callbacks that fill `ex`.
void setTransport(CURL* h, const HopRequest& req, Exchange& ex, char* detail) {
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  // long is 32 bits on Windows; about 24 days is as good as no limit.
  const long limitMs = req.limit ? static_cast<long>(std::clamp<std::chrono::milliseconds::rep>(
                                       req.limit->count(), 1, 2147483647))
                                 : 0L;
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, limitMs);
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
}

long requestBytes(CURL* h) {
  long bytes = 0;
  curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &bytes);
  return bytes;
}

// The TLS handshake of a new connection has a limit of its own, counted from
// the moment there is a connection to the server to shake hands with: the
// TCP connection when direct, the proxy's answer to CONNECT when tunnelled
// (curl's connect time-out covers the rest, the tunnel included).
class HandshakeClock final {
 public:
  explicit HandshakeClock(bool tls) : tls_(tls) {}

  // Only a new connection opens sockets; a reused one has shaken hands.
  bool watching(const Exchange& ex) const { return tls_ && !done_ && !ex.sockets.empty(); }

  bool expired(CURL* h, const Exchange& ex, std::chrono::milliseconds limit) {
    if (!watching(ex)) return false;
    curl_off_t appConnect = 0;
    curl_easy_getinfo(h, CURLINFO_APPCONNECT_TIME_T, &appConnect);
    if (appConnect > 0) {
      done_ = true;
      return false;
    }
    if (ex.tunnel == Exchange::Tunnel::kAsked) {
      counting_ = false;
      return false;
    }
    if (!counting_) {
      if (ex.tunnel == Exchange::Tunnel::kNone && !anyConnected(ex.sockets)) return false;
      counting_ = true;
      since_ = Clock::now();
    }
    return Clock::now() - since_ >= limit;
  }

 private:
  bool tls_;
  bool done_ = false;
  bool counting_ = false;
  Clock::time_point since_{};
};

// Runs the transfer on `m` until it ends; the error when the caller stopped
// it or the transport gave up on it.
std::optional<Error> drive(CURL* h, CURLM* m, const HopRequest& req,
                           const HttpRequestOptions& options, std::chrono::milliseconds tlsLimit,
                           const std::string& prefix, Exchange& ex) {
  HandshakeClock handshake(req.parts->scheme == "https");
  for (;;) {
    int running = 0;
    if (const CURLMcode mc = curl_multi_perform(m, &running); mc != CURLM_OK)
      return Error(prefix + curl_multi_strerror(mc));
    if (running == 0) return std::nullopt;
    if (options.cancelled && options.cancelled())
      return Error(prefix + "stopped", ErrorKind::kCancelled);
    if (handshake.expired(h, ex, tlsLimit)) {
      const HopProgress progress{requestBytes(h), ex.proxyBytes, ex.uploaded,
                                 req.earlierHopMayHaveActed};
      return curlError(prefix, CURLE_OPERATION_TIMEDOUT,
                       "TLS handshake not done within " + durationText(tlsLimit),
                       failureKind(CURLE_OPERATION_TIMEDOUT, progress));
    }
    const int slice = options.cancelled || handshake.watching(ex) ? kShortSliceMs : kLongSliceMs;
    if (const CURLMcode mc = curl_multi_poll(m, nullptr, 0, slice, nullptr); mc != CURLM_OK)
      return Error(prefix + curl_multi_strerror(mc));
  }
}

// Runs one hop on this thread's handles: one request, one reply, no redirect
// followed.
Hop runHop(ThreadHandles& th, const HopRequest& req, const HttpRequestOptions& options,
           const HttpTransportLimits& limits, const std::string& prefix, Exchange& ex,
           char (&detail)[CURL_ERROR_SIZE]) {
  CURL* h = th.easy.get();
  CURLM* m = th.multi.get();
  curl_easy_reset(h);
  const HopLists lists = hopLists(req, limits);
  setRequest(h, req, lists, ex);
  setTransport(h, req, ex, detail);

  ex.sockets.reserve(4);
  tCurrent = &ex;
  struct Forget {
    ~Forget() { tCurrent = nullptr; }
  } forget;

  Hop hop;
  if (curl_multi_add_handle(m, h) != CURLM_OK) {
    hop.abandoned = Error(prefix + "out of memory");
    return hop;
  }
  hop.abandoned = drive(h, m, req, options, limits.tlsHandshake, prefix, ex);
  if (!hop.abandoned) {
    int left = 0;
    hop.rc = CURLE_GOT_NOTHING;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) hop.rc = msg->data.result;
    }
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &hop.status);
  hop.requestBytes = requestBytes(h);
  char* redirect = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect != nullptr)
    hop.redirectUrl = redirect;
  // An unfinished transfer leaves its connection closed, never in the pool.
  curl_multi_remove_handle(m, h);
  return hop;
}

// The error a finished hop ends the exchange with; nothing when a reply came.
std::optional<Error> hopError(const Hop& hop, const Exchange& ex, const HopRequest& req,
                              const std::string& prefix, const char* detail) {
  if (hop.abandoned) return hop.abandoned;
  if (ex.overCap)
    return Error(prefix + "reply larger than " +
                 std::to_string(ex.maxReply / (std::size_t{1024} * 1024)) + " MB");
  if (ex.callbackFailure != nullptr) return Error(prefix + ex.callbackFailure);
  if (hop.rc != CURLE_OK && !(ex.headersDone && hop.status >= 200 && isBodyReadFailure(hop.rc))) {
    if (ex.rewindRefused)
      return curlError(prefix, CURLE_GOT_NOTHING,
                       "connection closed after the request was sent; not sent again");
    const HopProgress progress{hop.requestBytes, ex.proxyBytes, ex.uploaded,
                               req.earlierHopMayHaveActed};
    return curlError(prefix, hop.rc, detail, failureKind(hop.rc, progress));
  }
  // curl takes a connection closed inside the header section for a whole
  // reply without a body; a status line alone is no reply.
  if (!ex.headersDone)
    return Error(prefix + "connection closed before the end of the reply header");
  return std::nullopt;
}

// What is left of `limit` (none: no limit) for the next hop; an error once
// nothing is.
Result<std::optional<std::chrono::milliseconds>> timeLeft(
    std::optional<std::chrono::milliseconds> limit, Clock::time_point started,
    const std::string& prefix) {
  if (!limit) return std::optional<std::chrono::milliseconds>{};
  const auto left =
      *limit - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  if (left.count() <= 0)
    return fail(
        curlError(prefix, CURLE_OPERATION_TIMEDOUT,
                  "Operation timed out after " + std::to_string(limit->count()) + " milliseconds"));
  return std::optional<std::chrono::milliseconds>{left};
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
  const auto started = Clock::now();
  std::optional<std::chrono::milliseconds> limit = overall_;
  if (options.deadline && (!limit || *options.deadline < *limit)) limit = options.deadline;

  ThreadHandles* th = threadHandles();
  if (th == nullptr) return fail(prefix + "out of memory");
  auto first = urlParts(prefix, url);
  if (!first) return fail(first.error());
  const UrlParts origin = *first;

  std::string current = url;
  HopRequest req{&current, nullptr, &headers, true, body, std::nullopt, false};
  bool sawHttps = false;
  for (int redirects = 0;; ++redirects) {
    auto parts = urlParts(prefix, current);
    if (!parts) return fail(parts.error());
    if (parts->scheme != "http" && parts->scheme != "https")
      return fail(prefix + "unsupported protocol scheme \"" + parts->scheme + "\"");
    req.parts = &*parts;
    req.keepAuthorization = redirects == 0 || redirectKeepsAuthorization(origin.host, parts->host,
                                                                         parts->scheme, sawHttps);
    sawHttps = sawHttps || parts->scheme == "https";
    auto left = timeLeft(limit, started, prefix);
    if (!left) return fail(left.error());
    req.limit = *left;

    char detail[CURL_ERROR_SIZE] = {0};
    Exchange ex;
    ex.options = &options;
    ex.postRedirected = req.earlierHopMayHaveActed;
    ex.maxReply = limits_.maxReplyBytes;
    const Hop hop = runHop(*th, req, options, limits_, prefix, ex, detail);
    if (auto error = hopError(hop, ex, req, prefix, detail)) return fail(*error);

    if (hop.rc == CURLE_OK && isFollowedRedirect(hop.status) && !hop.redirectUrl.empty()) {
      if (redirects == kMaxRedirects)
        return fail(curlError(prefix, CURLE_TOO_MANY_REDIRECTS,
                              "Maximum (" + std::to_string(kMaxRedirects) +
                                  ") redirects followed"));
      if (req.body != nullptr && redirectDropsBody(hop.status)) {
        req.body = nullptr;
        req.earlierHopMayHaveActed = true;
      }
      current = hop.redirectUrl;
      continue;
    }
    HttpResponse reply{hop.status,        std::move(ex.body), {}, std::move(ex.retryAfter),
                       current != url,    parts->path,        req.earlierHopMayHaveActed};
    if (hop.rc != CURLE_OK) reply.readError = curlError(prefix, hop.rc, detail).message();
    return reply;
  }
}

}  // namespace tessarock
