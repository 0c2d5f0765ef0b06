// Test support (tests only): a fake libvirt host with one managed VM (root
// disk, seed CD-ROM, one interface) and two rescue images of the catalog,
// for the rescue mutations and their reconciliation.
//
//   class MyTest : public rescue_testing::RescueHostTest {};
//   TEST_F(MyTest, ...) { RunGuest(); Result<RescueState> s = Enter(); ... Definition() ... }
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/domain/managed_domain.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/records.h"
#include "agent/hypervisor/reconfigure/rescue.h"
#include "agent/hypervisor/reconfigure/rescue_exit.h"
#include "agent/hypervisor/reconfigure/resize_host_fixture.h"
#include "base/context/context.h"
#include "base/json/binding.h"
#include "testing/libvirt/fake_host.h"

namespace zarn::hypervisor::rescue_testing {

using managed_domain_testing::kUuid;

inline constexpr const char* kTemplateId = "0123456789abcdef0123456789abcdef";
inline constexpr const char* kOtherTemplateId = "fedcba9876543210fedcba9876543210";
inline constexpr const char* kRescueTarget = "/var/lib/zarn/rescue";
// Short enough for unit tests; the guests here power off at once or never.
inline constexpr std::chrono::milliseconds kTestShutdownWait{600};

// "code: message" of the first hypervisor error in the chain.
inline std::string CodeAndMessage(const Error& error) { return managed_domain_testing::Describe(error); }

class RescueHostTest : public ::testing::Test {
 public:
  void SetUp() override {
    host_.emplace();
    testing::FakePool& managed = host_->AddPool(std::string(kManagedPool), snapshot_testing::kManagedTarget);
    managed.volumes[RootVolumeName(kUuid)] = snapshot_testing::Qcow2Volume(20 * resize_testing::kGiB);
    host_->AddPool(std::string(kRescuePool), kRescueTarget);
    PutRescueImage(kTemplateId);
    PutRescueImage(kOtherTemplateId);
    host_->AddDomain(kUuid, snapshot_testing::kDomainName, DomainXml());
  }
  void TearDown() override { EXPECT_EQ(host_->LiveHandles(), 0); }

  // The VM's document with these interfaces (one by default).
  static std::string DomainXml(const std::string& interfaces = resize_testing::Interface()) {
    return resize_testing::ResizableDomainXml(resize_testing::ResizableMetadata(), resize_testing::kResources,
                                              interfaces);
  }

  // The catalog entry and the ISO of a rescue image.
  void PutRescueImage(const std::string& id) {
    RescueTemplate entry{.id = id, .name = "SystemRescue", .size_bytes = 7, .sha256 = std::string(64, 'a'),
                         .created_at = "2026-12-01T10:00:00Z"};
    testing::FakeVolume document;
    document.bytes = json::Encode(entry).value();
    document.capacity = document.bytes.size();
    document.allocation = document.bytes.size();
    testing::FakePool& pool = host_->pools.at(std::string(kRescuePool));
    pool.volumes[RescueMetadataVolumeName(id)] = document;
    testing::FakeVolume iso;
    iso.capacity = 4 << 20;
    pool.volumes[RescueImageVolumeName(id)] = iso;
  }
  std::string IsoPath(const std::string& id = kTemplateId) const {
    return host_->VolumePath(std::string(kRescuePool), RescueImageVolumeName(id));
  }

  testing::FakeDomain& VM() { return host_->domains.at(kUuid); }
  ManagedDomainDocument Definition() { return ParseManagedDomain(VM().xml).value(); }
  bool Running() { return VM().state != VIR_DOMAIN_SHUTOFF; }

  // The VM runs its normal boot; it powers off on the ACPI button when
  // `obeys_acpi`, else it ignores the button.
  void RunGuest(bool obeys_acpi = true) {
    VM().state = VIR_DOMAIN_RUNNING;
    if (obeys_acpi) host_->AfterCall("virDomainShutdownFlags", [this] { VM().state = VIR_DOMAIN_SHUTOFF; });
  }

  Result<RescueState> Enter(const std::string& id = kTemplateId) {
    return EnterRescue(Background(), host_->Api(), host_->Connection(), kUuid, RescueRequest{.operation_id = "", .template_id = id},
                       kTestShutdownWait);
  }
  Result<RescueState> State() { return GetRescue(Background(), host_->Api(), host_->Connection(), kUuid); }
  Result<RescueState> ForceStart(bool ack = true) {
    return ForceStartRescue(Background(), host_->Api(), host_->Connection(), kUuid,
                            ForceRescueStartRequest{.operation_id = "", .ack_data_loss = ack});
  }
  Result<RescueState> Exit(std::optional<bool> suspended, bool ack = true) {
    return ExitRescue(Background(), host_->Api(), host_->Connection(), kUuid,
                      ExitRescueRequest{.operation_id = "", .network_suspended = suspended, .ack_data_loss = ack});
  }

  // Staged while stopped: entered on a stopped VM, then stopped again.
  void StageStopped() {
    ASSERT_TRUE(Enter());
    VM().state = VIR_DOMAIN_SHUTOFF;
    VM().live_xml.clear();
  }
  // Staged while the normal guest keeps running (it ignored the button).
  void StageRunning() {
    RunGuest(/*obeys_acpi=*/false);
    Result<RescueState> staged = Enter();
    ASSERT_TRUE(staged && staged->staged) << (staged ? "" : staged.error().message());
  }

  std::optional<testing::FakeHost> host_;
};

}  // namespace zarn::hypervisor::rescue_testing
