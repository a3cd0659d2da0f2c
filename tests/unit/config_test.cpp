#include "config/config.h"

#include <gtest/gtest.h>

#include <cmath>

#include "fakes/env_vars.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/random.h"

namespace tessarock {
namespace {

// Every test starts from none of the worker's variables.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Taking the names from the table clears a newly added setting without a change here. The TR_
    // names belong to these tests alone, and a new one has to be added to the list by hand, or its
    // value could reach a later test in the same process.
    for (const Setting& row : settingsTable()) unsetenv(std::string(row.name).c_str());
    for (const char* name : {"TR_A", "TR_B", "TR_C", "TR_D", "TR_E", "TR_F", "TR_G", "TR_H", "TR_V"})
      unsetenv(name);
  }
};

TEST_F(ConfigTest, SettingsFileFollowsItsRules) {
  setenv("TR_A", "from-env", 1);
  setenv("TR_B", "", 1);
  setenv("TR_C", "   ", 1);
  // Each line splits at its first "=", so TR_G keeps the others, and a "#" after a value is part
  // of it. Blanks around name and value go, then the double quotes at either end, here two in
  // front and one behind; single quotes and inner quotes stay. The first non-empty value for a
  // name wins: TR_E keeps "first", while the empty TR_F leaves room for the later line.
  applyEnvText(
      "# comment line\r\n"
      "\r\n"
      "TR_A=from-file\r\n"
      "TR_B=filled\n"
      "TR_C=not-used\n"
      "  TR_D  =  \"\"quoted value with  blanks\"  \n"
      "TR_E=first\n"
      "TR_E=second\n"
      "TR_F=\n"
      "TR_F=later non-empty\n"
      "TR_G=a=b=c # not a comment\n"
      "TR_H='single' \"in\"side\n"
      "no equals sign here\n"
      "=orphan value\n"
      "  # indented comment=1\n");
  // A variable already set beats the file, and one set to nothing is filled from it. Three blanks
  // count as set here, yet env() treats them as empty and gives its default.
  EXPECT_STREQ(getenv("TR_A"), "from-env");
  EXPECT_STREQ(getenv("TR_B"), "filled");
  EXPECT_STREQ(getenv("TR_C"), "   ");
  EXPECT_EQ(env("TR_C", "dflt"), "dflt");
  EXPECT_STREQ(getenv("TR_D"), "quoted value with  blanks");
  EXPECT_STREQ(getenv("TR_E"), "first");
  EXPECT_STREQ(getenv("TR_F"), "later non-empty");
  EXPECT_STREQ(getenv("TR_G"), "a=b=c # not a comment");
  EXPECT_STREQ(getenv("TR_H"), "'single' \"in\"side");
}

TEST_F(ConfigTest, ByteOrderMarkAtTheStartOfTheFileIsNotPartOfTheFirstName) {
  // The mark is dropped at the very start of the text and nowhere else; left there, it would make
  // the first name a different variable.
  applyEnvText(
      "\xEF\xBB\xBFTR_A=first line\r\n"
      "TR_B=\xEF\xBB\xBFinside a value stays\r\n");
  // Read back as UTF-8 (the C runtime's getenv on Windows would give the
  // ANSI code page).
  EXPECT_EQ(getEnv("TR_A").value_or("<unset>"), "first line");
  EXPECT_EQ(getEnv("TR_B").value_or("<unset>"), "\xEF\xBB\xBFinside a value stays");
}

