// Tests of the managed root context: the root disk rule on documents, and
// the opening on the fake libvirt host with every handle accounted for.
#include "agent/hypervisor/snapshot/root_context.h"

#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/domain/managed_domain_test_support.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "testing/libvirt/fake_host.h"

namespace zarn::hypervisor {
namespace {

using namespace managed_domain_testing;
using hypervisor::testing::FakeError;
using hypervisor::testing::FakeHost;

// The target directory of the fake managed pool. It has to agree with the disk source in
// GoodDomain, because opening compares that source with the volume's path.
constexpr const char* kPoolPath = "/var/lib/zarn/managed";

// A null `devices` leaves the element out, while "" yields an empty <devices></devices>. The two
// cases must stay distinct because ManagedRootDisk answers them with different messages.
std::string DomainWithDevices(const char* devices) {
  const std::string content = devices == nullptr ? "" : "<devices>" + std::string(devices) + "</devices>";
  return "<domain type='kvm'>" + content + "</domain>";
}

struct RootDiskCase {
  const char* what;
  const char* devices;  // null: no <devices>
  const char* want;     // "" for success
};

TEST(ManagedRootDiskTest, FindsTheOneQcow2VdaDisk) {
  // The first case puts decoys around the root: a cdrom that also targets vda, a disk without a
  // target and a raw vdb. The root is therefore found only if device, target and driver are all
  // looked at, and the raw driver of another disk does no harm.
  const RootDiskCase cases[] = {
      {"the root disk among others",
       "<disk device='cdrom'><target dev='vda'/></disk><disk device='disk'/>"
       "<disk device='disk'><driver type='qcow2'/><target dev='vda'/></disk>"
       "<disk device='disk'><driver type='raw'/><target dev='vdb'/></disk>",
       ""},
      {"no devices", nullptr, "managed_disk_invalid: managed domain devices are missing"},
      {"no disk", "", "managed_disk_invalid: managed domain must have one qcow2 vda disk"},
      {"two vda disks",
       "<disk device='disk'><driver type='qcow2'/><target dev='vda'/></disk>"
       "<disk device='disk'><driver type='qcow2'/><target dev='vda'/></disk>",
       "managed_disk_invalid: managed domain has multiple vda disks"},
      {"raw driver", "<disk device='disk'><driver type='raw'/><target dev='vda'/></disk>",
       "managed_disk_invalid: managed domain must have one qcow2 vda disk"},
      {"no driver", "<disk device='disk'><target dev='vda'/></disk>",
       "managed_disk_invalid: managed domain must have one qcow2 vda disk"},
  };
  for (const RootDiskCase& c : cases) {
    xml::Document document = xml::Document::Parse(DomainWithDevices(c.devices)).value();
    Result<xml::Element> disk = ManagedRootDisk(document);
    if (std::string(c.want).empty()) {
      ASSERT_TRUE(disk) << c.what << ": " << disk.error().message();
      // The cdrom decoy has target vda too, so this line alone would not tell it from the root;
      // the driver type below does, since the cdrom has no driver.
      EXPECT_EQ(disk->FirstChild("target")->AttributeOr("dev"), "vda") << c.what;
      EXPECT_EQ(disk->FirstChild("driver")->AttributeOr("type"), "qcow2") << c.what;
    } else {
      ASSERT_FALSE(disk) << c.what;
      EXPECT_EQ(Describe(disk.error()), c.want) << c.what;
    }
  }
}

class ManagedRootContextTest : public ::testing::Test {
 protected:
  // Builds a new host on each call, so a test may run TearDown and SetUp again to start from an
  // unspoiled state.
  void SetUp() override {
    host_.emplace();
    hypervisor::testing::FakeVolume root;
    root.format = "qcow2";
    root.capacity = 20ULL << 30;
    host_->AddPool(std::string(kManagedPool), kPoolPath).volumes[RootVolumeName(kUuid)] = root;
    host_->AddDomain(kUuid, "42:vm-0f8fad5bd9cb", GoodDomain(), VIR_DOMAIN_RUNNING);
    // This raw handle plays the caller's domain handle. It counts as one live handle until
    // TearDown frees it, which is why the tests expect 3 after a success and 1 after a failure.
    domain_ = host_->Api().virDomainLookupByUUIDString(host_->Connection(), kUuid);
    ASSERT_NE(domain_, nullptr);
  }
  // Frees the caller's handle first, so that anything still counted was leaked by the opening. A
  // context must be destroyed before this runs; the tests keep theirs in a local variable.
  void TearDown() override {
    host_->Api().virDomainFree(domain_);
    EXPECT_EQ(host_->LiveHandles(), 0) << "every libvirt handle is released";
  }

