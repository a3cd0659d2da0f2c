/*
 * Checks the Pine Script answers that are filled in from fixed templates, once as a demo and once
 * as a fallback after a failed request. Small helpers build a task around a prompt, the answer
 * comes back as a JSON object, and its text is compared with stored fixtures or searched line by
 * line. Both answers quote the prompt above a fenced script; the fallback also puts a coin into
 * its alert payloads and ends with the reason. The last two tests cover how that prompt and that
 * coin are picked, including the defaults used when nothing fits.
 */
#include "generation/pine_templates.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "generation/generation_task.h"
#include "site/task.h"

namespace tessarock {
namespace {

// Opened in binary mode so that line ends are compared as stored on every platform. A missing
// fixture is reported with its name, and the test goes on with empty text.
std::string readFixture(const std::string& name) {
  std::ifstream in(std::string(TESSAROCK_SOURCE_DIR) + "/tests/fixtures/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

Task taskWithMessages(Json messages) {
  Task task;
  task.ID = "t1";
  task.Type = "ai_pinescript_generation";
  task.Input = Json{{"messages", std::move(messages)}};
  return task;
}

Task taskWithPrompt(const std::string& prompt) {
  return taskWithMessages(Json::array({{{"role", "user"}, {"content", prompt}}}));
}

// The part after the last newline is always added, even when empty: "a\n" gives "a" and "". So
// back() is the true last line, and a stray newline at the end would show up there.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    out.push_back(text.substr(start, end - start));
  out.push_back(text.substr(start));
  return out;
}

// The search resumes one byte after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1))
    ++n;
  return n;
}

// The time changes with every run, so only its form is checked: UTC, whole seconds, ending in Z.
// It is also why the fixtures compare the content alone.
void expectTimestamp(const Json& result) {
  ASSERT_TRUE(result["generatedAt"].is_string());
  EXPECT_TRUE(std::regex_match(result["generatedAt"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << result["generatedAt"];
}

TEST(PineTemplates, DemoAnswerMatchesFixture) {
  const Json result = demoAI(taskWithPrompt("Crea una strategia EMA/RSI su SOLUSDT per il 4h"));
  EXPECT_EQ(result["content"], readFixture("demo_answer.txt"));
  EXPECT_EQ(result["provider"], "demo");
  EXPECT_EQ(result["model"], "deterministic-pinescript-template");
  // The four keys are content, provider, model and generatedAt. Checking the size shows that a
  // demo answer carries no fallbackReason.
  EXPECT_EQ(result.size(), 4u) << result.dump();
  expectTimestamp(result);
}

TEST(PineTemplates, FallbackAnswerMatchesFixture) {
  // The quotes and the apostrophe must reach both the content and fallbackReason unchanged.
  const std::string reason =
      R"(Post "http://127.0.0.1:11434/api/chat": Couldn't connect to server)";
  const Json result = fallbackAI(
      taskWithPrompt("Voglio un breakout su ETHUSDT con stop ATR, timeframe 1h"), reason);
  EXPECT_EQ(result["content"], readFixture("fallback_answer.txt"));
  EXPECT_EQ(result["provider"], "worker-fallback");
  EXPECT_EQ(result["model"], "deterministic-pinescript-template");
  EXPECT_EQ(result["fallbackReason"], reason);
  // The demo's four keys and fallbackReason.
  EXPECT_EQ(result.size(), 5u) << result.dump();
  expectTimestamp(result);
}

TEST(PineTemplates, FallbackCarriesCoinInBothAlertsAndReasonLast) {
  const Json result = fallbackAI(taskWithPrompt("scalping (BTC) 5m"), "boom: timeout");
  const std::string content = result["content"];
  int alerts = 0;
  for (const std::string& line : lines(content)) {
    if (line.starts_with("alertcondition(")) {
      ++alerts;
      // The payload is JSON inside a Pine string, so its quotes appear in the text with
      // backslashes before them.
      EXPECT_NE(line.find(R"(\"coin\":\"BTC\")"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(alerts, 2);
  EXPECT_EQ(count(content, "BTC"), 3u);  // the quoted prompt and the two payloads
  EXPECT_EQ(lines(content).back(), "Fallback attivato: boom: timeout");
}

TEST(PineTemplates, BothAnswersArePasteablePineLayout) {
  // An empty task has no input at all, so both answers must fall back to the default prompt, and
  // the alerts to the coin HYPE.
  const std::string demo = demoAI(Task{}).at("content");
  const std::string fallback = fallbackAI(Task{}, "r").at("content");
  for (const std::string& content : {demo, fallback}) {
    SCOPED_TRACE(content.substr(0, 40));
    EXPECT_TRUE(hasValidPineBlock(content));
    EXPECT_EQ(content.find('\t'), std::string::npos);
    EXPECT_EQ(content.find('\r'), std::string::npos);
    EXPECT_NE(content.back(), '\n');
    // Fence, version line and strategy call must follow each other directly and occur once, so
    // that one block can be copied whole.
    EXPECT_EQ(count(content, "```pinescript\n//@version=6\nstrategy(\"Tessarock "), 1u);
    EXPECT_NE(content.find("https://brixo.app/api/signal"), std::string::npos);
    // Indentation exists only as the four-space body of the two if blocks.
    bool inIf = false;
    int indented = 0;
    for (const std::string& line : lines(content)) {
      // A line starting with "if " opens a block and any other unindented line closes it, so an
      // indented line is accepted only below an if. The check of line[4] refuses deeper
      // indentation.
      if (line.starts_with(" ")) {
        EXPECT_TRUE(inIf) << line;
        EXPECT_TRUE(line.starts_with("    strategy.")) << line;
        EXPECT_NE(line[4], ' ') << line;
        ++indented;
      } else {
        inIf = line.starts_with("if ");
      }
    }
    EXPECT_EQ(indented, 4);
  }
  EXPECT_NE(demo.find("> strategia Pine Script\n"), std::string::npos);
  EXPECT_NE(fallback.find("> strategia Pine Script\n"), std::string::npos);
  EXPECT_NE(fallback.find(R"(\"coin\":\"HYPE\")"), std::string::npos);
}

TEST(PineTemplates, InsertedTextIsNeverReadAsFormat) {
  // Percent signs would be swallowed or replaced if the prompt were ever used as a format string,
  // and the newline must stay inside the quote.
  const std::string prompt = "100% profitto %s %d\nseconda riga";
  const std::string demo = demoAI(taskWithPrompt(prompt)).at("content");
  EXPECT_NE(demo.find("\n> " + prompt + "\n\n```pinescript\n"), std::string::npos);

  const std::string fallback = fallbackAI(taskWithPrompt(prompt), "%s").at("content");
  EXPECT_NE(fallback.find("\n> " + prompt + "\n\n```pinescript\n"), std::string::npos);
  // The % keeps "100%" from being taken as a coin, although a bare 200 is taken in the coin test
  // below. The reason "%s" must not pull in another inserted value either.
  EXPECT_EQ(count(fallback, R"(\"coin\":\"HYPE\")"), 2u);
  EXPECT_TRUE(fallback.ends_with("\n\nFallback attivato: %s"));
}

// The latest message with the role user decides, even when its content is empty or not a string:
// the default is used then, not an earlier prompt. Entries without that exact role are passed
// over.
TEST(PineTemplates, LastUserPromptTakesOnlyTheLatestUserMessage) {
  const std::string kDefault = "strategia Pine Script";
  const Json user = {{"role", "user"}, {"content", "prima"}};
  struct Case {
    const char* name;
    // Without a value the task has no input, which is a different case from an empty object.
    std::optional<Json> input;
    std::string want;
  } cases[] = {
      {"no input", std::nullopt, kDefault},
      {"input not an object", Json::array({user}), kDefault},
      {"no messages", Json::object(), kDefault},
      {"messages not an array", Json{{"messages", user}}, kDefault},
      {"only user", Json{{"messages", Json::array({user})}}, "prima"},
      {"latest user wins",
       Json{{"messages",
             {user,
              {{"role", "assistant"}, {"content", "ok"}},
              {{"role", "user"}, {"content", "dopo"}}}}},
       "dopo"},
      {"latest user empty gives default",
       Json{{"messages",
             {user,
              {{"role", "assistant"}, {"content", "ok"}},
              {{"role", "user"}, {"content", ""}}}}},
       kDefault},
      {"latest user content not a string",
       Json{{"messages", {user, {{"role", "user"}, {"content", 5}}}}}, kDefault},
      {"latest user without content", Json{{"messages", {user, {{"role", "user"}}}}}, kDefault},
      {"message without role skipped", Json{{"messages", {user, {{"content", "senza ruolo"}}}}},
       "prima"},
      {"role in other case skipped",
       Json{{"messages", {user, {{"role", "User"}, {"content", "x"}}}}}, "prima"},
      {"non-objects skipped", Json{{"messages", {user, "testo", 7, Json::array({"a"})}}}, "prima"},
      {"assistant only", Json{{"messages", {{{"role", "assistant"}, {"content", "ok"}}}}},
       kDefault},
  };
  for (const auto& c : cases) {
    Task task;
    task.Input = c.input;
    EXPECT_EQ(lastUserPrompt(task), c.want) << c.name;
  }
}

// A word qualifies with 3 to 12 bytes of capitals or digits, once surrounding punctuation is gone
// and a closing USDT or USD is cut. "(BTC)" gives BTC and SOLUSDT gives SOL, while USDT alone
// leaves nothing. Known words such as EMA or HTTP are passed over, so "EMA 200 su BTC" gives 200.
// A slash or hyphen inside a word rules it out.
TEST(PineTemplates, InferCoinTakesFirstQualifyingUpperCaseWord) {
  struct Case {
    const char* prompt;
    const char* want;
  } cases[] = {
      {"strategia su SOLUSDT 4h", "SOL"},
      {"trend following (BTC) daily", "BTC"},
      {"ETHUSD breakout", "ETH"},
      {"strategia su btc", "HYPE"},
      {"incrocio EMA e RSI", "HYPE"},
      {"ABCDEFGHIJKLM poi DOGE", "DOGE"},  // 13 bytes is too long
      {"ABCDEFGHIJKL", "ABCDEFGHIJKL"},    // 12 bytes is fine
      {"EMA 200 su BTC", "200"},
      {"AI per OP e ARB", "ARB"},  // two letters are too short
      {"USDT e poi USD soli", "HYPE"},
      {"\"[{`XRP`}]\"!?", "XRP"},
      {"BTC/USDT o SOL-PERP o Ünı poi LINK", "LINK"},
      {"", "HYPE"},
      {"  \t\n ", "HYPE"},
      {"HTTP JSON API PINE ATR", "HYPE"},
      {"usa\xC2\xA0"
       "AVAX\xE3\x80\x80ora",
       "AVAX"},                    // no-break and ideographic spaces
      {"BTCUSDTUSDT", "BTCUSDT"},  // only one USDT is cut
      {"Btc ADAUSDT.", "ADA"},
  };
  for (const auto& c : cases) EXPECT_EQ(inferCoin(c.prompt), c.want) << c.prompt;
}

}  // namespace
}  // namespace tessarock
