// Test support (tests only): a fake libvirt host with one managed VM whose
// single interface is bound to its filter, and its NoCloud seed volume
// made by the seed builder, for the tests of the settings and network
// changes and of their reconciliation.
//
//   class SettingsChangeTest : public seed_testing::SeedHostTest {};
//   TEST_F(SettingsChangeTest, ...) {
//     StartVM();                                   // running; ACPI shutdown powers it off
//     Result<VMMetadata> changed = UpdateSettings(SettingsContext(request), host_.Api(), host_.Connection(), kUuid, request);
//     SeedMarker(kSeedSettingsMarker) ...
//   }
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/cloudinit/seed.h"
#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/domain/managed_domain.h"
#include "agent/hypervisor/domain/managed_domain_test_support.h"
#include "agent/hypervisor/domain/managed_element.h"
#include "agent/hypervisor/domain/network_selector.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/reconfigure/seed_image.h"
#include "agent/operation/expected_state.h"
#include "agent/operation/failure.h"
#include "base/json/tree.h"
#include "testing/libvirt/fake_host.h"

namespace zarn::hypervisor::seed_testing {

using managed_domain_testing::kUuid;

inline constexpr const char* kDomainName = "42:vm-0f8fad5bd9cb";
inline constexpr const char* kMAC = "52:54:00:ab:cd:ef";
inline constexpr const char* kOldAddress = "45.67.89.10/24";
inline constexpr const char* kKey =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpa admin@example";
inline constexpr const char* kOperation = "op-reconfigure-0001";

// The interface as creation writes it: a bridge, the MAC and the filter
// bound to `address` (without prefix).
inline std::string Interface(const std::string& mac = kMAC, const std::string& address = "45.67.89.10",
                             const std::string& bridge = "br0") {
  return "<interface type='bridge'><mac address='" + mac + "'/><source bridge='" + bridge +
         "'/><model type='virtio'/><filterref filter='" + NetworkFilterName(kUuid) +
         "'><parameter name='IP' value='" + address + "'/></filterref></interface>";
}

inline ManagedMetadata VMMetadataElement() {
  ManagedMetadata metadata = managed_domain_testing::GoodMetadata();
  metadata.snapshots.clear();
  metadata.hostname = "web-1";
  metadata.public_ip_cidr = kOldAddress;
  metadata.public_pool_key = std::string(32, 'a');
  metadata.public_pool_cidr = "45.67.89.0/24";
  metadata.gateway = "45.67.89.1";
  metadata.dns_servers = {"1.1.1.1", "8.8.8.8"};
  metadata.network_selector = "bridge:br0";
  return metadata;
}

// A persistent definition as libvirt returns one, with an OS type (the
// description reads it) and `interfaces` after the root and seed disks.
inline std::string VMXml(const ManagedMetadata& metadata, const std::string& interfaces) {
  const std::string skeleton =
      "<domain type='kvm'><name>" + std::string(kDomainName) + "</name><uuid>" + kUuid +
      "</uuid><metadata/><memory unit='KiB'>1048576</memory><vcpu>2</vcpu><os><type arch='x86_64' "
      "machine='q35'>hvm</type></os><devices><emulator>/usr/bin/qemu-system-x86_64</emulator>" +
      managed_domain_testing::RootDisk() + managed_domain_testing::kSeedDisk + interfaces + "</devices></domain>";
  xml::Document document = xml::Document::Parse(skeleton).value();
  WriteManagedMetadata(ReplaceManagedElement(*document.Root().FirstChild("metadata")), metadata);
  return document.Serialize().value();
}

// A seed as the builder writes one for this VM: key and password logins.
inline std::string BuilderSeed() {
  cloudinit::SeedRequest request;
  request.UUID = kUuid;
  request.Name = "web-1";
  request.Hostname = "web-1";
  request.SSHPublicKey = kKey;
  request.RootPassword = "Sturdy-Passw0rd";
  request.MACAddress = "52:54:00:AB:CD:EF";
  request.PublicIPCIDR = kOldAddress;
  request.Gateway = "45.67.89.1";
  request.DNSServers = {"1.1.1.1", "8.8.8.8"};
  return cloudinit::BuildISO(request).value();
}

// The descriptors the journal would store for the requests.
inline operation::ExpectedState SettingsDescriptor(const SettingsRequest& request) {
  operation::ExpectedState state;
  state.kind = "update-settings";
  state.transition_id = kOperation;
  state.hostname_changed = request.hostname.has_value();
  state.hostname = request.hostname.value_or("");
  state.root_password_changed = request.root_password.has_value();
  state.ssh_key_changed = request.ssh_public_key.has_value();
  return state;
}

inline ChangeNetworkRequest NetworkRequest() {
  ChangeNetworkRequest request;
  request.operation_id = kOperation;
  request.network = "bridge:br1";
  request.public_pool_key = std::string(32, 'b');
  request.public_pool_cidr = "185.78.0.0/24";
  request.public_ip_cidr = "185.78.0.20/24";
  request.gateway = "185.78.0.1";
  request.dns_servers = std::vector<std::string>{"9.9.9.9", "1.0.0.1"};
  request.confirm_restart = true;
  return request;
}

inline operation::ExpectedState NetworkDescriptor(const ChangeNetworkRequest& request) {
  operation::ExpectedState state;
  state.kind = "change-network";
  state.transition_id = kOperation;
  state.network_selector = request.network;
  state.network_source_type = "bridge";
  state.network_source_name = request.network.substr(std::string("bridge:").size());
  state.public_pool_key = request.public_pool_key;
  state.public_pool_cidr = request.public_pool_cidr;
  state.public_ip_cidr = request.public_ip_cidr;
  state.gateway = request.gateway;
  state.dns_servers = request.dns_servers.value_or(std::vector<std::string>{});
  return state;
}

// Every bridge selector is usable.
inline NetworkSourceProbe AnyBridge() {
  return [](const NetworkSelector& selector) {
    CapabilityCheck check;
    check.available = selector.kind == "bridge";
    if (!check.available) check.reason = std::string(kNetworkSelectorUnavailable);
    return check;
  };
}

// True when the failure is marked not applied (and so not uncertain).
inline bool NotApplied(const Error& error) {
  std::optional<FailureSemantics> semantics = FindAnswer(error, [](const ErrorNode& node) { return node.Semantics(); });
  return semantics.has_value() && !semantics->effect_may_have_applied && !operation::IsUncertain(error);
}

inline std::string Code(const Error& error) {
  const HypervisorError* found = FindHypervisorError(error);
  return found == nullptr ? "" : found->code();
}

class SeedHostTest : public ::testing::Test {
 public:
  void SetUp() override {
    testing::FakePool& seeds = host_.AddPool(std::string(kSeedPool), "/var/lib/zarn/seeds");
    old_seed_ = BuilderSeed();
    testing::FakeVolume volume;
    volume.capacity = old_seed_.size();
    volume.allocation = old_seed_.size();
    volume.bytes = old_seed_;
    seeds.volumes[SeedVolumeName(kUuid)] = volume;
    old_xml_ = VMXml(VMMetadataElement(), Interface());
    host_.AddDomain(kUuid, kDomainName, old_xml_);
  }

