// What the contributor sees during long or failing work: the progress of a
// model download, and error pages from proxies cut to one console line
// while the site still gets the whole text.
#include "base/console_text.h"
#include "base/json.h"
#include "base/text.h"
#include "e2e_support.h"
#include "fakes/fake_model_server.h"
#ifndef _WIN32
#include "fakes/scripted_server.h"
#endif

namespace tessarock::e2e {
namespace {

// Runs the built worker against a fake site and a fake or scripted model server, then checks what
// it printed and what it reported. The helpers first build a pull stream and the console lines it
// should give, so each expected output is put together from the same numbers as the input. Every
// test queues its leases and model replies before the worker starts, and reads the report body
// only after the run has ended. The lease here is shared: task p-1 is worth 3 credits, hence "+3
// credits" in the expected lines.
const std::string kGenerationLease =
    leaseReply("p-1", kGenerationType, 3,
               R"({"messages":[{"role":"user","content":"EMA cross on BTCUSDT"}]})");

// Every element gets a line break, the last one too, and an element may hold several lines itself,
// as the end of the "whole" case does.
std::string lines(const std::vector<std::string>& all) {
  std::string out;
  for (const auto& l : all) out += l + "\n";
  return out;
}

// Ollama's stream for a pull: the manifest, one part of 1 GB in steps of
// 5 %, the checks, then `end`.
std::string pullStream(const std::string& end, int lastStep = 20) {
  // Step n has completed n * 50,000,000 bytes, so the default last step of 20 is the full
  // 1,000,000,000, and a last step of 9 stops at 45 %.
  std::vector<std::string> out = {R"({"status":"pulling manifest"})"};
  for (int step = 0; step <= lastStep; ++step) {
    out.push_back(R"({"status":"pulling 8eeb52dfb3bb","digest":"sha256:8eeb52dfb3bb",)"
                  R"("total":1000000000,"completed":)" +
                  std::to_string(step * 50000000) + "}");
  }
  // An empty `end` leaves the stream without a closing status: its last line is then a progress
  // line.
  if (!end.empty()) out.push_back(end);
  return lines(out);
}

// The lines the stream above gives when standard output is not a terminal:
// one each time the status changes or the part has come another 10 %.
std::string progressLines(int lastTenth = 10) {
  // `lastTenth` is the last full 10 % reached: a stream stopped at step 9 (45 %) shows lines up to
  // 40 %, so 4; one stopped at step 13 (65 %) needs 6.
  std::string out = "Pulling tiny:1b: pulling manifest\n";
  for (int tenth = 0; tenth <= lastTenth; ++tenth) {
    // The two ends have units of their own; between them tenth 4 gives "400.0 MB".
    const std::string done = tenth == 0    ? "0 B"
                             : tenth == 10 ? "1.0 GB"
                                           : std::to_string(tenth * 100) + ".0 MB";
    out += "Pulling tiny:1b: pulling 8eeb52dfb3bb " + std::to_string(tenth * 10) + "% (" + done +
           " of 1.0 GB)\n";
  }
  return out;
}

TEST(Console, StreamedPullShowsProgressAndFailsOnAnErrorLineOrACutStream) {
  const std::string pulling =
      "Leased p-1 (ai_pinescript_generation)\n"
      "Ollama model tiny:1b not found. Pulling it now; this can take several minutes...\n";
  // One pull and its outcome. `reason` also decides whether the fallback lines are added to the
  // expected output, so a successful case has its "Completed" line in `console`.
  struct Case {
    const char* what;
    std::string stream;
    std::string console;  // after the two lines above
    std::string reason;   // the fallback's, "" when the pull succeeded
  };
  const std::vector<Case> cases = {
      {"whole",
       pullStream(R"({"status":"verifying sha256 digest"})"
                  "\n"
                  R"({"status":"writing manifest"})"
                  "\n"
                  R"({"status":"success"})"),
       progressLines() +
           "Pulling tiny:1b: verifying sha256 digest\n"
           "Pulling tiny:1b: writing manifest\n"
           "Ollama model tiny:1b ready.\n"
           "Completed p-1; reward +3 credits\n",
       ""},
      {"an error line",
       pullStream(R"({"error":"max retries exceeded: unexpected EOF"})", 9),
       progressLines(4), "ollama model pull failed for tiny:1b: max retries exceeded: unexpected EOF"},
      {"a stream that ends short", pullStream("", 13), progressLines(6),
       "ollama model pull failed for tiny:1b: ollama pull ended before it succeeded (last status: "
       "\"pulling 8eeb52dfb3bb\")"},
  };
  for (const Case& c : cases) {
    // Each case has its own site and model server, so index 0 below is always that case's first
    // request.
    SCOPED_TRACE(c.what);
    fakes::FakeSite site;
    fakes::FakeModelServer ollama;
    site.queueLease({200, kGenerationLease, {}});
    // The first chat request finds no model, which sets off the pull; the second chat reply is for
    // the generation after a pull that succeeded.
    ollama.script(fakes::kOllamaChatPath, {404, fakes::FakeModelServer::ollamaMissingModelBody("tiny:1b")});
    ollama.script(fakes::kOllamaPullPath, {200, c.stream});
    ollama.script(fakes::kOllamaChatPath,
                  {200, fakes::FakeModelServer::ollamaChatBody("tiny:1b", ollama.answer())});
    auto env = workerEnv(site);
    env["OLLAMA_HOST"] = ollama.url();
    env["OLLAMA_MODEL"] = "tiny:1b";
    const std::string out = runUntilReports(site, env, 1);
    std::string expected = banner(site.url()) + pulling + c.console;
    // A failed pull does not fail the task: the fallback answers, and the contributor still gets
    // the 3 credits.
    if (!c.reason.empty()) {
      expected += "AI provider error, using Pine fallback: " + c.reason +
                  "\nCompleted p-1; reward +3 credits\n";
    }
    EXPECT_EQ(out, expected);
    EXPECT_EQ(ollama.requests(fakes::kOllamaPullPath).at(0).body,
              R"({"model":"tiny:1b","stream":true})");
    const auto report = decodeJSON(site.requestsTo(kReport).at(0).body);
    ASSERT_TRUE(report.has_value());
    // A report without the field reads as "", which is what the successful case expects.
    EXPECT_EQ(str((*report)["result"], "fallbackReason", ""), c.reason);
  }
}

#ifndef _WIN32
// A connection that breaks in the middle of the stream is a failed pull
// with the transport's reason. (The raw server runs on POSIX only.)
TEST(Console, PullWhoseConnectionBreaksOffFails) {
  fakes::ScriptedServer ollama;
  ollama.queue("/api/chat",
               fakes::httpReply(404, fakes::FakeModelServer::ollamaMissingModelBody("tiny:1b")));
  // The header promises 5000 bytes but only 30 follow, so the end of the connection is an error in
  // the transport and not merely a stream that ended early.
  ollama.queue("/api/pull",
               fakes::rawReply("HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\n"
                               "Content-Length: 5000\r\n\r\n{\"status\":\"pulling manifest\"}\n"));
  fakes::FakeSite site;
  site.queueLease({200, kGenerationLease, {}});
  auto env = workerEnv(site);
  env["OLLAMA_HOST"] = ollama.url();
  env["OLLAMA_MODEL"] = "tiny:1b";
  const std::string out = runUntilReports(site, env, 1);
  const std::string expected =
      banner(site.url()) +
      "Leased p-1 (ai_pinescript_generation)\n"
      "Ollama model tiny:1b not found. Pulling it now; this can take several minutes...\n"
      "Pulling tiny:1b: pulling manifest\n"
      "AI provider error, using Pine fallback: ollama model pull failed for tiny:1b: ollama pull "
      "broke off: Post \"" +
      ollama.url() + "/api/pull\": ";
  // Only the start and the end are compared, because the transport's own words for the break stand
  // between them.
  EXPECT_EQ(out.substr(0, expected.size()), expected) << out;
  EXPECT_TRUE(out.ends_with("\nCompleted p-1; reward +3 credits\n")) << out;
  // One chat request in all: after the failed pull the model is not asked again.
  EXPECT_EQ(ollama.requestsTo("/api/chat").size(), 1u);
}
#endif

// A proxy's error page is one line on the console; the reported failure and
// the fallback's reason keep every byte.
TEST(Console, HtmlErrorPagesFitOneLineAndStayWholeInReports) {
  const std::string page =
      "<!DOCTYPE html>\n<html>\n<head>\n  <title>504 Gateway Time-out</title>\n</head>\n"
      "<body>\n  <h1>504 Gateway Time-out</h1>\n  <p>" +
      std::string(600, 'z') + "</p>\n</body>\n</html>\n";
  // The expected console text comes from the same function family the worker uses, so the two
  // assertions below pin down what matters: one line, and under 400 bytes although the page has
  // 600 of 'z' alone.
  const std::string shown = consoleText(trimSpace(page));
  ASSERT_EQ(shown.find('\n'), std::string::npos);
  ASSERT_LT(shown.size(), 400u);

  fakes::FakeSite site;
  fakes::FakeModelServer ollama;
  ollama.installModel("tiny:1b");
  // One 504 for each of the two runs below.
  ollama.script(fakes::kOllamaChatPath, {504, page});
  ollama.script(fakes::kOllamaChatPath, {504, page});
  // The failed lease comes first, so the run also shows that the worker asks again after it and
  // then gets the task.
  site.queueLease({502, page, {}});
  site.queueLease({200, kGenerationLease, {}});
  auto env = workerEnv(site);
  env["OLLAMA_HOST"] = ollama.url();
  env["OLLAMA_MODEL"] = "tiny:1b";
  // With the fallback off, the model's error makes the task fail.
  env["LOCAL_AI_FALLBACK_ON_ERROR"] = "false";
  const std::string chat = ollama.url() + "/api/chat returned 504: ";
  std::string out = runUntilReports(site, env, 1);
  EXPECT_EQ(out, banner(site.url()) + "Lease error: /api/worker/tasks/lease returned 502: " +
                     shown + "\nLeased p-1 (ai_pinescript_generation)\nTask failed: " + chat +
                     shown + "\nReported failure for p-1\n");
  auto report = decodeJSON(site.requestsTo(kReport).at(0).body);
  ASSERT_TRUE(report.has_value());
  // The whole result is compared, so it may hold nothing but the error. Only the white space
  // around the page is trimmed; its inner line breaks stay.
  EXPECT_EQ((*report)["result"], Json({{"error", chat + std::string(trimSpace(page))}}));

  env["LOCAL_AI_FALLBACK_ON_ERROR"] = "true";
  site.queueLease({200, kGenerationLease, {}});
  // The count covers the site's whole life: the first run's report is still there, so 2 waits for
  // one new report, found at index 1.
  out = runUntilReports(site, env, 2);
  EXPECT_EQ(out, banner(site.url()) + "Leased p-1 (ai_pinescript_generation)\n" +
                     "AI provider error, using Pine fallback: " + chat + shown +
                     "\nCompleted p-1; reward +3 credits\n");
  report = decodeJSON(site.requestsTo(kReport).at(1).body);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(str((*report)["result"], "fallbackReason", ""), chat + std::string(trimSpace(page)));
}

}  // namespace
}  // namespace tessarock::e2e
