// The built worker against a site that misbehaves in the ways a network peer
// can: each fault gives one clear console line, the loop goes on leasing,
// and the tasks that follow are run and reported as usual.
// The scripted peer speaks through POSIX sockets.
#ifndef _WIN32

#include <map>
#include <sstream>

#include "e2e_support.h"
#include "fakes/scripted_server.h"

namespace tessarock::e2e {
namespace {

using fakes::httpReply;
using fakes::RawReply;
using fakes::rawReply;
using fakes::ScriptedServer;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string paddedLease(const std::string& id, const std::string& padding = "") {
  return leaseReply(id, kGenerationType, 3, R"({"pad":")" + padding + R"("})");
}

std::map<std::string, std::string> demoEnv(const ScriptedSite& site) {
  auto env = workerEnv(site);
  env["LOCAL_AI_PROVIDER"] = "demo";
  return env;
}

// Every lease reply of this table is a lease error with the line shown (a
// line ending in "..." is matched up to there, after the lease URL for
// "Post" lines: curl words the cause); then the next lease is made.
TEST(SiteFaults, BrokenLeaseRepliesAreLeaseErrorsAndTheLoopGoesOn) {
  ScriptedSite site;
  site.server.setDefault("/loop", httpReply(307, "", {"Location: /loop"}));
  const std::string post = "Post \"" + site.url() + kLease + "\": ";
  const std::string bigTask = paddedLease("big", std::string(30u << 20, 'p'));
  struct Case {
    const char* what;
    RawReply reply;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"closed without a word", rawReply(""), post + "Server returned nothing..."},
      {"closed inside the header", rawReply("HTTP/1.1 200 OK\r\nContent-Len"),
       post + "connection closed before the end of the reply header"},
      {"closed inside the body",
       rawReply("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"task\":{\"id\":\"cut"),
       "lease reply: invalid JSON: parse error at line 1, column 19: syntax error while parsing "
       "value - invalid string: missing closing quote; last read: '\"cut'"},
      {"truncated JSON", httpReply(200, R"({"task":{"id":"t)"),
       "lease reply: invalid JSON: parse error at line 1, column 17: syntax error while parsing "
       "value - invalid string: missing closing quote; last read: '\"t'"},
      {"not JSON", httpReply(200, "<html>oops</html>"),
       "lease reply: invalid JSON: parse error at line 1, column 1: syntax error while parsing "
       "value - invalid literal; last read: '<'"},
      {"a JSON array", httpReply(200, "[]"),
       "lease reply: cannot read array as lease reply (want object)"},
      // A body that is not gzip must not pass for an empty reply (no task):
      // the task it carries would be lost without a word.
      {"claims gzip, holds a task", httpReply(200, paddedLease("gz"), {"Content-Encoding: gzip"}),
       post + "Unrecognized or bad HTTP Content or Transfer-Encoding..."},
      {"claims gzip, holds nothing", httpReply(200, "", {"Content-Encoding: gzip"}), ""},
      {"30 MB that are not JSON", httpReply(200, std::string(30u << 20, 'x')),
       "lease reply: invalid JSON: parse error at line 1, column 1: syntax error while parsing "
       "value - invalid literal; last read: 'x'"},
      {"redirect loop", httpReply(307, "", {"Location: /loop"}),
       post + "Number of redirects hit maximum amount (Maximum (10) redirects followed)"},
      {"404 without a body", httpReply(404, ""), "/api/worker/tasks/lease returned 404: "},
      {"500 without a body", httpReply(500, ""), "/api/worker/tasks/lease returned 500: "},
      {"400 with a body", httpReply(400, "  {\"error\":\"bad request\"}\n"),
       "/api/worker/tasks/lease returned 400: {\"error\":\"bad request\"}"},
      {"502 with a page", httpReply(502, "<html><body>Bad gateway</body></html>\r\n"),
       "/api/worker/tasks/lease returned 502: <html><body>Bad gateway</body></html>"},
      {"a task of 30 MB", httpReply(200, bigTask), ""},
  };
  // An empty lease after each fault: every error is the first in a row,
  // so the next lease follows after the poll interval, not a longer wait.
  for (const auto& c : cases) {
    site.server.queue(kLease, c.reply);
    site.server.queue(kLease, httpReply(200, R"({"task":null})"));
  }
  site.server.queue(kLease, httpReply(200, paddedLease("after")));

