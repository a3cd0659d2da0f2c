/*
 * Runs the HTTP client against small loopback servers to pin down gzip, proxy choice, redirects,
 * deadlines and error texts. A test starts servers whose handlers script the replies, sends
 * requests through a client, then compares the reply with what the servers recorded. That record
 * is filled on server threads and read by the test, so a mutex guards it. Proxy variables belong
 * to the whole process, so the fixture clears them before and after its tests.
 */
#include "platform/http.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <thread>

#include "fakes/env_vars.h"

namespace tessarock {
namespace {

// A label over 63 bytes: the resolver refuses the name before asking anyone,
// so a request that wrongly bypasses the proxy cannot leave this machine.
const std::string kFarHost = std::string(70, 'x') + ".example";

// Keeps a copy of what it receives besides answering, so a test can check both ends of an
// exchange.
class Server final {
 public:
  explicit Server(std::function<void(const httplib::Request&, httplib::Response&)> fn)
      : fn_(std::move(fn)) {
    // With one request per connection, no worker is left waiting on an idle kept-alive connection
    // when the destructor stops the server.
    server_.set_keep_alive_max_count(1);
    auto h = [this](const httplib::Request& req, httplib::Response& res) {
      {
        // The lock covers the record alone, so a handler that sleeps does not hold up seen(), and
        // the request is recorded before its reply can reach the client.
        std::lock_guard lock(mu_);
        seen_.push_back(req);
      }
      fn_(req, res);
    };
    server_.Post(".*", h);
    server_.Get(".*", h);
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The wait below lets the constructor return only once the loop runs, so that stop() in the
    // destructor finds a running server and join() can finish.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Server() {
    // stop() has to come first, or join() would wait for ever. After the join no handler can touch
    // members about to be destroyed.
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port_);
  }
  std::vector<httplib::Request> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::function<void(const httplib::Request&, httplib::Response&)> fn_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<httplib::Request> seen_;
};

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v :
         {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"})
      unsetenv(v);
  }
  void TearDown() override { SetUp(); }
  // Built before a test body sets a proxy variable, yet expected to follow it, so the environment
  // has to be read per request and not in the constructor.
  const HttpClient client_{std::chrono::seconds(10)};
};

// What the transport asks of the library is there: TLS, gzip and HTTP/2
// (the Windows build links a libcurl of its own making, with Schannel).
TEST(HttpTransport, LibraryHasTlsGzipAndHttp2) {
  const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
  EXPECT_NE(v->features & CURL_VERSION_SSL, 0) << v->version;
  EXPECT_NE(v->features & CURL_VERSION_LIBZ, 0) << v->version;
  EXPECT_NE(v->features & CURL_VERSION_HTTP2, 0) << v->version;
#ifdef _WIN32
  EXPECT_NE(std::string(v->ssl_version).find("Schannel"), std::string::npos) << v->ssl_version;
#endif
}

TEST_F(HttpTest, GzipRepliesArriveUnpackedAndBodiesGoWithALength) {
  // Repetitive, so it shrinks well under gzip. The reply must come back as 20010 bytes: 8 before
  // the padding, 20000 of it and 2 after.
  const std::string big(20000, 'a');
  Server server([&](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"pad\":\"" + big + "\"}", "application/json");
  });
  auto r = client_.post(server.url() + "/x", {{"Content-Type", "application/json"}}, "{\"k\":1}");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"pad\":\"" + big + "\"}");
  const auto req = server.seen().at(0);
  EXPECT_EQ(req.get_header_value("Accept-Encoding"), "gzip");
  EXPECT_EQ(req.get_header_value("Content-Length"), "7");
  EXPECT_EQ(req.body, "{\"k\":1}");
}

