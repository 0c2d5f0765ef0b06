// The reconcilers of a created VM and of an expected-state operation whose
// VM is gone, on the fake libvirt host.
#include "agent/hypervisor/inspection/reconcile.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/domain/managed_domain_test_support.h"
#include "agent/hypervisor/domain/test_errors.h"
#include "agent/hypervisor/libvirt/handles.h"
#include "testing/libvirt/fake_host.h"

namespace zarn::hypervisor {
namespace {

using testing::CodeOf;
using testing::FakeHost;
namespace fixture = managed_domain_testing;

constexpr const char* kUuid = fixture::kUuid;

// Builds a running VM with everything the reconciler accepts: root and seed volumes, platform
// filter, matching definition and autostart. The tests then either reconcile it as it is or
// disturb one thing first.
class ReconcileCreatedVMTest : public ::testing::Test {
 public:
  // Replaces the whole host, so a test may call TearDown and SetUp again to get back to the
  // complete VM.
  void SetUp() override {
    host_.emplace();
    host_->AddPool(std::string(kManagedPool), "/var/lib/zarn/managed");
    host_->AddPool(std::string(kSeedPool), "/var/lib/zarn/seeds");
    testing::FakeVolume root;
    root.format = "qcow2";
    root.capacity = 1 << 30;
    // Volumes and filter are stored under names derived from the UUID. A different key here would
    // look like a missing resource.
    host_->pools[std::string(kManagedPool)].volumes[RootVolumeName(kUuid)] = root;
    testing::FakeVolume seed;
    seed.format = "raw";
    seed.capacity = 4096;
    host_->pools[std::string(kSeedPool)].volumes[SeedVolumeName(kUuid)] = seed;
    host_->filters[NetworkFilterName(kUuid)] =
        BuildPlatformFilterXML(NetworkFilterName(kUuid), testing::SmtpPolicy(/*base_policy_version=*/2)).value();

    ManagedMetadata metadata = fixture::GoodMetadata();
    // The domain below has no snapshots, so the metadata must not list any either.
    metadata.snapshots.clear();
    const std::string seed_disk =
        "<disk type='file' device='cdrom'><driver name='qemu' type='raw'/><source file='" +
        host_->VolumePath(std::string(kSeedPool), SeedVolumeName(kUuid)) +
        "'/><target dev='sda' bus='sata'/><readonly/></disk>";
    // Refers to the filter by the same derived name that was registered above, which ties the
    // guest's interface to the platform rules.
    const std::string interface = "<interface type='network'><source network='default'/><filterref filter='" +
                                  NetworkFilterName(kUuid) +
                                  "'><parameter name='IP' value='198.51.100.7'/></filterref></interface>";
    std::string xml = fixture::DomainXml(metadata, (fixture::RootDisk() + seed_disk + interface).c_str());
    // Replacing zero characters is an insertion, here just before the memory element. The fixture
    // XML must contain that element, because replace throws when find returns npos.
    xml.replace(xml.find("<memory"), 0, "<os><type arch='x86_64' machine='q35'>hvm</type></os>");
    testing::FakeDomain& domain = host_->AddDomain(kUuid, "vm", xml, VIR_DOMAIN_RUNNING);
    domain.autostart = true;
  }
  // The handle count has to be read before the reset, which destroys the host.
  void TearDown() override {
    EXPECT_EQ(host_->LiveHandles(), 0);
    host_.reset();
  }

  // Owns the domain handle for the duration of the call and releases it on return, so the count in
  // TearDown shows any handle the reconciler kept.
  Result<OperationEvidence> Reconcile() {
    Domain domain = OwnDomain(host_->Api(), host_->Api().virDomainLookupByUUIDString(host_->Connection(), kUuid));
    return ReconcileCreatedVM(host_->Api(), host_->Connection(), domain.get());
  }

