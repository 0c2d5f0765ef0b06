/*
 * Edits and checks libvirt domain XML for a resize, with one layout test, LayoutOf, deciding in
 * both directions whether a document can be handled. The rewrite runs that test inside the
 * MutateDomainDocument callback, then sets elements and metadata together. The checks read the
 * same places back, so whatever the rewrite writes for given targets is what
 * ManagedDefinitionMatchesResources later looks for with those values. No state is kept between
 * calls; the root volume's capacity isn't in the XML and has to be passed in by the caller.
 */
#include "agent/hypervisor/reconfigure/resize_document.h"

#include <charconv>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "agent/hypervisor/domain/managed_domain.h"
#include "agent/hypervisor/domain/xml.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "base/text/ascii.h"

namespace zarn::hypervisor {
namespace {

// The two refusals are kept apart only so that CheckResourceLayout can word them differently; the
// matches treat both as false.
enum class ResourceLayout { kSupported, kIncomplete, kUnsupported };

// Missing parts are tested before unsupported ones, so a definition with no <memory> but with
// <maxMemory> is reported as incomplete. Zero or two interfaces also count as incomplete. Callers
// rely on kSupported to dereference <vcpu>, <memory> and <devices> without testing them again.
ResourceLayout LayoutOf(const xml::Element& domain) {
  std::optional<xml::Element> devices = domain.FirstChild("devices");
  if (!domain.FirstChild("vcpu") || !domain.FirstChild("memory") || !devices ||
      devices->Children("interface").size() != 1) {
    return ResourceLayout::kIncomplete;
  }
  // These elements describe vCPUs or memory a second time. The rewrite doesn't touch them, so new
  // totals could contradict them: a topology of 1 socket, 2 cores and 1 thread no longer fits 4
  // vCPUs.
  if (domain.FirstChild("vcpus") || domain.FirstChild("maxMemory")) return ResourceLayout::kUnsupported;
  std::optional<xml::Element> cpu = domain.FirstChild("cpu");
  if (cpu && cpu->FirstChild("topology")) return ResourceLayout::kUnsupported;
  return ResourceLayout::kSupported;
}

Error LayoutChanged(const char* message) { return NewError(ErrConflict(), "resource_layout_changed", message); }

// A plain decimal number: digits only, no sign, no blanks.
std::optional<uint64_t> ParseDecimal(std::string_view text) {
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // The whole text must be consumed: "4 " or "4k" stops before the end and gives no value, as does
  // a number too large for 64 bits.
  if (text.empty() || ec != std::errc() || ptr != end || !IsAsciiDigit(text.front())) return std::nullopt;
  return value;
}

// An unparsable text yields an empty optional, which never equals a number, so it doesn't match
// even when 0 is expected.
bool DecimalEquals(std::string_view text, uint64_t expected) { return ParseDecimal(text) == expected; }

// The vCPU count, and its "current" attribute when present.
bool VcpuMatches(const xml::Element& vcpu, uint64_t count) {
  // A vCPU element with text 4 and current 2 matches neither 4 nor 2, since both numbers must
  // agree with the count.
  std::optional<std::string> current = vcpu.Attribute("current");
  return DecimalEquals(vcpu.Text(), count) && (!current || DecimalEquals(*current, count));
}

bool MemoryElementMatches(const xml::Element& memory, uint64_t mib) {
  return MemoryValueMatchesMiB(memory.Text(), memory.AttributeOr("unit"), mib);
}

bool LimitMatches(const std::optional<xml::Element>& limit, uint64_t rate) {
  if (!limit) return false;
  std::optional<std::string> average = limit->Attribute("average");
  std::optional<std::string> peak = limit->Attribute("peak");
  return average && peak && DecimalEquals(*average, rate) && DecimalEquals(*peak, rate);
}

// The element is passed by value but refers to the document's node, so the edits land in the
// document. Old bandwidth elements go first; otherwise a stale one could stay in front and be the
// one FirstChild finds when the result is checked.
void WriteBandwidth(xml::Element interface, uint64_t mbps) {
  for (xml::Element old : interface.Children("bandwidth")) old.Remove();
  const std::string rate = std::to_string(BandwidthKiBPerSecond(mbps));
  xml::Element bandwidth = interface.AppendChild("bandwidth");
  for (std::string_view direction : {"inbound", "outbound"}) {
    xml::Element limit = bandwidth.AppendChild(direction);
    limit.SetAttribute("average", rate);
    limit.SetAttribute("peak", rate);
  }
}

// Number and unit must change together: writing 4096 while leaving the unit as KiB would define 4
// MiB instead of 4 GiB.
void WriteMemory(xml::Element memory, uint64_t mib) {
  memory.SetText(std::to_string(mib));
  memory.SetAttribute("unit", "MiB");
}

}  // namespace

ResourceValues SourceResources(const operation::ExpectedState& expected) {
  return ResourceValues{.vcpus = expected.from_vcpus,
                        .memory_mib = expected.from_memory_mib,
                        .disk_gib = expected.from_disk_gib,
                        .bandwidth_mbps = expected.from_bandwidth_mbps};
}

ResourceValues TargetResources(const operation::ExpectedState& expected) {
  return ResourceValues{.vcpus = expected.target_vcpus,
                        .memory_mib = expected.target_memory_mib,
                        .disk_gib = expected.target_disk_gib,
                        .bandwidth_mbps = expected.target_bandwidth_mbps};
}

// The applied values and both success flags are filled in without measuring anything, so call this
// only once the targets and the restored power state have been observed.
ResizeResourcesResult ResizedResourcesResult(std::string_view uuid, const operation::ExpectedState& expected,
                                             std::string status, bool originally_running) {
  ResizeResourcesResult result;
  result.uuid = std::string(uuid);
  result.from_vcpu = expected.from_vcpus;
  result.target_vcpu = expected.target_vcpus;
  result.applied_vcpu = expected.target_vcpus;
  result.from_memory_mib = expected.from_memory_mib;
  result.target_memory_mib = expected.target_memory_mib;
  result.applied_memory_mib = expected.target_memory_mib;
  result.from_disk_gib = expected.from_disk_gib;
  result.target_disk_gib = expected.target_disk_gib;
  result.applied_disk_gib = expected.target_disk_gib;
  result.from_bandwidth_mbps = expected.from_bandwidth_mbps;
  result.target_bandwidth_mbps = expected.target_bandwidth_mbps;
  result.applied_bandwidth_mbps = expected.target_bandwidth_mbps;
  result.status = std::move(status);
  result.originally_running = originally_running;
  result.power_state_restored = true;
  result.resources_resized = true;
  return result;
}

// Rewrite and live check both take the marker text from here, so the two sides can't drift apart.
std::string_view OriginalPowerMarker(bool was_running) {
  return was_running ? kOriginalPowerRunning : kOriginalPowerStopped;
}

std::string_view OriginalAutostartMarker(bool autostart) {
  return autostart ? kOriginalAutostartEnabled : kOriginalAutostartDisabled;
}

bool MemoryValueMatchesMiB(std::string_view value, std::string_view unit, uint64_t mib) {
  std::optional<uint64_t> amount = ParseDecimal(value);
  if (!amount) return false;
  const std::string lower = AsciiLower(unit);
  // The bound is tested before multiplying, so a huge size can't wrap round to a matching number.
  // For 2048 MiB the expected amount is 2097152.
  if (lower.empty() || lower == "kb" || lower == "kib") return mib <= UINT64_MAX / 1024 && *amount == mib * 1024;
  if (lower == "mb" || lower == "mib") return *amount == mib;
  // A size that isn't a whole number of GiB must be refused before dividing: 1536 / 1024 is 1,
  // which would wrongly match "1 GiB".
  if (lower == "gb" || lower == "gib") return mib % 1024 == 0 && *amount == mib / 1024;
  if (lower == "b" || lower == "bytes") return mib <= UINT64_MAX / 1048576 && *amount == mib * 1048576;
  return false;
}

bool DomainInterfaceBandwidthMatches(const xml::Element& domain, uint64_t mbps) {
  std::optional<xml::Element> devices = domain.FirstChild("devices");
  if (!devices) return false;
  const std::vector<xml::Element> interfaces = devices->Children("interface");
  // Without this test the loop below would pass a domain with no interfaces at all.
  if (interfaces.empty()) return false;
  const uint64_t rate = BandwidthKiBPerSecond(mbps);
  for (const xml::Element& interface : interfaces) {
    std::optional<xml::Element> bandwidth = interface.FirstChild("bandwidth");
    if (!bandwidth || !LimitMatches(bandwidth->FirstChild("inbound"), rate) ||
        !LimitMatches(bandwidth->FirstChild("outbound"), rate)) {
      return false;
    }
  }
  return true;
}

bool ManagedDefinitionMatchesResources(const xml::Document& definition, const ManagedMetadata& metadata,
                                       uint64_t capacity_bytes, const ResourceValues& resources) {
  const xml::Element domain = definition.Root();
  // This comes first because the dereferences of <vcpu> and <memory> below are valid only for a
  // supported layout.
  if (LayoutOf(domain) != ResourceLayout::kSupported) return false;
  if (!VcpuMatches(*domain.FirstChild("vcpu"), resources.vcpus)) return false;
  if (!MemoryElementMatches(*domain.FirstChild("memory"), resources.memory_mib)) return false;
  std::optional<xml::Element> current_memory = domain.FirstChild("currentMemory");
  if (current_memory && !MemoryElementMatches(*current_memory, resources.memory_mib)) return false;
  // The division guards the product against overflow. A 20 GiB disk needs a capacity of exactly
  // 21474836480 bytes; a larger volume fails as well as a smaller one.
  if (resources.disk_gib > UINT64_MAX / kBytesPerGiB || capacity_bytes != resources.disk_gib * kBytesPerGiB) {
    return false;
  }
  // The metadata must agree too, so a grown volume with the old disk size still recorded isn't
  // taken as resized.
  if (metadata.disk_gib != resources.disk_gib || metadata.bandwidth_mbps != resources.bandwidth_mbps) return false;
  return DomainInterfaceBandwidthMatches(domain, resources.bandwidth_mbps);
}

Result<void> CheckResourceLayout(const xml::Document& definition) {
  switch (LayoutOf(definition.Root())) {
    case ResourceLayout::kIncomplete:
      return Fail(LayoutChanged("managed VM resource definition is incomplete"));
    case ResourceLayout::kUnsupported:
      return Fail(LayoutChanged("managed VM resource layout does not support stopped resize"));
    case ResourceLayout::kSupported:
      break;
  }
  return {};
}

Result<std::string> ResizeManagedDomainDocument(std::string_view inactive_xml, const ResourceValues& targets,
                                                std::string_view transition_id, bool was_running, bool autostart) {
  return MutateDomainDocument(inactive_xml, [&](xml::Document& document, ManagedMetadata& metadata) -> Result<void> {
    // Checked before the first edit, so a refusal leaves the document unchanged and the
    // dereferences below are valid.
    if (Result<void> layout = CheckResourceLayout(document); !layout) return layout;
    const xml::Element domain = document.Root();
    xml::Element vcpu = *domain.FirstChild("vcpu");
    vcpu.SetText(std::to_string(targets.vcpus));
    // A leftover smaller "current" would start the domain with fewer vCPUs than the target and
    // make VcpuMatches fail. When absent it isn't added, as libvirt then uses the full count.
    if (vcpu.Attribute("current")) vcpu.SetAttribute("current", std::to_string(targets.vcpus));
    WriteMemory(*domain.FirstChild("memory"), targets.memory_mib);
    if (std::optional<xml::Element> current_memory = domain.FirstChild("currentMemory")) {
      // Raising <memory> alone would leave the guest's balloon at the old size.
      WriteMemory(*current_memory, targets.memory_mib);
    }
    for (const xml::Element& interface : domain.FirstChild("devices")->Children("interface")) {
      WriteBandwidth(interface, targets.bandwidth_mbps);
    }
    metadata.disk_gib = targets.disk_gib;
    metadata.bandwidth_mbps = targets.bandwidth_mbps;
    // Recorded in the same document as the new values, so the definition itself tells which
    // operation changed it and what state preceded it.
    metadata.resources_transition_id = std::string(transition_id);
    metadata.resources_transition_original_power = std::string(OriginalPowerMarker(was_running));
    metadata.resources_transition_original_autostart = std::string(OriginalAutostartMarker(autostart));
    return {};
  });
}

Result<bool> ResizeLiveDocumentMatchesExpected(std::string_view domain_xml, const operation::ExpectedState& expected,
                                               uint64_t capacity_bytes, bool was_running, bool autostart) {
  // A document that can't be parsed is an error rather than false, so callers can tell
  // "unreadable" from "readable but different".
  Result<ManagedDomainDocument> parsed = ParseManagedDomain(domain_xml);
  if (!parsed) return Fail(parsed.error());
  const ManagedMetadata& metadata = parsed->metadata;
  // The transition id is compared as well as the values, so a document that shows the same sizes
  // from another operation answers false.
  return metadata.resources_transition_id == expected.transition_id &&
         metadata.resources_transition_original_power == OriginalPowerMarker(was_running) &&
         metadata.resources_transition_original_autostart == OriginalAutostartMarker(autostart) &&
         ManagedDefinitionMatchesResources(parsed->document, metadata, capacity_bytes, TargetResources(expected));
}

}  // namespace zarn::hypervisor
