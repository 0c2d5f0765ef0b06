/*
 * Keeps per-VM network traffic totals and daily figures in one JSON file that several processes
 * may share. Operations on the entries take mu_, then an exclusive lock on a separate lock file,
 * and reload the state before they use it. Changes are written back as a whole new file, renamed
 * over the old one, before the locks are released. Raw counters are not summed directly: each
 * direction has a baseline, and only growth since that baseline is added. LockSample is a separate
 * per-VM lock that Observe does not take itself, so callers must hold it across reading the
 * counters and storing them.
 */
#include "agent/hypervisor/storage/traffic_store.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <utility>

#include "base/crypto/random.h"
#include "base/encoding/hex.h"
#include "base/files/fd.h"
#include "base/files/files.h"
#include "base/files/path.h"
#include "base/files/system_error.h"
#include "base/json/binding.h"
#include "base/json/writer.h"
#include "base/text/ascii.h"

namespace zarn::hypervisor {
namespace {

using json::Field;
using json::kOmitEmpty;

constexpr std::string_view kTempPrefix = ".traffic-";
constexpr int kTempNameAttempts = 16;

const Error& TrailingValues() {
  static const Error error = NewError("decode traffic state: trailing JSON values are not allowed");
  return error;
}

const Error& UnsupportedDocument() {
  static const Error error = NewError("decode traffic state: unsupported or incomplete document");
  return error;
}

// The file as decoded: `vms` stays absent when it is missing or null.
struct TrafficDocument {
  // Stays 0 when the document has no version, which ReloadLocked then refuses.
  int64_t version = 0;
  std::optional<std::map<std::string, TrafficEntry>> vms;

  static const json::Table<TrafficDocument>& JsonTable() {
    static const json::Table<TrafficDocument> table{
        Field("version", &TrafficDocument::version),
        Field("vms", &TrafficDocument::vms),
    };
    return table;
  }
};

// Entries are keyed by the lower-case UUID whatever case callers use.
std::string EntryKey(std::string_view uuid) { return AsciiLower(uuid); }

// An entry stored as only "initialized" (written before the per-direction
// flags existed) has both baselines.
void Normalize(TrafficEntry& entry) {
  if (entry.initialized && !entry.rx_initialized && !entry.tx_initialized) {
    entry.rx_initialized = true;
    entry.tx_initialized = true;
  }
  // The combined flag is always derived from the other two. An entry stored with `initialized` and
  // only rx_initialized set therefore comes out as not initialized.
  entry.initialized = entry.rx_initialized && entry.tx_initialized;
}

// Moves one direction's baseline to `counter` and returns the growth since
// the old baseline. A counter below its baseline started again from zero;
// a direction without baseline only gets one.
uint64_t AdvanceBaseline(bool& has_baseline, uint64_t& baseline, uint64_t counter) {
  // With a baseline of 1000, a counter of 1500 gives 500. A counter of 200 means a restart and
  // gives 200. With no baseline, 1500 gives 0 and becomes the baseline.
  uint64_t growth = 0;
  if (has_baseline) {
    growth = counter >= baseline ? counter - baseline : counter;
  } else {
    has_baseline = true;
  }
  baseline = counter;
  return growth;
}

// An invalid direction has nothing to add, so it counts as repeated. A valid one without a
// baseline never does, because its first value still has to be recorded.
bool RepeatsBaseline(bool valid, bool has_baseline, uint64_t baseline, uint64_t counter) {
  return !valid || (has_baseline && baseline == counter);
}

// Zero padding makes text order equal date order for four-digit years. PruneDays relies on this
// when it searches the map by key.
std::string FormatDay(std::chrono::sys_days day) {
  const std::chrono::year_month_day date(day);
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()));
}

// Rounds down to the UTC day; floor also puts times before the epoch into the right day, where a
// plain cast would round towards zero.
std::chrono::sys_days DayOf(Time t) { return std::chrono::floor<std::chrono::days>(t); }

// Drops the days whose date text sorts before the day kTrafficDaysKept days
// before `sample_day`.
void PruneDays(TrafficEntry& entry, std::chrono::sys_days sample_day) {
  const std::string oldest_kept = FormatDay(sample_day - std::chrono::days(kTrafficDaysKept));
  // lower_bound stops at the oldest kept date, so that day itself survives. If three days were
  // kept and the sample fell on the 10th, the 7th would stay and the 6th would go.
  entry.days.erase(entry.days.begin(), entry.days.lower_bound(oldest_kept));
}

