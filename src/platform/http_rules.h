// The rules of the HTTP transport that need no connection: which redirect
// keeps the Authorization header, which requests go through a proxy, and
// what a failed transfer proves about the request. The curl driver
// (http.cpp) asks these and decides nothing of the kind itself.
//
// They live beside the driver rather than in base/ because they speak curl's
// language: the NO_PROXY list is written in curl's dialect, the failures are
// curl's result codes, and loopback addresses are read with the socket
// library's own parser.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tessarock {

// Whether a redirect from `fromHost` (the host first asked) to `toHost` over
// `toScheme` still carries the Authorization header: the same host or a
// subdomain of it, and never plain http once any hop was https (`sawHttps`).
bool redirectKeepsAuthorization(std::string_view fromHost, std::string_view toHost,
                                std::string_view toScheme, bool sawHttps);

// Whether a reply with `status` sends the request on: every 3xx but 304
// (Not Modified), when it names where to.
bool isFollowedRedirect(long status);

// Whether a redirect with `status` turns a POST into a GET without a body:
// 301, 302 and 303 do, as browsers and curl have it; 307 and 308 send the
// same request again on purpose.
bool redirectDropsBody(long status);

// Whether `host` (as in a URL, IPv6 in brackets) is this machine's loopback,
// which is never reached through a proxy.
bool isLoopbackHost(std::string_view host);

// NO_PROXY as curl reads it, for a request to `port`: entries with a port
// count only for that port, "*.example.app" reads as ".example.app", and a
// "*" entry anywhere in the list (with or without the port) exempts every
// host ("*", curl's own way of saying so).
std::string noProxyForCurl(std::string_view noProxy, std::string_view port);

// The proxy settings as the environment gives them (upper-case name first).
struct ProxySettings {
  std::string httpProxy;   // HTTP_PROXY / http_proxy
  std::string httpsProxy;  // HTTPS_PROXY / https_proxy
  std::string noProxy;     // NO_PROXY / no_proxy
};

// What curl is told for one request: the proxy ("" for none) and the hosts
// that bypass it, in curl's dialect.
struct ProxyRoute {
  std::string proxy;
  std::string noProxy;
};

// The route of a request to `scheme`://`host`:`port`: the proxy of its
// scheme, except for loopback, which never goes through one.
ProxyRoute proxyRoute(std::string_view scheme, std::string_view host, std::string_view port,
                      const ProxySettings& settings);

// How far one hop of an exchange had gone when it failed.
struct HopProgress {
  // Request bytes curl counts as sent; a CONNECT to a proxy counts too.
  long requestBytes = 0;
  // Of those, the bytes of the CONNECT request to a proxy.
  long proxyBytes = 0;
  // Body bytes handed to curl.
  std::size_t bodyBytes = 0;
  // An earlier hop was a POST that the server answered with 301, 302 or 303:
  // it may have acted on it, whatever happens to this hop.
  bool earlierHopMayHaveActed = false;
};

// The kind of a failed transfer: ErrorKind::kNotSent when the failure proves
// that the server never saw the request (nothing connected, or no byte of
// the request had reached the server, a proxy's CONNECT aside), otherwise
// ErrorKind::kOther.
ErrorKind failureKind(CURLcode rc, const HopProgress& progress);

// Whether `rc` is a failure that can only happen while the reply body is
// being read: once a whole header section arrived, the reply counts and the
// failure only cuts its body short.
bool isBodyReadFailure(CURLcode rc);

}  // namespace tessarock
