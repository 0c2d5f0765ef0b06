#include "agent/operation/lmdb_store.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <lmdb.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/files/fd.h"
#include "base/files/system_error.h"

namespace zarn::store {
namespace {

// LMDB's answers that mean the file itself is not a sound store.
bool IsDamage(int rc) {
  return rc == MDB_INVALID || rc == MDB_VERSION_MISMATCH || rc == MDB_CORRUPTED ||
         rc == MDB_PAGE_NOTFOUND || rc == MDB_INCOMPATIBLE;
}

Error LmdbFailure(std::string_view step, int rc) {
  if (rc == MDB_MAP_FULL) return Wrap(step, StoreFull());
  if (IsDamage(rc)) return Wrap(step, WithDetail(InvalidStore(), mdb_strerror(rc)));
  // LMDB's own codes are negative; positive ones are errno values.
  if (rc > 0) return SystemCallFailure(step, rc);
  return NewError(std::string(step) + ": " + mdb_strerror(rc));
}

Error Damaged(const std::string& path, std::string_view what) {
  return Wrap("open store " + path, WithDetail(InvalidStore(), what));
}

// LMDB copies from the pointer even for zero bytes; never hand it null.
MDB_val ToVal(std::string_view bytes) {
  static char empty = 0;
  return MDB_val{bytes.size(), bytes.empty() ? &empty : const_cast<char*>(bytes.data())};
}

std::string FromVal(const MDB_val& val) { return std::string(static_cast<const char*>(val.mv_data), val.mv_size); }

Result<void> CheckKey(std::string_view key) {
  if (key.empty()) return Fail(NewError("store key is empty"));
  return {};
}

Result<void> CheckBucketName(std::string_view name) {
  // LMDB takes database names as C strings.
  if (name.empty() || name.find('\0') != std::string_view::npos) {
    return Fail(NewError("invalid store bucket name"));
  }
  return {};
}

// Takes flock(`operation`) on `fd`, polling until `timeout` has passed.
Result<void> WaitForFileLock(int fd, int operation, const std::string& path, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (::flock(fd, operation | LOCK_NB) == 0) return {};
    const int error_number = errno;
    if (error_number == EINTR) continue;
    if (error_number != EWOULDBLOCK) return Fail(SystemCallFailure("flock " + path, error_number));
    if (std::chrono::steady_clock::now() >= deadline) return Fail(WithDetail(LockTimeout(), path));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Result<void> SetCloseOnExec(int fd, const std::string& what) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0) return Fail(SystemCallFailure("fcntl " + what, errno));
  if ((flags & FD_CLOEXEC) != 0) return {};
  if (::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) return Fail(SystemCallFailure("fcntl " + what, errno));
  return {};
}

// Marks close-on-exec every descriptor of this process open on `file`.
// LMDB opens its data, meta and lock descriptors itself and only some
// builds mark them, so we look them up and make sure.
Result<void> SetCloseOnExecForFile(const std::string& file) {
  char* resolved = ::realpath(file.c_str(), nullptr);
  if (resolved == nullptr) {
    if (errno == ENOENT) return {};
    return Fail(SystemCallFailure("realpath " + file, errno));
  }
  const std::string target(resolved);
  ::free(resolved);

  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return Fail(SystemCallFailure("opendir /proc/self/fd", errno));
  const int listing_fd = ::dirfd(fds);
  Result<void> outcome;
  while (const dirent* entry = ::readdir(fds)) {
    char* end = nullptr;
    const long fd = ::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == listing_fd) continue;
    char link[4096];
    const std::string link_path = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t length = ::readlink(link_path.c_str(), link, sizeof(link));
    if (length <= 0 || std::string_view(link, length) != target) continue;
    outcome = SetCloseOnExec(static_cast<int>(fd), file);
    if (!outcome) break;
  }
  ::closedir(fds);
  return outcome;
}

class LmdbStore;

class LmdbCursor final : public Cursor {
 public:
  LmdbCursor(MDB_cursor* cursor, bool writable) : cursor_(cursor), writable_(writable) {}
  ~LmdbCursor() override { ::mdb_cursor_close(cursor_); }