std::string DirectoryOf(const std::string& path) {
  // "/a/b.json" gives "/a", and "/b.json" gives "/" instead of an empty string. The path must
  // contain a slash, which Open ensures by accepting only absolute paths.
  const size_t slash = path.rfind('/');
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

Result<void> WriteAll(int fd, std::string_view data, const std::string& path) {
  // write may take only part of the data, so the loop goes on with the rest. An interrupted call
  // that wrote nothing is simply repeated.
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemCallFailure("write " + path, errno));
    }
    data.remove_prefix(static_cast<size_t>(written));
  }
  return {};
}

// Creates "<directory>/.traffic-<random>.tmp" (mode 0600, close-on-exec)
// and stores its path in `temp_path`.
Result<UniqueFd> CreateTempFile(const std::string& directory, std::string& temp_path) {
  // The temporary file sits beside its target, because rename cannot cross file systems.
  const std::string prefix = directory == "/" ? "/" : directory + "/";
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    Result<std::string> random = RandomBytes(8);
    if (!random) return Fail(random.error());
    std::string candidate = prefix + std::string(kTempPrefix) + HexLower(*random) + ".tmp";
    // O_EXCL makes an existing name fail instead of being opened, so another writer's file is
    // never overwritten.
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      temp_path = std::move(candidate);
      return UniqueFd(fd);
    }
    // A taken name or an interrupted open leads to a new random name; any other error would only
    // repeat itself and is returned at once.
    if (errno != EEXIST && errno != EINTR) return Fail(SystemCallFailure("open " + candidate, errno));
  }
  return Fail(SystemCallFailure("create temporary file in " + directory, EEXIST));
}

// Writes, syncs, closes and renames the temporary file over `path`. The
// temporary file is removed on every failure.
Result<void> ReplaceFile(UniqueFd temp, const std::string& temp_path, const std::string& path,
                         std::string_view contents) {
  // `cause` already holds its errno value when this runs, so the close and unlink here cannot
  // change what is reported.
  auto fail = [&](std::string_view step, Error cause) -> Result<void> {
    temp.reset();
    ::unlink(temp_path.c_str());
    return Fail(Wrap(step, cause));
  };
  if (Result<void> written = WriteAll(temp.get(), contents, temp_path); !written) {
    return fail("write traffic state", written.error());
  }
  // The data must be on disk before the rename. Otherwise a crash could leave the final name
  // pointing at an incomplete file.
  if (::fsync(temp.get()) != 0) return fail("sync traffic state", SystemCallFailure("fsync " + temp_path, errno));
  // close(2) releases the descriptor even when it fails; only report it.
  if (::close(temp.release()) != 0 && errno != EINTR) {
    // release() has already given up the descriptor, so the reset inside `fail` does not close it
    // a second time.
    return fail("close traffic state", SystemCallFailure("close " + temp_path, errno));
  }
  // The rename is atomic: a reader opening `path` finds either the whole old file or the whole new
  // one.
  if (::rename(temp_path.c_str(), path.c_str()) != 0) {
    return fail("replace traffic state", SystemCallFailure("rename " + temp_path + " " + path, errno));
  }
  return {};
}

}  // namespace

// The static gives every caller the same Error object, built on first use.
const Error& TrafficStatePathInvalid() {
  static const Error error = NewError("traffic state path must be a clean absolute path");
  return error;
}

const Error& TrafficStateTooLarge() {
  static const Error error = NewError("traffic state exceeds size limit");
  return error;
}

const json::Table<TrafficEntry>& TrafficEntry::JsonTable() {
  using R = TrafficEntry;
  // The fields marked kOmitEmpty are left out when false or zero. For last_observed_unix_nano,
  // Observe reads 0 as no sample yet.
  static const json::Table<R> table{
      Field("initialized", &R::initialized),
      Field("rx_initialized", &R::rx_initialized, kOmitEmpty),
      Field("tx_initialized", &R::tx_initialized, kOmitEmpty),
      Field("last_observed_unix_nano", &R::last_observed_unix_nano, kOmitEmpty),
      Field("last_rx", &R::last_rx),
      Field("last_tx", &R::last_tx),
      Field("total_rx", &R::total_rx),
      Field("total_tx", &R::total_tx),
      Field("days", &R::days),
  };
  return table;
}

std::string TrafficDate(Time t) { return FormatDay(DayOf(t)); }

// Members are built in declaration order, so path_ has to be declared before the two that are
// derived from it.
TrafficStore::TrafficStore(std::string path)
    : path_(std::move(path)), lock_path_(path_ + ".lock"), directory_(DirectoryOf(path_)) {}