TEST_F(ConfigTest, AccessorsParseOrFallBack) {
  struct IntCase {
    const char* text;
    std::int64_t want;
  } ints[] = {{"250", 250},
              {"  42  ", 42},
              {"+7", 7},
              {"-3", -3},
              {"abc", 5000},
              {"", 5000},
              {"12ms", 5000},
              {"1.5", 5000},
              {"++1", 5000},
              {"+-1", 5000},
              {"0x10", 5000},
              {"9223372036854775807", INT64_MAX},
              {"9223372036854775808", 5000}};
  // The whole text, less outer blanks, has to be one decimal number with at most one sign.
  // INT64_MAX still parses; one more gives the fallback and is not clamped.
  for (const auto& c : ints) {
    setenv("TR_V", c.text, 1);
    EXPECT_EQ(envInt("TR_V", 5000), c.want) << c.text;
  }

  struct FloatCase {
    const char* text;
    double want;
  } floats[] = {{"0.7", 0.7},
                {" 1e-2 ", 0.01},
                {"-2.5", -2.5},
                {".5", 0.5},
                {"0x1p-2", 0.25},
                {"Inf", HUGE_VAL},
                {"-infinity", -HUGE_VAL},
                {"warm", 0.25},
                {"1e999", 0.25},
                {"0x10", 0.25},
                {"1,5", 0.25},
                {"nan(123)", 0.25},
                {"-nan(0x7)", 0.25},
                {"infinit", 0.25},
                {"0xinfp1", 0.25}};
  // Infinity is accepted when spelled out, but 1e999, too large for a double, falls back.
  // Hexadecimal needs its exponent, so 0x10 falls back and does not become 16.
  for (const auto& c : floats) {
    setenv("TR_V", c.text, 1);
    EXPECT_EQ(envFloat("TR_V", 0.25), c.want) << c.text;
  }
  setenv("TR_V", "NaN", 1);
  // NaN equals nothing, itself included, so it cannot be a row in the table above.
  EXPECT_TRUE(std::isnan(envFloat("TR_V", 0.25)));

  struct BoolCase {
    const char* text;
    bool fallback;
    bool want;
  } bools[] = {{"TRUE", false, true}, {"yes", false, true}, {" On ", false, true},
               {"1", false, true},    {"2", true, false},   {"enabled", true, false},
               {"off", true, false},  {"", true, true},     {"  ", false, false}};
  // Text that is not a known word for true means false, even where the fallback is true, as "2"
  // and "enabled" show; the fallback is for an empty value.
  for (const auto& c : bools) {
    setenv("TR_V", c.text, 1);
    EXPECT_EQ(envBool("TR_V", c.fallback), c.want) << c.text;
  }
}

TEST_F(ConfigTest, DefaultsAndNormalisation) {
  Config c = loadConfig();
  EXPECT_EQ(c.SiteURL, kDefaultSiteURL);
  EXPECT_EQ(c.WorkerToken, "");
  EXPECT_EQ(c.WorkerUserID, "local-contributor");
  EXPECT_EQ(c.PollMS, 5000);
  EXPECT_EQ(c.LocalAIProvider, "ollama");
  EXPECT_EQ(c.OllamaHost, "http://127.0.0.1:11434");
  EXPECT_EQ(c.OllamaModel, "qwen2.5-coder:7b");
  EXPECT_EQ(c.LocalAIBaseURL, "http://127.0.0.1:1234/v1");
  EXPECT_EQ(c.LocalAIModel, "local-model");
  EXPECT_EQ(c.LocalAIAPIKey, "vexil");
  EXPECT_EQ(c.LocalAITemperature, 0.25);
  EXPECT_EQ(c.LocalAIMaxTokens, 1800);
  EXPECT_EQ(c.LocalAITimeoutSeconds, 600);
  EXPECT_EQ(c.Python, "python");
  EXPECT_TRUE(c.OllamaAutoPull);
  EXPECT_TRUE(c.LocalAIFallbackOnError);
  // "worker_" has 7 characters and 12 hex digits follow, 19 in all.
  ASSERT_EQ(c.WorkerID.size(), 19u);
  EXPECT_EQ(c.WorkerID.substr(0, 7), "worker_");
  EXPECT_EQ(c.WorkerID.find_first_not_of("0123456789abcdef", 7), std::string::npos);
  // Without WORKER_ID each load draws a new ID, so code that needs a stable one has to keep the
  // Config it loaded.
  EXPECT_NE(loadConfig().WorkerID, c.WorkerID);

  setenv("SITE_URL", "https://example.test/", 1);
  setenv("OLLAMA_HOST", "http://127.0.0.1:11434///", 1);
  setenv("LOCAL_AI_BASE_URL", "http://127.0.0.1:1234/v1/", 1);
  setenv("LOCAL_AI_PROVIDER", "LMStudio", 1);
  setenv("WORKER_ID", " fixed-id ", 1);
  c = loadConfig();
  // The site URL keeps its trailing slash, while the two model server addresses lose theirs,
  // however many there are.
  EXPECT_EQ(c.SiteURL, "https://example.test/");
  EXPECT_EQ(c.OllamaHost, "http://127.0.0.1:11434");
  EXPECT_EQ(c.LocalAIBaseURL, "http://127.0.0.1:1234/v1");
  EXPECT_EQ(c.LocalAIProvider, "lmstudio");
  EXPECT_EQ(c.WorkerID, "fixed-id");
}

