// The outbox's entry format and its folder: kept, taken, set aside.
#include "worker/outbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/json.h"
#include "fakes/full_disk.h"
#include "platform/files.h"

namespace tessarock {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::system_clock;
using Names = std::vector<std::string>;

// The odd 123 milliseconds make any rounding to whole seconds show up, both in the decoded time
// and in the entry names, which begin with this number.
const system_clock::time_point kKeptAt{milliseconds(1797400000123)};

// A report whose text needs both treatments: quotes and a line break that JSON must escape, and
// UTF-8 bytes that the entry keeps as they are. Tests copy it and change just the fields they are
// about.
KeptReport sample() {
  KeptReport r;
  r.taskId = "task-\xe2\x82\xac-1";
  r.result = Json{{"content", "//@version=6\nstrategy(\"\xc3\xa9t\xc3\xa9\")"}};
  r.failed = false;
  r.rewardCredits = 7;
  r.workerId = "worker_0a1b2c3d4e5f";
  r.workerUserId = "anna";
  r.keptAt = kKeptAt;
  return r;
}

// The body the site would get for `r`, as the report call encodes it.
std::string reportBody(const KeptReport& r) {
  // A report without a result is sent as an explicit null, so the key is present either way.
  // rewardCredits and keptAt are not part of this body, which is why the round trip below compares
  // them separately.
  return *encodeJSON(Json{{"workerId", r.workerId},
                          {"workerUserId", r.workerUserId},
                          {"taskId", r.taskId},
                          {"result", r.result ? *r.result : Json(nullptr)},
                          {"failed", r.failed}});
}

// Compares encoded bodies rather than fields, so a number that came back with another spelling
// would fail as surely as a lost key.
TEST(OutboxEntry, RoundTripSendsTheSameBytes) {
  // Every kind of JSON value, at depth, and text that needs escapes or is
  // not ASCII; numbers as a runner makes them (doubles).
  auto every = *decodeJSON(
      R"({"null":null,"yes":true,"no":false,"int":42,"neg":-3,"frac":0.1,"tiny":1e-7,)"
      R"("huge":1e+21,"max":9007199254740993,"text":"a<b>&c\"\\\n\t\u0001",)"
      R"("utf8":"\u00e9\u4e2d\ud83d\ude00","empty":"","list":[1,"two",[],{}],)"
      R"("nested":{"a":{"b":[null,false]}},"emptyObject":{},"emptyList":[]})");
  struct Case {
    const char* what;
    ResultMap result;
    bool failed;
  };
  const std::vector<Case> cases = {
      {"every value kind", every, false},
      {"a failure", Json{{"error", "unsupported task type \"x\""}}, true},
      {"no result at all", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    KeptReport r = sample();
    r.result = c.result;
    r.failed = c.failed;
    // A negative amount, unlike the sample's 7, shows that the sign survives.
    r.rewardCredits = -5;
    const auto text = encodeOutboxEntry(r);
    ASSERT_TRUE(text) << text.error().message();
    // Read at the very moment it was kept, the entry has age zero, so the check of keptAt against
    // the clock cannot interfere.
    const auto back = decodeOutboxEntry(*text, kKeptAt);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(reportBody(*back), reportBody(r));
    EXPECT_EQ(back->taskId, r.taskId);
    EXPECT_EQ(back->failed, c.failed);
    EXPECT_EQ(back->rewardCredits, -5);
    EXPECT_EQ(back->workerId, "worker_0a1b2c3d4e5f");
    EXPECT_EQ(back->workerUserId, "anna");
    EXPECT_EQ(back->keptAt, kKeptAt);
    // Written again, it is the same entry.
    EXPECT_EQ(*encodeOutboxEntry(*back), *text);
  }
}

TEST(OutboxEntry, HoldsTheReportAndNothingElse) {
  // The literal pins the stored form: keys in alphabetical order, no spaces, the time as whole
  // milliseconds, UTF-8 unescaped. Entries outlive the process that wrote them, so a change to
  // this text also concerns files already on disk.
  EXPECT_EQ(*encodeOutboxEntry(sample()),
            "{\"failed\":false,\"format\":1,\"keptAt\":1797400000123,\"result\":{\"content\":\"//"
            "@version=6\\nstrategy(\\\"\xc3\xa9t\xc3\xa9\\\")\"},\"rewardCredits\":7,"
            "\"taskId\":\"task-\xe2\x82\xac-1\",\"workerId\":\"worker_0a1b2c3d4e5f\","
            "\"workerUserId\":\"anna\"}");
}

TEST(OutboxEntry, RefusesWhatIsNotAnEntryOfThisFormat) {
  // Each bad case but the first three is this good entry with one key changed or dropped, so a
  // refusal can have just one cause.
  const std::string good = *encodeOutboxEntry(sample());
  auto without = [&](const std::string& key) {
    Json j = *parseJSONRaw(good);
    j.erase(key);
    return *encodeJSON(j);
  };
  // Replaces the key if it is there and adds it if not; the last check uses the second way.
  auto with = [&](const std::string& key, const Json& value) {
    Json j = *parseJSONRaw(good);
    j[key] = value;
    return *encodeJSON(j);
  };
  struct Case {
    std::string text;
    std::string error;  // the start of the message
  };
  // An unknown format gets a message of its own, without the "not an outbox entry" start, since
  // such a text may be a sound entry of another format. A missing key and a key of the wrong type
  // are told apart for the string fields, while "failed" has one message for both.
  const std::vector<Case> cases = {
      {good.substr(0, good.size() / 2), "not an outbox entry: "},
      {"", "not an outbox entry: "},
      {"[1]", "not an outbox entry: a JSON array"},
      {with("format", 2), "format 2 is not one this worker reads (1)"},
      {without("format"), "not an outbox entry: \"format\" is missing"},
      {with("format", 1.5), "not an outbox entry: \"format\" is not a whole number"},
      {without("taskId"), "not an outbox entry: \"taskId\" is missing"},
      {with("workerId", 5), "not an outbox entry: \"workerId\" is number, not string"},
      {without("workerUserId"), "not an outbox entry: \"workerUserId\" is missing"},
      {with("result", "text"), "not an outbox entry: \"result\" is string, not object"},
      {with("failed", "no"), "not an outbox entry: \"failed\" is missing or not true or false"},
      {with("rewardCredits", 2.5), "not an outbox entry: \"rewardCredits\" is not a whole number"},
      {without("keptAt"), "not an outbox entry: \"keptAt\" is missing"},
  };
  for (const auto& c : cases) {
    const auto r = decodeOutboxEntry(c.text, kKeptAt);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
  }
  // Keys it does not know are left alone (a later worker of this format).
  EXPECT_TRUE(decodeOutboxEntry(with("note", "x"), kKeptAt));
}

// Gives each test a new temporary folder with an outbox opened inside it. The state folder itself
// is not created here: Outbox::open has to make it.
class OutboxFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = makeTempDir("tessarock-outbox-test-");
    ASSERT_TRUE(made);
    state_ = joinPath(*made, "state");
    auto box = Outbox::open(state_);
    ASSERT_TRUE(box) << box.error().message();
    box_.emplace(std::move(*box));
    root_ = *made;
  }
  void TearDown() override { (void)removeTree(root_); }
  // A folder that cannot be listed reads as an empty one. Subfolders are not among the names, so
  // "damaged" and "expired" do not show up when the outbox folder itself is listed.
  Names in(const std::string& dir) const {
    auto names = listFiles(dir);
    return names ? *names : Names{};
  }
  // What the outbox itself counts as entries, held ones included; other files in the folder show
  // up only through in().
  Names entries() const { return *box_->entries(); }

  std::string root_;
  std::string state_;
  // Optional because an Outbox comes out of open(), which can fail, and so cannot be built along
  // with the fixture.
  std::optional<Outbox> box_;
};

