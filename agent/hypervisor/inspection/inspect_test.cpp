// The decision order of the operation inspection: the answers from the
// stored record alone, the rules that turn evidence into outcome, summary
// and effect resolution, and each row on the fake libvirt host.
#include "agent/hypervisor/inspection/inspect.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/domain/managed_domain_test_support.h"
#include "agent/hypervisor/domain/test_errors.h"
#include "base/time/time.h"
#include "testing/libvirt/fake_host.h"

namespace zarn::hypervisor {
namespace {

namespace fs = std::filesystem;
using testing::CodeOf;
using testing::FakeHost;

// Doubles as the resource id that RecordOf stores and as the UUID under which AddManagedDomain
// registers its domain, so a test chooses between the absent and the existing branch just by
// calling AddManagedDomain or leaving it out.
constexpr const char* kUuid = managed_domain_testing::kUuid;
// A fixed inspection time in Unix seconds, passed as `checked_at` so that the value echoed in the
// inspection can be compared exactly.
constexpr int64_t kNow = 1766000000;

// The base record of the tables. Result, error, expected state and the tombstone flag keep their
// defaults, so a row that depends on one of them has to set it afterwards. `may_have_applied`
// defaults to false, which lets a plain failure be settled from the record alone.
operation::Record RecordOf(std::string action, std::string state, bool may_have_applied = false) {
  operation::Record record;
  record.operation_id = "op-inspect-0001";
  record.resource_id = kUuid;
  record.action = std::move(action);
  record.fingerprint = "fingerprint-1";
  record.state = std::move(state);
  record.effect_may_have_applied = may_have_applied;
  return record;
}

// A failed record carrying a public error code. The cause code stays at its default, so a rule
// that reads the cause needs a record built by hand, as the `ambiguous` one further down is.
operation::Record Failed(std::string action, std::string code, bool may_have_applied) {
  operation::Record record = RecordOf(std::move(action), "failed", may_have_applied);
  record.error = operation::PublicError{std::move(code), "it failed"};
  return record;
}

// Ties the expected state to its operation by copying the record's operation id into the
// transition id, so the record needs its id before this call.
operation::ExpectedState ExpectedOf(std::string kind, const operation::Record& record) {
  operation::ExpectedState expected;
  expected.kind = std::move(kind);
  expected.transition_id = record.operation_id;
  return expected;
}

// The shape of an inspection the tables compare.
struct Shape {
  std::string outcome;
  std::string summary;
  std::string effect;
  // The defaults let a row stop after its first three strings. An omitted member is still
  // compared, so leaving it out asserts an empty code, an empty projection or no cleanup plan.
  std::string error_code = "";
  std::string projection = "";
  // Holds just whether a plan is offered; its steps and plan id are checked separately by the
  // tests that expect one.
  bool cleanup = false;