  std::optional<FakeHost> host_;
};

TEST_F(ReconcileCreatedVMTest, CompleteRunningVM) {
  Result<OperationEvidence> evidence = Reconcile();
  ASSERT_TRUE(evidence.has_value()) << evidence.error().message();
  EXPECT_TRUE(evidence->concluded);
  EXPECT_TRUE(evidence->succeeded);
  EXPECT_NE(evidence->result.find(std::string("\"uuid\":\"") + kUuid + "\""), std::string::npos) << evidence->result;
  EXPECT_NE(evidence->result.find("\"status\":\"running\""), std::string::npos) << evidence->result;
}

// Each row takes one thing away from, or adds one thing to, the complete VM. The reconciler must
// then return a value that is not concluded: neither an error nor a failed creation, since an
// incomplete VM does not prove that the creation failed.
TEST_F(ReconcileCreatedVMTest, AnythingMissingIsInconclusiveNeverAFailure) {
  struct Case {
    std::string name;
    std::function<void(FakeHost&)> perturb;
  };
  const Case cases[] = {
      {"autostart off", [](FakeHost& h) { h.domains[kUuid].autostart = false; }},
      {"shut off", [](FakeHost& h) { h.domains[kUuid].state = VIR_DOMAIN_SHUTOFF; }},
      {"seed volume gone", [](FakeHost& h) { h.pools[std::string(kSeedPool)].volumes.clear(); }},
      {"root volume gone", [](FakeHost& h) { h.pools[std::string(kManagedPool)].volumes.clear(); }},
      {"filter without the platform rule",
       [](FakeHost& h) {
         // Keeps the expected name and a clean-traffic reference, so the filter is found and only
         // its content falls short.
         h.filters[NetworkFilterName(kUuid)] =
             "<filter name='" + NetworkFilterName(kUuid) + "' chain='root'><filterref filter='clean-traffic'/></filter>";
       }},
      {"a snapshot", [](FakeHost& h) { h.domains[kUuid].snapshots["s1"] = "<domainsnapshot/>"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework has already run SetUp once, so the host is torn down and rebuilt before each
    // row to keep disturbances from adding up. This also checks the handles row by row, with the
    // framework's own TearDown covering the last.
    TearDown();
    SetUp();
    c.perturb(*host_);
    Result<OperationEvidence> evidence = Reconcile();
    ASSERT_TRUE(evidence.has_value()) << evidence.error().message();
    EXPECT_FALSE(evidence->concluded);
  }
}

TEST_F(ReconcileCreatedVMTest, FailedSeedLookupIsAnError) {
  // The first volume lookup still answers and failures start with the second. A failed lookup must
  // be an error, whereas a volume that is merely gone is inconclusive in the test above.
  host_->FailCall("virStorageVolLookupByName", testing::FakeError(VIR_ERR_INTERNAL_ERROR), /*first=*/2);
  Result<OperationEvidence> evidence = Reconcile();
  ASSERT_FALSE(evidence.has_value());
}

// With the VM gone there is no domain to read, so the record alone decides. A suspension counts as
// reached and reports "shutoff", without a name; a resume can no longer be reached and is a
// concluded failure.
TEST(ExpectedStateResourceAbsentTest, OnlyASuspensionIsSatisfiedByAbsence) {
  operation::Record record;
  record.operation_id = "op-absent-1";
  record.resource_id = kUuid;
  record.action = "service-suspend";
  operation::ExpectedState expected;
  expected.kind = "service-state";
  expected.transition_id = record.operation_id;
  record.expected_state = expected;
  const OperationEvidence suspended = ExpectedStateResourceAbsent(record);
  EXPECT_TRUE(suspended.concluded && suspended.succeeded);
  EXPECT_EQ(suspended.result, std::string("{\"uuid\":\"") + kUuid + "\",\"state\":\"shutoff\"}");

  // Only the requested direction changes; kind, ids and transition stay the same, so the opposite
  // outcome comes from that alone.
  record.expected_state->enabled = true;
  record.action = "service-resume";
  const OperationEvidence resumed = ExpectedStateResourceAbsent(record);
  EXPECT_TRUE(resumed.concluded);
  EXPECT_FALSE(resumed.succeeded);
  EXPECT_EQ(resumed.error_code, "expected_state_resource_absent");
  EXPECT_EQ(resumed.message,
            "host evidence confirms the target VM is absent and the expected state cannot be satisfied");
}

}  // namespace
}  // namespace zarn::hypervisor
