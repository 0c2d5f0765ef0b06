// The five fixed storage pools configured on the real libvirt daemon, over
// directories under a throw-away test root. Every test removes the fixed
// pools again; the suite refuses to run when the host already has any of
// them (they would belong to someone else).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent/hypervisor/backend/libvirt_backend.h"
#include "agent/hypervisor/domain/test_errors.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/libvirt/live_test_support.h"
#include "agent/hypervisor/libvirt/lookups.h"
#include "agent/hypervisor/libvirt/storage_test_pool.h"
#include "agent/hypervisor/storage/configuration.h"
#include "agent/hypervisor/storage/pool_configuration.h"
#include "agent/hypervisor/storage_pools.h"
#include "agent/operation/expected_state.h"
#include "agent/operation/record.h"

namespace zarn::hypervisor {
namespace {

using testing::AnyFixedPoolDefined;
using testing::CodeOf;
using testing::MessageOf;
using testing::RemoveFixedPools;
using testing::ShellQuote;
using testing::Virsh;

// The two fields of a stored operation that the reconciliation reads.
struct Record {
  std::string action;
  // Empty for an operation stored without a descriptor, a case the reconciler has to report as an
  // error.
  std::optional<operation::ExpectedState> expected_state;
};

// "state autostart persistent target" of a pool, from virsh.
std::string PoolState(std::string_view name) {
  Result<std::string> info = Virsh("pool-info " + std::string(name));
  // A failing pool-info counts as an undefined pool, whatever made virsh fail.
  if (!info) return "undefined";
  Result<std::string> target = Virsh("pool-dumpxml " + std::string(name) + " --xpath '//target/path/text()'");
  // Reads one "Key:   value" line of pool-info: it finds the key, skips the colon and the padding,
  // and takes the rest of the line. "Autostart:      yes" gives "yes". A missing key gives "?",
  // which matches no expected state. It dereferences info, so it may be used only after the check
  // above.
  auto field = [&](const std::string& key) {
    size_t at = info->find(key + ":");
    if (at == std::string::npos) return std::string("?");
    size_t start = info->find_first_not_of(' ', at + key.size() + 1);
    return info->substr(start, info->find('\n', start) - start);
  };
  // virsh ends its output with a newline, which has to go before the path can be compared with a
  // directory name.
  std::string path = target ? *target : "?";
  while (!path.empty() && path.back() == '\n') path.pop_back();
  // A configured pool reads "running yes yes" and its directory; one merely defined reads
  // "inactive no yes" and its directory.
  return field("State") + " " + field("Autostart") + " " + field("Persistent") + " " + path;
}

class FixedPoolsLiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (AnyFixedPoolDefined()) GTEST_SKIP() << "the host already has fixed storage pools; not touching them";
    Result<testing::SystemLibvirt> libvirt = testing::OpenSystemLibvirt();
    ASSERT_TRUE(libvirt) << libvirt.error().message();
    api_ = libvirt->api;
    // The fixture owns the connection from here on; the calls below borrow the raw pointer, so it
    // has to outlive them.
    conn_ = std::move(libvirt->conn);
    Result<std::string> root = testing::MakeReachableTempDir("zarn-test-fixed-pools");
    ASSERT_TRUE(root) << root.error().message();
    root_ = *root;
    roots_ = {root_};
    request_ = testing::MakeStorageDirectories(root_);
    // Lies under the test's own root, so a run does not contend for the lock of an agent working
    // on the same host.
    lock_path_ = root_ + "/journal.storage-config.lock";
  }