TEST_F(HttpTest, ProxyFromTheEnvironmentButNeverForLoopback) {
  Server proxy([](const httplib::Request&, httplib::Response& res) {
    res.set_content("via proxy", "text/plain");
  });
  Server direct([](const httplib::Request&, httplib::Response& res) {
    res.set_content("direct", "text/plain");
  });
  setenv("http_proxy", proxy.url().c_str(), 1);
  auto farReply = client_.post("http://" + kFarHost + "/api", {}, "");
  ASSERT_TRUE(farReply.has_value()) << farReply.error().message();
  EXPECT_EQ(farReply->body, "via proxy");
  EXPECT_EQ(proxy.seen().at(0).get_header_value("Host"), kFarHost);

  for (const std::string host : {"127.0.0.1", "localhost"}) {
    auto nearReply = client_.post(direct.url(host) + "/api", {}, "");
    ASSERT_TRUE(nearReply.has_value()) << nearReply.error().message();
    EXPECT_EQ(nearReply->body, "direct") << host;
  }

  // The upper-case name is read too, and NO_PROXY exempts a host.
  unsetenv("http_proxy");
  setenv("HTTP_PROXY", proxy.url().c_str(), 1);
  setenv("NO_PROXY", kFarHost.c_str(), 1);
  auto exempt = client_.post("http://" + kFarHost + "/api", {}, "");
  // Exempt from the proxy, the request goes to the resolver, which refuses the name. The proxy's
  // count stays at 1, from the first request above.
  EXPECT_FALSE(exempt.has_value());
  EXPECT_EQ(proxy.seen().size(), 1u);
}

TEST_F(HttpTest, RedirectsKeepAuthorizationOnlyOnTheSameHost) {
  Server target([](const httplib::Request&, httplib::Response& res) {
    res.set_content("landed", "text/plain");
  });
  Server origin([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/same") {
      res.status = 307;
      res.set_header("Location", "/other-host");
    } else if (req.path == "/other-host") {
      res.status = 307;
      res.set_header("Location", target.url("localhost") + "/final");
    } else if (req.path == "/loop") {
      res.status = 307;
      res.set_header("Location", "/loop");
    }
  });
  auto r = client_.post(origin.url() + "/same", {{"Authorization", "Bearer t0k"}}, "{}");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->body, "landed");
  const auto hops = origin.seen();
  ASSERT_EQ(hops.size(), 2u);
  EXPECT_EQ(hops[1].get_header_value("Authorization"), "Bearer t0k");
  EXPECT_EQ(hops[1].body, "{}");
  EXPECT_FALSE(target.seen().at(0).has_header("Authorization"));

  // /loop points to itself, so the call can end only if the client limits the redirects it
  // follows.
  auto loop = client_.post(origin.url() + "/loop", {}, "");
  ASSERT_FALSE(loop.has_value());
  EXPECT_NE(loop.error().message().find("redirects"), std::string::npos) << loop.error().message();
}

// Names under a label over 63 bytes, pinned to loopback for the client under
// test: should a pin ever be missed, the resolver refuses them unasked.
const std::string kApex = std::string(70, 'a') + ".example";
const std::string kWww = "www." + kApex;
const std::string kStranger = std::string(70, 's') + ".example";

std::string pin(const std::string& host, int port) {
  return host + ":" + std::to_string(port) + ":127.0.0.1";
}

// Takes what follows the last colon, which is the port because Server::url() adds no path.
int portOf(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

// A site that moves to its www. name keeps its token; another host never
// gets it; 301, 302 and 303 turn the POST into a bodiless GET, 307 and 308
// send it again.
TEST_F(HttpTest, RedirectsKeepAuthorizationForTheHostAndItsSubdomains) {
  Server target([](const httplib::Request&, httplib::Response& res) {
    res.set_content("landed", "text/plain");
  });
  const int targetPort = portOf(target.url());
  Server origin([&](const httplib::Request& req, httplib::Response& res) {
    // The path carries the case: for /h/303 the second slash is at index 2, so substr(1, 1) gives
    // the host h, and the text after the last slash gives status 303.
    const std::string to = req.path.substr(1, req.path.find('/', 1) - 1);
    res.status = std::stoi(req.path.substr(req.path.rfind('/') + 1));
    res.set_header("Location", "http://" + to + ":" + std::to_string(targetPort) + "/landed");
  });
  const int originPort = portOf(origin.url());
  HttpTransportLimits limits;
  // A pin covers one port, so the apex is pinned on the origin's port and the two destinations on
  // the target's. The stranger leads to the same server, where a token sent to it by mistake would
  // be seen.
  limits.pinnedHosts = {pin(kApex, originPort), pin(kWww, targetPort),
                        pin(kStranger, targetPort)};
  const HttpClient client(std::chrono::seconds(10), limits);
  struct Case {
    std::string to;
    int status;
    std::string method;
    std::string body;
    bool auth;
  } cases[] = {
      {kWww, 307, "POST", "{\"r\":1}", true},  {kWww, 308, "POST", "{\"r\":1}", true},
      {kWww, 301, "GET", "", true},            {kWww, 302, "GET", "", true},
      {kWww, 303, "GET", "", true},            {kStranger, 307, "POST", "{\"r\":1}", false},
      {kStranger, 303, "GET", "", false},
  };
  // Case i is the target's request i, since a case lands there once. A failed ASSERT leaves the
  // test, so the two counts cannot drift apart.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.to.substr(0, 4) + " " + std::to_string(c.status));
    const std::string url = "http://" + kApex + ":" + std::to_string(originPort) + "/" + c.to +
                            "/" + std::to_string(c.status);
    auto r = client.post(url, {{"Authorization", "Bearer t0k"}}, "{\"r\":1}");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->body, "landed");
    const auto landed = target.seen().at(i);
    EXPECT_EQ(landed.method, c.method);
    EXPECT_EQ(landed.body, c.body);
    EXPECT_EQ(landed.get_header_value("Host"), c.to + ":" + std::to_string(targetPort));
    // get_header_value gives "" for a missing header, which is what the stranger rows compare
    // with.
    EXPECT_EQ(landed.get_header_value("Authorization"), c.auth ? "Bearer t0k" : "");
  }
}