TEST_F(ConfigTest, ValuesThatCannotBeUsedAreNotedWithWhatWasUsed) {
  setenv("WORKER_POLL_MS", "1000ms", 1);
  setenv("LOCAL_AI_PROVIDER", " LMStudio ", 1);
  setenv("LOCAL_AI_TEMPERATURE", "warm", 1);
  setenv("OLLAMA_AUTO_PULL", "enabled", 1);
  setenv("LOCAL_AI_FALLBACK_ON_ERROR", "off", 1);
  setenv("WORKER_TOKEN", "secret-token", 1);
  ConfigReport report;
  Config c = loadConfig(&report);
  EXPECT_EQ(c.PollMS, 5000);
  EXPECT_EQ(c.LocalAIProvider, "lmstudio");
  // Five of the values set are unusual, but a provider that needs just trimming and lower case,
  // and a plain "off", are usable and leave no note. "enabled" is noted because it was taken as
  // false.
  ASSERT_EQ(report.notes.size(), 3u);
  EXPECT_EQ(report.notes[0].name, "WORKER_POLL_MS");
  EXPECT_EQ(report.notes[0].value, "1000ms");
  EXPECT_EQ(report.notes[0].reason, "is not a whole number");
  EXPECT_EQ(report.notes[0].used, "5000");
  EXPECT_EQ(report.notes[1].name, "LOCAL_AI_TEMPERATURE");
  EXPECT_EQ(report.notes[1].used, "0.25");
  EXPECT_EQ(report.notes[2].name, "OLLAMA_AUTO_PULL");
  EXPECT_EQ(report.notes[2].used, "false");

  // A pause of zero or less would be a busy loop against a site that is down.
  for (const char* poll : {"0", "-5"}) {
    setenv("WORKER_POLL_MS", poll, 1);
    setenv("LOCAL_AI_PROVIDER", "gpt4all", 1);
    c = loadConfig(&report);
    EXPECT_EQ(c.PollMS, 5000) << poll;
    // Two new notes, for the poll and the provider, join the two for the temperature and the pull,
    // which are still set. The count stays at four in the second round, so loadConfig empties a
    // reused report first.
    ASSERT_EQ(report.notes.size(), 4u) << poll;
    EXPECT_EQ(report.notes[0].reason, "is not above zero");
    EXPECT_EQ(report.notes[1].name, "LOCAL_AI_PROVIDER");
    EXPECT_EQ(report.notes[1].reason, "is not a provider name");
    EXPECT_EQ(report.notes[1].used, "ollama");
  }

  // Beyond one day the pause is one day: a sum past the clock's range
  // would leave no pause at all.
  setenv("LOCAL_AI_PROVIDER", "demo", 1);
  for (const char* poll : {"86400001", "10000000000000", "9223372036854775807"}) {
    setenv("WORKER_POLL_MS", poll, 1);
    c = loadConfig(&report);
    EXPECT_EQ(c.PollMS, 86400000) << poll;
    // "demo" is a valid provider, so its note is gone and three remain.
    ASSERT_EQ(report.notes.size(), 3u) << poll;
    EXPECT_EQ(report.notes[0].reason, "is above one day");
    EXPECT_EQ(report.notes[0].used, "86400000");
  }
  // 24 * 60 * 60 * 1000 ms is exactly one day, the largest value taken without a note.
  setenv("WORKER_POLL_MS", "86400000", 1);
  c = loadConfig(&report);
  EXPECT_EQ(c.PollMS, 86400000);
  EXPECT_EQ(report.notes.size(), 2u);
}