  const std::string out = runUntilReports(site, demoEnv(site), 2);
  const auto got = lines(out);
  const std::size_t bannerLines = 6;
  std::size_t i = bannerLines;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.line.empty()) continue;  // checked below
    ASSERT_LT(i, got.size()) << out.substr(0, 4000);
    const std::string want = "Lease error: " + c.line;
    if (want.ends_with("...")) {
      EXPECT_EQ(got[i].substr(0, want.size() - 3), want.substr(0, want.size() - 3));
    } else {
      EXPECT_EQ(got[i], want);
    }
    ++i;
  }
  // The empty gzip reply has nothing to unpack: it is the empty lease reply
  // of a site without work, which is no error.
  EXPECT_EQ(std::vector<std::string>(got.begin() + static_cast<std::ptrdiff_t>(i), got.end()),
            (std::vector<std::string>{
                "Leased big (ai_pinescript_generation)", "Completed big; reward +3 credits",
                "Leased after (ai_pinescript_generation)", "Completed after; reward +3 credits"}))
      << out.substr(0, 4000);
  const auto reports = site.server.requestsTo(kReport);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_NE(reports[0].body.find(R"("taskId":"big")"), std::string::npos);
  // Every attempt carried the same bytes; no lease was retried by itself.
  const auto leases = site.server.requestsTo(kLease);
  EXPECT_GE(leases.size(), cases.size() + 1);
  for (const auto& l : leases) EXPECT_EQ(l.body, kLeaseBody);
}

// A redirect keeps the token only on the same host ("localhost" is another
// host than "127.0.0.1" to the worker, though the same machine).
TEST(SiteFaults, RedirectsCarryTheTokenToTheSameHostOnly) {
  ScriptedSite site;
  ScriptedServer other;
  site.server.queue(kLease, httpReply(307, "", {"Location: /api/v2/lease"}));
  site.server.queue("/api/v2/lease", httpReply(200, paddedLease("same-host")));
  site.server.queue(kLease, httpReply(308, "", {"Location: " + other.url("localhost") + "/lease"}));
  other.queue("/lease", httpReply(200, paddedLease("other-host")));

  const std::string out = runUntilReports(site, demoEnv(site), 2);
  EXPECT_EQ(out, banner(site.url(), "demo") +
                     "Leased same-host (ai_pinescript_generation)\n"
                     "Completed same-host; reward +3 credits\n"
                     "Leased other-host (ai_pinescript_generation)\n"
                     "Completed other-host; reward +3 credits\n");
  const auto same = site.server.requestsTo("/api/v2/lease").at(0);
  EXPECT_EQ(same.method, "POST");
  EXPECT_EQ(same.body, kLeaseBody);
  EXPECT_EQ(header(same, "Authorization"), std::string("Bearer ") + kToken);
  const auto moved = other.requestsTo("/lease").at(0);
  EXPECT_EQ(moved.method, "POST");
  EXPECT_EQ(moved.body, kLeaseBody);
  EXPECT_EQ(header(moved, "Authorization"), "<absent>");
  EXPECT_EQ(header(moved, "Content-Type"), "application/json");
  // Both tasks went back to the site, each once.
  const auto reports = site.server.requestsTo(kReport);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_NE(reports[0].body.find(R"("taskId":"same-host")"), std::string::npos);
  EXPECT_NE(reports[1].body.find(R"("taskId":"other-host")"), std::string::npos);
}

// A task that succeeded and whose report then fails shows only the report
// error, never the reward; the report is sent once and not kept, since the
// site may have recorded it (429 and 503 are kept: see stop_e2e_test).
TEST(SiteFaults, FailedReportsAfterSuccessAreShownAndNotRetried) {
  ScriptedSite site;
  const std::string post = "Report error: Post \"" + site.url() + kReport + "\": ";
  struct Case {
    const char* id;
    RawReply reply;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"r-500", httpReply(500, ""), "Report error: /api/worker/tasks/report returned 500: "},
      {"r-401", httpReply(401, R"({"error":"unknown token"})"),
       R"(Report error: /api/worker/tasks/report returned 401: {"error":"unknown token"})"},
      {"r-none", rawReply(""),
       post + "Server returned nothing (no headers, no data) (Empty reply from server)"},
      {"r-head", rawReply("HTTP/1.1 200 OK\r\nConn"),
       post + "connection closed before the end of the reply header"},
      // The site accepted the report (2xx): a reply body cut short, or one
      // that is not JSON, changes nothing.
      {"r-cut", rawReply("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"ok\""),
       "Completed r-cut; reward +3 credits"},
      {"r-html", httpReply(200, "<html>thanks</html>"), "Completed r-html; reward +3 credits"},
  };
  std::string expected = banner(site.url(), "demo");
  for (const auto& c : cases) {
    site.server.queue(kLease, httpReply(200, paddedLease(c.id)));
    site.server.queue(kReport, c.reply);
    expected += std::string("Leased ") + c.id + " (ai_pinescript_generation)\n" + c.line + "\n";
  }
  const std::string out = runUntilReports(site, demoEnv(site), cases.size());
  EXPECT_EQ(out, expected);
  const auto reports = site.server.requestsTo(kReport);
  ASSERT_EQ(reports.size(), cases.size());
  for (std::size_t i = 0; i < reports.size(); ++i) {
    EXPECT_NE(reports[i].body.find(std::string(R"("failed":false,"result":{"content":)")),
              std::string::npos);
    EXPECT_NE(reports[i].body.find(std::string(R"("taskId":")") + cases[i].id + "\""),
              std::string::npos);
  }
}

}  // namespace
}  // namespace tessarock::e2e

#endif  // _WIN32