  Result<std::optional<Entry>> First() override { return Move(MDB_FIRST, MDB_val{}); }
  Result<std::optional<Entry>> Next() override { return Move(MDB_NEXT, MDB_val{}); }

  Result<std::optional<Entry>> Seek(std::string_view key) override {
    if (key.empty()) return First();
    return Move(MDB_SET_RANGE, ToVal(key));
  }

  Result<void> Delete() override {
    if (!writable_) return Fail(ReadOnly());
    const int rc = ::mdb_cursor_del(cursor_, 0);
    if (rc != 0) return Fail(LmdbFailure("delete at store cursor", rc));
    return {};
  }

 private:
  Result<std::optional<Entry>> Move(MDB_cursor_op op, MDB_val key) {
    MDB_val value{};
    const int rc = ::mdb_cursor_get(cursor_, &key, &value, op);
    if (rc == MDB_NOTFOUND) return std::nullopt;
    if (rc != 0) return Fail(LmdbFailure("move store cursor", rc));
    return Entry{FromVal(key), FromVal(value)};
  }

  MDB_cursor* cursor_;
  bool writable_;
};

class LmdbTransaction;

class LmdbBucket final : public Bucket {
 public:
  LmdbBucket(LmdbTransaction& txn, MDB_dbi dbi) : txn_(txn), dbi_(dbi) {}

  Result<std::optional<std::string>> Get(std::string_view key) override;
  Result<void> Put(std::string_view key, std::string_view value) override;
  Result<void> Delete(std::string_view key) override;
  Result<Cursor*> OpenCursor() override;

 private:
  LmdbTransaction& txn_;
  MDB_dbi dbi_;
};

// The handles of open buckets are shared by all transactions of a store.
// LMDB allows opening a handle in one transaction at a time only, so read
// transactions use the handles opened when the store was opened, and only
// write transactions (one at a time) open new ones; a new handle becomes
// shared once its transaction commits.
class HandleTable {
 public:
  std::optional<MDB_dbi> Find(std::string_view name) {
    std::lock_guard lock(mu_);
    auto it = handles_.find(name);
    if (it == handles_.end()) return std::nullopt;
    return it->second;
  }

  void Add(const std::map<std::string, MDB_dbi, std::less<>>& added) {
    std::lock_guard lock(mu_);
    handles_.insert(added.begin(), added.end());
  }

 private:
  std::mutex mu_;
  std::map<std::string, MDB_dbi, std::less<>> handles_;
};

class LmdbTransaction final : public Transaction {
 public:
  LmdbTransaction(MDB_txn* txn, MDB_dbi main_dbi, HandleTable& handles, bool writable)
      : txn_(txn), main_dbi_(main_dbi), handles_(handles), writable_(writable) {}

  ~LmdbTransaction() override {
    cursors_.clear();
    if (txn_ != nullptr) ::mdb_txn_abort(txn_);
  }

  LmdbTransaction(const LmdbTransaction&) = delete;
  LmdbTransaction& operator=(const LmdbTransaction&) = delete;

  bool writable() const override { return writable_; }
  MDB_txn* raw() const { return txn_; }

  Result<std::vector<std::string>> BucketNames() override {
    MDB_cursor* cursor = nullptr;
    int rc = ::mdb_cursor_open(txn_, main_dbi_, &cursor);
    if (rc != 0) return Fail(LmdbFailure("list store buckets", rc));
    std::vector<std::string> names;
    MDB_val key{};
    MDB_val value{};
    while ((rc = ::mdb_cursor_get(cursor, &key, &value, MDB_NEXT)) == 0) names.push_back(FromVal(key));
    ::mdb_cursor_close(cursor);
    if (rc != MDB_NOTFOUND) return Fail(LmdbFailure("list store buckets", rc));
    return names;
  }

