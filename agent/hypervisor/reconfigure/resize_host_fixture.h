// Test support (tests only): a fake libvirt host with one managed VM that a
// resource resize can change (2 vCPUs, 2048 MiB written in KiB as libvirt
// does, a 20 GiB qcow2 root volume, one interface limited to 100 Mbit/s),
// and the resize of 2 -> 4 vCPUs, 2048 -> 4096 MiB, 20 -> 30 GiB and
// 100 -> 200 Mbit/s as its request and durable descriptor.
//
//   class MyTest : public resize_testing::ResizeHostTest {};
//   TEST_F(MyTest, ...) { RunGuest(); Result<ResizeResourcesResult> r = Resize(); ... Definition() ... }
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/domain/managed_domain.h"
#include "agent/hypervisor/domain/managed_domain_test_support.h"
#include "agent/hypervisor/records.h"
#include "agent/hypervisor/reconfigure/resize.h"
#include "agent/hypervisor/reconfigure/resize_document.h"
#include "agent/hypervisor/resource_resize.h"
#include "agent/hypervisor/snapshot/snapshot_host_fixture.h"
#include "agent/operation/expected_state.h"
#include "base/context/context.h"
#include "testing/libvirt/fake_host.h"

namespace zarn::hypervisor::resize_testing {

using managed_domain_testing::kUuid;
using snapshot_testing::kDomainName;
using snapshot_testing::kManagedTarget;

inline constexpr const char* kOperationId = "op-resize-0001";
inline constexpr unsigned long long kGiB = 1ULL << 30;

// The resources part of a domain document as libvirt writes it.
inline constexpr const char* kResources =
    "<memory unit='KiB'>2097152</memory><currentMemory unit='KiB'>2097152</currentMemory>"
    "<vcpu placement='static'>2</vcpu>";

// One interface at `rate` KiB/s (12208: 100 Mbit/s), with a floor the resize drops.
inline std::string Interface(const std::string& mac = "52:54:00:aa:bb:01", const std::string& rate = "12208") {
  return "<interface type='network'><mac address='" + mac +
         "'/><source network='default'/><model type='virtio'/><bandwidth><inbound average='" + rate + "' peak='" +
         rate + "' floor='10'/><outbound average='" + rate + "' peak='" + rate +
         "'/></bandwidth><filterref filter='zarn-0f8fad5b-d9cb-469f-a165-70867728950e'><parameter name='IP' "
         "value='198.51.100.7'/></filterref></interface>";
}

// The metadata of a VM that has never been resized: no snapshots.
inline ManagedMetadata ResizableMetadata() {
  ManagedMetadata metadata = managed_domain_testing::GoodMetadata();
  metadata.snapshots.clear();
  return metadata;
}

// A managed domain document with `resources` before <devices> and the root
// disk, the seed disk and `interfaces` in it.
inline std::string ResizableDomainXml(const ManagedMetadata& metadata, const std::string& resources = kResources,
                                      const std::string& interfaces = Interface()) {
  std::string skeleton = "<domain type='kvm'><name>" + std::string(kDomainName) + "</name><uuid>" +
                         std::string(kUuid) + "</uuid><metadata/>" + resources +
                         "<os><type arch='x86_64' machine='q35'>hvm</type></os><devices>" +
                         managed_domain_testing::RootDisk() + managed_domain_testing::kSeedDisk + interfaces +
                         "</devices></domain>";
  xml::Document document = xml::Document::Parse(skeleton).value();
  WriteManagedMetadata(ReplaceManagedElement(*document.Root().FirstChild("metadata")), metadata);
  return document.Serialize().value();
}

inline ResizeResourcesRequest ResizeRequest() {
  ResizeResourcesRequest request;
  request.operation_id = kOperationId;
  request.from_vcpu = 2;
  request.target_vcpu = 4;
  request.from_memory_mib = 2048;
  request.target_memory_mib = 4096;
  request.from_disk_gib = 20;
  request.target_disk_gib = 30;
  request.from_bandwidth_mbps = 100;
  request.target_bandwidth_mbps = 200;
  request.confirm_shutdown = true;
  return request;
}

// The durable descriptor the journal records for `request`.
inline operation::ExpectedState ResizeDescriptor(const ResizeResourcesRequest& request = ResizeRequest()) {
  operation::ExpectedState expected = ResizeExpectedState(request);
  expected.transition_id = request.operation_id;
  return expected;
}

class ResizeHostTest : public ::testing::Test {
 public:
  void SetUp() override {
    host_.emplace();
    testing::FakePool& pool = host_->AddPool(std::string(kManagedPool), kManagedTarget);
    pool.volumes[RootVolumeName(kUuid)] = snapshot_testing::Qcow2Volume(20 * kGiB);
    host_->AddDomain(kUuid, kDomainName, ResizableDomainXml(ResizableMetadata()));
  }
  // Every handle any call obtained was released.
  void TearDown() override { EXPECT_EQ(host_->LiveHandles(), 0); }
  // A new host as SetUp leaves it, for the next case of a table.
  void ResetHost() {
    TearDown();
    host_.reset();
    SetUp();
  }

  testing::FakeDomain& VM() { return host_->domains.at(kUuid); }
  testing::FakeVolume& RootVolume() { return *host_->FindVolume(std::string(kManagedPool), RootVolumeName(kUuid)); }
  // The persistent definition as it stands, parsed.
  ManagedDomainDocument Definition() { return ParseManagedDomain(VM().xml).value(); }

  // The VM runs, and powers off when it gets the ACPI power button.
  void RunGuest() {
    VM().state = VIR_DOMAIN_RUNNING;
    host_->AfterCall("virDomainShutdownFlags", [this] { VM().state = VIR_DOMAIN_SHUTOFF; });
  }

  Result<ResizeResourcesResult> Resize(const ResizeResourcesRequest& request = ResizeRequest(),
                                       const Context& parent = Background()) {
    return ResizeResources(operation::WithExpectedState(parent, ResizeDescriptor(request)), host_->Api(),
                           host_->Connection(), kUuid, request);
  }

  std::optional<testing::FakeHost> host_;
};

}  // namespace zarn::hypervisor::resize_testing
