/*
 * Opens an operation journal on an LMDB file, brings its stored state in order inside one write
 * transaction, then answers record lookups and nonce checks. Control enters through
 * OpenWithHeavyIOConcurrency, which hands out a Journal only after RunOpeningTransaction has
 * committed. The helpers in the unnamed namespace work on that transaction's buckets and pass a
 * failure upwards, so one failed step undoes the earlier ones. Get and UseNonce rely on the
 * buckets made there and carry their result out of the transaction callback in a local variable.
 * The journal owns its store but only borrows its clock.
 */
#include "agent/operation/journal.h"

#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

#include "agent/operation/blockers.h"
#include "agent/operation/completion.h"
#include "agent/operation/lmdb_store.h"
#include "agent/operation/nonces.h"
#include "agent/operation/patterns.h"
#include "agent/operation/record_change.h"
#include "agent/operation/recovery_contract.h"
#include "agent/operation/retention.h"
#include "base/text/space.h"
#include "base/files/files.h"
#include "base/files/path.h"
#include "base/text/quote.h"

namespace zarn::operation {

// The error is built on the first call and lives until the process ends, so callers may keep the
// reference. The two functions below work the same way.
const Error& OperationNotFound() {
  static const Error error = NewError("operation not found");
  return error;
}

const Error& OperationBucketUnavailable() {
  static const Error error = NewError("operation bucket is unavailable");
  return error;
}

const Error& NoSupportedSchema() {
  static const Error error = NewError("operation journal has no supported schema; automatic migration is disabled");
  return error;
}

namespace {

constexpr std::chrono::milliseconds kFileLockWait{2000};
// The leading zero makes both modes octal. The group may enter and list the directory, but the
// file itself opens only for its owner.
constexpr mode_t kDirectoryMode = 0750;
constexpr mode_t kFileMode = 0600;

// The directory part of `path`, as Go's filepath.Dir.
std::string ParentDirectory(const std::string& path) {
  // A bare "journal.db" gives ".". Keeping the slash in the cut part makes "/journal.db" give "/"
  // instead of an empty path.
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return CleanPath(std::string_view(path).substr(0, slash + 1));
}

// The buckets the opening creates when missing, in order, with the step
// that names a failure.
struct BucketToCreate {
  std::string_view name;
  std::string_view step;
};
// Two buckets are left out on purpose: "metadata" is handled by CheckSchema, and the resource
// blocker bucket may be created only in a new file.
constexpr BucketToCreate kBucketsToCreate[] = {
    {bucket::kOperations, "create operation bucket"},
    {bucket::kNonces, "create nonce bucket"},
    {bucket::kNonceExpiry, "create nonce expiry bucket"},
    {bucket::kOperationExpiry, "create operation expiry bucket"},
    {bucket::kCompletionReceipts, "create completion receipt bucket"},
    {bucket::kCompletionOutbox, "create completion outbox bucket"},
    {bucket::kCompletionQuarantine, "create completion quarantine bucket"},
    {bucket::kCompletionQuarantineOperations, "create completion quarantine operation index"},
    {bucket::kFenceResolutions, "create fence resolution bucket"},
    {bucket::kFenceResolutionIDs, "create fence resolution identity bucket"},
    {bucket::kInflight, "create inflight operation bucket"},
};

Result<store::Bucket*> CreateBucket(store::Transaction& txn, std::string_view name, std::string_view step) {
  Result<store::Bucket*> created = txn.CreateBucketIfMissing(name);
  if (!created) return Fail(Wrap(step, created.error()));
  return created;
}

// Checks the schema marker, or sets up "metadata" in a file without
// buckets. Returns the metadata bucket and whether the file had it already.
Result<std::pair<store::Bucket*, bool>> CheckSchema(store::Transaction& txn) {
  Result<store::Bucket*> metadata = txn.FindBucket(bucket::kMetadata);
  if (!metadata) return Fail(metadata.error());
  if (*metadata != nullptr) {
    Result<std::optional<std::string>> version = (*metadata)->Get(kSchemaVersionKey);
    if (!version) return Fail(version.error());
    // An absent marker is shown as an empty quoted string in the message. It is also tested
    // separately from the comparison, so absence is refused whatever the supported version is.
    const std::string stored = version->value_or("");
    if (!*version || stored != kSchemaVersion) {
      return Fail(NewError("unsupported operation journal schema " + Quote(stored)));
    }
    return std::pair{*metadata, true};
  }
  // Without "metadata", only a file with no buckets at all counts as new. A single foreign bucket
  // is enough to refuse it, so data of an unknown layout is not mixed with the journal's.
  Result<std::vector<std::string>> names = txn.BucketNames();
  if (!names) return Fail(names.error());
  if (!names->empty()) return Fail(NoSupportedSchema());
  Result<store::Bucket*> created = CreateBucket(txn, bucket::kMetadata, "create journal metadata bucket");
  if (!created) return Fail(created.error());
  return std::pair{*created, false};
}

// The failed version of a "reserved" record found at opening.
Record NotDispatchedFailure(const Record& reserved, Time now) {
  // Starting from a copy keeps the identity and request fields of the reservation. The effect
  // cannot have been applied before dispatch, which is why the failure is also marked safe to
  // resubmit.
  Record failed = reserved;
  failed.state = std::string(kStateFailed);
  failed.result = NotDispatchedEvidence(reserved.action);
  failed.error = PublicError{"operation_not_dispatched", "agent restarted before the dispatch boundary"};
  failed.effect_may_have_applied = false;
  failed.safe_to_resubmit = true;
  failed.updated_at = now;
  return failed;
}

// Stores the failure of a reserved record with everything a transition from
// "reserved" to "failed" writes, which takes it out of "inflight".
Result<void> StoreNotDispatchedFailure(const RecordBuckets& buckets, const Record& reserved, Time now) {
  // Both the old and the new record are passed, so the stored change is made as a transition and
  // not as a bare overwrite of the record.
  return StoreRecordChange(buckets, reserved, NotDispatchedFailure(reserved, now), Predecessor::kKeep);
}

// Restart recovery of the records listed in "inflight": a "reserved" record
// never reached its dispatch boundary and fails as not dispatched; a
// "dispatching" one stays for the recovery from worker evidence; entries
// without a record or of a terminal record are removed.
Result<void> FinishUndispatchedOperations(const RecordBuckets& buckets, Time now) {
  // The walk only collects, and the changes follow once it is over. Removing entries from
  // "inflight" while the cursor moves through it could disturb the iteration.
  std::vector<Record> reserved;
  std::vector<std::string> stale;
  Result<store::Cursor*> cursor = buckets.inflight->OpenCursor();
  if (!cursor) return Fail(cursor.error());
  // The loop has no condition of its own: an empty entry ends it, and a cursor error leaves the
  // function. The key reference taken below is valid only until the next step replaces the entry,
  // so ids are copied into the lists.
  for (Result<std::optional<store::Entry>> entry = (*cursor)->First();; entry = (*cursor)->Next()) {
    if (!entry) return Fail(entry.error());
    if (!*entry) break;
    const std::string& id = (*entry)->key;
    Result<std::optional<std::string>> stored = buckets.operations->Get(id);
    if (!stored) return Fail(stored.error());
    if (!*stored) {
      stale.push_back(id);
      continue;
    }
    Result<Record> record = DecodeRecord(**stored);
    // A record that cannot be decoded stops the opening instead of being skipped, because its
    // state, and so the right recovery, is unknown.
    if (!record) return Fail(Wrap("decode operation " + Quote(id), record.error()));
    if (record->state == kStateReserved) {
      // A "dispatching" record matches neither branch and so keeps its entry. With entries A
      // reserved, B dispatching and C failed, A is failed below, C's entry is deleted and B is
      // left alone.
      reserved.push_back(std::move(*record));
    } else if (TerminalState(record->state)) {
      stale.push_back(id);
    }
  }
  for (const Record& record : reserved) {
    if (Result<void> stored = StoreNotDispatchedFailure(buckets, record, now); !stored) return stored;
  }
  for (const std::string& id : stale) {
    if (Result<void> gone = buckets.inflight->Delete(id); !gone) return gone;
  }
  return {};
}

}  // namespace

// The concurrency must already be positive: the cast to size_t would turn -1 into a huge slot
// count. The clock is kept as a pointer, so it must outlive the journal.
Journal::Journal(std::string path, std::unique_ptr<store::Store> db, const Clock& clock, int heavy_io_concurrency)
    : path_(std::move(path)),
      db_(std::move(db)),
      now_(&clock),
      heavy_io_concurrency_(heavy_io_concurrency),
      admission_(static_cast<size_t>(heavy_io_concurrency)) {}

// The order matters: closing first would take the store away from supervisors still recording an
// outcome. A destructor cannot report failures, so both results are dropped.
Journal::~Journal() {
  // Supervisors use the journal until their last step.
  (void)worker_wg_.Wait(Background());
  (void)Close();
}

Result<std::unique_ptr<Journal>> Journal::OpenWithHeavyIOConcurrency(const std::string& path,
                                                                     int heavy_io_concurrency,
                                                                     const JournalOptions& options) {
  static const Error kPathRequired = NewError("journal path is required");
  static const Error kConcurrencyNotPositive = NewError("heavy I/O concurrency must be positive");
  // The carried recovery contract is checked while the process starts (the
  // agent and every worker open their journal then), so a broken one stops
  // the process before any request is served rather than at the first
  // system fence resolution.
  (void)MustParseEmbeddedRecoveryContract();
  // Trimming serves only this check. A path of nothing but blanks is refused, while one with
  // blanks around a name is used exactly as given.
  if (TrimSpace(path).empty()) return Fail(kPathRequired);
  if (heavy_io_concurrency <= 0) return Fail(kConcurrencyNotPositive);

  // This comes before the store is opened, since a file cannot be created in a directory that does
  // not exist.
  if (Result<void> made = MakeDirectories(ParentDirectory(path), kDirectoryMode); !made) {
    return Fail(Wrap("create operation journal directory", made.error()));
  }
  store::OpenOptions store_options;
  store_options.map_size = options.map_size;
  store_options.lock_timeout = kFileLockWait;
  store_options.file_mode = kFileMode;
  Result<std::unique_ptr<store::Store>> db = store::OpenLmdb(path, store_options);
  if (!db) return Fail(Wrap("open operation journal database", db.error()));

  const Clock& clock = options.clock != nullptr ? *options.clock : SystemClock();
  // The constructor is private, which rules out std::make_unique. From here the journal owns the
  // store.
  std::unique_ptr<Journal> journal(new Journal(path, std::move(*db), clock, heavy_io_concurrency));
  // The caller gets the opening error, and a failure to close is dropped so that it cannot hide
  // the cause. The destructor closes once more, which is harmless.
  if (Result<void> opened = journal->RunOpeningTransaction(); !opened) {
    (void)journal->Close();
    return Fail(opened.error());
  }
  return journal;
}

Result<void> Journal::RunOpeningTransaction() {
  return db_->Update([&](store::Transaction& txn) -> Result<void> {
    // The schema check must precede the bucket creation: afterwards a new file would no longer be
    // empty, and a refused one would already have been changed.
    Result<std::pair<store::Bucket*, bool>> schema = CheckSchema(txn);
    if (!schema) return Fail(schema.error());
    auto [metadata, existing_file] = *schema;

    for (const BucketToCreate& wanted : kBucketsToCreate) {
      if (Result<store::Bucket*> created = CreateBucket(txn, wanted.name, wanted.step); !created) {
        return Fail(created.error());
      }
    }
    // An existing file that lacks the blocker index is refused. Creating an empty index there
    // would look as if no resource were blocked, although stored records may still call for
    // fences.
    if (existing_file) {
      Result<store::Bucket*> blockers = txn.FindBucket(bucket::kResourceBlockers);
      if (!blockers) return Fail(blockers.error());
      if (*blockers == nullptr) return Fail(ResourceBlockerIndexUnavailable());
    } else if (Result<store::Bucket*> created =
                   CreateBucket(txn, bucket::kResourceBlockers, "create operation resource blocker bucket");
               !created) {
      return Fail(created.error());
    }

    Result<RecordBuckets> buckets = FindRecordBuckets(txn);
    if (!buckets) return Fail(buckets.error());
    if (Result<void> checked = RemoveStorageConfigurationBlockers(buckets->operations, buckets->blockers);
        !checked) {
      return checked;
    }
    // One reading of the clock serves both steps, so recovery and pruning judge by the same
    // instant.
    const Time now = CurrentTime();
    if (Result<void> recovered = FinishUndispatchedOperations(*buckets, now); !recovered) return recovered;
    if (Result<void> pruned = PruneExpiredOperationDetails(txn, now); !pruned) return pruned;
    // The marker commits together with the buckets. A new file therefore cannot be left with
    // "metadata" but no marker, a state that CheckSchema would refuse at the next opening.
    return metadata->Put(kSchemaVersionKey, kSchemaVersion);
  });
}

Result<void> Journal::Close() {
  if (db_ == nullptr) return {};
  return db_->Close();
}

Time Journal::CurrentTime() const {
  // The shared lock guards the clock pointer and lets several threads read the time at once.
  std::shared_lock lock(clock_mu_);
  return now_->Now();
}

Result<Record> Journal::Get(std::string_view operation_id) {
  Record found;
  Result<void> done = db_->View([&](store::Transaction& txn) -> Result<void> {
    Result<store::Bucket*> operations = txn.FindBucket(bucket::kOperations);
    if (!operations) return Fail(operations.error());
    if (*operations == nullptr) return Fail(OperationBucketUnavailable());
    // The result has two layers: the outer one fails when the store cannot be read, the inner one
    // is empty when the key is absent. Only the second case means that the operation was not
    // found.
    Result<std::optional<std::string>> stored = (*operations)->Get(operation_id);
    if (!stored) return Fail(stored.error());
    if (!*stored) return Fail(OperationNotFound());
    Result<Record> record = DecodeRecord(**stored);
    if (!record) return Fail(record.error());
    found = std::move(*record);
    return {};
  });
  if (!done) return Fail(done.error());
  return found;
}

Result<bool> Journal::UseNonce(std::string_view nonce, Time now, Time expires_at) {
  // Both checks run before the write transaction, so a malformed request does not take the store's
  // write lock.
  if (!RE2::FullMatch(nonce, Patterns().nonce)) return Fail(InvalidNonce());
  // An expiry equal to the present is already too late: with now at 100, 100 is refused and 101
  // accepted.
  if (expires_at <= now) return Fail(NonceExpiryNotInFuture());
  bool fresh = false;
  Result<void> done = db_->Update([&](store::Transaction& txn) -> Result<void> {
    Result<store::Bucket*> nonces = txn.FindBucket(bucket::kNonces);
    if (!nonces) return Fail(nonces.error());
    Result<store::Bucket*> nonce_expiry = txn.FindBucket(bucket::kNonceExpiry);
    if (!nonce_expiry) return Fail(nonce_expiry.error());
    if (*nonces == nullptr || *nonce_expiry == nullptr) return Fail(NonceBucketsUnavailable());
    // The pruning shares the transaction with the new nonce, so an error in either undoes both,
    // and a pruning failure also fails the nonce check.
    if (Result<void> pruned = PruneExpiredOperationDetails(txn, now); !pruned) return pruned;
    PruneExpiredNonces(**nonces, **nonce_expiry, now);
    Result<bool> recorded = RecordNonce(**nonces, **nonce_expiry, nonce, now, expires_at);
    if (!recorded) return Fail(recorded.error());
    // A replay is not an error here: the transaction still commits, which keeps the pruning, and
    // the caller receives false.
    fresh = *recorded;
    return {};
  });
  // The flag counts only after the commit. If the commit fails, the callback may already have set
  // it to true, yet the nonce was not stored, so the error must win.
  if (!done) return Fail(done.error());
  return fresh;
}

}  // namespace zarn::operation