  Result<Bucket*> FindBucket(std::string_view name) override {
    if (auto it = buckets_.find(name); it != buckets_.end()) return it->second.get();
    if (!CheckBucketName(name)) return nullptr;

    // The shared handle table may know buckets that this transaction's
    // snapshot does not have yet; the main database is the truth.
    MDB_val key = ToVal(name);
    MDB_val value{};
    int rc = ::mdb_get(txn_, main_dbi_, &key, &value);
    if (rc == MDB_NOTFOUND) return nullptr;
    if (rc != 0) return Fail(LmdbFailure("find store bucket", rc));

    std::optional<MDB_dbi> dbi = FindHandle(name);
    if (!dbi) {
      if (!writable_) return Fail(WithDetail(InvalidStore(), "bucket " + std::string(name) + " has no open handle"));
      Result<MDB_dbi> opened = OpenHandle(name, 0);
      if (!opened) return Fail(opened.error());
      dbi = *opened;
    }
    return Remember(name, *dbi);
  }

  Result<Bucket*> CreateBucketIfMissing(std::string_view name) override {
    if (!writable_) return Fail(ReadOnly());
    if (Result<void> valid = CheckBucketName(name); !valid) return Fail(valid.error());
    Result<Bucket*> found = FindBucket(name);
    if (!found || *found != nullptr) return found;
    Result<MDB_dbi> created = OpenHandle(name, MDB_CREATE);
    if (!created) return Fail(created.error());
    return Remember(name, *created);
  }

  Result<Cursor*> NewCursor(MDB_dbi dbi) {
    MDB_cursor* cursor = nullptr;
    const int rc = ::mdb_cursor_open(txn_, dbi, &cursor);
    if (rc != 0) return Fail(LmdbFailure("open store cursor", rc));
    cursors_.push_back(std::make_unique<LmdbCursor>(cursor, writable_));
    return cursors_.back().get();
  }

  // Leaves the transaction open for its owner to go on with or commit, and
  // returns the handles it opened; they are shared once it has committed.
  std::map<std::string, MDB_dbi, std::less<>> Keep() {
    cursors_.clear();
    txn_ = nullptr;
    return std::move(opened_);
  }

  // Commits a nested write transaction into its parent and returns the
  // handles it opened; they are shared once the parent has committed.
  Result<std::map<std::string, MDB_dbi, std::less<>>> CommitNested() {
    cursors_.clear();
    MDB_txn* txn = std::exchange(txn_, nullptr);
    const int rc = ::mdb_txn_commit(txn);
    if (rc != 0) return Fail(LmdbFailure("commit store transaction", rc));
    return std::move(opened_);
  }

 private:
  std::optional<MDB_dbi> FindHandle(std::string_view name) {
    if (auto it = opened_.find(name); it != opened_.end()) return it->second;
    return handles_.Find(name);
  }

  Result<MDB_dbi> OpenHandle(std::string_view name, unsigned flags) {
    const std::string c_name(name);
    MDB_dbi dbi = 0;
    const int rc = ::mdb_dbi_open(txn_, c_name.c_str(), flags, &dbi);
    if (rc != 0) return Fail(LmdbFailure("open store bucket " + c_name, rc));
    opened_.emplace(c_name, dbi);
    return dbi;
  }

  Bucket* Remember(std::string_view name, MDB_dbi dbi) {
    auto bucket = std::make_unique<LmdbBucket>(*this, dbi);
    Bucket* raw_bucket = bucket.get();
    buckets_.emplace(std::string(name), std::move(bucket));
    return raw_bucket;
  }

  MDB_txn* txn_;
  MDB_dbi main_dbi_;
  HandleTable& handles_;
  bool writable_;
  std::map<std::string, std::unique_ptr<LmdbBucket>, std::less<>> buckets_;
  std::map<std::string, MDB_dbi, std::less<>> opened_;
  // Closed before the transaction ends, as LMDB requires for write cursors.
  std::vector<std::unique_ptr<LmdbCursor>> cursors_;
};

Result<std::optional<std::string>> LmdbBucket::Get(std::string_view key) {
  // A key that could never be stored is simply absent.
  if (key.empty()) return std::nullopt;
  MDB_val key_val = ToVal(key);
  MDB_val value{};
  const int rc = ::mdb_get(txn_.raw(), dbi_, &key_val, &value);
  if (rc == MDB_NOTFOUND || rc == MDB_BAD_VALSIZE) return std::nullopt;
  if (rc != 0) return Fail(LmdbFailure("store get", rc));
  return FromVal(value);
}