TEST_F(OutboxFolder, KeptEntriesAreTakenOldestFirstOncePerHolder) {
  EXPECT_EQ(box_->folder(), joinPath(state_, "outbox"));
  KeptReport later = sample();
  later.taskId = "later";
  later.keptAt = kKeptAt + hours(1);
  // The later report is kept first, so the order of entries() must come from the kept-at time and
  // not from the order of writing.
  auto a = box_->keep(later);
  auto b = box_->keep(sample());
  ASSERT_TRUE(a && b);
  ASSERT_EQ(entries().size(), 2u);
  EXPECT_EQ(entries()[0], b->name());
  EXPECT_TRUE(b->name().starts_with("1797400000123-")) << b->name();
  EXPECT_TRUE(b->name().ends_with(".json")) << b->name();

  const auto now = kKeptAt + hours(2);
  // Held by its writer: nobody else's to take.
  EXPECT_EQ(box_->take(b->name(), now).kind, OutboxTake::Kind::kHeld);
  // The name is copied first because the next line destroys the entry that owns it.
  const std::string name = b->name();
  // Assigning a failure destroys the entry held in the result. That lets go of the hold but leaves
  // the file, as the end of the worker would.
  b = fail("let go");
  auto taken = box_->take(name, now);
  ASSERT_EQ(taken.kind, OutboxTake::Kind::kReady);
  EXPECT_EQ(reportBody(taken.entry->report()), reportBody(sample()));
  EXPECT_EQ(taken.entry->report().workerId, "worker_0a1b2c3d4e5f");
  // The hold now belongs to taken.entry, and a second take through the same Outbox is refused just
  // like one from a stranger.
  EXPECT_EQ(box_->take(name, now).kind, OutboxTake::Kind::kHeld);
  ASSERT_TRUE(taken.entry->remove());
  EXPECT_EQ(entries(), Names{a->name()});
  // A name that no longer exists answers kHeld too, so losing a race for an entry looks the same
  // whether the other holder is still busy or has finished.
  EXPECT_EQ(box_->take(name, now).kind, OutboxTake::Kind::kHeld) << "gone";
}