  Result<ManagedRootContext> Open() { return OpenManagedRootContext(host_->Api(), host_->Connection(), domain_); }

  // Optional so that SetUp can replace the whole host with emplace.
  std::optional<FakeHost> host_;
  virDomainPtr domain_ = nullptr;
};

TEST_F(ManagedRootContextTest, OpensTheDefinitionPoolAndRootVolume) {
  Result<ManagedRootContext> root = Open();
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_EQ(root->xml, GoodDomain());
  EXPECT_EQ(root->metadata.root_volume, RootVolumeName(kUuid));
  EXPECT_TRUE(root->pool);
  EXPECT_TRUE(root->root_volume);
  EXPECT_EQ(host_->LiveHandles(), 3) << "domain, pool and root volume";
  // The domain is running, so without this flag libvirt would describe the live configuration
  // instead of the persistent one.
  EXPECT_EQ(host_->LastFlags("virDomainGetXMLDesc"), VIR_DOMAIN_XML_INACTIVE);
}

TEST_F(ManagedRootContextTest, AnUncleanButEqualSourcePathMatches) {
  // The source becomes /var/lib/zarn/managed//./ plus the volume name. Lexical cleaning drops the
  // doubled slash and the dot, leaving the volume's own path; a plain string comparison would
  // refuse it.
  host_->domains.at(kUuid).xml = DomainXml(
      GoodMetadata(), RootDisk("qcow2", std::string(kPoolPath) + "//./" + RootVolumeName(kUuid)).c_str());
  Result<ManagedRootContext> root = Open();
  EXPECT_TRUE(root) << root.error().message();
}

// Each failure releases what was opened (checked in TearDown).
TEST_F(ManagedRootContextTest, FailuresLeaveNoHandleOpen) {
  struct Case {
    const char* what;
    std::function<void(FakeHost&)> arrange;
    const char* want;
  };
  const std::string root_volume = RootVolumeName(kUuid);
  // Each case spoils one thing on an otherwise good host, so the checks before it pass and the
  // expected error comes from the check under test. `want` is searched for as a substring, so a
  // bare code is enough where the message does not matter. A path that cannot be read is reported
  // like a mismatch, not as a libvirt error.
  const Case cases[] = {
      {"a libvirt snapshot", [](FakeHost& h) { h.domains.at(kUuid).snapshots["s1"] = "<domainsnapshot/>"; },
       "snapshots_present"},
      {"no managed pool", [](FakeHost& h) { h.pools.clear(); }, "storage_pool_unavailable"},
      {"no root volume", [&](FakeHost& h) { h.pools.begin()->second.volumes.erase(root_volume); },
       "storage_volume_not_found"},
      {"a source elsewhere",
       [&](FakeHost& h) { h.pools.begin()->second.volumes[root_volume].path = "/elsewhere/" + root_volume; },
       "managed_disk_invalid: domain root source does not match the managed storage volume"},
      {"an unreadable path",
       [](FakeHost& h) { h.FailCall("virStorageVolGetPath", FakeError(VIR_ERR_INTERNAL_ERROR)); },
       "managed_disk_invalid: domain root source does not match the managed storage volume"},
      {"a raw root volume", [&](FakeHost& h) { h.pools.begin()->second.volumes[root_volume].format = "raw"; },
       "invalid_qcow2_volume: managed volume is not qcow2"},
  };
  for (const Case& c : cases) {
    // The fixture has already run SetUp once, so each round first releases the previous host, with
    // its leak check, and then builds a fresh one. The last round's host is left to the
    // framework's own TearDown.
    TearDown();
    SetUp();
    c.arrange(*host_);
    Result<ManagedRootContext> root = Open();
    ASSERT_FALSE(root) << c.what;
    EXPECT_NE(Describe(root.error()).find(c.want), std::string::npos) << c.what << ": " << Describe(root.error());
    // Counted while the failed result is still alive, so a handle kept inside it would show up
    // here as well.
    EXPECT_EQ(host_->LiveHandles(), 1) << c.what << ": only the caller's domain handle";
  }
}

}  // namespace
}  // namespace zarn::hypervisor