  // Compares all six members, so one EXPECT_EQ also catches a code or projection that a row did
  // not expect.
  friend bool operator==(const Shape&, const Shape&) = default;
};

// The initializers are positional and the first five are all strings, so their order has to follow
// the declaration of Shape: a swapped pair would still compile and compare the wrong members.
Shape ShapeOf(const OperationInspection& inspection) {
  return Shape{inspection.outcome,          inspection.summary_code,          inspection.effect_resolution,
               inspection.error_code,       inspection.effect_projection.text, inspection.cleanup.available};
}

// GoogleTest finds this operator through the argument's namespace and prints both shapes with it
// when a comparison fails; without it the failure would show raw bytes.
std::ostream& operator<<(std::ostream& out, const Shape& shape) {
  return out << "{" << shape.outcome << ", " << shape.summary << ", " << shape.effect << ", code=" << shape.error_code
             << ", projection=" << shape.projection << ", cleanup=" << shape.cleanup << "}";
}

// Code, projection and cleanup are empty here, so comparing with this constant also proves that
// none of them leaked into the answer. Rows that are inconclusive but still report an evidence
// code spell out their shape instead.
const Shape kInconclusive{"uncertain", "evidence_incomplete", "inconclusive"};

TEST(StoredOperationInspectionTest, RecordsThatSettleTheInspectionAlone) {
  struct Case {
    std::string name;
    operation::Record record;
    bool available;
  };
  // A failed creation that may have applied would be refused on two counts, so the true expected
  // for it can come from the tombstone flag alone.
  operation::Record tombstone = Failed("create-vm", "x", true);
  tombstone.tombstone = true;
  operation::Record pending = RecordOf("restore-snapshot:abc", "succeeded");
  pending.result = "{\"snapshot_key\":\"k\",\"cleanup_pending\":true}";
  operation::Record undecodable = RecordOf("restore-snapshot:abc", "succeeded");
  // Valid JSON but an array, not an object with a "cleanup_pending" member. It reads as no cleanup
  // pending, and the success stays settled by the record.
  undecodable.result = "[true]";
  // The failures are arranged as contrasts. "power-start" with no possible effect is settled, yet
  // "create-vm" with the same flag is not, because leftovers of a creation have to be looked up on
  // the host. The two "force_required" rows also have the flag at false and still need the host.
  const Case cases[] = {
      {"tombstone", tombstone, true},
      {"success", RecordOf("configure-storage", "succeeded"), true},
      {"success leaving cleanup pending", pending, false},
      {"success with an undecodable result", undecodable, true},
      {"failure without effect", Failed("power-start", "boom", false), true},
      {"failure that may have applied", Failed("power-start", "boom", true), false},
      {"failed creation", Failed("create-vm", "boom", false), false},
      {"graceful delete awaiting force", Failed("delete-vm", "force_required", false), false},
      {"service suspension awaiting force", Failed("service-suspend", "force_required", false), false},
      {"dispatching", RecordOf("power-start", "dispatching"), false},
      {"reserved", RecordOf("power-start", "reserved"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(StoredOperationInspectionAvailable(c.record), c.available) << c.name;
}

TEST(StoredOperationInspectionTest, AnswersFromTheRecord) {
  struct Case {
    std::string name;
    operation::Record record;
    Shape shape;
  };
  operation::Record storage = RecordOf("configure-storage", "succeeded");
  storage.result = "{\"configured\":true}";
  operation::Record tombstone = RecordOf("configure-storage", "succeeded");
  tombstone.tombstone = true;
  // The flag outweighs the state: although this record says "succeeded", the answer has to be
  // inconclusive, since the journal cannot supply the evidence behind it.
  tombstone.inspection_evidence_unavailable = true;
  // An action no projection rule knows. It carries the same result text as the storage record, so
  // the difference between the two receipt rows comes from the action: "frobnicate" yields no
  // projection and becomes inconclusive, "configure-storage" yields one and stays succeeded.
  operation::Record recovered = RecordOf("frobnicate", "succeeded");
  recovered.result = "{\"configured\":true}";
  recovered.inspection_receipt_recovered = true;
  operation::Record recovered_storage = storage;
  recovered_storage.inspection_receipt_recovered = true;
  // The last two rows differ in the error code alone. "libvirt_conflict" is passed on, while
  // "Libvirt-Conflict" is left out of the inspection; outcome and effect are "failed" and
  // "not_applied" in both, so an unacceptable code does not weaken the conclusion.
  const Case cases[] = {
      {"success", storage, {"succeeded", "operation_succeeded", "applied", "", "{\"configured\":true}"}},
      {"tombstone without evidence", tombstone, kInconclusive},
      {"receipt without projection", recovered, kInconclusive},
      {"receipt with projection", recovered_storage,
       {"succeeded", "operation_succeeded", "applied", "", "{\"configured\":true}"}},
      {"failure without effect", Failed("power-start", "libvirt_conflict", false),
       {"failed", "operation_failed", "not_applied", "libvirt_conflict"}},
      {"failure with a code in capitals", Failed("power-start", "Libvirt-Conflict", false),
       {"failed", "operation_failed", "not_applied"}},
  };
  // Identity, fingerprint, status and time are checked for the inconclusive rows as well, because
  // a caller must be able to match any answer to its operation. An abort job needs a look at the
  // host and so cannot come from the record.
  for (const Case& c : cases) {
    const OperationInspection inspection = StoredOperationInspection(c.record, kNow);
    EXPECT_EQ(ShapeOf(inspection), c.shape) << c.name;
    EXPECT_EQ(inspection.operation_id, c.record.operation_id);
    EXPECT_EQ(inspection.request_fingerprint, c.record.fingerprint);
    EXPECT_EQ(inspection.operation_status, c.record.state);
    EXPECT_EQ(inspection.checked_at, kNow);
    EXPECT_FALSE(inspection.abort_job.available);
  }
}

TEST(BuildOperationInspectionTest, EvidenceRules) {
  struct Case {
    std::string name;
    operation::Record record;
    OperationEvidence evidence;
    Shape shape;
  };
  OperationEvidence absent = OperationEvidence::Failed("creation_absent", "gone");
  // The evidence needs this result besides its code. With it a failed creation resolves to
  // "not_applied" and shows the text as projection; the later row with the same code but no result
  // stays inconclusive.
  absent.result = "{\"creation_absent\":true,\"managed_artifacts_absent\":true}";
  // The reported code comes from the evidence, not from the record: the failed records carry "x",
  // which appears in no expected shape. A dispatching record stays uncertain whatever the evidence
  // says, though the evidence's code is still passed on. "partial" can also arise without a
  // cleanup plan, as the half-done resize shows.
  const Case cases[] = {
      {"dispatching never resolves", RecordOf("power-start", "dispatching"), OperationEvidence::Succeeded(""),
       kInconclusive},
      {"dispatching failure gives its code", RecordOf("create-vm", "dispatching"), absent,
       {"uncertain", "evidence_incomplete", "inconclusive", "creation_absent"}},
      {"power has no applied rule", Failed("power-shutdown", "x", true), OperationEvidence::Succeeded(""),
       kInconclusive},
      {"creation proven absent", Failed("create-vm", "x", true), absent,
       {"failed", "operation_failed", "not_applied", "creation_absent",
        "{\"creation_absent\":true,\"managed_artifacts_absent\":true}"}},
      {"creation absent without its result", Failed("create-vm", "x", true),
       OperationEvidence::Failed("creation_absent", "gone"),
       {"uncertain", "evidence_incomplete", "inconclusive", "creation_absent"}},
      {"partial resize", Failed("resize-vm", "x", true),
       OperationEvidence::Failed("resources_partially_resized", "half"),
       {"uncertain", "evidence_incomplete", "partial", "resources_partially_resized"}},
      {"settings not committed", Failed("update-settings", "x", true),
       OperationEvidence::Failed("settings_not_committed", "no"),
       {"failed", "operation_failed", "not_applied", "settings_not_committed"}},
      {"no evidence", Failed("power-start", "x", true), OperationEvidence{}, kInconclusive},
  };
  for (const Case& c : cases) {
    // Abort job and cleanup plan are empty, so the evidence alone decides; their precedence has
    // its own test below.
    EXPECT_EQ(ShapeOf(BuildOperationInspection(c.evidence, c.record, {}, {}, kNow)), c.shape) << c.name;
  }
}

TEST(BuildOperationInspectionTest, AbortJobThenCleanupPlanComeFirst) {
  const operation::Record record = Failed("delete-vm", "x", true);
  const CleanupInspection cleanup = NewOperationCleanupInspection({"remove_traffic_state"}, {"traffic-state:u"});
  // Offered together with a cleanup plan and successful evidence, so the expectations below show
  // which of the three wins.
  OperationAbortInspection abort_job{.available = true, .kind = "backup", .inspection_token = "t"};
  const OperationInspection aborting =
      BuildOperationInspection(OperationEvidence::Succeeded(""), record, abort_job, cleanup, kNow);
  EXPECT_EQ(aborting.summary_code, "abortable_job_active");
  // The plan is withheld while a job can be aborted, even though the caller supplied one with
  // steps and evidence.
  EXPECT_FALSE(aborting.cleanup.available);

  const OperationInspection cleaning =
      BuildOperationInspection(OperationEvidence::Succeeded(""), record, {}, cleanup, kNow);
  // With no abort job the plan outranks even successful evidence: leftovers keep the outcome
  // "uncertain" and the effect "partial" until they are removed.
  EXPECT_EQ(ShapeOf(cleaning), (Shape{"uncertain", "cleanup_required", "partial", "", "", true}));
  // The plan id is recomputed from the plan's evidence and the record, so a plan offered for one
  // operation is bound to that record and that state of the host.
  EXPECT_EQ(cleaning.cleanup.plan_id, OperationInspectionToken("cleanup", TokenEvidence(cleanup), record));
  EXPECT_EQ(cleaning.cleanup.steps, cleanup.steps);
  // Steps without evidence offer no plan.
  EXPECT_FALSE(
      BuildOperationInspection({}, record, {}, CleanupInspection{{"undefine_domain"}, {}}, kNow).cleanup.available);
}

TEST(InspectActiveDeleteResolutionTest, ActiveDomainSettlesTheDeletion) {
  // Built without a public error, so the cause code is the one hint that the shutdown was
  // ambiguous. The row after it has neither this cause nor "force_required" and reaches the same
  // code.
  operation::Record ambiguous = RecordOf("delete-vm", "failed", true);
  ambiguous.cause_code = "graceful_shutdown_ambiguous";
  struct Case {
    std::string name;
    operation::Record record;
    std::string code;
  };
  // An empty code stands for evidence that concludes nothing. The dispatching deletion expects it:
  // the active domain still settles the question, so a value is returned, but that value is not
  // concluded.
  const Case cases[] = {
      {"graceful awaiting force", Failed("delete-vm", "force_required", true), "force_required"},
      {"graceful ambiguous", ambiguous, "graceful_shutdown_unconfirmed"},
      {"graceful without cause", Failed("delete-vm", "x", true), "graceful_shutdown_unconfirmed"},
      {"force unconfirmed", Failed("force-delete-vm", "x", true), "force_delete_unconfirmed_active"},
      {"dispatching", RecordOf("force-delete-vm", "dispatching"), ""},
  };
  for (const Case& c : cases) {
    std::optional<OperationEvidence> evidence = InspectActiveDeleteResolution(true, c.record);
    // Two levels are told apart here: a value means that the active domain decides and no cleanup
    // plan is consulted, while `concluded` says whether that value supports a code.
    ASSERT_TRUE(evidence.has_value()) << c.name;
    EXPECT_EQ(evidence->concluded, !c.code.empty()) << c.name;
    EXPECT_EQ(evidence->error_code, c.code) << c.name;
  }
  // Even "force_required" gives way once the domain is inactive; the empty optional hands the
  // decision to the cleanup plan.
  EXPECT_FALSE(InspectActiveDeleteResolution(false, Failed("delete-vm", "force_required", true)).has_value());
}

// ---- the rows on the fake host ----

class InspectOperationTest : public ::testing::Test {
 public:
  // Builds a fresh host, pools and traffic store for each test, all under one temporary directory.
  // The template pool is not among them; the catalog test adds it itself.
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/zarn-inspect-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    for (const char* name : {"managed", "seed", "nvram"}) fs::create_directory(root_ / name);
    host_.emplace();
    host_->AddPool(std::string(kManagedPool), (root_ / "managed").string());
    host_->AddPool(std::string(kSeedPool), (root_ / "seed").string());
    local_.nvram_directory = (root_ / "nvram").string();
    // The directory is new, so the store opens on a path with no file yet and starts without an
    // entry for kUuid. Tests that need one call Initialize.
    Result<std::unique_ptr<TrafficStore>> traffic = TrafficStore::Open((root_ / "traffic.json").string());
    ASSERT_TRUE(traffic.has_value());
    traffic_ = std::move(*traffic);
  }
  void TearDown() override {
    // Checks the release of handles after each test, error paths included. It has to run before
    // the host is reset, because the count lives in the host.
    EXPECT_EQ(host_->LiveHandles(), 0);
    host_.reset();
    fs::remove_all(root_);
  }

  // Lends the fixture's host, configuration and traffic store to one inspection under a context
  // that never ends; ownership stays with the fixture.
  Result<OperationInspection> Inspect(const operation::Record& record) {
    return InspectOperation(Context(), InspectionHost{host_->Api(), host_->Connection(), local_, traffic_.get()},
                            record, kNow);
  }

  // Registers the domain definition alone. The XML names a root and a seed disk, but no volume is
  // added to the pools, which is why a creation judged against this domain does not count as
  // complete.
  void AddManagedDomain(int state) {
    ManagedMetadata metadata = managed_domain_testing::GoodMetadata();
    metadata.snapshots.clear();
    host_->AddDomain(kUuid, "vm", managed_domain_testing::DomainXml(
                         metadata, (managed_domain_testing::RootDisk() + managed_domain_testing::kSeedDisk).c_str()),
                     state);
  }

  fs::path root_;
  // Optional so that SetUp can build it and TearDown can destroy it at a chosen point, after the
  // handle check.
  std::optional<FakeHost> host_;
  LocalConfig local_;
  std::unique_ptr<TrafficStore> traffic_;
};

TEST_F(InspectOperationTest, RecordAnswersMakeNoLibvirtCall) {
  // The record is settled by step 2, so an empty call list proves that the answer came before any
  // lookup.
  Result<OperationInspection> inspection = Inspect(Failed("power-start", "boom", false));
  ASSERT_TRUE(inspection.has_value());
  EXPECT_EQ(inspection->outcome, "failed");
  EXPECT_TRUE(host_->Calls().empty());
}

TEST_F(InspectOperationTest, AbsentCreation) {
  // The same record is inspected three times while leftovers accumulate: nothing left, then a
  // traffic entry, then a seed volume beside it. The order matters, since nothing is removed in
  // between.
  const operation::Record record = Failed("create-vm", "boom", true);
  Result<OperationInspection> gone = Inspect(record);
  ASSERT_TRUE(gone.has_value()) << gone.error().message();
  EXPECT_EQ(ShapeOf(*gone), (Shape{"failed", "operation_failed", "not_applied", "creation_absent",
                                   "{\"creation_absent\":true,\"managed_artifacts_absent\":true}"}));

  ASSERT_TRUE(traffic_->Initialize(kUuid, SystemClock().Now()).has_value());
  Result<OperationInspection> traffic_left = Inspect(record);
  ASSERT_TRUE(traffic_left.has_value());
  EXPECT_EQ(ShapeOf(*traffic_left), (Shape{"uncertain", "cleanup_required", "partial", "", "", true}));
  EXPECT_EQ(traffic_left->cleanup.steps, std::vector<std::string>{"remove_traffic_state"});
  // The expected id is rebuilt from the step and the evidence string "traffic-state:" followed by
  // the UUID, so a change to either one changes the plan id and breaks this comparison.
  EXPECT_EQ(traffic_left->cleanup.plan_id,
            OperationInspectionToken("cleanup",
                                     TokenEvidence(NewOperationCleanupInspection(
                                         {"remove_traffic_state"}, {"traffic-state:" + std::string(kUuid)})),
                                     record));

  testing::FakeVolume seed;
  seed.format = "raw";
  seed.capacity = 4096;
  // The seed volume counts as an artifact, so absence is no longer proven. The traffic entry is
  // still there, yet its plan disappears too: removing it is offered only when every other
  // artifact is gone.
  host_->pools[std::string(kSeedPool)].volumes[SeedVolumeName(kUuid)] = seed;
  Result<OperationInspection> seed_left = Inspect(record);
  ASSERT_TRUE(seed_left.has_value());
  EXPECT_EQ(ShapeOf(*seed_left), kInconclusive);
}

TEST_F(InspectOperationTest, AbsentDeletionAndExpectedState) {
  // A failed deletion has no applied rule: the host's success shows only
  // as the missing plan and error code.
  Result<OperationInspection> deleted = Inspect(Failed("force-delete-vm", "boom", true));
  ASSERT_TRUE(deleted.has_value()) << deleted.error().message();
  EXPECT_EQ(ShapeOf(*deleted), kInconclusive);
  // A success that reported cleanup pending goes to the host, whose evidence
  // then shows in the projection.
  operation::Record pending = RecordOf("delete-vm", "succeeded");
  // "cleanup_pending" is what sends this success to the host. The stored text says the artifacts
  // are not absent, while the expected projection says they are and drops the pending member, so
  // the answer can only come from a fresh look.
  pending.result = "{\"deleted\":true,\"managed_artifacts_absent\":false,\"forced\":false,\"cleanup_pending\":true}";
  Result<OperationInspection> finished = Inspect(pending);
  ASSERT_TRUE(finished.has_value()) << finished.error().message();
  EXPECT_EQ(ShapeOf(*finished), (Shape{"succeeded", "operation_succeeded", "applied", "",
                                       "{\"deleted\":true,\"managed_artifacts_absent\":true,\"forced\":false}"}));

  // From here on the traffic entry exists. The finished deletion above had to be inspected first,
  // because this entry would have turned it into a cleanup.
  ASSERT_TRUE(traffic_->Initialize(kUuid, SystemClock().Now()).has_value());
  Result<OperationInspection> leftovers = Inspect(Failed("delete-vm", "boom", true));
  ASSERT_TRUE(leftovers.has_value());
  EXPECT_EQ(leftovers->summary_code, "cleanup_required");

  operation::Record suspend = RecordOf("service-suspend", "succeeded");
  // Without the pending member this success would be answered from the record and never reach the
  // expected-state rule. The absent domain then counts as "shutoff", which is what a suspension
  // wants.
  suspend.result = "{\"cleanup_pending\":true}";
  suspend.expected_state = ExpectedOf("service-state", suspend);
  Result<OperationInspection> suspended = Inspect(suspend);
  ASSERT_TRUE(suspended.has_value());
  EXPECT_EQ(ShapeOf(*suspended), (Shape{"succeeded", "operation_succeeded", "applied", "",
                                        "{\"uuid\":\"" + std::string(kUuid) + "\",\"state\":\"shutoff\"}"}));

  // The contrast to the suspension: an absent domain cannot show that firewall rules were applied,
  // so the same absence yields just a code and no resolution.
  operation::Record firewall = Failed("apply-firewall", "boom", true);
  firewall.expected_state = ExpectedOf("firewall", firewall);
  Result<OperationInspection> absent = Inspect(firewall);
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(ShapeOf(*absent), (Shape{"uncertain", "evidence_incomplete", "inconclusive",
                                     "expected_state_resource_absent"}));
}

TEST_F(InspectOperationTest, ExistingDomainRows) {
  // One domain serves all rows, which works because an inspection changes nothing on the host.
  AddManagedDomain(VIR_DOMAIN_RUNNING);
  struct Case {
    std::string name;
    operation::Record record;
    Shape shape;
  };
  // Similar evidence does not give similar answers. A reinstall that never committed resolves to
  // "not_applied", whereas a rescue entry that never committed keeps its code but stays uncertain.
  // The running domain would fit a finished start, yet a failed power action has no rule that
  // turns this into "applied".
  const Case cases[] = {
      {"graceful delete awaiting force, still running", Failed("delete-vm", "force_required", true),
       {"uncertain", "evidence_incomplete", "inconclusive", "force_required"}},
      {"started", Failed("power-start", "boom", true), kInconclusive},
      {"reinstall that never switched the root", Failed("reinstall-vm", "boom", true),
       {"failed", "operation_failed", "not_applied", "reinstall_not_committed"}},
      {"rescue entry that left no rescue boot", Failed("enter-rescue", "boom", true),
       {"uncertain", "evidence_incomplete", "inconclusive", "rescue_not_committed"}},
      {"creation not complete", Failed("create-vm", "boom", true), kInconclusive},
  };
  for (const Case& c : cases) {
    Result<OperationInspection> inspection = Inspect(c.record);
    ASSERT_TRUE(inspection.has_value()) << c.name << ": " << inspection.error().message();
    EXPECT_EQ(ShapeOf(*inspection), c.shape) << c.name;
  }
}

TEST_F(InspectOperationTest, FailuresOfTheLookup) {
  operation::Record record = Failed("power-start", "boom", true);
  // The lookup refuses this id with an error other than not found, so the inspection returns that
  // error instead of treating the domain as absent.
  record.resource_id = "not-a-uuid";
  Result<OperationInspection> invalid = Inspect(record);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(CodeOf(invalid.error()), "invalid_uuid");

  AddManagedDomain(VIR_DOMAIN_RUNNING);
  // The lookup still succeeds and the state read after it fails, so a domain handle is open when
  // the error is returned; TearDown then checks that it was released.
  host_->FailCall("virDomainGetState", testing::FakeError(VIR_ERR_INTERNAL_ERROR));
  Result<OperationInspection> unreadable = Inspect(Failed("power-start", "boom", true));
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_NE(unreadable.error().message().find("inspect operation domain state"), std::string::npos)
      << unreadable.error().message();

  // A catalog action names its item, not a domain: a UUID is refused.
  Result<OperationInspection> catalog = Inspect(Failed("import-template", "boom", true));
  ASSERT_FALSE(catalog.has_value());
  EXPECT_EQ(CodeOf(catalog.error()), "invalid_operation_resource");
}

// The catalog actions are judged by the catalog reconciler after the
// storage reconciler and before any domain lookup.
TEST_F(InspectOperationTest, CatalogActionsAreJudgedByTheirVolumes) {
  const std::string id = "debian-12";
  const std::string pool(kTemplatePool);
  host_->AddPool(pool, (root_ / "templates").string());
  // Indexing creates each volume on the fake host, so these two lines leave both the image and its
  // metadata in place.
  host_->pools.at(pool).volumes[TemplateVolumeName(id)].capacity = 1;
  host_->pools.at(pool).volumes[TemplateMetadataVolumeName(id)].bytes = "{}";
  struct Case {
    std::string name;
    std::string action;
    std::string code;  // the evidence's code on the inspection
  };
  // Both volumes still present contradict a deletion and give it a code. For an update their
  // presence proves nothing either way, so the code stays empty.
  const Case cases[] = {
      {"delete with both volumes left", "delete-template", "delete_not_completed"},
      {"update", "update-template", ""},
  };
  for (const Case& c : cases) {
    operation::Record record = Failed(c.action, "boom", true);
    record.resource_id = "template:" + id;
    Result<OperationInspection> inspection = Inspect(record);
    ASSERT_TRUE(inspection.has_value()) << c.name << ": " << inspection.error().message();
    EXPECT_EQ(ShapeOf(*inspection), (Shape{"uncertain", "evidence_incomplete", "inconclusive", c.code})) << c.name;
  }
  // Turns the evidence round for the import: with no volume left it reports
  // "import_not_completed", but the outcome remains uncertain.
  host_->pools.at(pool).volumes.clear();
  operation::Record import = Failed("import-template", "boom", true);
  import.resource_id = "template:" + id;
  Result<OperationInspection> absent = Inspect(import);
  ASSERT_TRUE(absent.has_value()) << absent.error().message();
  EXPECT_EQ(ShapeOf(*absent), (Shape{"uncertain", "evidence_incomplete", "inconclusive", "import_not_completed"}));
  EXPECT_FALSE(host_->Called("virDomainLookupByUUIDString " + id));
  // Covers any call whose name starts with "virDomain", so a catalog item can never be mistaken
  // for a virtual machine by a lookup under another name.
  for (const std::string& call : host_->Calls()) EXPECT_FALSE(call.starts_with("virDomain")) << call;
}

TEST_F(InspectOperationTest, EndedContext) {
  auto [ctx, cancel] = WithCancel(Context());
  // Cancelled before the call, with a record that step 2 would answer without the host. The error
  // therefore shows that the context is checked even ahead of the stored answer.
  cancel();
  Result<OperationInspection> inspection =
      InspectOperation(ctx, InspectionHost{host_->Api(), host_->Connection(), local_, traffic_.get()},
                       Failed("power-start", "boom", false), kNow);
  EXPECT_FALSE(inspection.has_value());
}

}  // namespace
}  // namespace zarn::hypervisor
