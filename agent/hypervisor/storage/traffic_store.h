// The durable traffic accounting store.
//
// libvirt's interface byte counters start again from zero whenever a guest
// restarts, and a guest that is not running is sampled with counters 0. The
// store therefore remembers, per virtual machine, the last counters it saw
// and adds only their growth to a running total and to the total of the
// sample's UTC day. Days older than 400 days are dropped at the next change.
//
// State lives in one JSON file (the journal path followed by
// ".traffic.json") shared by the agent and its worker processes:
//
//   {"version":1,"vms":{"<uuid>":{"initialized":true,"rx_initialized":true,
//     "tx_initialized":true,"last_observed_unix_nano":...,"last_rx":...,
//     "last_tx":...,"total_rx":...,"total_tx":...,
//     "days":{"2026-12-17":{"date":"2026-12-17","rx_bytes":...,"tx_bytes":...}}}}}
//
// Contract:
//   - Every operation takes the store's mutex and then an exclusive flock on
//     "<path>.lock" (waited for without a time limit), reloads the whole file
//     and, for a change, writes the whole file back before unlocking. So each
//     change is one read-modify-write across all processes.
//   - The file is at most 16 MiB; it is read strictly (unknown keys and
//     trailing values refused) and replaced atomically (temporary file in
//     the same directory, fsync, rename, directory fsync). A change whose
//     write fails leaves the file and the in-memory copy as they were.
//   - Virtual machines are keyed by their lower-case UUID: callers may pass
//     any letter case and reach the same entry and the same sample lock.
//   - Every descriptor the store opens is close-on-exec, so no child process
//     ever holds the file lock.
//   - Lock order: a VM's sample lock (LockSample), then the store's mutex,
//     then the file lock.
//   - Errors are plain errors with fixed texts or wrapped causes; callers
//     turn them into hypervisor errors.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/hypervisor/records.h"
#include "base/error.h"
#include "base/sync/release.h"
#include "base/time/time.h"

namespace zarn::hypervisor {

// Largest traffic state document read or written.
inline constexpr size_t kTrafficStateMaxBytes = 16 * 1024 * 1024;

// Days this far (in calendar days) before a sample's UTC day are kept; older
// ones are removed, so at most 401 days remain.
inline constexpr int kTrafficDaysKept = 400;

// "traffic state path must be a clean absolute path"
const Error& TrafficStatePathInvalid();
// "traffic state exceeds size limit": the file or a new document is larger
// than kTrafficStateMaxBytes.
const Error& TrafficStateTooLarge();

// One VM's accounting, as stored in the file.
struct TrafficEntry {
  bool initialized = false;             // both directions have a baseline
  bool rx_initialized = false;          // omitted when false
  bool tx_initialized = false;          // omitted when false
  int64_t last_observed_unix_nano = 0;  // omitted when 0
  uint64_t last_rx = 0;                 // receive counter of the last change (baseline)
  uint64_t last_tx = 0;
  uint64_t total_rx = 0;  // bytes since accounting began
  uint64_t total_tx = 0;
  std::map<std::string, DailyTraffic> days;  // keyed by "YYYY-MM-DD" (UTC)

  static const json::Table<TrafficEntry>& JsonTable();
};

// One sample of a VM's summed interface counters. A counter that could not
// be read is passed with its `valid` flag false and changes nothing.
struct TrafficCounters {
  uint64_t rx_bytes = 0;
  uint64_t tx_bytes = 0;
  bool rx_valid = false;
  bool tx_valid = false;
};

struct TrafficTotals {
  uint64_t rx_bytes = 0;
  uint64_t tx_bytes = 0;

  friend bool operator==(const TrafficTotals&, const TrafficTotals&) = default;
};

// The UTC day of `t` as "YYYY-MM-DD", whatever the local time zone.
std::string TrafficDate(Time t);

class TrafficStore {
 public:
  // Opens the store over `path` (a clean absolute path): creates the file's
  // directory (mode 0750, with parents) and loads the file under the file
  // lock. A missing file is an empty store; an unreadable or malformed one
  // is an error.
  static Result<std::unique_ptr<TrafficStore>> Open(std::string path);

  TrafficStore(const TrafficStore&) = delete;
  TrafficStore& operator=(const TrafficStore&) = delete;

  // Locks the VM's sample lock (created on first use, process-local) and
  // returns its unlock. Callers hold it across reading libvirt's counters
  // and recording them, and call the unlock exactly once, from any thread.
  // Does not take the store's mutex.
  ReleaseFunc LockSample(std::string_view uuid);

  // Gives the VM a zero baseline at `now`, so that all traffic its counters
  // show at the first observation is counted. Returns true when it created
  // a new entry; a VM that already has a baseline is left unchanged (false).
  Result<bool> Initialize(std::string_view uuid, Time now);

  // Records a sample taken at `sampled_at` and returns the totals after it.
  // A counter below its baseline counts as a restart from zero; the first
  // valid counter of a direction only sets its baseline. A sample with no
  // valid counter, or one repeating the last (same time, same counters),
  // changes nothing and returns the stored totals.
  Result<TrafficTotals> Observe(std::string_view uuid, Time sampled_at, const TrafficCounters& counters);

  // The last `days` UTC days up to and including `now`'s, oldest first,
  // zeros where nothing was recorded. When the file cannot be read it
  // answers from the last copy it read. `days` below 0 gives none.
  std::vector<DailyTraffic> Daily(std::string_view uuid, Time now, int days);

  // Whether the file holds an entry for the VM. Answers true when the file
  // cannot be read, so a failure never passes as proof of absence.
  bool Contains(std::string_view uuid);

  // Removes the VM's entry (rewriting the file even when there was none).
  Result<void> Remove(std::string_view uuid);

  const std::string& path() const { return path_; }

 private:
  explicit TrafficStore(std::string path);

  // Runs `step` while holding the exclusive lock on "<path>.lock".
  template <class Step>
  Result<void> WithFileLock(Step&& step);

  Result<void> ReloadLocked();
  Result<void> PersistLocked();

  // Stores `entry` under `key` and persists; on failure puts `previous`
  // back (or removes the key when there was none) and returns the error.
  Result<void> StoreAndPersistLocked(const std::string& key, TrafficEntry entry, std::optional<TrafficEntry> previous);

  std::string path_;
  std::string lock_path_;
  std::string directory_;

  std::mutex mu_;                                // held by every operation but LockSample
  std::map<std::string, TrafficEntry> entries_;  // cache of the file's "vms"

  // A VM's sample lock. Unlike a std::mutex it may be released by another
  // thread than the one that took it (the unlock function can be moved).
  struct SampleLock {
    std::mutex mu;
    std::condition_variable released;
    bool held = false;
  };

  std::mutex sample_locks_mu_;
  std::map<std::string, std::unique_ptr<SampleLock>> sample_locks_;  // never shrinks
};

}  // namespace zarn::hypervisor