// The three choices of when to work: off unless set; a value that cannot
// be used leaves the worker working at all hours, never paused for ever.
TEST_F(ConfigTest, PauseChoicesAreOffByDefaultAndRefusedValuesAreNoted) {
  Config c = loadConfig();
  EXPECT_FALSE(c.PauseOnBattery);
  EXPECT_TRUE(c.ActiveHours.empty());
  EXPECT_EQ(c.PauseWhenInUseMinutes, 0);

  setenv("WORKER_PAUSE_ON_BATTERY", "Yes", 1);
  setenv("WORKER_ACTIVE_HOURS", " 22:00-07:00,8:00-9:30 ", 1);
  setenv("WORKER_PAUSE_WHEN_IN_USE_MINUTES", "+10", 1);
  ConfigReport report;
  c = loadConfig(&report);
  EXPECT_TRUE(report.notes.empty());
  EXPECT_TRUE(c.PauseOnBattery);
  // Times are minutes since midnight: 22:00 is 22 * 60 = 1320 and 07:00 is 420. A range past
  // midnight keeps its start above its end, the order of the list is kept, and the hour may have
  // one digit.
  EXPECT_EQ(c.ActiveHours, (std::vector<HourRange>{{1320, 420}, {480, 570}}));
  EXPECT_EQ(c.PauseWhenInUseMinutes, 10);

  struct Case {
    const char* hours;
    const char* minutes;
    std::int64_t used;
    std::vector<std::string> notes;  // "NAME=VALUE REASON, so USED"
  };
  // A refused list of hours turns into no ranges, meaning every hour, and its note quotes the part
  // that failed. Minutes below zero or unreadable become 0, and those beyond a day are cut to 24 *
  // 60 = 1440. Empty hours are simply unset and leave no note.
  const std::vector<Case> cases = {
      {"25:00-07:00", "-1", 0,
       {"WORKER_ACTIVE_HOURS=25:00-07:00 is not a list of ranges such as 22:00-07:00 (25:00 is "
        "not a time of day HH:MM), so every hour",
        "WORKER_PAUSE_WHEN_IN_USE_MINUTES=-1 is below zero, so 0"}},
      {"nights", "ten", 0,
       {"WORKER_ACTIVE_HOURS=nights is not a list of ranges such as 22:00-07:00 (nights is not a "
        "range HH:MM-HH:MM), so every hour",
        "WORKER_PAUSE_WHEN_IN_USE_MINUTES=ten is not a whole number, so 0"}},
      {"", "9223372036854775807", 1440,
       {"WORKER_PAUSE_WHEN_IN_USE_MINUTES=9223372036854775807 is more than a day, so 1440"}},
  };
  for (const auto& k : cases) {
    setenv("WORKER_ACTIVE_HOURS", k.hours, 1);
    setenv("WORKER_PAUSE_WHEN_IN_USE_MINUTES", k.minutes, 1);
    c = loadConfig(&report);
    EXPECT_TRUE(c.ActiveHours.empty()) << k.hours;
    EXPECT_EQ(c.PauseWhenInUseMinutes, k.used) << k.minutes;
    std::vector<std::string> notes;
    // Joining each note into one sentence lets a single comparison check the texts, their number
    // and their order.
    for (const auto& n : report.notes)
      notes.push_back(n.name + "=" + n.value + " " + n.reason + ", so " + n.used);
    EXPECT_EQ(notes, k.notes);
  }
}