Result<void> LmdbBucket::Put(std::string_view key, std::string_view value) {
  if (!txn_.writable()) return Fail(ReadOnly());
  if (Result<void> valid = CheckKey(key); !valid) return valid;
  MDB_val key_val = ToVal(key);
  MDB_val value_val = ToVal(value);
  const int rc = ::mdb_put(txn_.raw(), dbi_, &key_val, &value_val, 0);
  if (rc != 0) return Fail(LmdbFailure("store put", rc));
  return {};
}

Result<void> LmdbBucket::Delete(std::string_view key) {
  if (!txn_.writable()) return Fail(ReadOnly());
  if (key.empty()) return {};
  MDB_val key_val = ToVal(key);
  const int rc = ::mdb_del(txn_.raw(), dbi_, &key_val, nullptr);
  if (rc != 0 && rc != MDB_NOTFOUND && rc != MDB_BAD_VALSIZE) return Fail(LmdbFailure("store delete", rc));
  return {};
}

Result<Cursor*> LmdbBucket::OpenCursor() { return txn_.NewCursor(dbi_); }

// One caller of Update, from its arrival until its answer. Every field but
// `fn` is guarded by the store's group_mu_.
struct GroupMember {
  enum class Stage { kQueued, kLead, kDone };

  explicit GroupMember(const TransactionFunction& function) : fn(function) {}

  const TransactionFunction& fn;
  std::condition_variable cv;
  Stage stage = Stage::kQueued;
  // The answer once known: a failure of its own, or the group's commit.
  std::optional<Error> failure;
  // Its changes are in the group's transaction, waiting for the commit.
  bool staged = false;
  std::map<std::string, MDB_dbi, std::less<>> opened;
};

class LmdbStore final : public Store {
 public:
  // `last_txnid` is the id of the store's last commit, durable on disk.
  LmdbStore(std::string path, bool read_only, UniqueFd lock_fd, MDB_env* env, MDB_dbi main_dbi, size_t last_txnid,
            const OpenOptions& options)
      : path_(std::move(path)),
        read_only_(read_only),
        lock_fd_(std::move(lock_fd)),
        env_(env),
        main_dbi_(main_dbi),
        commit_fault_(options.commit_fault_for_testing),
        sync_fault_(options.sync_fault_for_testing),
        last_committed_(last_txnid),
        durable_(last_txnid) {}

  ~LmdbStore() override { (void)Close(); }

  HandleTable& handles() { return handles_; }