  void TearDown() override {
    RemoveFixedPools();
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  std::string MakeDir(const std::string& name) { return testing::MakeReachableDir(root_ + "/" + name); }

  Result<StorageConfigurationResult> Configure(const StorageConfigurationRequest& request) {
    return ConfigureStoragePools(Background(), *api_, conn_.get(), roots_, lock_path_, request);
  }

  // Builds the stored operation for a request. The descriptor holds a digest of each directory
  // instead of its path, so a record made from a request with another directory makes the
  // reconciler see a moved pool without a change on the host.
  Record ConfigureRecord(const StorageConfigurationRequest& request) {
    Record record;
    record.action = "configure-storage";
    operation::ExpectedState state;
    state.kind = "storage-configuration";
    // A non-const map, because operator[] is used below. A misspelt role key would yield an empty
    // digest instead of an error, so the keys must match those of StorageConfigurationPathDigests,
    // with the underscore in user_iso.
    std::map<std::string, std::string> digests = StorageConfigurationPathDigests(request);
    state.managed_path_digest = digests["managed"];
    state.template_path_digest = digests["template"];
    state.seed_path_digest = digests["seed"];
    state.user_iso_path_digest = digests["user_iso"];
    state.rescue_path_digest = digests["rescue"];
    record.expected_state = state;
    return record;
  }

  // Reads roots_ at the time of the call, which lets a test exchange the permitted roots between
  // two verdicts.
  StorageReconciliation Reconcile(const Record& record) {
    return ReconcileStorageConfiguration(*api_, conn_.get(), roots_, record.action, record.expected_state);
  }

  const LibvirtApi* api_ = nullptr;
  Connection conn_;
  std::string root_;
  // The roots handed to configuration and reconciliation alike. With a list that does not cover
  // the requested directories, the reconciler reports a mismatch even for pools that are set up as
  // asked.
  std::vector<std::string> roots_;
  std::string lock_path_;
  StorageConfigurationRequest request_;
};

TEST_F(FixedPoolsLiveTest, ConfiguresEveryRoleAndARepeatChangesNothing) {
  Result<StorageConfigurationResult> result = Configure(request_);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(result->configured);
  for (std::string_view role : StorageRoles()) {
    // Checks four things at once: the pool is active, starts with the host, has a persistent
    // definition and points at the directory requested for its role.
    EXPECT_EQ(PoolState(StoragePoolName(role)),
              "running yes yes " + std::string(StorageDirectoryForRole(request_, role)));
  }
  // libvirt gives a newly defined pool a fresh UUID unless its XML names one, so an unchanged UUID
  // speaks for a pool that was kept rather than removed and defined again.
  Result<std::string> uuid_before = Virsh("pool-uuid zarn-cloud-managed");
  ASSERT_TRUE(uuid_before);

  // A file that appears between the two runs is seen after the repeat's refresh.
  std::ofstream(request_.managed_directory + "/appeared.raw") << "x";
  result = Configure(request_);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(Virsh("pool-uuid zarn-cloud-managed").value_or(""), *uuid_before);
  // vol-list shows the list libvirt holds in memory, not the directory itself, so the new file
  // appears there only after a pool refresh.
  EXPECT_NE(Virsh("vol-list zarn-cloud-managed").value_or("").find("appeared.raw"), std::string::npos);
  for (std::string_view role : StorageRoles()) {
    EXPECT_EQ(PoolState(StoragePoolName(role)),
              "running yes yes " + std::string(StorageDirectoryForRole(request_, role)));
  }
}

TEST_F(FixedPoolsLiveTest, MovedDirectoryConflictsAndStopsTheWalk) {
  // Only the seed pool exists, at another directory: managed and template
  // are configured first, user_iso and rescue never touched.
  std::string elsewhere = MakeDir("elsewhere");
  // Defines the pool without starting it or turning autostart on. The "inactive no yes" expected
  // below therefore shows that the conflict left this pool as it was.
  ASSERT_TRUE(Virsh("pool-define-as zarn-cloud-seeds dir --target " + ShellQuote(elsewhere)));
  Result<StorageConfigurationResult> result = Configure(request_);
  ASSERT_FALSE(result);
  EXPECT_EQ(CodeOf(result.error()), "storage_pool_path_conflict");
  EXPECT_EQ(MessageOf(result.error()), "fixed storage pool does not match its requested persistent directory");
  EXPECT_TRUE(Is(result.error(), ErrConflict()));
  // This marker would claim that nothing was changed, and by now two pools have been configured.
  EXPECT_FALSE(FindNode<StorageConfigurationNotAppliedError>(result.error()));
  // The pools done before the conflict stay in place; a failed walk is not rolled back.
  EXPECT_EQ(PoolState("zarn-cloud-managed"), "running yes yes " + request_.managed_directory);
  EXPECT_EQ(PoolState("zarn-cloud-templates"), "running yes yes " + request_.template_directory);
  EXPECT_EQ(PoolState("zarn-cloud-seeds"), "inactive no yes " + elsewhere);
  EXPECT_EQ(PoolState("zarn-cloud-user-isos"), "undefined");
  EXPECT_EQ(PoolState("zarn-cloud-rescue-isos"), "undefined");
}

TEST_F(FixedPoolsLiveTest, LockHeldFromTheShellIsBusyAndNotApplied) {
  // A shell takes the lock, says so and keeps it for two seconds. flock creates the lock file if
  // it does not exist yet.
  FILE* holder = popen(("flock -n " + ShellQuote(lock_path_) + " -c 'echo held; sleep 2'").c_str(), "r");
  ASSERT_NE(holder, nullptr);
  char line[16] = {};
  // Waits for the word "held", so the lock is certainly taken when Configure runs. Without this
  // read the two would race.
  ASSERT_NE(fgets(line, sizeof line, holder), nullptr);
  Result<StorageConfigurationResult> result = Configure(request_);
  // Waits for the shell to end and comes before the assertions, so a failing one cannot leave the
  // child or its pipe behind.
  pclose(holder);
  ASSERT_FALSE(result);
  EXPECT_EQ(CodeOf(result.error()), "storage_configuration_busy");
  std::optional<FailureSemantics> semantics =
      FindAnswer(result.error(), [](const ErrorNode& node) { return node.Semantics(); });
  ASSERT_TRUE(semantics);
  // The lock is refused before a pool is touched, so the error must say that nothing was applied
  // and that the same request may be sent again. The missing pools below confirm it.
  EXPECT_FALSE(semantics->effect_may_have_applied);
  EXPECT_TRUE(semantics->safe_to_resubmit);
  EXPECT_FALSE(AnyFixedPoolDefined());
}

TEST_F(FixedPoolsLiveTest, MarkupInADirectoryNameStaysLiteral) {
  // The name holds the five characters that XML reserves. Put into the pool definition unescaped,
  // they would break the document or change the path.
  request_.managed_directory = MakeDir("a&b<c>d\"e'f");
  Result<StorageConfigurationResult> result = Configure(request_);
  ASSERT_TRUE(result) << result.error().message();
  // libvirt started the pool, so it found the directory; the target it
  // reports reads back as the same text.
  Result<std::optional<FixedStoragePool>> pool = FixedStoragePoolBinding(*api_, conn_.get(), "managed");
  ASSERT_TRUE(pool && *pool);
  EXPECT_EQ((*pool)->binding.directory, request_.managed_directory);
  // Only the leading state words are compared; the directory was already checked through the
  // binding.
  EXPECT_TRUE(PoolState("zarn-cloud-managed").starts_with("running yes yes "));
}

TEST_F(FixedPoolsLiveTest, TheBackendConfiguresThroughItsLocalSettings) {
  LocalConfig local;
  local.storage_path_roots = roots_;
  local.storage_configuration_lock_path = lock_path_;
  // The roots and the lock path reach the backend through its local settings alone, as
  // ConfigureStorage takes just the context and the request.
  LibvirtBackend backend(*api_, conn_.get(), local, nullptr, 0, 0);
  Result<StorageConfigurationResult> result = backend.ConfigureStorage(Background(), request_);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(result->configured);
}

// The blocks build on one another and cannot be reordered: no pools, then all configured, then two
// verdicts that change just the question, then two changes on the host that stay.
TEST_F(FixedPoolsLiveTest, ReconciliationVerdicts) {
  const Record record = ConfigureRecord(request_);
  {
    StorageReconciliation nothing = Reconcile(record);
    EXPECT_TRUE(nothing.handled);
    EXPECT_TRUE(nothing.evidence.concluded);
    // Missing pools are a concluded failure, not an open question: the host shows plainly that the
    // work was not finished.
    EXPECT_EQ(nothing.evidence.error_code, "storage_configuration_incomplete");
  }
  ASSERT_TRUE(Configure(request_));
  {
    StorageReconciliation done = Reconcile(record);
    ASSERT_FALSE(done.evidence.error) << done.evidence.error->message();
    EXPECT_TRUE(done.evidence.concluded);
    EXPECT_TRUE(done.evidence.succeeded);
    EXPECT_EQ(done.evidence.result, R"({"configured":true})");
  }
  {
    StorageConfigurationRequest other = request_;
    // Only the seed directory differs, so a single role that does not match is enough for the
    // mismatch.
    other.seed_directory = MakeDir("other-seed");
    StorageReconciliation moved = Reconcile(ConfigureRecord(other));
    EXPECT_EQ(moved.evidence.error_code, "storage_configuration_mismatch");
    EXPECT_EQ(moved.evidence.message, "fixed storage pool targets a different directory");
  }
  {
    // Restored right after the verdict, because the later blocks need the real root again to reach
    // the reasons they test.
    std::vector<std::string> saved = roots_;
    roots_ = {MakeDir("unrelated-root")};
    StorageReconciliation unsafe = Reconcile(record);
    roots_ = saved;
    EXPECT_EQ(unsafe.evidence.error_code, "storage_configuration_mismatch");
    EXPECT_EQ(unsafe.evidence.message, "configured storage directories do not satisfy the Agent safety policy");
  }
  {
    // The pool still runs at the right directory and lacks just its autostart, so the verdict is
    // incomplete rather than a mismatch.
    ASSERT_TRUE(Virsh("pool-autostart zarn-cloud-user-isos --disable"));
    StorageReconciliation not_autostarted = Reconcile(record);
    EXPECT_TRUE(not_autostarted.evidence.concluded);
    EXPECT_FALSE(not_autostarted.evidence.succeeded);
    EXPECT_EQ(not_autostarted.evidence.error_code, "storage_configuration_incomplete");
    EXPECT_EQ(not_autostarted.evidence.message, "host storage pool registration did not complete");
  }
  {
    // A transient pool under a fixed name is not this agent's pool.
    ASSERT_TRUE(Virsh("pool-destroy zarn-cloud-managed"));
    // The pool has to be stopped first, as libvirt does not undefine an active one. pool-create-as
    // then starts a pool with no persistent definition at the same directory, so the path cannot
    // be what causes the conflict.
    ASSERT_TRUE(Virsh("pool-undefine zarn-cloud-managed"));
    ASSERT_TRUE(Virsh("pool-create-as zarn-cloud-managed dir --target " + ShellQuote(request_.managed_directory)));
    StorageReconciliation transient = Reconcile(record);
    // The user ISO pool is still without autostart from the block above, yet the mismatch is what
    // gets reported.
    EXPECT_EQ(transient.evidence.error_code, "storage_configuration_mismatch");
    EXPECT_EQ(transient.evidence.message, "fixed storage pool conflicts with the requested configuration");
    Result<std::optional<FixedStoragePool>> binding = FixedStoragePoolBinding(*api_, conn_.get(), "managed");
    ASSERT_FALSE(binding);
    // The lookup answers with an error instead of an empty optional, and with the same code as for
    // a pool at another directory.
    EXPECT_EQ(CodeOf(binding.error()), "storage_pool_path_conflict");
  }
}

TEST_F(FixedPoolsLiveTest, RecordsThatAreNotStorageConfigurations) {
  Record other;
  other.action = "delete-vm";
  // Not handled means the action belongs to some other reconciliation, and the evidence says
  // nothing about it.
  EXPECT_FALSE(Reconcile(other).handled);

  Record bare;
  bare.action = "configure-storage";
  StorageReconciliation missing = Reconcile(bare);
  EXPECT_TRUE(missing.handled);
  // Without a descriptor there is nothing to compare the host with, so the reconciler accepts the
  // record but returns an error instead of a verdict.
  EXPECT_FALSE(missing.evidence.concluded);
  ASSERT_TRUE(missing.evidence.error);
  EXPECT_EQ(CodeOf(*missing.evidence.error), "storage_reconciliation_descriptor_missing");
}

}  // namespace
}  // namespace zarn::hypervisor

