// Proxies from the environment, end to end: site requests to a name that is
// not loopback go through the proxy named by HTTP_PROXY or HTTPS_PROXY (or
// their lower-case forms); loopback addresses and names in NO_PROXY never
// do. The site's name has a label over 63 bytes: the resolver refuses it
// without asking anyone, so a request that wrongly goes direct cannot leave
// this machine, and the proxy (a ScriptedServer) never resolves names.
// The scripted peer speaks through POSIX sockets.
#ifndef _WIN32

#include "e2e_support.h"
#include "fakes/fake_model_server.h"
#include "fakes/scripted_server.h"

namespace tessarock::e2e {
namespace {

using fakes::httpReply;
using fakes::ScriptedServer;

const std::string kFarHost = std::string(70, 's') + ".tessarock.test";

std::string leaseFor(const std::string& id) { return leaseReply(id, kGenerationType, 1); }

TEST(Proxy, PlainHttpSiteGoesThroughTheProxyByEitherName) {
  for (const char* name : {"HTTP_PROXY", "http_proxy"}) {
    SCOPED_TRACE(name);
    ScriptedServer proxy;
    proxy.setDefault(kLease, httpReply(200, R"({"task":null})"));
    proxy.setDefault(kReport, httpReply(200, R"({"ok":true})"));
    proxy.queue(kLease, httpReply(200, leaseFor("via-proxy")));
    const std::string site = "http://" + kFarHost;
    auto env = workerEnv(proxy);
    env["SITE_URL"] = site;
    env["LOCAL_AI_PROVIDER"] = "demo";
    env[name] = proxy.url();
    // The HTTPS proxy is not the one for a plain HTTP site.
    env["HTTPS_PROXY"] = "http://127.0.0.1:" + std::to_string(fakes::closedLocalPort());

    EXPECT_EQ(runUntilReports(proxy, env, 1), banner(site, "demo") +
                                                  "Leased via-proxy (ai_pinescript_generation)\n"
                                                  "Completed via-proxy; reward +1 credits\n");
    const auto lease = proxy.requestsTo(kLease).at(0);
    EXPECT_EQ(lease.target, site + kLease);
    EXPECT_EQ(header(lease, "Host"), kFarHost);
    EXPECT_EQ(header(lease, "Authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(lease.body, kLeaseBody);
    EXPECT_EQ(proxy.requestsTo(kReport).at(0).target, site + kReport);
  }
}

TEST(Proxy, HttpsSiteIsTunnelledThroughTheProxyByEitherName) {
  for (const char* name : {"HTTPS_PROXY", "https_proxy"}) {
    SCOPED_TRACE(name);
    ScriptedServer proxy;  // refuses every tunnel (404)
    const std::string site = "https://" + kFarHost;
    auto env = workerEnv(proxy);
    env["SITE_URL"] = site;
    env[name] = proxy.url();
    env["HTTP_PROXY"] = "http://127.0.0.1:" + std::to_string(fakes::closedLocalPort());
    fakes::WorkerProcess worker(TESSAROCK_WORKER_EXE, env);
    // A refused tunnel is a lease error like any other, and the loop goes on.
    const std::string line = "Lease error: Post \"" + site + kLease + "\": ";
    EXPECT_TRUE(worker.waitFor(
        [&](const std::string& out) {
          const auto first = out.find(line);
          return first != std::string::npos && out.find(line, first + 1) != std::string::npos;
        },
        kWait))
        << worker.output();
    worker.stop();
    const auto tunnels = proxy.requests();
    ASSERT_GE(tunnels.size(), 2u);
    EXPECT_EQ(tunnels[0].method, "CONNECT");
    EXPECT_EQ(tunnels[0].target, kFarHost + ":443");
    // The token never reaches the proxy: it travels inside the tunnel.
    EXPECT_EQ(header(tunnels[0], "Authorization"), "<absent>");
    EXPECT_EQ(worker.output().find(kToken), std::string::npos);
  }
}

TEST(Proxy, NoProxyNamesGoDirectByEitherName) {
  struct Case {
    const char* name;
    std::string value;
  };
  for (const Case& c : std::vector<Case>{{"NO_PROXY", kFarHost},
                                         {"no_proxy", "example.org, tessarock.test"},
                                         {"NO_PROXY", "localhost,*"}}) {
    SCOPED_TRACE(c.name);
    ScriptedServer proxy;
    const std::string site = "http://" + kFarHost;
    auto env = workerEnv(proxy);
    env["SITE_URL"] = site;
    env["HTTP_PROXY"] = proxy.url();
    env[c.name] = c.value;
    fakes::WorkerProcess worker(TESSAROCK_WORKER_EXE, env);
    // Direct, the name cannot be resolved.
    EXPECT_TRUE(worker.waitForOutput(
        "Lease error: Post \"" + site + kLease + "\": Couldn't resolve host name", kWait))
        << worker.output();
    worker.stop();
    EXPECT_TRUE(proxy.requests().empty());
  }
}

TEST(Proxy, LoopbackSiteAndModelServerAreNeverProxied) {
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    ScriptedServer proxy;
    fakes::FakeSite site;
    fakes::FakeModelServer ollama;
    ollama.installModel("tiny:1b");
    site.queueLease({200, leaseFor("local"), {}});
    auto env = workerEnv(site);
    std::string url = site.url();
    url.replace(url.find("127.0.0.1"), 9, host);
    env["SITE_URL"] = url;
    env["OLLAMA_HOST"] = ollama.url();
    env["OLLAMA_MODEL"] = "tiny:1b";
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"})
      env[name] = proxy.url();

    EXPECT_EQ(runUntilReports(site, env, 1), banner(url) +
                                                 "Leased local (ai_pinescript_generation)\n"
                                                 "Completed local; reward +1 credits\n");
    EXPECT_EQ(ollama.requests(fakes::kOllamaChatPath).size(), 1u);
    EXPECT_TRUE(proxy.requests().empty());
  }
}

}  // namespace
}  // namespace tessarock::e2e

#endif  // _WIN32