TEST_F(OutboxFolder, AnEntryOnItsWayWhenItsWorkerDiedIsNeverSentAgain) {
  auto kept = box_->keep(sample());
  ASSERT_TRUE(kept);
  const std::string waiting = kept->name();
  // The state lives in the file name, not in memory: the suffix changes before the request goes
  // out, so it is still there to read after a crash.
  ASSERT_TRUE(kept->sending());
  EXPECT_TRUE(kept->name().ends_with(".sending"));
  EXPECT_EQ(entries(), Names{kept->name()});
  // Back from an attempt that surely did not reach the site.
  ASSERT_TRUE(kept->waiting());
  EXPECT_EQ(entries(), Names{waiting});
  ASSERT_TRUE(kept->sending());
  // Taken after the second sending(), since each change of state renames the file and makes an
  // earlier copy of the name stale.
  const std::string sending = kept->name();
  kept = fail("died");
  auto taken = box_->take(sending, kKeptAt);
  // The site may or may not have the report, so it is not offered as kReady; the report still
  // comes along so that the caller can say which task it was.
  EXPECT_EQ(taken.kind, OutboxTake::Kind::kUnsure);
  ASSERT_TRUE(taken.report);
  EXPECT_EQ(taken.report->taskId, sample().taskId);
  // Held until the caller has said so, then removed.
  ASSERT_TRUE(taken.entry);
  EXPECT_EQ(box_->take(sending, kKeptAt).kind, OutboxTake::Kind::kHeld);
  ASSERT_TRUE(taken.entry->remove());
  EXPECT_EQ(entries(), Names{});
}

