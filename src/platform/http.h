// HTTP over libcurl. Every HttpClient shares one transport: one connection
// pool, proxies from HTTP_PROXY/HTTPS_PROXY/NO_PROXY (or lower case) but
// never for localhost or loopback, a 30 s connect time-out (a proxy's tunnel
// included) and 10 s for the TLS handshake, counted once there is a
// connection to shake hands over (through a proxy: once the tunnel is
// open), gzip requested and unpacked, HTTP/2 over TLS where offered, no
// cookies, replies read whole up to 64 MB. Redirects are followed here, not
// by curl: at most 10, the Authorization header kept only for the same host
// or its subdomains and never sent over plain http after https. A POST body
// is handed to curl only once per hop: curl never sends it again by itself
// on a fresh connection. The rules among these that need no connection are
// in platform/http_rules.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tessarock {

// The largest reply body read into memory. The largest lease the worker
// meets (a scan of 100,000 candidates) is about 6 MB; ten times that still
// fits, and no honest site or model server comes near it.
inline constexpr std::size_t kMaxReplyBytes = std::size_t{64} * 1024 * 1024;

// Fixed limits of the transport. The program always uses the defaults; tests
// build clients with short ones and with host names pinned to loopback.
struct HttpTransportLimits {
  std::chrono::milliseconds tlsHandshake{10000};
  std::size_t maxReplyBytes = kMaxReplyBytes;
  // "host:port:address" entries answered without asking any resolver.
  std::vector<std::string> pinnedHosts;
};

struct HttpResponse {
  long status = 0;
  std::string body;
  // Why the body broke off ("Post \"<url>\": <reason>"), when it did; the
  // body then holds what arrived before. Empty for a whole body.
  std::string readError;
  // The final reply's Retry-After header, trimmed; empty when absent.
  std::string retryAfter;
  // A redirect led to another address, and the path there that gave the
  // final reply ("/a/b" of "https://host/a/b?q").
  bool redirected = false;
  std::string path;
  // A hop answered the POST with 301, 302 or 303: the server may have acted
  // on it, whatever the final reply says.
  bool postRedirected = false;
};

// How one request may be steered by its caller.
struct HttpRequestOptions {
  // Bounds this request as well as the client's own limit.
  std::optional<std::chrono::milliseconds> deadline;
  // Asked while the exchange runs, a few times a second at least; once it
  // returns true the exchange is abandoned with an error of kind
  // ErrorKind::kCancelled within a tenth of a second or so.
  std::function<bool()> cancelled;
  // When set, the reply body goes here piece by piece as it arrives instead
  // of into HttpResponse::body; returning false stops the transfer. The reply
  // cap does not apply: the caller decides how much it takes.
  std::function<bool(std::string_view)> onBody;
  // Called on the caller's thread at the moment the request can first reach
  // the server: once a connection (a proxy's tunnel included) is open and
  // before the first byte of the request goes out, on every hop. Until it
  // was called, nothing of the request can have reached anyone, whatever
  // ends the exchange (a stop included).
  std::function<void()> beforeSend;
  // Called on the caller's thread the moment a reply's status line arrives
  // (not an interim 1xx, not a proxy's answer to CONNECT), before its
  // headers and body: the status, and whether an earlier hop answered the
  // POST with 301, 302 or 303. Lets the caller act on a refusal at once.
  std::function<void(long status, bool postRedirected)> onStatus;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

class HttpClient final {
 public:
  // `overall` bounds every whole exchange made with this client (connect,
  // send, wait, read); nullopt means no bound of its own.
  explicit HttpClient(std::optional<std::chrono::milliseconds> overall,
                      HttpTransportLimits limits = {})
      : overall_(overall), limits_(std::move(limits)) {}

  // POSTs `body` (sent with its length) to `url`. `deadline`, when given,
  // bounds this request as well. Returns the status and the whole body once
  // a reply arrived; a failure while reading the body is not an error (what
  // was read counts; `readError` tells). A reply whose header section broke
  // off is a transport failure. Errors: a malformed URL, a transport failure
  // or the time limit, as "Post \"<url>\": <reason>"; a reply over the cap
  // as "Post \"<url>\": reply larger than 64 MB". A failure that proves the
  // request never reached the server (refused, unresolved, connect or TLS
  // handshake time-out, reset before any byte was sent, a tunnel the proxy
  // would not open) has the kind ErrorKind::kNotSent; after a POST was
  // redirected with 301, 302 or 303 no failure is.
  Result<HttpResponse> post(const std::string& url, const HttpHeaders& headers,
                            const std::string& body,
                            std::optional<std::chrono::milliseconds> deadline = std::nullopt) const {
    HttpRequestOptions options;
    options.deadline = deadline;
    return post(url, headers, body, options);
  }
  Result<HttpResponse> post(const std::string& url, const HttpHeaders& headers,
                            const std::string& body, const HttpRequestOptions& options) const;

  // GETs `url`, with the rules of post; errors read "Get \"<url>\": <reason>".
  Result<HttpResponse> get(const std::string& url, const HttpHeaders& headers,
                           const HttpRequestOptions& options) const;

 private:
  Result<HttpResponse> perform(std::string_view verb, const std::string& url,
                               const HttpHeaders& headers, const std::string* body,
                               const HttpRequestOptions& options) const;

  std::optional<std::chrono::milliseconds> overall_;
  HttpTransportLimits limits_;
};

}  // namespace tessarock
