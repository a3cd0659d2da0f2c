/*
 * Checks how lease replies are decoded, how a failed status becomes an error text, and how text is
 * escaped for quoting and for the terminal. The decoding tests pass literal JSON to
 * decodeLeaseReply, whose result holds an optional task inside a value-or-error, so "no task" and
 * "unreadable" stay apart. The client test sends leaseTask and reportTask to a fake site that
 * answers with prepared replies.
 */
#include "site/site_client.h"

#include <gtest/gtest.h>

#include "fakes/fake_site.h"
#include "base/text.h"
#include "site/task.h"

namespace tessarock {
namespace {

// A zero-length body means no task, but one of two blanks is an error in
// WrongKindsFailTheWholeReply.
TEST(LeaseReply, EmptyNullAndAbsentTaskMeanNoTask) {
  for (const char* body : {"", "null", "{}", R"({"task":null})", R"({"other":1})"}) {
    auto r = decodeLeaseReply(body);
    ASSERT_TRUE(r.has_value()) << body << ": " << r.error().message();
    EXPECT_FALSE(r->has_value()) << body;
  }
}

TEST(LeaseReply, ReadsFieldsIgnoringLetterCaseWithExactMatchPreferred) {
  auto r = decodeLeaseReply(R"({"TASK":{"Id":"t-1","TYPE":"x","type":"exact","rewardcredits":-4,)"
                            R"("Input":{"n":3,"deep":[1,{"k":2}]},"extra":true},"ignored":[1]})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_TRUE(r->has_value());
  const Task& t = **r;
  EXPECT_EQ(t.ID, "t-1");
  // "TYPE" holds "x" and comes first in the text, yet the exact key "type" wins.
  EXPECT_EQ(t.Type, "exact");
  EXPECT_EQ(t.RewardCredits, -4);
  ASSERT_TRUE(t.Input.has_value());
  // Whole numbers inside the input become floating point, nested ones too: here 3 and the inner 2.
  // RewardCredits stays an integer.
  EXPECT_TRUE((*t.Input)["n"].is_number_float());
  EXPECT_TRUE((*t.Input)["deep"][1]["k"].is_number_float());

  // A null input reads like an absent one, and a missing rewardCredits gives 0.
  auto bare = decodeLeaseReply(R"({"task":{"id":"t-2","type":"y","input":null}})");
  ASSERT_TRUE(bare && bare->has_value());
  EXPECT_FALSE((*bare)->Input.has_value());
  EXPECT_EQ((*bare)->RewardCredits, 0);
}

// The written form of a number counts: 3.0 and 1e3 are whole but still refused.
// 9223372036854775808 is one past the largest signed 64-bit value.
TEST(LeaseReply, WrongKindsFailTheWholeReply) {
  for (const char* body :
       {R"({"task":{"id":"a","rewardCredits":2.5}})", R"({"task":{"id":"a","rewardCredits":3.0}})",
        R"({"task":{"id":"a","rewardCredits":1e3}})",
        R"({"task":{"id":"a","rewardCredits":9223372036854775808}})",
        R"({"task":{"id":"a","rewardCredits":"5"}})", R"({"task":{"id":"a","input":[1]}})",
        R"({"task":{"id":"a","input":"text"}})", R"({"task":{"id":7}})",
        R"({"task":{"type":false}})", R"({"task":"t"})", R"([{"task":null}])", "42",
        R"({"task":{"id":"a")", "  ", "<html>busy</html>"}) {
    auto r = decodeLeaseReply(body);
    EXPECT_FALSE(r.has_value()) << body;
  }
  auto r = decodeLeaseReply(R"({"task":{"id":"a","rewardCredits":2.5}})");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "lease reply: cannot read number 2.5 as task.rewardCredits (want 64-bit integer)");
}

TEST(SiteClient, NonSuccessStatusNamesThePathAndTrimmedBody) {
  fakes::FakeSite site;
  // Each lease call takes the next queued reply, so the 503 must be queued before the 500.
  site.queueLease({503, "  \n maintenance window \r\n", {}});
  site.queueLease({500, "", {}});
  Config cfg;
  cfg.SiteURL = site.url();
  cfg.WorkerToken = "tok";
  const HttpClient client(std::chrono::seconds(5));
  auto first = leaseTask(client, cfg);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().message(), "/api/worker/tasks/lease returned 503: maintenance window");
  auto second = leaseTask(client, cfg);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "/api/worker/tasks/lease returned 500: ");

  // A report reply is never decoded.
  site.setReportReply({200, "this is not json", {}});
  EXPECT_TRUE(reportTask(client, "t", std::nullopt, false, cfg).has_value());
  // The absent result is sent as null and the unset worker fields as empty strings. Comparing the
  // whole text also fixes the key order.
  EXPECT_EQ(site.requestsTo("/api/worker/tasks/report").at(0).body,
            R"({"failed":false,"result":null,"taskId":"t","workerId":"","workerUserId":""})");
}

TEST(Quote, EscapesLikeGoQuoting) {
  struct Case {
    // A std::string with an explicit length, because a char pointer would end at the NUL byte in
    // one of the rows.
    std::string in;
    const char* out;
  } cases[] = {
      {"video_render", R"("video_render")"},
      {"", R"("")"},
      {"say \"hi\" \\ now", R"("say \"hi\" \\ now")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"caff\xc3\xa8 \xe2\x82\xac \xf0\x9f\x9a\x80",
       "\"caff\xc3\xa8 \xe2\x82\xac \xf0\x9f\x9a\x80\""},
      {"\xc2\x85 \xc2\xa0 \xe2\x80\x8b \xef\xbb\xbf", R"("\u0085 \u00a0 \u200b \ufeff")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"a\xff"
       "b\xe2\x82",
       R"("a\xffb\xe2\x82")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out);
}

TEST(ConsoleText, TerminalControlsAreWrittenOutAndTextStays) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"Leased t-1 (x)\n\n", "Leased t-1 (x)\n\n"},
      {"a\tb\r\nc", "a\tb\r\nc"},
      // Clipboard write, screen clear, a line rewritten from its start.
      {"\x1b]52;c;ZWNobw==\x07", R"(\x1b]52;c;ZWNobw==\x07)"},
      {"\x1b[2J\x1b[H", R"(\x1b[2J\x1b[H)"},
      {"fake\rCompleted t-1\r", R"(fake\x0dCompleted t-1\x0d)"},
      {std::string("nul\0del\x7f", 8), R"(nul\x00del\x7f)"},
      // C1 controls (a one-character CSI among them); other text, NBSP and
      // invalid bytes included, stays as it is.
      {"\xc2\x9b"
       "2J \xc2\x85 \xc2\xa0 caff\xc3\xa8 \xff\xc2",
       "\\u009b2J \\u0085 \xc2\xa0 caff\xc3\xa8 \xff\xc2"},
  };
  // quote keeps the raw control sequences of the input out of the failure message.
  for (const auto& c : cases) EXPECT_EQ(escapeTerminalControls(c.in), c.out) << quote(c.in);
}

}  // namespace
}  // namespace tessarock
