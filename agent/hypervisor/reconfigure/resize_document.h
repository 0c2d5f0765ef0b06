// The resources of a managed machine as its domain document and managed
// metadata hold them: the vCPU count, the memory, the root disk size and the
// interface bandwidth. The resource resize rewrites them, and it and its
// reconciliation compare a document with the values it should show.
//
//   Result<std::string> resized = ResizeManagedDomainDocument(inactive_xml, targets, operation_id,
//                                                             was_running, autostart);
//   bool done = ManagedDefinitionMatchesResources(parsed.document, parsed.metadata, capacity, targets);
//
// Contract:
//   - The resize supports one layout only: <vcpu>, <memory> and <devices>
//     with exactly one <interface>, and no <vcpus>, <maxMemory> or CPU
//     <topology>. The rewrite refuses any other with ErrConflict
//     "resource_layout_changed"; the matches answer false for it.
//   - Memory compares through MemoryValueMatchesMiB, whatever unit libvirt
//     writes. Bandwidth is written and compared as BandwidthKiBPerSecond
//     (domain/xml.h) of the Mbit/s, as average and peak of both directions;
//     floor and burst are dropped by the rewrite and ignored by the match.
//   - Pure: text and parsed documents only, no libvirt.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/hypervisor/domain/managed_metadata.h"
#include "agent/hypervisor/domain/xml_document.h"
#include "agent/hypervisor/records.h"
#include "agent/operation/expected_state.h"
#include "base/error.h"

namespace zarn::hypervisor {

inline constexpr uint64_t kBytesPerGiB = 1073741824;

// The four resources the resize changes.
struct ResourceValues {
  uint64_t vcpus = 0;
  uint64_t memory_mib = 0;
  uint64_t disk_gib = 0;
  uint64_t bandwidth_mbps = 0;
};

// The from and the target values of a "resize-resources" expected state.
ResourceValues SourceResources(const operation::ExpectedState& expected);
ResourceValues TargetResources(const operation::ExpectedState& expected);

// The result of a resize that took effect: the expected state's from and
// target values, applied values equal to the targets, `status` (the state
// name the domain has), `originally_running`, power_state_restored and
// resources_resized.
ResizeResourcesResult ResizedResourcesResult(std::string_view uuid, const operation::ExpectedState& expected,
                                             std::string status, bool originally_running);

// The values of the markers resources-transition-original-power and
// resources-transition-original-autostart.
inline constexpr std::string_view kOriginalPowerRunning = "running";
inline constexpr std::string_view kOriginalPowerStopped = "stopped";
inline constexpr std::string_view kOriginalAutostartEnabled = "enabled";
inline constexpr std::string_view kOriginalAutostartDisabled = "disabled";
std::string_view OriginalPowerMarker(bool was_running);
std::string_view OriginalAutostartMarker(bool autostart);

// True when the memory text `value` in `unit` is exactly `mib` MiB. The unit
// is compared without regard to case; "", "kb" and "kib" are KiB, "mb" and
// "mib" MiB, "gb" and "gib" GiB, "b" and "bytes" bytes (the decimal names
// read as powers of 1024, as libvirt reads them); any other unit, or a
// value that is not a plain decimal number, never matches.
bool MemoryValueMatchesMiB(std::string_view value, std::string_view unit, uint64_t mib);

// True when the domain has at least one interface and every interface has
// <bandwidth> with <inbound> and <outbound>, each with average and peak
// equal to BandwidthKiBPerSecond(mbps).
bool DomainInterfaceBandwidthMatches(const xml::Element& domain, uint64_t mbps);

// True when the definition shows `resources` on a root volume of
// `capacity_bytes`: the supported layout; the vCPU count (and its
// "current" attribute when present); <memory> (and <currentMemory> when
// present); the capacity equal to disk_gib GiB and the metadata's
// disk-gib and bandwidth-mbps equal to the values; and the interface
// bandwidth.
bool ManagedDefinitionMatchesResources(const xml::Document& definition, const ManagedMetadata& metadata,
                                       uint64_t capacity_bytes, const ResourceValues& resources);

// The layout refusals of ResizeManagedDomainDocument, on a parsed
// definition.
Result<void> CheckResourceLayout(const xml::Document& definition);

// The inactive domain XML with the targets written: vCPU count (and
// "current" when present), memory in MiB (and <currentMemory> when
// present), each interface's <bandwidth> replaced whole, and in the
// metadata disk-gib, bandwidth-mbps and the three resize markers. Refusals
// (ErrConflict "resource_layout_changed"): "managed VM resource definition
// is incomplete", "managed VM resource layout does not support stopped
// resize"; MutateDomainDocument's failures unchanged.
Result<std::string> ResizeManagedDomainDocument(std::string_view inactive_xml, const ResourceValues& targets,
                                                std::string_view transition_id, bool was_running, bool autostart);

// Whether a document (the live one of a cold-started domain) shows the
// committed resize: resources-transition-id equal to the expected state's
// transition id, the power and autostart markers of `was_running` and
// `autostart`, and the expected state's targets on a root volume of
// `capacity_bytes`. A document that ParseManagedDomain refuses is its
// error.
Result<bool> ResizeLiveDocumentMatchesExpected(std::string_view domain_xml, const operation::ExpectedState& expected,
                                               uint64_t capacity_bytes, bool was_running, bool autostart);

}  // namespace zarn::hypervisor
