/*
 * Decides redirect, proxy and failure questions from the arguments alone: nothing here opens a
 * connection, resolves a name or keeps state between calls. proxyRoute ties two of the helpers
 * together: isLoopbackHost may end it early with an empty route, otherwise noProxyForCurl rewrites
 * the bypass list for the port. The failure rules read only curl's result code and, for
 * failureKind, the hop's counters.
 */
#include "platform/http_rules.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <cstring>

#include "base/text.h"

namespace tessarock {

bool redirectKeepsAuthorization(std::string_view fromHost, std::string_view toHost,
                                std::string_view toScheme, bool sawHttps) {
  if (sawHttps && toScheme != "https") return false;
  const std::string from = lowerASCII(fromHost);
  const std::string to = lowerASCII(toHost);
  if (to == from) return true;
  // The dot check stops look-alikes: from "example.com", "api.example.com" has '.' at index 15 -
  // 11 - 1 = 3 and passes, while "badexample.com" has 'd' there and fails.
  return !from.empty() && to.size() > from.size() && to.ends_with(from) &&
         to[to.size() - from.size() - 1] == '.';
}

bool isFollowedRedirect(long status) { return status >= 300 && status <= 399 && status != 304; }

bool redirectDropsBody(long status) { return status == 301 || status == 302 || status == 303; }

bool isLoopbackHost(std::string_view hostIn) {
  std::string host = lowerASCII(hostIn);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  // The zone goes before parsing, so "[fe80::1%eth0]" is read as "fe80::1".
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
  // The last entry sets start to size + 1, which ends the loop.
  while (start <= noProxy.size()) {
    std::size_t end = noProxy.find(',', start);
    if (end == std::string_view::npos) end = noProxy.size();
    std::string_view entry = trimSpace(noProxy.substr(start, end - start));
    start = end + 1;
    if (entry.empty()) continue;
    std::string_view host = entry;
    std::string_view entryPort;
    // A port is split off only after brackets or at a lone colon, so a bare "::1" stays whole.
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
    // For port "443", "a.com:443" becomes "a.com" and "a.com:80" is dropped.
    if (!entryPort.empty() && entryPort != port) continue;
    // curl reads "*" as every host only when it is the whole list.
    if (host == "*") return "*";
    if (host.starts_with("*.")) host.remove_prefix(1);
    if (host.empty()) continue;
    if (!out.empty()) out += ',';
    out += host;
  }
  return out;
}

ProxyRoute proxyRoute(std::string_view scheme, std::string_view host, std::string_view port,
                      const ProxySettings& settings) {
  if (isLoopbackHost(host)) return {};
  return {scheme == "https" ? settings.httpsProxy : settings.httpProxy,
          noProxyForCurl(settings.noProxy, port)};
}

ErrorKind failureKind(CURLcode rc, const HopProgress& progress) {
  // This comes before the switch because even a refused connection on a later hop proves nothing
  // about the first POST.
  if (progress.earlierHopMayHaveActed) return ErrorKind::kOther;
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return ErrorKind::kNotSent;
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SSL_CONNECT_ERROR: {
      // What went to a proxy to open a tunnel never reached the server.
      const bool reachedServer =
          progress.requestBytes > progress.proxyBytes || progress.bodyBytes > 0;
      // With 200 request bytes, all 200 of them CONNECT, and no body, the result is kNotSent; one
      // byte more makes it kOther.
      return reachedServer ? ErrorKind::kOther : ErrorKind::kNotSent;
    }
    default:
      return ErrorKind::kOther;
  }
}

// Some of these codes also occur before any reply, so the caller must already know that the
// headers arrived.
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

}  // namespace tessarock
