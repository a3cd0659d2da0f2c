/*
 * Tables pin down the decisions around an HTTP request that need no network: whether a redirect is
 * followed and keeps its body and Authorization, which proxy a host gets, and whether a failure
 * proves that the request never left. The rules build on each other: proxyRoute gives loopback
 * hosts no proxy and hands out the no-proxy list already reduced to the entries for the port.
 */
#include "platform/http_rules.h"

#include <gtest/gtest.h>

namespace tessarock {
namespace {

TEST(HttpRules, AuthorizationFollowsTheHostAndItsSubdomainsOverHttpsOnly) {
  struct Case {
    std::string from, to, scheme;
    bool sawHttps, keeps;
  } cases[] = {
      {"example.app", "example.app", "https", true, true},
      {"example.app", "www.example.app", "https", true, true},
      {"Example.App", "API.example.app", "http", false, true},
      {"example.app", "www.example.app", "http", true, false},
      {"example.app", "example.app", "http", true, false},
      {"example.app", "badexample.app", "https", true, false},
      {"www.example.app", "example.app", "https", true, false},
      {"example.app", "example.app.evil", "https", true, false},
      {"127.0.0.1", "localhost", "http", false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(redirectKeepsAuthorization(c.from, c.to, c.scheme, c.sawHttps), c.keeps)
        << c.from << " -> " << c.scheme << "://" << c.to;
}

// Only 301, 302 and 303 drop the body. 300, 307 and 308 are followed with it, while 304 is not
// followed although it lies in the same range.
TEST(HttpRules, WhichRedirectsAreFollowedAndWhichDropTheBody) {
  struct Case {
    long status;
    bool followed, dropsBody;
  } cases[] = {
      {301, true, true},   {302, true, true},   {303, true, true},   {307, true, false},
      {308, true, false},  {300, true, false},  {304, false, false}, {200, false, false},
      {299, false, false}, {400, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isFollowedRedirect(c.status), c.followed) << c.status;
    EXPECT_EQ(redirectDropsBody(c.status), c.dropsBody) << c.status;
  }
}

TEST(HttpRules, LoopbackInEveryWriting) {
  for (const char* host : {"localhost", "LOCALHOST", "localhost.", "127.0.0.1", "127.9.8.7",
                           "[::1]", "[0:0:0:0:0:0:0:1]", "[::ffff:127.0.0.1]", "[::ffff:7f00:1]"})
    EXPECT_TRUE(isLoopbackHost(host)) << host;
  for (const char* host : {"example.app", "128.0.0.1", "[::2]", "[::ffff:10.0.0.1]",
                           "localhost.example", "127.example", ""})
    EXPECT_FALSE(isLoopbackHost(host)) << host;
}

TEST(HttpRules, NoProxyEntriesWithPortsAndWildcards) {
  struct Case {
    std::string noProxy, port, want;
  } cases[] = {
      {"a.app:8443, *.b.app ,c.app:80,[::1]:8443,[fe80::1],10.0.0.0/8,::2", "8443",
       "a.app,.b.app,::1,fe80::1,10.0.0.0/8,::2"},
      {"a.app:8443,,c.app:80", "80", "c.app"},
      {"", "80", ""},
      // A "*" entry exempts every host, wherever it stands in the list.
      {"*", "443", "*"},
      {"localhost,*", "443", "*"},
      {"a.app, * ,b.app", "80", "*"},
      {"a.app,*:443", "443", "*"},
      {"a.app,*:443", "80", "a.app"},
  };
  // An entry with a port survives only if the port matches, and then loses it: for 8443,
  // "a.app:8443" becomes "a.app" and "c.app:80" goes. Brackets and the star of "*.b.app" are
  // removed, and the colons of a bare "::2" are not read as a port. A "*" has to replace the whole
  // list because libcurl honours it only when it stands alone.
  for (const auto& c : cases)
    EXPECT_EQ(noProxyForCurl(c.noProxy, c.port), c.want) << c.noProxy << " for " << c.port;
}

TEST(HttpRules, ProxyOfTheSchemeButNeverForLoopback) {
  // The port on the no-proxy entry shows that the list is reduced for each request: port 443
  // yields "a.app", port 80 an empty list.
  const ProxySettings settings{"http://plain:3128", "http://tls:3128", "a.app:443"};
  struct Case {
    std::string scheme, host, port;
    ProxyRoute want;
  } cases[] = {
      {"http", "site.app", "80", {"http://plain:3128", ""}},
      {"https", "site.app", "443", {"http://tls:3128", "a.app"}},
      {"https", "localhost", "443", {"", ""}},
      {"http", "[::1]", "8080", {"", ""}},
      {"http", "127.0.0.2", "80", {"", ""}},
  };
  for (const auto& c : cases) {
    const ProxyRoute route = proxyRoute(c.scheme, c.host, c.port, settings);
    EXPECT_EQ(route.proxy, c.want.proxy) << c.scheme << "://" << c.host;
    EXPECT_EQ(route.noProxy, c.want.noProxy) << c.scheme << "://" << c.host;
  }
  EXPECT_EQ(proxyRoute("https", "site.app", "443", {}).proxy, "");
}

// Which failures prove that the server never saw the request.
TEST(HttpRules, FailuresThatProveNothingWasSent) {
  constexpr ErrorKind kNot = ErrorKind::kNotSent;
  constexpr ErrorKind kMay = ErrorKind::kOther;
  struct Case {
    CURLcode rc;
    // In order: request bytes, the part of them that went to the proxy, body bytes, and whether an
    // earlier hop may have acted. The first includes the second, so {90, 90} means nothing went
    // past the CONNECT, while {210, 90} means 120 bytes did.
    HopProgress progress;
    ErrorKind want;
  } cases[] = {
      {CURLE_COULDNT_RESOLVE_HOST, {}, kNot},
      {CURLE_COULDNT_RESOLVE_PROXY, {}, kNot},
      {CURLE_COULDNT_CONNECT, {}, kNot},
      {CURLE_OPERATION_TIMEDOUT, {}, kNot},
      {CURLE_SSL_CONNECT_ERROR, {}, kNot},
      {CURLE_SEND_ERROR, {}, kNot},
      {CURLE_GOT_NOTHING, {}, kNot},
      // Any byte of the request on its way: the server may have it.
      {CURLE_OPERATION_TIMEDOUT, {120, 0, 0, false}, kMay},
      {CURLE_RECV_ERROR, {120, 0, 0, false}, kMay},
      {CURLE_SEND_ERROR, {0, 0, 7, false}, kMay},
      {CURLE_GOT_NOTHING, {120, 0, 7, false}, kMay},
      // A CONNECT to a proxy is not the request: a tunnel refused or stalled
      // proves nothing reached the server; bytes past the CONNECT may have.
      {CURLE_RECV_ERROR, {90, 90, 0, false}, kNot},
      {CURLE_OPERATION_TIMEDOUT, {90, 90, 0, false}, kNot},
      {CURLE_OPERATION_TIMEDOUT, {210, 90, 0, false}, kMay},
      // After a POST answered 301, 302 or 303, nothing proves anything.
      {CURLE_COULDNT_CONNECT, {0, 0, 0, true}, kMay},
      {CURLE_OPERATION_TIMEDOUT, {0, 0, 0, true}, kMay},
      // Failures that come only once the exchange is under way.
      {CURLE_PARTIAL_FILE, {}, kMay},
      {CURLE_WRITE_ERROR, {}, kMay},
      {CURLE_HTTP2, {}, kMay},
  };
  for (const auto& c : cases)
    EXPECT_EQ(failureKind(c.rc, c.progress), c.want)
        << curl_easy_strerror(c.rc) << " after " << c.progress.requestBytes << " request bytes ("
        << c.progress.proxyBytes << " to the proxy), " << c.progress.bodyBytes << " body bytes"
        << (c.progress.earlierHopMayHaveActed ? ", after a redirected POST" : "");
}

}  // namespace
}  // namespace tessarock
