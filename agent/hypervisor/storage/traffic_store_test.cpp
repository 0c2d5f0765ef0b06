/*
 * Drives the traffic store through real files under a fresh temporary directory and checks totals,
 * days and errors both from return values and from the JSON read back from disk. Most tests follow
 * one path: open the store, give a VM a baseline, feed it counters, then compare the returned
 * totals with the stored document. Whether a change was written is judged by the file's inode or
 * its exact bytes. Locking, failed writes and killed writers are exercised with threads, a second
 * descriptor on the lock file and a separate helper executable working on the same path. Each test
 * has its own directory, so only process-wide state such as TZ has to be put back by hand.
 */
#include "agent/hypervisor/storage/traffic_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files/files.h"
#include "base/json/binding.h"
#include "base/time/time.h"

// Passed to posix_spawn so that the helper runs with this process's environment.
extern char** environ;

namespace zarn::hypervisor {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Already lower case, so it can be looked up directly among the keys of the stored document, which
// the store writes in lower case.
constexpr char kUuid[] = "5f0c2d9e-3b1a-4c6d-8e7f-0a1b2c3d4e5f";

// The file as the tests read it back.
struct Document {
  int64_t version = 0;
  std::map<std::string, TrafficEntry> vms;

  // ReadDocument decodes strictly, so a top-level key added to the file format must be added here
  // too or every read back fails. The entries inside "vms" go through TrafficEntry's own table;
  // their key names are therefore pinned only where a test compares or writes literal JSON.
  static const json::Table<Document>& JsonTable() {
    static const json::Table<Document> table{
        json::Field("version", &Document::version),
        json::Field("vms", &Document::vms),
    };
    return table;
  }
};

// A text that does not parse is reported as a failure, but the test goes on with a default Time.
Time At(const char* rfc3339) {
  Result<Time> t = ParseRfc3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(Time{});
}

TrafficCounters Both(uint64_t rx, uint64_t tx) { return TrafficCounters{rx, tx, true, true}; }

// A missing file reads as an empty string rather than an error, so comparisons of contents also
// fail when the file has vanished.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Truncates and rewrites in place, without the store's lock and without a rename. The inode stays
// the same and a concurrent reader could see half a document, so it must not run alongside a store
// operation.
void WriteText(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Tells whether the store wrote: each write renames a new temporary file over the old one, and as
// both exist until the rename, their inode numbers differ. This holds across a single write only;
// after two writes the file system may hand out the first number again.
ino_t InodeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_ino;
}

// Names in `directory` that look like the store's temporary files.
std::vector<std::string> TempFiles(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    const std::string name = entry.path().filename();
    // The same prefix appears in the paths of the store's write errors, checked further down. If
    // the store named its temporary files otherwise, the checks for leftovers would pass without
    // looking at anything.
    if (name.starts_with(".traffic-")) names.push_back(name);
  }
  return names;
}

// Gives each test a private root. The "state" directory below it is deliberately absent after
// SetUp, since creating it is part of what Open does; a test that writes the file before opening
// must create it first.
class TrafficStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zarn-traffic-XXXXXX";
    // mkdtemp replaces the X's in place, which is why the pattern is a writable array and is
    // copied to root_ only afterwards.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    directory_ = root_ + "/state";
    path_ = directory_ + "/journal.db.traffic.json";
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::unique_ptr<TrafficStore> MustOpen() {
    Result<std::unique_ptr<TrafficStore>> store = TrafficStore::Open(path_);
    // The message is evaluated only when the check fails, so error() is not called on a successful
    // result. The failure does not stop the test; callers get a null pointer.
    EXPECT_TRUE(store.has_value()) << store.error().message();
    return store ? std::move(*store) : nullptr;
  }

  // Reads without the file lock. That works even while another process writes, because the rename
  // makes the path name either the whole old document or the whole new one.
  Document ReadDocument() {
    Document document;
    Result<void> decoded = json::DecodeStrict(ReadText(path_), document);
    EXPECT_TRUE(decoded.has_value()) << decoded.error().message();
    return document;
  }

  TrafficTotals StoredTotals(TrafficStore& store, std::string_view uuid) {
    Result<TrafficTotals> totals = store.Observe(uuid, FromUnixSeconds(1), TrafficCounters{});
    EXPECT_TRUE(totals.has_value());
    return totals.value_or(TrafficTotals{});
  }

  std::string root_;
  std::string directory_;
  std::string path_;
};

// ---- opening and the file format ----

TEST_F(TrafficStoreTest, OpenRefusesPathsThatAreNotCleanAndAbsolute) {
  // In turn: empty, blank, relative, with a parent step, with a trailing slash, with a doubled
  // slash and with a "." step. All must be refused with the one fixed error.
  for (const char* path : {"", "   ", "state/traffic.json", "/a/../b.json", "/a/b.json/", "/a//b.json", "/a/./b"}) {
    Result<std::unique_ptr<TrafficStore>> store = TrafficStore::Open(path);
    ASSERT_FALSE(store.has_value()) << path;
    EXPECT_TRUE(Is(store.error(), TrafficStatePathInvalid())) << path;
  }
}