TEST_F(OutboxFolder, DamagedAndExpiredEntriesAreSetAsideNotDeleted) {
  // Written by hand under a name of the outbox's own pattern, so it is treated as an entry; its
  // JSON breaks off in the middle.
  const std::string damaged = "1797400000000-00000000.json";
  std::ofstream(joinPath(box_->folder(), damaged)) << "{\"format\":1,\"taskId\":";
  auto old = box_->keep(sample());
  ASSERT_TRUE(old);
  const std::string expired = old->name();
  old = fail("let go");
  // Junk that is no entry (not a name the outbox gives) stays untouched.
  std::ofstream(joinPath(box_->folder(), "notes.txt")) << "mine";

  // One millisecond past the limit. ADayOldEntryIsStillSent checks the other side, an age of
  // exactly kOutboxMaxAge.
  const auto now = kKeptAt + kOutboxMaxAge + milliseconds(1);
  auto bad = box_->take(damaged, now);
  EXPECT_EQ(bad.kind, OutboxTake::Kind::kDamaged);
  EXPECT_TRUE(bad.detail.starts_with("not an outbox entry: ")) << bad.detail;
  // An empty moveError means the file did reach its subfolder, which the listings below confirm
  // under its unchanged name.
  EXPECT_FALSE(bad.moveError);
  auto aged = box_->take(expired, now);
  EXPECT_EQ(aged.kind, OutboxTake::Kind::kExpired);
  ASSERT_TRUE(aged.report);
  EXPECT_EQ(aged.report->keptAt, kKeptAt);

  EXPECT_EQ(in(joinPath(box_->folder(), "damaged")), Names{damaged});
  EXPECT_EQ(in(joinPath(box_->folder(), "expired")), Names{expired});
  EXPECT_EQ(entries(), Names{});
  EXPECT_EQ(in(box_->folder()), Names{"notes.txt"});
}

TEST_F(OutboxFolder, ADayOldEntryIsStillSent) {
  auto kept = box_->keep(sample());
  ASSERT_TRUE(kept);
  const std::string name = kept->name();
  kept = fail("let go");
  EXPECT_EQ(box_->take(name, kKeptAt + kOutboxMaxAge).kind, OutboxTake::Kind::kReady);
}

// An entry as an earlier run left it, its kept-at time read against the
// clock now: from more than an hour ahead (a clock since set far back, or
// a wrong entry) or from before 1970 it is damaged, with its line; a clock
// set back a little still sends it. No age overflows and no line says 1969.
TEST_F(OutboxFolder, AKeptAtTimeFarFromNowIsDamaged) {
  // The same instant as kKeptAt, as a plain integer so that the cases can go to the ends of the
  // 64-bit range.
  const std::int64_t now = 1797400000123;
  const std::int64_t hour = 3600000;
  struct Case {
    std::int64_t keptAt;
    OutboxTake::Kind kind;
    std::string line;  // "" for kReady
  };
  const std::string folder = box_->folder();
  const std::string damaged = joinPath(folder, "damaged");
  const std::string ahead = "\"keptAt\" is more than 1 h after this computer's clock";
  // Exactly one hour ahead is still sent, one millisecond more is damaged. Zero is a valid time,
  // merely very old, so it expires instead of being damaged; -1 is the first value before 1970.
  const std::vector<Case> cases = {
      {now + hour, OutboxTake::Kind::kReady, ""},
      {now + hour + 1, OutboxTake::Kind::kDamaged, ahead},
      {INT64_MAX, OutboxTake::Kind::kDamaged, ahead},
      {-1, OutboxTake::Kind::kDamaged, "\"keptAt\" is before 1970"},
      {INT64_MIN, OutboxTake::Kind::kDamaged, "\"keptAt\" is before 1970"},
      {0, OutboxTake::Kind::kExpired,
       "Outbox: the report for task-\xe2\x82\xac-1 was kept more than 24 h ago "
       "(1970-01-01T00:00:00Z), so the site has given its task to another worker; moved to " +
           joinPath(folder, "expired") + ", not sent."},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keptAt);
    Json entry = *parseJSONRaw(*encodeOutboxEntry(sample()));
    // The number is put straight into the JSON because a system_clock time_point with ticks finer
    // than a millisecond cannot hold INT64_MAX milliseconds.
    entry["keptAt"] = c.keptAt;
    const std::string name = "1797400000123-0000000" + std::to_string(n++) + ".json";
    std::ofstream(joinPath(folder, name)) << *encodeJSON(entry);
    const auto taken = box_->take(name, system_clock::time_point(milliseconds(now)));
    EXPECT_EQ(taken.kind, c.kind);
    const std::string line = outboxTakeLine(taken, name, folder);
    if (c.kind == OutboxTake::Kind::kDamaged)
      EXPECT_EQ(line, "Outbox: " + name + " cannot be read (not an outbox entry: " + c.line +
                          "); moved to " + damaged + ".");
    else
      EXPECT_EQ(line, c.line);
    EXPECT_EQ(line.find("1969"), std::string::npos) << line;
  }
  // One hour and a millisecond ahead, INT64_MAX, -1 and INT64_MIN make the four.
  EXPECT_EQ(in(damaged).size(), 4u);
}