  Result<void> View(const TransactionFunction& fn) override {
    std::shared_lock lifetime(lifetime_mu_);
    if (env_ == nullptr) return Fail(StoreClosed());
    MDB_txn* txn = nullptr;
    int rc = 0;
    {
      std::shared_lock snapshot(snapshot_mu_);
      rc = ::mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn);
    }
    if (rc != 0) return Fail(LmdbFailure("begin store read transaction", rc));
    LmdbTransaction transaction(txn, main_dbi_, handles_, /*writable=*/false);
    if (!read_only_) {
      if (Result<void> durable = AwaitDurable(::mdb_txn_id(txn)); !durable) return durable;
    }
    return fn(transaction);
  }

  // Group commit: the first caller to find no group running leads one; the
  // callers that arrive meanwhile queue for the next. See lmdb_store.h.
  Result<void> Update(const TransactionFunction& fn) override {
    if (read_only_) return Fail(ReadOnly());
    std::shared_lock lifetime(lifetime_mu_);
    if (env_ == nullptr) return Fail(StoreClosed());
    GroupMember me(fn);
    std::unique_lock lock(group_mu_);
    if (broken_) return Fail(*broken_);
    if (leading_) {
      queued_.push_back(&me);
      me.cv.wait(lock, [&] { return me.stage != GroupMember::Stage::kQueued; });
    } else {
      leading_ = true;
      me.stage = GroupMember::Stage::kLead;
    }
    if (me.stage == GroupMember::Stage::kLead) LeadGroup(lock, me);
    me.cv.wait(lock, [&] { return me.stage == GroupMember::Stage::kDone; });
    if (me.failure) return Fail(*me.failure);
    return {};
  }

  Result<void> Close() override {
    std::unique_lock lifetime(lifetime_mu_);
    if (env_ != nullptr) {
      ::mdb_env_close(env_);
      env_ = nullptr;
    }
    lock_fd_.reset();
    return {};
  }

  const std::string& path() const override { return path_; }
  bool read_only() const override { return read_only_; }

 private:
  // Runs `member`'s callback in a transaction nested in `group_txn`: a
  // failure undoes only the member's own changes.
  void Stage(MDB_txn* group_txn, GroupMember& member) {
    MDB_txn* txn = nullptr;
    const int rc = ::mdb_txn_begin(env_, group_txn, 0, &txn);
    if (rc != 0) {
      member.failure = LmdbFailure("begin store write transaction", rc);
      return;
    }
    LmdbTransaction transaction(txn, main_dbi_, handles_, /*writable=*/true);
    if (Result<void> done = member.fn(transaction); !done) {
      member.failure = done.error();
      return;
    }
    Result<std::map<std::string, MDB_dbi, std::less<>>> committed = transaction.CommitNested();
    if (!committed) {
      member.failure = committed.error();
      return;
    }
    member.opened = std::move(*committed);
    member.staged = true;
  }

  // The leader's own callback runs in the group's transaction itself (no
  // nested one: a caller alone pays nothing for grouping); when it fails, the
  // transaction is aborted and the queued callers go to the next group.
  MDB_txn* BeginGroup(GroupMember& leader) {
    MDB_txn* txn = nullptr;
    const int rc = ::mdb_txn_begin(env_, nullptr, 0, &txn);
    if (rc != 0) {
      leader.failure = LmdbFailure("begin store write transaction", rc);
      return nullptr;
    }
    LmdbTransaction transaction(txn, main_dbi_, handles_, /*writable=*/true);
    if (Result<void> done = leader.fn(transaction); !done) {
      leader.failure = done.error();
      return nullptr;
    }
    leader.opened = transaction.Keep();
    leader.staged = true;
    return txn;
  }

  // Runs the group: the leader's callback, then, in arrival order, the
  // callback of every caller queued meanwhile, each in its own nested
  // transaction on this thread (the callers wait); then one commit. The next
  // group may form as soon as it is written; this thread then syncs it, and
  // its members are answered once it is durable.
  void LeadGroup(std::unique_lock<std::mutex>& lock, GroupMember& me) {
    if (broken_) {
      Answer(me, *broken_);
      PassLead();
      return;
    }
    // What the group's callbacks read: the last commit, durable or not.
    const size_t base = last_committed_;
    lock.unlock();
    MDB_txn* txn = BeginGroup(me);
    lock.lock();
    std::vector<GroupMember*> staged;
    if (me.staged) {
      staged.push_back(&me);
    } else {
      AnswerWhenDurable(me, base);
    }
    // Everyone who queued while this group formed joins it, in turn.
    while (txn != nullptr && !queued_.empty()) {
      GroupMember* member = queued_.front();
      queued_.pop_front();
      lock.unlock();
      Stage(txn, *member);
      lock.lock();
      if (member->staged) {
        staged.push_back(member);
      } else {
        AnswerWhenDurable(*member, base);
      }
    }
    // A sync that failed meanwhile leaves nothing to build on.
    if (txn != nullptr && broken_) {
      ::mdb_txn_abort(txn);
      for (GroupMember* member : staged) Answer(*member, *broken_);
      PassLead();
      return;
    }
    const size_t txnid = txn != nullptr ? ::mdb_txn_id(txn) : 0;
    lock.unlock();
    const std::optional<Error> failure = CommitGroup(txn, staged);
    lock.lock();
    if (failure || staged.empty()) {
      for (GroupMember* member : staged) Answer(*member, failure);
      PassLead();
      return;
    }
    last_committed_ = txnid;
    syncs_.push_back(PendingSync{txnid, false});
    for (GroupMember* member : staged) AnswerWhenDurable(*member, txnid);
    PassLead();

    lock.unlock();
    const std::optional<Error> synced = SyncGroup(staged.size());
    lock.lock();
    if (synced) {
      Break(*synced);
    } else {
      FinishSync(txnid);
    }
    AnswerDurable();
  }

  // A commit is durable once its own sync and those of every commit before
  // it have succeeded: syncs overlap, and one that finished early may not
  // have reported an error that an earlier one is about to.
  void FinishSync(size_t txnid) {
    for (PendingSync& sync : syncs_) {
      if (sync.txnid == txnid) sync.finished = true;
    }
    while (!syncs_.empty() && syncs_.front().finished) {
      durable_.store(syncs_.front().txnid, std::memory_order_release);
      syncs_.pop_front();
    }
  }

  // The leader's part is done: the first queued caller leads the next group.
  void PassLead() {
    if (queued_.empty()) {
      leading_ = false;
      return;
    }
    GroupMember* next = queued_.front();
    queued_.pop_front();
    next->stage = GroupMember::Stage::kLead;
    next->cv.notify_one();
  }

  void Answer(GroupMember& member, std::optional<Error> failure) {
    member.failure = std::move(failure);
    member.stage = GroupMember::Stage::kDone;
    member.cv.notify_one();
  }

  // Answers `member` once the commit `txnid` (its own, or the one its
  // refused callback read) is durable.
  void AnswerWhenDurable(GroupMember& member, size_t txnid) {
    if (broken_) {
      Answer(member, broken_);
    } else if (txnid <= durable_) {
      Answer(member, member.failure);
    } else {
      awaiting_.emplace_back(txnid, &member);
    }
  }

  // Answers everyone whose commit is now durable, or everyone left when a
  // sync failed.
  void AnswerDurable() {
    while (!awaiting_.empty() && (broken_ || awaiting_.front().first <= durable_)) {
      GroupMember& member = *awaiting_.front().second;
      awaiting_.pop_front();
      Answer(member, broken_ ? broken_ : member.failure);
    }
    durable_cv_.notify_all();
  }

  // After a failed sync the kernel may have dropped pages it could not write
  // and report later syncs as successful, so nothing written since can be
  // trusted: every waiting and later writer gets the failure.
  void Break(const Error& failure) {
    if (!broken_) broken_ = Wrap("store is unusable after a failed sync", failure);
    while (!queued_.empty()) {
      GroupMember* member = queued_.front();
      queued_.pop_front();
      Answer(*member, broken_);
    }
  }

  // Makes a commit's meta page durable: LMDB wrote it without a sync
  // (MDB_NOMETASYNC) after syncing the pages it points at. The sync goes
  // through the store's own descriptor on the file, not LMDB's: the kernel
  // reports a write-back error once per open file, so LMDB's commit syncs
  // cannot take an error that this sync has to see.
  std::optional<Error> SyncGroup(size_t members) {
    if (sync_fault_) {
      if (Result<void> allowed = sync_fault_(members); !allowed) return Wrap("sync store", allowed.error());
    }
    if (::fdatasync(lock_fd_.get()) != 0) return SystemCallFailure("fdatasync " + path_, errno);
    return std::nullopt;
  }

  // Waits until the commit `txnid` that a reader sees is durable.
  Result<void> AwaitDurable(size_t txnid) {
    if (txnid <= durable_.load(std::memory_order_acquire)) return {};
    std::unique_lock lock(group_mu_);
    durable_cv_.wait(lock, [&] { return txnid <= durable_ || broken_; });
    if (txnid > durable_) return Fail(*broken_);
    return {};
  }

  // Commits the group's transaction (LMDB syncs its data pages, SyncGroup
  // then its meta page) and shares the handles its members opened; aborts it
  // when nothing was staged.
  std::optional<Error> CommitGroup(MDB_txn* txn, const std::vector<GroupMember*>& staged) {
    if (txn == nullptr) return std::nullopt;
    if (staged.empty()) {
      ::mdb_txn_abort(txn);
      return std::nullopt;
    }
    if (commit_fault_) {
      if (Result<void> allowed = commit_fault_(staged.size()); !allowed) {
        ::mdb_txn_abort(txn);
        return Wrap("commit store transaction", allowed.error());
      }
    }
    std::map<std::string, MDB_dbi, std::less<>> opened;
    for (const GroupMember* member : staged) opened.insert(member->opened.begin(), member->opened.end());
    // Read transactions begin under the shared side, so none can see a new
    // bucket before its handle is shared.
    std::unique_lock publishing(snapshot_mu_, std::defer_lock);
    if (!opened.empty()) publishing.lock();
    const int rc = ::mdb_txn_commit(txn);
    if (rc != 0) return LmdbFailure("commit store transaction", rc);
    handles_.Add(opened);
    return std::nullopt;
  }

  const std::string path_;
  const bool read_only_;
  // Shared by running transactions, exclusive while closing.
  std::shared_mutex lifetime_mu_;
  // Orders the start of read transactions against commits that add buckets.
  std::shared_mutex snapshot_mu_;
  // Holds the store's file lock; read-write, it also syncs the commits.
  UniqueFd lock_fd_;
  MDB_env* env_;
  const MDB_dbi main_dbi_;
  HandleTable handles_;
  const std::function<Result<void>(size_t)> commit_fault_;
  const std::function<Result<void>(size_t)> sync_fault_;

  // The commit groups, all guarded by group_mu_.
  std::mutex group_mu_;
  // A group is running its callbacks or writing its commit.
  bool leading_ = false;
  std::deque<GroupMember*> queued_;
  // The id of the last commit, and of the last one known durable.
  size_t last_committed_;
  // Also read without the lock by readers that need not wait.
  std::atomic<size_t> durable_;
  // Commits whose sync runs, in commit order.
  struct PendingSync {
    size_t txnid;
    bool finished;
  };
  std::deque<PendingSync> syncs_;
  // Members answered once the commit with their id is durable, in id order.
  std::deque<std::pair<size_t, GroupMember*>> awaiting_;
  // Readers waiting for durability.
  std::condition_variable durable_cv_;
  // Set by a failed sync; every later write fails with it.
  std::optional<Error> broken_;
};