TEST_F(TrafficStoreTest, MissingFileOpensEmptyAndCreatesTheDirectory) {
  std::unique_ptr<TrafficStore> store = MustOpen();
  ASSERT_NE(store, nullptr);
  struct stat info {};
  ASSERT_EQ(::stat(directory_.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  // Only bits outside 0750 are refused, because the umask may clear more. For example 0700 passes,
  // while 0755 leaves 0005 and fails.
  EXPECT_EQ(info.st_mode & 0777 & ~0750, 0u);
  EXPECT_FALSE(std::filesystem::exists(path_));
  // The lock file exists although the state file does not: loading takes the lock first, even when
  // there turns out to be nothing to read.
  ASSERT_EQ(::stat((path_ + ".lock").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_FALSE(store->Contains(kUuid));
}

TEST_F(TrafficStoreTest, OpenRefusesMalformedDocuments) {
  struct Case {
    const char* text;
    // Only the beginning is compared, so the JSON decoder may add details such as a position or a
    // key name after it.
    const char* error_start;
  };
  // A null or absent "vms" and a wrong or absent version are errors, not an empty store; otherwise
  // a damaged file would be taken for one without VMs and overwritten at the next change. Unknown
  // keys are tried at each of the three levels: document, entry and day.
  const Case cases[] = {
      {R"({"version":1,"vms":null})", "decode traffic state: unsupported or incomplete document"},
      {R"({"version":1})", "decode traffic state: unsupported or incomplete document"},
      {R"({"version":2,"vms":{}})", "decode traffic state: unsupported or incomplete document"},
      {R"({"vms":{}})", "decode traffic state: unsupported or incomplete document"},
      {R"({"version":1,"vms":{},"extra":1})", "decode traffic state: json: unknown field"},
      {R"({"version":1,"vms":{"a":{"initialized":true,"colour":1}}})", "decode traffic state: json: unknown field"},
      {R"({"version":1,"vms":{"a":{"days":{"2026-01-01":{"date":"2026-01-01","rx":1}}}}})",
       "decode traffic state: json: unknown field"},
      {R"({"version":1,"vms":{}} {"version":1,"vms":{}})",
       "decode traffic state: trailing JSON values are not allowed"},
      {R"({"version":1,"vms":{}} x)", "decode traffic state: trailing JSON values are not allowed"},
      {R"({"version":1,"vms":{"a":{"last_rx":-1}}})", "decode traffic state: json: number"},
      {R"({"version":1,"vms":)", "decode traffic state: json: unexpected end"},
  };
  std::filesystem::create_directories(directory_);
  for (const Case& c : cases) {
    WriteText(path_, c.text);
    Result<std::unique_ptr<TrafficStore>> store = TrafficStore::Open(path_);
    ASSERT_FALSE(store.has_value()) << c.text;
    EXPECT_THAT(store.error().message(), StartsWith(c.error_start)) << c.text;
  }
}

TEST_F(TrafficStoreTest, WritesCompactDocumentWithOmittedEmptyFlags) {
  std::unique_ptr<TrafficStore> store = MustOpen();
  // Only the receive counter is valid, so the entry has one baseline and shows both forms of a
  // false flag: "initialized" is written as false, "tx_initialized" is left out.
  ASSERT_TRUE(store->Observe(kUuid, At("2026-12-17T10:00:00Z"), TrafficCounters{10, 0, true, false}));
  // Compared as literal text, which fixes the key order, the lack of white space and the key
  // names. A change to any of them shows up here even if the document would still decode.
  EXPECT_EQ(ReadText(path_),
            R"({"version":1,"vms":{"5f0c2d9e-3b1a-4c6d-8e7f-0a1b2c3d4e5f":{"initialized":false,)"
            R"("rx_initialized":true,"last_observed_unix_nano":1797501600000000000,"last_rx":10,"last_tx":0,)"
            R"("total_rx":0,"total_tx":0,"days":{"2026-12-17":{"date":"2026-12-17","rx_bytes":0,"tx_bytes":0}}}}})");
  struct stat info {};
  ASSERT_EQ(::stat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// ---- counter arithmetic ----

TEST_F(TrafficStoreTest, InitializeGivesZeroBaselineSoFirstObservationCountsEverything) {
  std::unique_ptr<TrafficStore> store = MustOpen();
  const Time created = At("2026-12-17T08:00:00Z");
  Result<bool> first = store->Initialize(kUuid, created);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(*first);

  // The baseline is 0/0, so the growth is 1000 - 0 and 500 - 0 and the whole counters are added.
  // Without Initialize the same sample would add nothing.
  Result<TrafficTotals> totals = store->Observe(kUuid, created + 1min, Both(1000, 500));
  ASSERT_TRUE(totals.has_value());
  EXPECT_EQ(*totals, (TrafficTotals{1000, 500}));
  const std::vector<DailyTraffic> today = store->Daily(kUuid, created, 1);
  ASSERT_EQ(today.size(), 1u);
  EXPECT_EQ(today[0].date, "2026-12-17");
  EXPECT_EQ(today[0].rx_bytes, 1000u);
  EXPECT_EQ(today[0].tx_bytes, 500u);

  // A VM that already has a baseline is left alone.
  const std::string before = ReadText(path_);
  Result<bool> again = store->Initialize(kUuid, created + 2min);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);
  // Comparing the whole text also shows that the later time given to the second call did not move
  // the stored observation time.
  EXPECT_EQ(ReadText(path_), before);
}

TEST_F(TrafficStoreTest, FirstObservationOnlySetsTheBaseline) {
  std::unique_ptr<TrafficStore> store = MustOpen();
  const Time t = At("2026-12-17T08:00:00Z");
  // With no baseline there is no telling how much of 1000/500 was counted before, so the sample
  // adds nothing and merely becomes the reference.
  EXPECT_EQ(store->Observe(kUuid, t, Both(1000, 500)).value(), (TrafficTotals{0, 0}));
  const Document stored = ReadDocument();
  ASSERT_TRUE(stored.vms.contains(kUuid));
  const TrafficEntry& entry = stored.vms.at(kUuid);
  EXPECT_TRUE(entry.initialized);
  ASSERT_TRUE(entry.days.contains("2026-12-17"));
  // The day is recorded even though its growth is zero.
  EXPECT_EQ(entry.days.at("2026-12-17").rx_bytes, 0u);

  // 1500 - 1000 gives 500 and 700 - 500 gives 200.
  EXPECT_EQ(store->Observe(kUuid, t + 1s, Both(1500, 700)).value(), (TrafficTotals{500, 200}));
}

TEST_F(TrafficStoreTest, CounterBelowBaselineCountsAsRestartFromZero) {
  struct Case {
    uint64_t counter;
    uint64_t added;
  };
  // Against a baseline of 5000: 300 is lower, so it is taken as 300 bytes since a restart; 5000 is
  // equal, not lower, and adds 0; 0 is a restart with nothing counted yet; 7000 is plain growth of
  // 2000. The transmit counter stays at 5000 throughout and must add 0.
  for (const Case c : {Case{300, 300}, Case{5000, 0}, Case{0, 0}, Case{7000, 2000}}) {
    // Removes what the previous case stored, so that 5000 is a first observation again and only
    // sets the baseline.
    std::filesystem::remove(path_);
    std::unique_ptr<TrafficStore> store = MustOpen();
    const Time t = At("2026-12-17T08:00:00Z");
    ASSERT_TRUE(store->Observe(kUuid, t, Both(5000, 5000)));
    EXPECT_EQ(store->Observe(kUuid, t + 1s, Both(c.counter, 5000)).value(), (TrafficTotals{c.added, 0})) << c.counter;
  }
}

TEST_F(TrafficStoreTest, RepeatedSampleWritesNothing) {
  std::unique_ptr<TrafficStore> store = MustOpen();
  const Time t = At("2026-12-17T08:00:00Z");
  ASSERT_TRUE(store->Initialize(kUuid, t - 1h));
  ASSERT_EQ(store->Observe(kUuid, t, Both(100, 50)).value(), (TrafficTotals{100, 50}));
  const ino_t written = InodeOf(path_);
  // Exactly the last sample again: same time and same counters. The totals come back and the
  // unchanged inode shows that no write took place.
  EXPECT_EQ(store->Observe(kUuid, t, Both(100, 50)).value(), (TrafficTotals{100, 50}));
  EXPECT_EQ(InodeOf(path_), written);
  // The same time with other counters is a new sample.
  EXPECT_EQ(store->Observe(kUuid, t, Both(150, 50)).value(), (TrafficTotals{150, 50}));
  EXPECT_NE(InodeOf(path_), written);
}

TEST_F(TrafficStoreTest, OneValidCounterLeavesTheOtherDirectionAlone) {
  std::unique_ptr<TrafficStore> store = MustOpen();
  const Time t = At("2026-12-17T08:00:00Z");
  // The transmit value 999 is marked invalid and must be ignored, not merely left out of the
  // totals: last_tx has to stay 0 below.
  const TrafficCounters rx_only{1000, 999, true, false};
  ASSERT_EQ(store->Observe(kUuid, t, rx_only).value(), (TrafficTotals{0, 0}));
  EXPECT_THAT(ReadText(path_), ::testing::Not(HasSubstr("tx_initialized")));
  TrafficEntry entry = ReadDocument().vms.at(kUuid);
  EXPECT_FALSE(entry.initialized);
  EXPECT_TRUE(entry.rx_initialized);
  EXPECT_EQ(entry.last_tx, 0u);

  // Receive grows by 1600 - 1000 = 600. Its baseline works on its own, although the entry as a
  // whole is not initialized yet.
  ASSERT_EQ(store->Observe(kUuid, t + 1s, TrafficCounters{1600, 5, true, false}).value(), (TrafficTotals{600, 0}));
  // The transmit direction's first valid counter only sets its baseline.
  ASSERT_EQ(store->Observe(kUuid, t + 2s, Both(1600, 400)).value(), (TrafficTotals{600, 0}));
  // Both directions now have baselines: 1700 - 1600 adds 100 to the 600, and 450 - 400 adds the
  // first 50 of transmit.
  ASSERT_EQ(store->Observe(kUuid, t + 3s, Both(1700, 450)).value(), (TrafficTotals{700, 50}));
  entry = ReadDocument().vms.at(kUuid);
  EXPECT_TRUE(entry.initialized);
  EXPECT_TRUE(entry.tx_initialized);
}

TEST_F(TrafficStoreTest, NoValidCounterReturnsStoredTotalsAndCreatesNothing) {
  std::unique_ptr<TrafficStore> store = MustOpen();
  const Time t = At("2026-12-17T08:00:00Z");
  // For an unknown VM this must not create an entry, since an entry without any baseline would
  // make Contains report a VM about which nothing is known.
  EXPECT_EQ(store->Observe(kUuid, t, TrafficCounters{5, 5, false, false}).value(), (TrafficTotals{0, 0}));
  EXPECT_FALSE(store->Contains(kUuid));
  EXPECT_FALSE(std::filesystem::exists(path_));

  ASSERT_TRUE(store->Initialize(kUuid, t));
  ASSERT_TRUE(store->Observe(kUuid, t + 1s, Both(40, 30)));
  const ino_t written = InodeOf(path_);
  // Zeros marked invalid are not a restart. Were they taken as counters, the baseline would drop
  // to 0 and the next real sample would be counted again in full.
  EXPECT_EQ(store->Observe(kUuid, t + 2s, TrafficCounters{0, 0, false, false}).value(), (TrafficTotals{40, 30}));
  EXPECT_EQ(InodeOf(path_), written);
}

TEST_F(TrafficStoreTest, EntryWithOnlyInitializedHasBothBaselines) {
  std::filesystem::create_directories(directory_);
  // An entry that carries "initialized" but neither per-direction flag, and null instead of an
  // object for "days". Both forms must be accepted.
  WriteText(path_, std::string(R"({"version":1,"vms":{")") + kUuid +
                       R"(":{"initialized":true,"last_rx":100,"last_tx":50,"total_rx":9,"total_tx":8,"days":null}}})");
  std::unique_ptr<TrafficStore> store = MustOpen();
  ASSERT_NE(store, nullptr);
  // The baselines 100 and 50 are honoured: 9 + (150 - 100) = 59 and 8 + (80 - 50) = 38. Treating
  // the absent flags as "no baseline" would return 9 and 8.
  EXPECT_EQ(store->Observe(kUuid, At("2026-12-17T08:00:00Z"), Both(150, 80)).value(), (TrafficTotals{59, 38}));
  const TrafficEntry entry = ReadDocument().vms.at(kUuid);
  // The next change writes the per-direction flags explicitly.
  EXPECT_TRUE(entry.rx_initialized);
  EXPECT_TRUE(entry.tx_initialized);
  Result<bool> created = store->Initialize(kUuid, At("2026-12-17T09:00:00Z"));
  ASSERT_TRUE(created.has_value());
  EXPECT_FALSE(*created);
}

// ---- days ----

TEST_F(TrafficStoreTest, UtcDayRolloverWhateverTheLocalTimeZone) {
  // A zone far from UTC: local dates differ from UTC ones for half the day.
  const char* saved = std::getenv("TZ");
  // Copied before setenv, because the pointer from getenv may no longer be valid once the variable
  // is changed.
  const std::string saved_tz = saved ? saved : "";
  ::setenv("TZ", "Pacific/Kiritimati", 1);
  ::tzset();

  std::unique_ptr<TrafficStore> store = MustOpen();
  // Two seconds around UTC midnight. In the local zone, 14 hours ahead, both samples fall on the
  // afternoon of 2027-01-01, so using local dates would put all the traffic into one day. The
  // store does not read this clock; it gets each time as an argument.
  FakeClock clock(At("2026-12-31T23:59:59Z"));
  ASSERT_TRUE(store->Initialize(kUuid, clock.Now()));
  ASSERT_TRUE(store->Observe(kUuid, clock.Now(), Both(100, 10)));
  clock.Advance(2s);
  // The growth since the last sample, 250 - 100 = 150 and 30 - 10 = 20, goes wholly to the day of
  // the new sample.
  ASSERT_EQ(store->Observe(kUuid, clock.Now(), Both(250, 30)).value(), (TrafficTotals{250, 30}));

  const std::vector<DailyTraffic> days = store->Daily(kUuid, clock.Now(), 2);
  ASSERT_EQ(days.size(), 2u);
  EXPECT_EQ(days[0].date, "2026-12-31");
  EXPECT_EQ(days[0].rx_bytes, 100u);
  EXPECT_EQ(days[0].tx_bytes, 10u);
  EXPECT_EQ(days[1].date, "2027-01-01");
  EXPECT_EQ(days[1].rx_bytes, 150u);
  EXPECT_EQ(days[1].tx_bytes, 20u);

  // The zone belongs to the whole process and would carry over into later tests. An unset variable
  // is unset again rather than set to an empty string, which is a different setting.
  if (saved) {
    ::setenv("TZ", saved_tz.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST_F(TrafficStoreTest, DaysOlderThan400DaysArePrunedAtTheNextChange) {
  std::unique_ptr<TrafficStore> store = MustOpen();
  FakeClock clock(At("2026-12-17T12:00:00Z"));
  const Time today = clock.Now();
  // Setting the baseline adds no day of its own: after the next two observations exactly two days
  // are stored.
  ASSERT_TRUE(store->Initialize(kUuid, today - std::chrono::days(402)));
  ASSERT_TRUE(store->Observe(kUuid, today - std::chrono::days(401), Both(1, 1)));
  ASSERT_TRUE(store->Observe(kUuid, today - std::chrono::days(400), Both(2, 2)));
  // Age is measured from the sample's day, not from the real date: seen from 400 days back, the
  // older day is just one day old and stays.
  EXPECT_EQ(ReadDocument().vms.at(kUuid).days.size(), 2u);

  ASSERT_TRUE(store->Observe(kUuid, today, Both(3, 3)));
  const TrafficEntry entry = ReadDocument().vms.at(kUuid);
  EXPECT_FALSE(entry.days.contains("2025-11-11"));  // 401 days back
  EXPECT_TRUE(entry.days.contains("2025-11-12"));   // exactly 400 days back
  EXPECT_TRUE(entry.days.contains("2026-12-17"));
  EXPECT_EQ(entry.total_rx, 3u);  // totals are never pruned
}

TEST_F(TrafficStoreTest, AtMost401DaysAreKept) {
  std::unique_ptr<TrafficStore> store = MustOpen();
  FakeClock clock(At("2025-06-01T00:30:00Z"));
  ASSERT_TRUE(store->Initialize(kUuid, clock.Now()));
  // The counter rises by 1 per day, so each of the 410 days holds 1 byte. At the last sample the
  // first 9 days are past the limit, which leaves 401, while the total still counts all 410.
  for (uint64_t day = 1; day <= 410; ++day) {
    ASSERT_TRUE(store->Observe(kUuid, clock.Now(), Both(day, day)));
    clock.Advance(24h);
  }
  const TrafficEntry entry = ReadDocument().vms.at(kUuid);
  EXPECT_EQ(entry.days.size(), 401u);
  EXPECT_EQ(entry.total_rx, 410u);

  // The last day written is 409 days after the first; today is the day after.
  const std::vector<DailyTraffic> last = store->Daily(kUuid, clock.Now() - 24h, 401);
  ASSERT_EQ(last.size(), 401u);
  for (const DailyTraffic& day : last) EXPECT_EQ(day.rx_bytes, 1u) << day.date;
}

TEST_F(TrafficStoreTest, DailyListsExactlyTheRequestedDaysOldestFirst) {
  std::unique_ptr<TrafficStore> store = MustOpen();
  const Time now = At("2027-01-02T03:04:05Z");
  // An unknown VM gets a full list of zero days, not an empty list. The seven days also cross a
  // year boundary.
  const std::vector<DailyTraffic> none = store->Daily(kUuid, now, 7);
  std::vector<std::string> dates;
  for (const DailyTraffic& day : none) {
    dates.push_back(day.date);
    EXPECT_EQ(day.rx_bytes, 0u);
    EXPECT_EQ(day.tx_bytes, 0u);
  }
  EXPECT_THAT(dates, ::testing::ElementsAre("2026-12-27", "2026-12-28", "2026-12-29", "2026-12-30", "2026-12-31",
                                            "2027-01-01", "2027-01-02"));
  EXPECT_TRUE(store->Daily(kUuid, now, 0).empty());
  EXPECT_TRUE(store->Daily(kUuid, now, -3).empty());

  ASSERT_TRUE(store->Initialize(kUuid, now - std::chrono::days(3)));
  ASSERT_TRUE(store->Observe(kUuid, now - std::chrono::days(2), Both(70, 7)));
  // The window is 2026-12-30 to 2027-01-02, so the sample from two days before `now` lands at
  // index 1.
  const std::vector<DailyTraffic> some = store->Daily(kUuid, now, 4);
  ASSERT_EQ(some.size(), 4u);
  EXPECT_EQ(some[0].rx_bytes, 0u);
  EXPECT_EQ(some[1].date, "2026-12-31");
  EXPECT_EQ(some[1].rx_bytes, 70u);
  EXPECT_EQ(some[1].tx_bytes, 7u);
  EXPECT_EQ(some[3].rx_bytes, 0u);
}

// ---- keys, removal and proof of absence ----

TEST_F(TrafficStoreTest, UpperCaseUuidReachesTheLowerCaseEntry) {
  const std::string upper = "5F0C2D9E-3B1A-4C6D-8E7F-0A1B2C3D4E5F";
  std::unique_ptr<TrafficStore> store = MustOpen();
  const Time t = At("2026-12-17T08:00:00Z");
  // The inner value is checked, not just success: true means that a new entry was created.
  ASSERT_TRUE(store->Initialize(upper, t).value());
  EXPECT_EQ(ReadDocument().vms.count(kUuid), 1u);
  EXPECT_EQ(store->Observe(kUuid, t + 1s, Both(10, 20)).value(), (TrafficTotals{10, 20}));
  EXPECT_TRUE(store->Contains(upper));
  ASSERT_TRUE(store->Remove(kUuid));
  EXPECT_FALSE(store->Contains(upper));
  EXPECT_FALSE(store->Contains(kUuid));
}

TEST_F(TrafficStoreTest, SampleLockIsSharedAcrossLetterCase) {
  std::unique_ptr<TrafficStore> store = MustOpen();
  // Taken in upper case while the other thread asks in lower case. If the lock were keyed by the
  // text as passed, these would be two locks and the second would not wait.
  ReleaseFunc unlock = store->LockSample("5F0C2D9E-3B1A-4C6D-8E7F-0A1B2C3D4E5F");
  std::atomic<bool> second_locked = false;
  std::thread other([&] {
    ReleaseFunc unlock_other = store->LockSample(kUuid);
    second_locked = true;
    unlock_other();
  });
  // Gives the other thread time to reach the lock. A slow start can only let the next check pass
  // without proving anything; it cannot make it fail wrongly.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(second_locked);
  // Another VM's lock is independent.
  ReleaseFunc unrelated = store->LockSample("00000000-0000-4000-8000-000000000000");
  unrelated();
  // Must come before the join, since the other thread cannot finish until this lock is released.
  unlock();
  other.join();
  EXPECT_TRUE(second_locked);

  // The unlock may run on another thread than the lock.
  ReleaseFunc moved = store->LockSample(kUuid);
  // The thread is joined before the lock is taken again, so the next LockSample returns only if
  // the release on the other thread took effect; otherwise the test would hang there.
  std::thread([release = std::move(moved)]() mutable { release(); }).join();
  ReleaseFunc relocked = store->LockSample(kUuid);
  relocked();
}

TEST_F(TrafficStoreTest, RemoveRewritesTheFileAndKeepsOtherEntries) {
  std::unique_ptr<TrafficStore> store = MustOpen();
  const Time t = At("2026-12-17T08:00:00Z");
  const std::string other = "00000000-0000-4000-8000-000000000000";
  ASSERT_TRUE(store->Initialize(kUuid, t));
  ASSERT_TRUE(store->Initialize(other, t));
  ASSERT_TRUE(store->Remove(kUuid));
  EXPECT_FALSE(store->Contains(kUuid));
  EXPECT_TRUE(store->Contains(other));

  const ino_t before = InodeOf(path_);
  ASSERT_TRUE(store->Remove(kUuid));  // nothing to remove: still rewritten
  EXPECT_NE(InodeOf(path_), before);
  EXPECT_EQ(ReadDocument().vms.size(), 1u);
}

TEST_F(TrafficStoreTest, ChangesByAnotherStoreAreSeenAtTheNextOperation) {
  // Two stores in one process stand in for two processes: each has its own mutex and its own
  // cached entries, so they can learn of each other's changes only through the file.
  std::unique_ptr<TrafficStore> agent = MustOpen();
  std::unique_ptr<TrafficStore> worker = MustOpen();
  const Time t = At("2026-12-17T08:00:00Z");
  ASSERT_TRUE(worker->Initialize(kUuid, t));
  EXPECT_TRUE(agent->Contains(kUuid));
  // The store that did not create the baseline still counts from it. Had it used its cached, empty
  // entries, this would be a first observation with totals 0/0.
  EXPECT_EQ(agent->Observe(kUuid, t + 1s, Both(5, 6)).value(), (TrafficTotals{5, 6}));
  ASSERT_TRUE(worker->Remove(kUuid));
  EXPECT_FALSE(agent->Contains(kUuid));
}

// ---- size limit and unreadable files ----

TEST_F(TrafficStoreTest, OversizedFileRefusesChangesAndNeverProvesAbsence) {
  std::unique_ptr<TrafficStore> store = MustOpen();
  const Time t = At("2026-12-17T08:00:00Z");
  ASSERT_TRUE(store->Initialize(kUuid, t));
  ASSERT_TRUE(store->Observe(kUuid, t + 1s, Both(11, 12)));

  // One byte over the limit: white space after a valid document.
  std::string text = ReadText(path_);
  // JSON allows white space after the document, so size is the only reason to refuse this file.
  text.resize(kTrafficStateMaxBytes + 1, ' ');
  WriteText(path_, text);

  const std::string other = "00000000-0000-4000-8000-000000000000";
  // This VM was never stored, yet the answer is true: without a readable file its absence cannot
  // be shown.
  EXPECT_TRUE(store->Contains(other));
  Result<TrafficTotals> observed = store->Observe(kUuid, t + 2s, Both(20, 20));
  ASSERT_FALSE(observed.has_value());
  EXPECT_TRUE(Is(observed.error(), TrafficStateTooLarge()));
  EXPECT_FALSE(store->Initialize(other, t).has_value());
  EXPECT_FALSE(store->Remove(kUuid).has_value());
  // Daily answers from the copy read before the file grew.
  const std::vector<DailyTraffic> today = store->Daily(kUuid, t, 1);
  ASSERT_EQ(today.size(), 1u);
  // The baseline was 0, so the day holds the 11 bytes of the last readable state; the refused
  // sample with 20 has left no trace in the cache.
  EXPECT_EQ(today[0].rx_bytes, 11u);
  Result<std::unique_ptr<TrafficStore>> reopened = TrafficStore::Open(path_);
  ASSERT_FALSE(reopened.has_value());
  EXPECT_TRUE(Is(reopened.error(), TrafficStateTooLarge()));

  // Exactly at the limit it reads.
  text.resize(kTrafficStateMaxBytes);
  WriteText(path_, text);
  // With one space less the file is readable again, and only now is the same VM reported as
  // absent.
  EXPECT_FALSE(store->Contains(other));
  EXPECT_TRUE(store->Contains(kUuid));
}

TEST_F(TrafficStoreTest, DocumentOverTheLimitIsNotWritten) {
  // Fill the file to a few bytes under the limit with entries in the exact
  // form the store writes, so that adding any entry goes over.
  std::filesystem::create_directories(directory_);
  const std::string head = R"({"version":1,"vms":{)";
  const std::string tail = "}}";
  // Begins with the quote that closes the key. The fields that are omitted when false or 0 are
  // left out, as the store would do; otherwise the rewrite below would change the size.
  const std::string body = R"(":{"initialized":false,"last_rx":0,"last_tx":0,"total_rx":0,"total_tx":0,"days":{}})";
  std::string text = head;
  for (int i = 0;; ++i) {
    // Zero-padded long keys: written in sorted order, and few of them.
    std::string key = std::to_string(1'000'000 + i) + std::string(1000, 'x');
    // A comma for all but the first entry, the opening quote, the key and the body. The
    // seven-digit number at the front of the key keeps the entries in sorted order; about 15,000
    // of them fit, so it does not gain a digit.
    const size_t entry_size = (i > 0 ? 1 : 0) + 1 + key.size() + body.size();
    // The bytes left before the text, with its tail, comes to 8 below the limit.
    const size_t room = kTrafficStateMaxBytes - 8 - tail.size() - text.size();
    // When two more entries no longer fit, this one is stretched to use up the rest. The
    // subtraction cannot go below zero: the previous round went on only because two entries had
    // room, so at least one still has.
    if (2 * entry_size > room) {
      key.append(room - entry_size, 'k');  // the last entry takes up the room
      if (i > 0) text += ",";
      text += "\"" + key + body;
      break;
    }
    if (i > 0) text += ",";
    text += "\"" + key + body;
  }
  text += tail;
  // The 8 spare bytes are too few for any entry, since the body alone is longer.
  ASSERT_EQ(text.size(), kTrafficStateMaxBytes - 8);
  WriteText(path_, text);

  std::unique_ptr<TrafficStore> store = MustOpen();
  ASSERT_NE(store, nullptr);
  // Rewriting the same document reproduces it byte for byte.
  ASSERT_TRUE(store->Remove(kUuid));
  // Equal bytes show that the text above is in the store's own form. If that form changes, this
  // check fails first and the size calculation has to follow.
  ASSERT_EQ(ReadText(path_), text);

  Result<bool> created = store->Initialize(kUuid, At("2026-12-17T08:00:00Z"));
  ASSERT_FALSE(created.has_value());
  EXPECT_TRUE(Is(created.error(), TrafficStateTooLarge()));
  EXPECT_EQ(ReadText(path_), text);
  EXPECT_FALSE(store->Contains(kUuid));
  EXPECT_TRUE(TempFiles(directory_).empty());
}

// ---- descriptors and failed writes ----

// The flags of descriptor `fd` of this process, from /proc.
unsigned long FdFlags(int fd) {
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
  std::string line;
  while (std::getline(info, line)) {
    // The kernel prints the flags in octal, hence base 8, and includes the close-on-exec bit among
    // them. stoul skips the tab after the colon.
    if (line.starts_with("flags:")) return std::stoul(line.substr(6), nullptr, 8);
  }
  return 0;
}

// Descriptors of this process open on `path`.
std::vector<int> DescriptorsOn(const std::string& path) {
  std::vector<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    // A descriptor may be closed between listing and reading its link, by another thread for
    // instance. The overload with an error code turns that into a skipped entry instead of an
    // exception.
    const auto target = std::filesystem::read_symlink(entry.path(), error);
    if (!error && target == path) fds.push_back(std::stoi(entry.path().filename()));
  }
  return fds;
}

TEST_F(TrafficStoreTest, LockFileIsOpenedCloseOnExecAndWaitedFor) {
  std::unique_ptr<TrafficStore> store = MustOpen();
  const std::string lock_path = path_ + ".lock";
  // Hold the lock as another process would; the store waits for it.
  UniqueFd held(::open(lock_path.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(held.valid());
  // flock belongs to the opened file, not to the process, so a lock taken through this separate
  // descriptor shuts out the store just as another process's would.
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);

  std::atomic<bool> done = false;
  std::thread waiting([&] {
    EXPECT_TRUE(store->Initialize(kUuid, At("2026-12-17T08:00:00Z")).has_value());
    done = true;
  });
  std::vector<int> store_fds;
  // Polls for up to 2 seconds (200 times 10 ms) until the waiting store has opened the lock file.
  // Its descriptor can be seen only while the operation is blocked, which is why the flags are
  // read before the lock is released.
  for (int i = 0; i < 200 && store_fds.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    for (int fd : DescriptorsOn(lock_path)) {
      if (fd != held.get()) store_fds.push_back(fd);
    }
  }
  ASSERT_EQ(store_fds.size(), 1u);
  EXPECT_NE(FdFlags(store_fds[0]) & O_CLOEXEC, 0u);
  EXPECT_FALSE(done);

  ASSERT_EQ(::flock(held.get(), LOCK_UN), 0);
  waiting.join();
  EXPECT_TRUE(done);
  EXPECT_TRUE(store->Contains(kUuid));
}

// The helper executable, a separate process over the same file.
std::string HelperPath() { return ZARN_TRAFFIC_HELPER; }

pid_t Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // The pointers refer to the strings in `args`, which outlive the spawn call. The cast is needed
  // only because the argument list is declared with non-const pointers.
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  EXPECT_EQ(spawned, 0);
  return spawned == 0 ? pid : -1;
}

int WaitExit(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  // Follows the shell's convention for a process ended by a signal, so one number tells both cases
  // apart; SIGKILL gives 128 + 9 = 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs the helper through the shell and returns its exit status and output.
std::pair<int, std::string> RunHelper(const std::string& arguments) {
  // The shell splits this line, so arguments must not contain spaces or special characters. Error
  // output is joined to the normal output, so the caller can compare the store's message wherever
  // it is printed.
  const std::string command = HelperPath() + " " + arguments + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, ""};
  std::string output;
  char buffer[512];
  while (size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, got);
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

TEST_F(TrafficStoreTest, FailedWriteLeavesTheFileAndNoTemporaryFile) {
  std::unique_ptr<TrafficStore> store = MustOpen();
  ASSERT_TRUE(store->Initialize(kUuid, At("2026-12-17T08:00:00Z")));
  const std::string before = ReadText(path_);

  // Files may grow to 64 bytes only: the write of the document fails.
  auto [status, output] = RunHelper("observe-with-file-size-limit " + path_ + " " + kUuid);
  EXPECT_EQ(status, 3) << output;
  // The error names the temporary file, which shows that the failure came before the rename and
  // could not touch the real file.
  EXPECT_THAT(output, StartsWith("write traffic state: write " + directory_ + "/.traffic-"));
  EXPECT_EQ(ReadText(path_), before);
  EXPECT_TRUE(TempFiles(directory_).empty());
}

TEST_F(TrafficStoreTest, UnwritableDirectoryFailsBeforeAnyTemporaryFile) {
  // Changing to another user needs root; the modes set below would not hold back root itself.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  std::unique_ptr<TrafficStore> store = MustOpen();
  ASSERT_TRUE(store->Initialize(kUuid, At("2026-12-17T08:00:00Z")));
  const std::string before = ReadText(path_);
  // The other user may read the file and take the lock, but not write the
  // directory.
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  // Others may enter and list the directory but not create files in it. The root needs the same
  // opening up, because mkdtemp makes it accessible to its owner only.
  ASSERT_EQ(::chmod(directory_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);
  ASSERT_EQ(::chmod((path_ + ".lock").c_str(), 0666), 0);

  auto [status, output] = RunHelper("observe-as-nobody " + path_ + " " + kUuid);
  EXPECT_EQ(status, 3) << output;
  // The failure is reported at the creation of the temporary file, so taking the lock and reading
  // the state have already succeeded for this user.
  EXPECT_THAT(output, StartsWith("create traffic state temp file: open " + directory_ + "/.traffic-"));
  EXPECT_THAT(output, HasSubstr("Permission denied"));
  EXPECT_EQ(ReadText(path_), before);
  EXPECT_TRUE(TempFiles(directory_).empty());
}

// ---- several processes and threads at once ----

TEST_F(TrafficStoreTest, SeveralProcessesObservingAtOnceKeepExactTotals) {
  constexpr int kProcesses = 6;
  constexpr long kObservations = 60;
  // Creates the directory and the lock file, then closes the store again before the processes
  // start.
  ASSERT_NE(MustOpen(), nullptr);
  std::vector<std::string> uuids;
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcesses; ++p) {
    uuids.push_back("00000000-0000-4000-8000-00000000000" + std::to_string(p));
    // All processes are started before any is waited for, so that their rewrites of the shared
    // file overlap.
    pids.push_back(Spawn({HelperPath(), "alternate", path_, uuids.back(), std::to_string(kObservations),
                          std::to_string(1'797'500'000 + p)}));
  }
  for (pid_t pid : pids) EXPECT_EQ(WaitExit(pid), 0);

  // Each process saw 30 rises of 1000 and 7 (and 30 resets to 0). Any
  // update lost between processes would leave a total short.
  const Document stored = ReadDocument();
  ASSERT_EQ(stored.vms.size(), static_cast<size_t>(kProcesses));
  for (const std::string& uuid : uuids) {
    const TrafficEntry& entry = stored.vms.at(uuid);
    // 30 rises of 1000 each; the 30 rises of 7 give 210 in the other direction. A reset to 0 adds
    // nothing.
    EXPECT_EQ(entry.total_rx, 30'000u) << uuid;
    EXPECT_EQ(entry.total_tx, 210u) << uuid;
    uint64_t day_rx = 0;
    // Summed over all days, so the check does not depend on whether the samples fall on one UTC
    // day or on several.
    for (const auto& [date, day] : entry.days) day_rx += day.rx_bytes;
    EXPECT_EQ(day_rx, 30'000u) << uuid;
  }
  EXPECT_TRUE(TempFiles(directory_).empty());
}

TEST_F(TrafficStoreTest, ThreadsSharingOneStoreKeepExactTotals) {
  std::unique_ptr<TrafficStore> store = MustOpen();
  constexpr int kThreads = 4;
  constexpr int kObservations = 40;
  const Time start = At("2026-12-17T08:00:00Z");
  std::vector<std::thread> threads;
  for (int n = 0; n < kThreads; ++n) {
    threads.emplace_back([&store, start, n] {
      const std::string uuid = "00000000-0000-4000-8000-00000000010" + std::to_string(n);
      // Each thread holds only its own VM's lock, so the threads still meet at the store's mutex
      // and in the one file.
      ReleaseFunc unlock = store->LockSample(uuid);
      ASSERT_TRUE(store->Initialize(uuid, start));
      for (int i = 1; i <= kObservations; ++i) {
        // Odd steps rise to 1000 and even steps fall back to 0. The zero baseline makes the first
        // rise count too, so 40 steps give 20 rises and a total of 20,000.
        const uint64_t counter = i % 2 == 1 ? 1000 : 0;
        ASSERT_TRUE(store->Observe(uuid, start + std::chrono::seconds(i), Both(counter, counter)));
      }
      unlock();
    });
  }
  for (std::thread& thread : threads) thread.join();
  const Document stored = ReadDocument();
  ASSERT_EQ(stored.vms.size(), static_cast<size_t>(kThreads));
  for (const auto& [uuid, entry] : stored.vms) EXPECT_EQ(entry.total_rx, 20'000u) << uuid;
}

TEST_F(TrafficStoreTest, KillDuringWritesAlwaysLeavesAReadableFile) {
  // Many entries make each rewrite long enough to be interrupted.
  {
    // Lives only in this block, so the store that filled the file is gone before the helper
    // processes begin.
    std::unique_ptr<TrafficStore> store = MustOpen();
    ASSERT_NE(store, nullptr);
    for (int i = 0; i < 300; ++i) {
      ASSERT_TRUE(
          store->Initialize("10000000-0000-4000-8000-" + std::to_string(100000000000 + i), At("2026-12-17T08:00:00Z")));
    }
    ASSERT_TRUE(store->Initialize(kUuid, At("2026-12-17T08:00:00Z")));
  }
  // A fixed seed repeats the same series of delays in every run, though where a kill hits the
  // writer still varies.
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> delay_ms(20, 150);
  uint64_t last_seen = 0;
  for (int round = 1; round <= 25; ++round) {
    // Starts each round far above the counters of the one before. A start below the stored
    // baseline would count as a restart, and then the total would no longer equal the last
    // counter.
    const uint64_t start_counter = static_cast<uint64_t>(round) * 1'000'000'000'000ULL;
    const pid_t pid = Spawn({HelperPath(), "grow", path_, kUuid, std::to_string(start_counter)});
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // Waiting makes sure that the process is gone and its descriptors are closed, which frees the
    // file lock; the reopening below would otherwise wait for it. Temporary files are not checked
    // here, as a process killed before its rename cannot remove its own.
    EXPECT_EQ(WaitExit(pid), 128 + SIGKILL);

    // The file always reads back whole, and the counters add up: with
    // ever-growing counters from a zero baseline the total equals the last
    // baseline.
    Result<std::unique_ptr<TrafficStore>> reopened = TrafficStore::Open(path_);
    ASSERT_TRUE(reopened.has_value()) << "round " << round << ": " << reopened.error().message();
    const Document stored = ReadDocument();
    // The 300 filler entries and the one being observed: each interrupted rewrite must have kept
    // them all.
    ASSERT_EQ(stored.vms.size(), 301u);
    const TrafficEntry& entry = stored.vms.at(kUuid);
    EXPECT_EQ(entry.total_rx, entry.last_rx) << "round " << round;
    EXPECT_EQ(entry.total_tx, entry.last_tx) << "round " << round;
    // Equality is allowed, because a round may be killed before its first write is in place.
    EXPECT_GE(entry.last_rx, last_seen);
    last_seen = entry.last_rx;
  }
  // Guards against a run in which no round recorded anything, where all the checks above would
  // hold trivially with zeros.
  EXPECT_GT(last_seen, 0u);
}

}  // namespace
}  // namespace zarn::hypervisor