  testing::FakeDomain& VM() { return host_.domains.at(kUuid); }
  testing::FakeVolume& SeedVolume() { return *host_.FindVolume(std::string(kSeedPool), SeedVolumeName(kUuid)); }
  ManagedMetadata Metadata() { return ParseManagedDomain(VM().xml).value().metadata; }

  // The VM runs; an ACPI shutdown request powers it off, as the guest would.
  void StartVM() {
    VM().state = VIR_DOMAIN_RUNNING;
    host_.AfterCall("virDomainShutdownFlags", [this] {
      if (host_.domains.contains(kUuid)) VM().state = VIR_DOMAIN_SHUTOFF;
    });
  }

  // The member `key` of the seed volume's meta-data ("" when absent).
  std::string SeedMeta(std::string_view key) {
    Result<cloudinit::SeedFiles> files = ReadSeedISO(SeedVolume().bytes);
    if (!files) return "<unreadable>";
    Result<json::Value> meta = json::ParseValue(files->MetaData);
    const json::Value* member = meta ? meta->Find(key) : nullptr;
    return member != nullptr && member->AsString() != nullptr ? *member->AsString() : "";
  }

  testing::FakeHost host_;
  std::string old_seed_;
  std::string old_xml_;
};

}  // namespace zarn::hypervisor::seed_testing