// Closes an LMDB environment unless released.
struct EnvGuard {
  MDB_env* env = nullptr;
  ~EnvGuard() {
    if (env != nullptr) ::mdb_env_close(env);
  }
  MDB_env* release() { return std::exchange(env, nullptr); }
};

// A file shorter than the last page the store uses would make LMDB touch
// unmapped file pages (SIGBUS); refuse it before any read.
Result<void> CheckFileCoversLastPage(MDB_env* env, int fd, const std::string& path) {
  MDB_envinfo info{};
  MDB_stat stat{};
  int rc = ::mdb_env_info(env, &info);
  if (rc == 0) rc = ::mdb_env_stat(env, &stat);
  if (rc != 0) return Fail(LmdbFailure("open store " + path, rc));
  struct stat file_status{};
  if (::fstat(fd, &file_status) != 0) return Fail(SystemCallFailure("fstat " + path, errno));
  const unsigned long long needed = (static_cast<unsigned long long>(info.me_last_pgno) + 1) * stat.ms_psize;
  if (static_cast<unsigned long long>(file_status.st_size) < needed) {
    return Fail(Damaged(path, "file is shorter than its last used page"));
  }
  return {};
}

// Opens a handle for every existing bucket in one read transaction.
Result<std::map<std::string, MDB_dbi, std::less<>>> OpenExistingBuckets(MDB_env* env, MDB_dbi* main_dbi,
                                                                        const std::string& path) {
  MDB_txn* txn = nullptr;
  int rc = ::mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
  if (rc != 0) return Fail(LmdbFailure("open store " + path, rc));
  std::map<std::string, MDB_dbi, std::less<>> handles;
  std::vector<std::string> names;
  rc = ::mdb_dbi_open(txn, nullptr, 0, main_dbi);
  if (rc == 0) {
    MDB_cursor* cursor = nullptr;
    rc = ::mdb_cursor_open(txn, *main_dbi, &cursor);
    if (rc == 0) {
      MDB_val key{};
      MDB_val value{};
      while ((rc = ::mdb_cursor_get(cursor, &key, &value, MDB_NEXT)) == 0) names.push_back(FromVal(key));
      if (rc == MDB_NOTFOUND) rc = 0;
      ::mdb_cursor_close(cursor);
    }
  }
  for (const std::string& name : names) {
    if (rc != 0) break;
    if (!CheckBucketName(name)) {
      ::mdb_txn_abort(txn);
      return Fail(Damaged(path, "a root key is not a bucket name"));
    }
    MDB_dbi dbi = 0;
    rc = ::mdb_dbi_open(txn, name.c_str(), 0, &dbi);
    if (rc == 0) handles.emplace(name, dbi);
  }
  if (rc != 0) {
    ::mdb_txn_abort(txn);
    return Fail(LmdbFailure("open store " + path, rc));
  }
  // Committing a read transaction keeps the handles it opened.
  rc = ::mdb_txn_commit(txn);
  if (rc != 0) return Fail(LmdbFailure("open store " + path, rc));
  return handles;
}

}  // namespace

