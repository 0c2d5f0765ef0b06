// Fixtures of the managed domain tests: a managed element and a domain
// document around it, as libvirt returns one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/domain/managed_element.h"
#include "agent/hypervisor/domain/managed_metadata.h"
#include "agent/hypervisor/domain/test_domains.h"
#include "agent/hypervisor/domain/validators.h"
#include "agent/hypervisor/domain/xml_document.h"
#include "agent/hypervisor/domain_records.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "base/json/binding.h"

namespace zarn::hypervisor::managed_domain_testing {

inline constexpr const char* kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Encodes a real policy object instead of holding a fixed text, so the JSON decodes and its digest
// fits. Tests that break the policy edit this text afterwards.
inline std::string PolicyJson() { return json::Encode(testing::SmtpPolicy(/*base_policy_version=*/2)).value(); }

// The valid baseline that tests copy and then change. The root volume is derived from kUuid, so it
// fits only a document with that uuid. Transition, rescue and cleanup markers stay unset, and the
// snapshot's empty description is left out when written.
inline ManagedMetadata GoodMetadata() {
  ManagedMetadata metadata;
  metadata.display_name = "web-1";
  metadata.disk_gib = 20;
  metadata.bandwidth_mbps = 100;
  metadata.public_ip_cidr = "198.51.100.7/24";
  metadata.template_id = "debian-12";
  metadata.root_volume = RootVolumeName(kUuid);
  metadata.platform_policy_json = PolicyJson();
  metadata.snapshots = {SnapshotMetadata{.key = std::string(32, 'a'),
                                         .name = "before upgrade",
                                         .consistency = "crash",
                                         .size_bytes = 1024,
                                         .created_at = 1700000000,
                                         .description = ""}};
  return metadata;
}

// Without `file` the path ends in the volume name that GoodMetadata() records, so the disk
// matches; passing another file or format is how tests produce a mismatch.
inline std::string RootDisk(std::string_view format = "qcow2", std::string_view file = {}) {
  const std::string path = file.empty() ? "/var/lib/zarn/managed/" + RootVolumeName(kUuid) : std::string(file);
  return "<disk type='file' device='disk'><driver name='qemu' type='" + std::string(format) + "'/><source file='" +
         path + "'/><target dev='vda' bus='virtio'/></disk>";
}

// A CD-ROM on sda, so it does not count as a root disk and can stand beside one.
inline constexpr const char* kSeedDisk =
    "<disk type='file' device='cdrom'><driver name='qemu' type='raw'/>"
    "<source file='/var/lib/zarn/seeds/seed.iso'/><target dev='sda' bus='sata'/><readonly/></disk>";

// A domain document as libvirt would return it, with `metadata` written as
// the managed element and `devices` as the content of <devices> (no
// <devices> at all when null).
inline std::string DomainXml(const ManagedMetadata& metadata, const char* devices, std::string_view uuid = kUuid) {
  // The empty <metadata/> has to be there, since it is looked up and dereferenced below without a
  // check.
  std::string skeleton = "<domain type='kvm'><name>42:vm-0f8fad5bd9cb</name><uuid>" + std::string(uuid) +
                         "</uuid><metadata/><memory unit='KiB'>1048576</memory>";
  // An empty string is not the same as null: it still gives a <devices> element with the emulator
  // and the controller.
  if (devices != nullptr) {
    skeleton += "<devices><emulator>/usr/bin/qemu-system-x86_64</emulator>" + std::string(devices) +
                "<controller type='usb' index='0' model='qemu-xhci'/></devices>";
  }
  skeleton += "</domain>";
  xml::Document document = xml::Document::Parse(skeleton).value();
  // The element is written by the production code, so these fixtures also exercise the writer. It
  // must be empty first, because WriteManagedMetadata only appends.
  WriteManagedMetadata(ReplaceManagedElement(*document.Root().FirstChild("metadata")), metadata);
  return document.Serialize().value();
}

// "code: message" of a hypervisor error, or the plain text of another.
inline std::string Describe(const Error& error) {
  if (const HypervisorError* found = FindHypervisorError(error)) {
    return found->code() + ": " + found->public_message();
  }
  return error.message();
}

// The root disk comes first and the seed CD-ROM second, which is the device list of an accepted
// domain.
inline std::string GoodDomain() { return DomainXml(GoodMetadata(), (RootDisk() + kSeedDisk).c_str()); }

}  // namespace zarn::hypervisor::managed_domain_testing