Result<std::unique_ptr<TrafficStore>> TrafficStore::Open(std::string path) {
  if (!cleanAbsolutePath(path)) return Fail(TrafficStatePathInvalid());
  std::unique_ptr<TrafficStore> store(new TrafficStore(std::move(path)));
  // The directory has to exist first, because the lock file is created inside it.
  if (Result<void> made = MakeDirectories(store->directory_, 0750); !made) {
    return Fail(Wrap("create traffic state directory", made.error()));
  }
  std::lock_guard lock(store->mu_);
  // Loading once here makes an unreadable or malformed file fail at Open. A missing file is fine
  // and starts the store empty.
  if (Result<void> loaded = store->WithFileLock([&] { return store->ReloadLocked(); }); !loaded) {
    return Fail(loaded.error());
  }
  return store;
}

// Runs `step` under the exclusive file lock and returns its result. Callers already hold mu_, so
// the order is always mu_ first, then the file.
template <class Step>
Result<void> TrafficStore::WithFileLock(Step&& step) {
  int fd;
  do {
    // The lock lives in its own file because each save replaces the state file. A lock on the
    // state file would stay with the old one, and the next process would lock the new one without
    // waiting.
    fd = ::open(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(Wrap("open traffic state lock", SystemCallFailure("open " + lock_path_, errno)));
  UniqueFd lock_file(fd);
  int locked;
  do {
    // Blocks until the current holder lets go. flock belongs to this particular open of the file,
    // so it also excludes a second store for the same path within this process.
    locked = ::flock(lock_file.get(), LOCK_EX);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) return Fail(Wrap("lock traffic state", SystemCallFailure("flock " + lock_path_, errno)));
  Result<void> result = step();
  ::flock(lock_file.get(), LOCK_UN);
  return result;
}

// Replaces entries_ only once the whole file has been read, decoded and checked; an error leaves
// the previous copy as it was. A missing file is not an error and empties the map.
Result<void> TrafficStore::ReloadLocked() {
  Result<UniqueFd> file = OpenForReading(path_);
  if (!file) {
    const SystemCallError* failure = FindNode<SystemCallError>(file.error());
    if (failure != nullptr && failure->error_number() == ENOENT) {
      entries_.clear();
      return {};
    }
    return Fail(Wrap("open traffic state", file.error()));
  }
  Result<std::string> text = ReadAllBounded(file->get(), kTrafficStateMaxBytes);
  if (!text) {
    if (FindNode<FileTooLargeError>(text.error()) != nullptr) return Fail(TrafficStateTooLarge());
    return Fail(Wrap("read traffic state", text.error()));
  }
  TrafficDocument document;
  Result<size_t> end = json::DecodeFirstValue(*text, document, {.mode = json::Mode::kStrict, .limits = {}});
  if (!end) return Fail(Wrap("decode traffic state", end.error()));
  // The decoder stops after the first value, so a second document appended to the file is caught
  // here instead of being ignored.
  if (!json::CheckTrailer(*text, *end)) return Fail(TrailingValues());
  // Only version 1 is accepted. A missing or null `vms` is refused, while an empty object is a
  // valid store without VMs.
  if (document.version != 1 || !document.vms) return Fail(UnsupportedDocument());
  for (auto& [uuid, entry] : *document.vms) Normalize(entry);
  entries_ = std::move(*document.vms);
  return {};
}

Result<void> TrafficStore::PersistLocked() {
  std::string text;
  json::Writer writer(text);
  writer.BeginObject();
  writer.Key("version");
  writer.Int(1);
  writer.Key("vms");
  if (Result<void> encoded = json::EncodeTo(writer, entries_); !encoded) {
    return Fail(Wrap("encode traffic state", encoded.error()));
  }
  writer.EndObject();
  // The same limit as in ReloadLocked. A larger file could be written, but every later reload
  // would refuse it.
  if (text.size() > kTrafficStateMaxBytes) return Fail(TrafficStateTooLarge());

  if (Result<void> made = MakeDirectories(directory_, 0750); !made) {
    return Fail(Wrap("create traffic state directory", made.error()));
  }
  std::string temp_path;
  Result<UniqueFd> temp = CreateTempFile(directory_, temp_path);
  if (!temp) return Fail(Wrap("create traffic state temp file", temp.error()));
  if (Result<void> replaced = ReplaceFile(std::move(*temp), temp_path, path_, text); !replaced) return replaced;
  // The new file is in place; a failed directory sync is still reported.
  return SyncDirectory(directory_);
}

// Puts the entry in place first because PersistLocked writes out the whole map. If that fails, the
// old entry returns, or the key is erased when there was none, so Daily cannot answer from counts
// that were reported as not stored.
Result<void> TrafficStore::StoreAndPersistLocked(const std::string& key, TrafficEntry entry,
                                                 std::optional<TrafficEntry> previous) {
  entries_.insert_or_assign(key, std::move(entry));
  Result<void> persisted = PersistLocked();
  if (!persisted) {
    if (previous) {
      entries_.insert_or_assign(key, std::move(*previous));
    } else {
      entries_.erase(key);
    }
  }
  return persisted;
}

// Blocks until no other caller holds this VM's sample lock, then returns the function that
// releases it.
ReleaseFunc TrafficStore::LockSample(std::string_view uuid) {
  SampleLock* sample_lock;
  {
    std::lock_guard lock(sample_locks_mu_);
    // The map holds pointers so that a SampleLock stays at its address while other VMs are added.
    // The slot is used after sample_locks_mu_ is released, so waiting for one VM does not hold up
    // the rest.
    std::unique_ptr<SampleLock>& slot = sample_locks_[EntryKey(uuid)];
    if (!slot) slot = std::make_unique<SampleLock>();
    sample_lock = slot.get();
  }
  {
    std::unique_lock lock(sample_lock->mu);
    sample_lock->released.wait(lock, [sample_lock] { return !sample_lock->held; });
    // A flag is used instead of keeping the mutex locked, because a std::mutex must be unlocked by
    // the thread that locked it, while the release may then run on any thread.
    sample_lock->held = true;
  }
  // Captures a raw pointer into the store, so the release must run before the store is destroyed.
  return ReleaseFunc([sample_lock] {
    {
      std::lock_guard lock(sample_lock->mu);
      sample_lock->held = false;
    }
    // Waking one waiter is enough, as only one can take the lock next.
    sample_lock->released.notify_one();
  });
}

// Gives a VM zero baselines, so its first sample counts in full: a counter of 700 adds 700.
// Without this the first Observe would only set the baseline and add nothing. Returns true only if
// the VM had no entry before.
Result<bool> TrafficStore::Initialize(std::string_view uuid, Time now) {
  const std::string key = EntryKey(uuid);
  std::lock_guard lock(mu_);
  bool created = false;
  Result<void> done = WithFileLock([&]() -> Result<void> {
    if (Result<void> loaded = ReloadLocked(); !loaded) return loaded;
    std::optional<TrafficEntry> previous;
    if (auto found = entries_.find(key); found != entries_.end()) previous = found->second;
    TrafficEntry entry = previous.value_or(TrafficEntry{});
    Normalize(entry);
    // One existing baseline is enough to leave the entry alone. Resetting it to zero would make
    // the next sample count old traffic again.
    if (entry.rx_initialized || entry.tx_initialized) return {};
    entry.initialized = true;
    entry.rx_initialized = true;
    entry.tx_initialized = true;
    entry.last_rx = 0;
    entry.last_tx = 0;
    entry.last_observed_unix_nano = UnixNanos(now);
    const bool had_entry = previous.has_value();
    if (Result<void> stored = StoreAndPersistLocked(key, std::move(entry), std::move(previous)); !stored) {
      return stored;
    }
    // Set only after the write succeeded, so a failed save is never reported as a creation.
    created = !had_entry;
    return {};
  });
  if (!done) return Fail(done.error());
  return created;
}

// Adds one sample and returns the VM's running totals. Each direction may be invalid on its own;
// its baseline and totals then stay put, and the next valid sample covers the gap.
Result<TrafficTotals> TrafficStore::Observe(std::string_view uuid, Time sampled_at, const TrafficCounters& counters) {
  const std::string key = EntryKey(uuid);
  std::lock_guard lock(mu_);
  TrafficTotals totals;
  Result<void> done = WithFileLock([&]() -> Result<void> {
    if (Result<void> loaded = ReloadLocked(); !loaded) return loaded;
    std::optional<TrafficEntry> previous;
    if (auto found = entries_.find(key); found != entries_.end()) previous = found->second;
    TrafficEntry entry = previous.value_or(TrafficEntry{});
    Normalize(entry);
    // The answer if the sample turns out to have nothing valid or to be a repeat: the stored
    // totals, with no write.
    totals = {entry.total_rx, entry.total_tx};
    if (!counters.rx_valid && !counters.tx_valid) return {};

    const int64_t sampled_nanos = UnixNanos(sampled_at);
    // The same time with the same counters is a sample delivered twice. Its growth would be zero
    // anyway, so returning early saves rewriting the file. The same time with a changed counter
    // still goes through.
    const bool repeated = entry.last_observed_unix_nano != 0 && entry.last_observed_unix_nano == sampled_nanos &&
                          RepeatsBaseline(counters.rx_valid, entry.rx_initialized, entry.last_rx, counters.rx_bytes) &&
                          RepeatsBaseline(counters.tx_valid, entry.tx_initialized, entry.last_tx, counters.tx_bytes);
    if (repeated) return {};

    uint64_t rx_growth = 0;
    uint64_t tx_growth = 0;
    if (counters.rx_valid) rx_growth = AdvanceBaseline(entry.rx_initialized, entry.last_rx, counters.rx_bytes);
    if (counters.tx_valid) tx_growth = AdvanceBaseline(entry.tx_initialized, entry.last_tx, counters.tx_bytes);
    entry.initialized = entry.rx_initialized && entry.tx_initialized;
    entry.last_observed_unix_nano = sampled_nanos;
    entry.total_rx += rx_growth;  // unsigned: wraps like the counters do
    entry.total_tx += tx_growth;

    const std::chrono::sys_days sample_day = DayOf(sampled_at);
    const std::string date = FormatDay(sample_day);
    // All the growth is booked on the day of this sample, even if part of it built up before
    // midnight. try_emplace keeps an existing record for that day.
    DailyTraffic& day = entry.days.try_emplace(date, DailyTraffic{date, 0, 0}).first->second;
    day.rx_bytes += rx_growth;
    day.tx_bytes += tx_growth;
    PruneDays(entry, sample_day);

    // Copied out before the entry is moved away. `totals` takes these values only after the save
    // succeeded.
    const TrafficTotals after{entry.total_rx, entry.total_tx};
    if (Result<void> stored = StoreAndPersistLocked(key, std::move(entry), std::move(previous)); !stored) {
      return stored;
    }
    totals = after;
    return {};
  });
  if (!done) return Fail(done.error());
  return totals;
}

// Returns one record per day, oldest first and ending with the day of `now`. Days without data, or
// a VM without an entry, give zeros, so the caller always gets `days` records, or none when `days`
// is not positive.
std::vector<DailyTraffic> TrafficStore::Daily(std::string_view uuid, Time now, int days) {
  const std::string key = EntryKey(uuid);
  std::lock_guard lock(mu_);
  // A failed reload leaves the last copy read in place; answer from it.
  (void)WithFileLock([&] { return ReloadLocked(); });
  std::vector<DailyTraffic> records;
  if (days <= 0) return records;
  const TrafficEntry* entry = nullptr;
  if (auto found = entries_.find(key); found != entries_.end()) entry = &found->second;
  const std::chrono::sys_days today = DayOf(now);
  records.reserve(static_cast<size_t>(days));
  // For days = 3 the offsets run 2, 1, 0: the day before yesterday, yesterday, today.
  for (int back = days - 1; back >= 0; --back) {
    DailyTraffic record{FormatDay(today - std::chrono::days(back)), 0, 0};
    if (entry != nullptr) {
      if (auto day = entry->days.find(record.date); day != entry->days.end()) {
        record.rx_bytes = day->second.rx_bytes;
        record.tx_bytes = day->second.tx_bytes;
      }
    }
    records.push_back(std::move(record));
  }
  return records;
}

bool TrafficStore::Contains(std::string_view uuid) {
  const std::string key = EntryKey(uuid);
  std::lock_guard lock(mu_);
  bool present = true;
  Result<void> done = WithFileLock([&]() -> Result<void> {
    if (Result<void> loaded = ReloadLocked(); !loaded) return loaded;
    present = entries_.contains(key);
    return {};
  });
  // If the state cannot be read, the answer is true, so a caller does not take an unreadable store
  // for one that lacks the VM.
  return !done || present;
}

// Removing a VM that has no entry still rewrites the file and succeeds, so the call can be
// repeated.
Result<void> TrafficStore::Remove(std::string_view uuid) {
  const std::string key = EntryKey(uuid);
  std::lock_guard lock(mu_);
  return WithFileLock([&]() -> Result<void> {
    if (Result<void> loaded = ReloadLocked(); !loaded) return loaded;
    std::optional<TrafficEntry> removed;
    if (auto found = entries_.find(key); found != entries_.end()) {
      removed = std::move(found->second);
      entries_.erase(found);
    }
    Result<void> persisted = PersistLocked();
    // Puts the entry back after a failed save, so memory does not show a removal that was reported
    // as failed.
    if (!persisted && removed) entries_.insert_or_assign(key, std::move(*removed));
    return persisted;
  });
}

}  // namespace zarn::hypervisor