Result<std::unique_ptr<Store>> OpenLmdb(const std::string& path, const OpenOptions& options) {
  const int open_flags = options.read_only ? O_RDONLY | O_CLOEXEC : O_RDWR | O_CREAT | O_CLOEXEC;
  UniqueFd lock_fd(::open(path.c_str(), open_flags, options.file_mode));
  if (!lock_fd) return Fail(SystemCallFailure("open " + path, errno));
  const int lock_operation = options.read_only ? LOCK_SH : LOCK_EX;
  if (Result<void> locked = WaitForFileLock(lock_fd.get(), lock_operation, path, options.lock_timeout); !locked) {
    return Fail(locked.error());
  }

  struct stat file_status{};
  if (::fstat(lock_fd.get(), &file_status) != 0) return Fail(SystemCallFailure("fstat " + path, errno));
  if (!S_ISREG(file_status.st_mode)) return Fail(Damaged(path, "not a regular file"));
  // An empty file read-only has nothing to read; read-write it is a new store.
  if (options.read_only && file_status.st_size == 0) return Fail(Damaged(path, "empty file"));

  EnvGuard env;
  int rc = ::mdb_env_create(&env.env);
  if (rc == 0) rc = ::mdb_env_set_maxdbs(env.env, kMaxBuckets);
  if (rc == 0) rc = ::mdb_env_set_mapsize(env.env, options.map_size);
  if (rc != 0) return Fail(LmdbFailure("open store " + path, rc));

  unsigned env_flags = MDB_NOSUBDIR | MDB_NOTLS;
  // Read-write: the meta page of a commit is synced by the store itself
  // before anyone learns of the commit (see LmdbStore::SyncGroup).
  env_flags |= options.read_only ? MDB_RDONLY | MDB_NOLOCK : MDB_NOMETASYNC;
  rc = ::mdb_env_open(env.env, path.c_str(), env_flags, options.file_mode);
  if (rc != 0) return Fail(LmdbFailure("open store " + path, rc));

  int data_fd = -1;
  rc = ::mdb_env_get_fd(env.env, &data_fd);
  if (rc != 0) return Fail(LmdbFailure("open store " + path, rc));
  if (Result<void> done = SetCloseOnExec(data_fd, path); !done) return Fail(done.error());
  if (Result<void> done = SetCloseOnExecForFile(path); !done) return Fail(done.error());
  if (!options.read_only) {
    if (Result<void> done = SetCloseOnExecForFile(path + "-lock"); !done) return Fail(done.error());
  }

  if (Result<void> sound = CheckFileCoversLastPage(env.env, lock_fd.get(), path); !sound) return Fail(sound.error());

  MDB_dbi main_dbi = 0;
  Result<std::map<std::string, MDB_dbi, std::less<>>> handles = OpenExistingBuckets(env.env, &main_dbi, path);
  if (!handles) return Fail(handles.error());

  // Commits leave their meta page unsynced until the group's sync; one that
  // an earlier process wrote but did not live to sync is made durable before
  // anyone reads it.
  if (!options.read_only) {
    rc = ::mdb_env_sync(env.env, 1);
    if (rc != 0) return Fail(LmdbFailure("sync store " + path, rc));
  }
  MDB_envinfo info{};
  rc = ::mdb_env_info(env.env, &info);
  if (rc != 0) return Fail(LmdbFailure("open store " + path, rc));

  auto store = std::make_unique<LmdbStore>(path, options.read_only, std::move(lock_fd), env.release(), main_dbi,
                                           info.me_last_txnid, options);
  store->handles().Add(*handles);
  return store;
}

}  // namespace zarn::store