// NO_PROXY entries with a port or a leading "*." exempt the hosts they name,
// a "*" entry anywhere every host; loopback in any writing never goes through the proxy.
TEST_F(HttpTest, NoProxyWithPortsWildcardsAndEveryLoopback) {
  Server proxy([](const httplib::Request&, httplib::Response& res) {
    res.set_content("via proxy", "text/plain");
  });
  Server direct([](const httplib::Request&, httplib::Response& res) {
    res.set_content("direct", "text/plain");
  });
  const int port = portOf(direct.url());
  HttpTransportLimits limits;
  limits.pinnedHosts = {pin(kApex, port), pin(kWww, port), pin("localhost", port),
                        pin("localhost.", port)};
  const HttpClient client(std::chrono::seconds(10), limits);
  setenv("http_proxy", proxy.url().c_str(), 1);
  // Built with append: GCC 12 warns (-Wrestrict) on "literal" + string here.
  std::string p = ":";
  p += std::to_string(port);
  // An entry with a port exempts that port alone, so the two rows ending in :1 stay on the proxy.
  // A * also counts after other entries and after a space. The rows with an empty list show that
  // loopback needs no entry.
  struct Case {
    std::string noProxy, host, want;
  } cases[] = {
      {kApex + p, kApex, "direct"},
      {kApex + ":1", kApex, "via proxy"},
      {"*." + kApex, kWww, "direct"},
      {"*." + kApex, kStranger, "via proxy"},
      {"localhost,*", kApex, "direct"},
      {"other.example, *" + p, kWww, "direct"},
      {"*:1", kApex, "via proxy"},
      {"", "localhost.", "direct"},
      {"", "[::ffff:127.0.0.1]", "not via proxy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.noProxy + " " + c.host);
    setenv("NO_PROXY", c.noProxy.c_str(), 1);
    // Earlier rows have already used the proxy, so the mapped address is judged by whether this
    // count grows.
    const std::size_t proxied = proxy.seen().size();
    auto r = client.post("http://" + c.host + p + "/x", {}, "");
    if (c.want == "not via proxy") {
      // Reaching an IPv4 listener through a mapped address needs a dual
      // stack; what matters is that the proxy was not asked.
      if (r) {
        EXPECT_EQ(r->body, "direct");
      }
      EXPECT_EQ(proxy.seen().size(), proxied);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->body, c.want);
  }
}

TEST_F(HttpTest, DeadlinesAndBadAddressesAreErrors) {
  Server slow([](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    res.set_content("late", "text/plain");
  });
  // The 200 ms given for this call override the client's own 10 s, and the handler answers only
  // after 1500 ms.
  auto late = client_.post(slow.url() + "/", {}, "", std::chrono::milliseconds(200));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message().rfind("Post \"" + slow.url() + "/\": Timeout was reached", 0),
            0u)
      << late.error().message();

  // No scheme, a scheme other than HTTP, and no address at all: the error still quotes the given
  // text, so the last one starts with Post "": before the reason.
  for (const char* bad : {"not a url", "ftp://127.0.0.1/x", ""}) {
    auto r = client_.post(bad, {}, "");
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message().rfind(std::string("Post \"") + bad + "\": ", 0), 0u)
        << r.error().message();
  }
}

}  // namespace
}  // namespace tessarock