namespace zarn::hypervisor {
namespace {

// The operation inspection of a storage configuration through the backend:
// inconclusive with the reconciler's code while the pools are missing or
// moved, without a code once they are configured, and from the record alone
// for a stored success.
TEST_F(FixedPoolsLiveTest, InspectionOfAStorageConfiguration) {
  LocalConfig local;
  local.storage_path_roots = roots_;
  local.storage_configuration_lock_path = lock_path_;
  LibvirtBackend backend(*api_, conn_.get(), local, nullptr, 0, 0);
  operation::Record record;
  record.operation_id = "op-storage-inspection";
  record.action = "configure-storage";
  record.fingerprint = "fp";
  record.state = "failed";
  // Together with the failed state this leaves open what happened on the host, which is the
  // question the inspection looks into.
  record.effect_may_have_applied = true;
  record.expected_state = ConfigureRecord(request_).expected_state;

  Result<OperationInspection> missing = backend.InspectOperation(Background(), record);
  ASSERT_TRUE(missing) << missing.error().message();
  // The reconciler alone concludes a failure for missing pools, but the inspection passes on just
  // its code and keeps the outcome uncertain.
  EXPECT_EQ(missing->outcome, "uncertain");
  EXPECT_EQ(missing->error_code, "storage_configuration_incomplete");
  EXPECT_EQ(missing->effect_resolution, "inconclusive");

  ASSERT_TRUE(Configure(request_));
  Result<OperationInspection> configured = backend.InspectOperation(Background(), record);
  ASSERT_TRUE(configured) << configured.error().message();
  EXPECT_EQ(configured->error_code, "");
  // Correct pools clear the error code without turning the failed record into a success; the
  // summary still calls the evidence incomplete.
  EXPECT_EQ(configured->summary_code, "evidence_incomplete");

  // Perturbed with virsh: a pool no longer autostarted.
  ASSERT_TRUE(Virsh("pool-autostart zarn-cloud-seeds --disable"));
  Result<OperationInspection> perturbed = backend.InspectOperation(Background(), record);
  ASSERT_TRUE(perturbed) << perturbed.error().message();
  EXPECT_EQ(perturbed->error_code, "storage_configuration_incomplete");

  // A copy that lacks just the descriptor, so the error below can have no other cause. It fails
  // the whole call, where missing or changed pools still give an inspection.
  operation::Record without_state = record;
  without_state.expected_state.reset();
  Result<OperationInspection> undescribed = backend.InspectOperation(Background(), without_state);
  ASSERT_FALSE(undescribed);
  EXPECT_EQ(CodeOf(undescribed.error()), "storage_reconciliation_descriptor_missing");

  // The seed pool is still without autostart here. The answer is "applied" all the same, which
  // shows that a stored success is taken from its record and not from the host.
  operation::Record succeeded = record;
  succeeded.state = "succeeded";
  succeeded.effect_may_have_applied = false;
  succeeded.result = R"({"configured":true})";
  Result<OperationInspection> stored = backend.InspectOperation(Background(), succeeded);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->outcome, "succeeded");
  EXPECT_EQ(stored->effect_resolution, "applied");
  EXPECT_EQ(stored->effect_projection.text, R"({"configured":true})");
}

}  // namespace
}  // namespace zarn::hypervisor
