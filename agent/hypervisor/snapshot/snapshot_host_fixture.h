// Test support (tests only): a fake libvirt host with one managed VM, its
// qcow2 root volume and one committed snapshot (entry and volume), for the
// tests of the snapshot mutations.
//
//   class DeleteSnapshotTest : public snapshot_testing::SnapshotHostTest {};
//   TEST_F(DeleteSnapshotTest, ...) { SnapshotVolume(); Metadata().snapshots; ... }
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/domain/managed_domain.h"
#include "agent/hypervisor/domain/managed_domain_test_support.h"
#include "agent/operation/failure.h"
#include "base/error.h"
#include "testing/libvirt/fake_host.h"

namespace zarn::hypervisor::snapshot_testing {

using managed_domain_testing::kUuid;

inline const std::string kKey(32, 'a');  // the key of GoodMetadata's one snapshot entry
inline constexpr const char* kDomainName = "42:vm-0f8fad5bd9cb";
inline constexpr const char* kManagedTarget = "/var/lib/zarn/managed";
// Differs from the entry's size-bytes on purpose: the volume's capacity counts.
inline constexpr unsigned long long kSnapshotCapacity = 4096;

inline testing::FakeVolume Qcow2Volume(unsigned long long capacity) {
  testing::FakeVolume volume;
  volume.format = "qcow2";
  volume.capacity = capacity;
  volume.allocation = capacity;
  return volume;
}

// A disk of another device than the root, on `path`.
inline std::string ExtraDisk(const std::string& path, std::string_view target = "vdb") {
  return "<disk type='file' device='disk'><driver name='qemu' type='qcow2'/><source file='" + path +
         "'/><target dev='" + std::string(target) + "' bus='virtio'/></disk>";
}

// True when the failure is marked not applied (and so not uncertain).
inline bool NotApplied(const Error& error) {
  std::optional<FailureSemantics> semantics = FindAnswer(error, [](const ErrorNode& node) { return node.Semantics(); });
  return semantics.has_value() && !semantics->effect_may_have_applied && !operation::IsUncertain(error);
}

class SnapshotHostTest : public ::testing::Test {
 public:
  void SetUp() override {
    testing::FakePool& pool = host_.AddPool(std::string(kManagedPool), kManagedTarget);
    pool.volumes[RootVolumeName(kUuid)] = Qcow2Volume(20ULL << 30);
    pool.volumes[SnapshotVolumeName(kUuid, kKey)] = Qcow2Volume(kSnapshotCapacity);
    host_.AddDomain(kUuid, kDomainName, managed_domain_testing::GoodDomain());
  }

  testing::FakeDomain& VM() { return host_.domains.at(kUuid); }
  testing::FakeVolume* Volume(const std::string& name) { return host_.FindVolume(std::string(kManagedPool), name); }
  std::string SnapshotVolume() const { return SnapshotVolumeName(kUuid, kKey); }
  std::string SnapshotPath() const { return host_.VolumePath(std::string(kManagedPool), SnapshotVolume()); }
  std::string OldRootPath() const { return host_.VolumePath(std::string(kManagedPool), RootVolumeName(kUuid)); }
  // The managed element of the VM's persistent definition as it stands.
  ManagedMetadata Metadata() { return ParseManagedDomain(VM().xml).value().metadata; }
  // Defines the VM anew with `metadata` and `extra_devices` after the root and seed disks.
  void RedefineVM(const ManagedMetadata& metadata, const std::string& extra_devices = "") {
    VM().xml = managed_domain_testing::DomainXml(
        metadata, (managed_domain_testing::RootDisk() + managed_domain_testing::kSeedDisk + extra_devices).c_str());
  }
  // Another domain (not managed) whose disk is `path`.
  void AddOtherDomain(const std::string& path) {
    host_.AddDomain("6fa459ea-ee8a-3ca4-894e-db77e160355e", "other",
                    "<domain type='kvm'><name>other</name><uuid>6fa459ea-ee8a-3ca4-894e-db77e160355e</uuid><devices>" +
                        ExtraDisk(path, "vda") + "</devices></domain>");
  }

  testing::FakeHost host_;
};

}  // namespace zarn::hypervisor::snapshot_testing