TEST_F(ConfigTest, ProgramsToPauseForTheLogAndConsoleTimes) {
  Config c = loadConfig();
  EXPECT_TRUE(c.PauseWhileRunning.empty());
  EXPECT_EQ(c.LogFile, "");
  EXPECT_FALSE(c.ConsoleTimes);

  struct Case {
    const char* value;
    std::vector<std::string> names;
    std::vector<std::string> notes;  // "NAME=VALUE REASON, so USED"
  };
  const std::vector<Case> cases = {
      {" game.exe, obs64.exe ", {"game.exe", "obs64.exe"}, {}},
      {"steam,blender,steam", {"steam", "blender"}, {}},
      {"Render Farm.exe", {"Render Farm.exe"}, {}},
      {"steam,, blender,",
       {"steam", "blender"},
       {"WORKER_PAUSE_WHILE_RUNNING=steam,, blender, has an empty entry, which the worker "
        "drops, so steam, blender"}},
      {R"(C:\Games\game.exe, steam, /usr/bin/blender)",
       {"steam"},
       {R"(WORKER_PAUSE_WHILE_RUNNING=C:\Games\game.exe, steam, /usr/bin/blender has names with )"
        R"(a path in them (C:\Games\game.exe, /usr/bin/blender), which the worker drops, so )"
        "steam"}},
      {",./game",
       {},
       {"WORKER_PAUSE_WHILE_RUNNING=,./game has an empty entry and a name with a path in it "
        "(./game), which the worker drops, so no program"}},
  };
  for (const auto& k : cases) {
    setenv("WORKER_PAUSE_WHILE_RUNNING", k.value, 1);
    ConfigReport report;
    c = loadConfig(&report);
    EXPECT_EQ(c.PauseWhileRunning, k.names) << k.value;
    std::vector<std::string> notes;
    for (const auto& n : report.notes)
      notes.push_back(n.name + "=" + n.value + " " + n.reason + ", so " + n.used);
    EXPECT_EQ(notes, k.notes);
  }

  setenv("WORKER_STATE_DIR", "/home/ann/state", 1);
  setenv("WORKER_LOG_FILE", "On", 1);
  setenv("WORKER_CONSOLE_TIMES", "yes", 1);
  c = loadConfig();
  EXPECT_EQ(c.LogFile, joinPath("/home/ann/state", "worker.log"));
  EXPECT_TRUE(c.ConsoleTimes);
  setenv("WORKER_LOG_FILE", " /var/tmp/my worker.log ", 1);
  EXPECT_EQ(loadConfig().LogFile, "/var/tmp/my worker.log");
}

// The README's settings table is this table, row for row.
TEST(SettingsTable, IsTheReadmeTable) {
  std::string rendered = "| Variable | Default | Meaning |\n|---|---|---|\n";
  for (const Setting& row : settingsTable()) {
    rendered += "| `" + std::string(row.name) + "` | " + std::string(row.shownDefault) + " | " +
                std::string(row.meaning) + " |\n";
  }
  const auto readme = readFile(std::string(TESSAROCK_SOURCE_DIR) + "/README.md");
  ASSERT_TRUE(readme);
  // The table is searched for as one block, so a changed default, meaning or row order in
  // settingsTable() fails here until the README has the same text. The message prints the block to
  // paste in.
  EXPECT_NE(readme->find(rendered), std::string::npos)
      << "README.md should hold this table:\n" << rendered;
}

TEST(RandomHex, GivesTwoLowercaseDigitsPerByte) {
  // Six bytes give the twelve digits that a generated worker ID ends in; zero bytes give an empty
  // string.
  const std::string h = randomHex(6);
  EXPECT_EQ(h.size(), 12u);
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(randomHex(0), "");
}

}  // namespace
}  // namespace tessarock