TEST_F(OutboxFolder, AFullDiskLeavesNoEntry) {
  // A second outbox on the same folder, whose disk has room enough for open() to succeed but not
  // for an entry.
  auto full = Outbox::open(state_, fakes::diskWithRoom(12));
  ASSERT_TRUE(full);
  auto kept = full->keep(sample());
  ASSERT_FALSE(kept);
  EXPECT_EQ(in(box_->folder()), Names{});
}

TEST_F(OutboxFolder, LeftoversOfDeadWritersGoOthersStay) {
  // The stream is a temporary, closed at the end of this statement, so nobody holds the file: that
  // is what marks it as a dead writer's.
  std::ofstream(joinPath(box_->folder(), ".tmp-0011223344556677")) << "{\"form";
  auto kept = box_->keep(sample());  // held: a live writer's file
  ASSERT_TRUE(kept);
  box_->sweepLeftovers();
  EXPECT_EQ(in(box_->folder()), Names{kept->name()});
}

// Two workers starting on one state folder: one sweeps while the other
// keeps reports and probes the folder. The locks are per open file (POSIX
// flock, Windows LockFileEx), so two threads contend for them exactly as
// two processes do.
TEST_F(OutboxFolder, ASweepNeverBreaksAnotherWritersKeepOrProbe) {
  std::atomic<bool> done{false};
  std::thread other([&] {
    while (!done) box_->sweepLeftovers();
  });
  // Failures are counted and checked after the join. An ASSERT inside the loop would return while
  // the thread is still joinable, and its destructor would then end the whole program.
  int keepsFailed = 0;
  int probesFailed = 0;
  std::string lastError;
  for (int i = 0; i < 300; ++i) {
    // The entry is let go at the end of each if statement while its file stays. All 300 have the
    // same report and time, so the final count also shows that their names differ.
    if (auto kept = box_->keep(sample()); !kept) {
      ++keepsFailed;
      lastError = kept.error().message();
    }
    if (auto probe = Outbox::open(state_); !probe) {
      ++probesFailed;
      lastError = probe.error().message();
    }
  }
  // Must come before the join, or the sweeping loop would never end.
  done = true;
  other.join();
  EXPECT_EQ(keepsFailed, 0) << lastError;
  EXPECT_EQ(probesFailed, 0) << lastError;
  EXPECT_EQ(entries().size(), 300u);
}

TEST(Outbox, AStateFolderThatCannotBeMadeIsRefused) {
  auto made = makeTempDir("tessarock-outbox-test-");
  ASSERT_TRUE(made);
  const std::string file = joinPath(*made, "state");
  // A plain file occupies the path, so the folder cannot be created and the message must name the
  // step and the path.
  std::ofstream(file) << "a file in the folder's place";
  const auto box = Outbox::open(file);
  ASSERT_FALSE(box);
  EXPECT_TRUE(box.error().message().starts_with("mkdir " + file + ": ")) << box.error().message();
  EXPECT_FALSE(Outbox::open(""));
  (void)removeTree(*made);
}

}  // namespace
}  // namespace tessarock
