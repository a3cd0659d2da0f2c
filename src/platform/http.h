// HTTP over libcurl. Every HttpClient shares one transport: one connection
// pool, proxies from HTTP_PROXY/HTTPS_PROXY/NO_PROXY (or lower case) but
// never for localhost or loopback, a 30 s connect time-out (which covers the
// TLS handshake as well), gzip requested and unpacked, HTTP/2 over TLS where
// offered, at most 10 redirects (the Authorization header is not sent to
// another host), no cookies.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tessarock {

struct HttpResponse {
  long status = 0;
  std::string body;
  // Why the body broke off ("Post \"<url>\": <reason>"), when it did; the
  // body then holds what arrived before. Empty for a whole body.
  std::string readError;
  // The final reply's Retry-After header, trimmed; empty when absent.
  std::string retryAfter;
};

// How one request may be steered by its caller.
struct HttpRequestOptions {
  // Bounds this request as well as the client's own limit.
  std::optional<std::chrono::milliseconds> deadline;
  // Asked while the exchange runs; once it returns true the exchange is
  // abandoned with an error of kind ErrorKind::kCancelled.
  std::function<bool()> cancelled;
  // When set, the reply body goes here piece by piece as it arrives instead
  // of into HttpResponse::body; returning false stops the transfer.
  std::function<bool(std::string_view)> onBody;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

class HttpClient final {
 public:
  // `overall` bounds every whole exchange made with this client (connect,
  // send, wait, read); nullopt means no bound of its own.
  explicit HttpClient(std::optional<std::chrono::milliseconds> overall) : overall_(overall) {}

  // POSTs `body` (sent with its length) to `url`. `deadline`, when given,
  // bounds this request as well. Returns the status and the whole body once
  // a reply arrived; a failure while reading the body is not an error (what
  // was read counts; `readError` tells). A reply whose header section broke
  // off is a transport failure. Errors: a malformed URL, a transport failure
  // or the time limit, as "Post \"<url>\": <reason>".
  Result<HttpResponse> post(const std::string& url, const HttpHeaders& headers,
                            const std::string& body,
                            std::optional<std::chrono::milliseconds> deadline = std::nullopt) const {
    return post(url, headers, body, HttpRequestOptions{deadline, {}, {}});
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
};

}  // namespace tessarock
