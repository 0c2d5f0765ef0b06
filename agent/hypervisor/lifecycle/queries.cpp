// The read operations of the VM lifecycle: state names, the capability
// report, listing, state and metadata of managed domains.
#include <utility>

#include "agent/hypervisor/domain/managed_domain.h"
#include "agent/hypervisor/domain/xml.h"
#include "agent/hypervisor/libvirt/error.h"
#include "agent/hypervisor/libvirt/error_translation.h"
#include "agent/hypervisor/libvirt/handles.h"
#include "agent/hypervisor/libvirt/lookups.h"
#include "agent/hypervisor/lifecycle/adapter.h"

namespace zarn::hypervisor {

// Values without a case, VIR_DOMAIN_NOSTATE among them, become "unknown", the same word PowerVM
// reports when the state could not be read at all.
std::string MapDomainState(int state) {
  switch (state) {
    case VIR_DOMAIN_RUNNING:
      return "running";
    case VIR_DOMAIN_BLOCKED:
      return "blocked";
    case VIR_DOMAIN_PAUSED:
      return "paused";
    // In libvirt this state means the guest is still on its way down; only "shutoff" means it has
    // stopped.
    case VIR_DOMAIN_SHUTDOWN:
      return "shutdown";
    case VIR_DOMAIN_SHUTOFF:
      return "shutoff";
    case VIR_DOMAIN_CRASHED:
      return "crashed";
    case VIR_DOMAIN_PMSUSPENDED:
      return "pmsuspended";
    default:
      return "unknown";
  }
}

// Makes no libvirt call: it only shapes values that ReportCapabilities has already gathered, so
// the same inputs give the same report.
Capabilities BuildCapabilities(unsigned long libvirt_version, unsigned long qemu_version,
                               const RuntimeCapabilities& probed) {
  Capabilities report;
  report.backend = "libvirt";
  // libvirt packs a version as major * 1,000,000 + minor * 1,000 + release, so 9001002 stands for
  // 9.1.2; the hypervisor version below uses the same packing.
  report.libvirt_version = LibvirtVersion::FromNumber(libvirt_version).ToString();
  report.qemu_version = LibvirtVersion::FromNumber(qemu_version).ToString();
  report.features = probed.features;
  if (probed.features.power) {
    report.power_actions = std::vector<std::string>(std::begin(kPowerActions), std::end(kPowerActions));
  }
  if (probed.features.uefi) report.firmware = std::vector<std::string>{"uefi"};
  // No usable selector is an absent list, written as null like the other
  // two lists.
  if (!probed.network_selectors.empty()) report.network_selectors = probed.network_selectors;
  report.checks = probed.checks;
  return report;
}

// Either version query failing fails the whole report, so a report never carries a version that
// was not read.
Result<Capabilities> ReportCapabilities(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                        const LocalConfig& local) {
  unsigned long libvirt_version = 0;
  if (api.virConnectGetLibVersion(conn, &libvirt_version) < 0) {
    return Fail(TranslateLibvirtError("get libvirt version", CaptureLibvirtError(api, "virConnectGetLibVersion")));
  }
  unsigned long qemu_version = 0;
  if (api.virConnectGetVersion(conn, &qemu_version) < 0) {
    return Fail(TranslateLibvirtError("get QEMU version", CaptureLibvirtError(api, "virConnectGetVersion")));
  }
  // The probe below is not given ctx, so this is the last point where an ended context stops the
  // work.
  if (std::optional<Error> ended = ctx.Err()) return Fail(*ended);
  const HostNetworkProbe networks(api, conn);
  return BuildCapabilities(libvirt_version, qemu_version, ProbeRuntimeCapabilities(api, conn, local, networks));
}

namespace {

// The inactive (persistent) XML of a domain; the failure is libvirt's,
// untranslated, so each caller names its step.
Result<std::string> InactiveDomainXML(const LibvirtApi& api, virDomainPtr domain) {
  // The flag asks for the stored definition, which for a running domain can differ from the live
  // one, so metadata describes what the next start will use.
  std::optional<std::string> xml = TakeLibvirtString(api.virDomainGetXMLDesc(domain, VIR_DOMAIN_XML_INACTIVE));
  // libvirt keeps only the last error of a thread and a later call can replace it, so it is
  // captured before anything else is called.
  if (!xml) return Fail(CaptureLibvirtError(api, "virDomainGetXMLDesc"));
  return std::move(*xml);
}

// The metadata of one listed domain, or std::nullopt when it is not managed.
Result<std::optional<VMMetadata>> ListedVMMetadata(const LibvirtApi& api, Domain domain) {
  // The domain is taken by value, so this function owns the handle and may release it early.
  Result<std::string> xml = InactiveDomainXML(api, domain.get());
  // The remaining steps need only the text. Releasing here cannot disturb libvirt's error, because
  // InactiveDomainXML has already captured it.
  domain.Reset();
  if (!xml) return Fail(TranslateLibvirtError("read domain XML", xml.error()));
  Result<InspectedDomain> inspected = InspectManagedDomain(*xml);
  if (!inspected) return Fail(inspected.error());
  // An unmanaged domain is a success holding an empty optional, which the caller skips; it must
  // not become a failure, or one foreign domain would break the listing.
  if (!inspected->managed()) return std::optional<VMMetadata>();
  Result<VMMetadata> metadata = MetadataFromXML(*xml);
  if (!metadata) return Fail(metadata.error());
  return std::optional<VMMetadata>(std::move(*metadata));
}

}  // namespace

// The result is all or nothing: a domain whose XML cannot be read or inspected fails the whole
// call, and the entries collected so far are dropped.
Result<std::vector<VMMetadata>> ListManagedVMs(const Context& ctx, const LibvirtApi& api, virConnectPtr conn) {
  if (std::optional<Error> ended = ctx.Err()) return Fail(*ended);
  Result<std::vector<Domain>> listed_domains = ListAllDomains(api, conn, "list domains");
  if (!listed_domains) return Fail(listed_domains.error());
  // Handles not yet visited are released with the list on an early return.
  std::vector<Domain> domains = std::move(*listed_domains);
  std::vector<VMMetadata> vms;
  for (Domain& domain : domains) {
    // Moving the handle in means it is released during this iteration rather than when the whole
    // list goes away.
    Result<std::optional<VMMetadata>> vm = ListedVMMetadata(api, std::move(domain));
    if (!vm) return Fail(vm.error());
    // The outer Result was checked above; this tests the inner optional, and the double
    // dereference reaches the metadata itself.
    if (*vm) vms.push_back(std::move(**vm));
  }
  return vms;
}

Result<VMState> ReadVMState(const Context& ctx, const LibvirtApi& api, virConnectPtr conn, std::string_view uuid) {
  Result<Domain> domain = DomainByUUID(ctx, api, conn, uuid);
  if (!domain) return Fail(domain.error());
  int state = 0;
  int reason = 0;
  // The reason code is passed on as a raw number and can only be read together with the state: 1
  // means booted for a running domain but a normal shutdown for a shut-off one.
  if (api.virDomainGetState(domain->get(), &state, &reason, 0) < 0) {
    return Fail(TranslateLibvirtError("get domain state", CaptureLibvirtError(api, "virDomainGetState")));
  }
  // A missing name becomes an empty string and does not fail the read. The uuid returned is the
  // caller's own text, not libvirt's spelling of it.
  const char* name = api.virDomainGetName(domain->get());
  return VMState{
      .uuid = std::string(uuid),
      .name = name != nullptr ? name : "",
      .state = MapDomainState(state),
      .reason = reason,
  };
}

// Reads the same stored XML as the listing but skips InspectManagedDomain, so whether the XML is
// acceptable is left to MetadataFromXML.
Result<VMMetadata> ReadVMMetadata(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                  std::string_view uuid) {
  Result<Domain> domain = DomainByUUID(ctx, api, conn, uuid);
  if (!domain) return Fail(domain.error());
  Result<std::string> xml = InactiveDomainXML(api, domain->get());
  if (!xml) return Fail(TranslateLibvirtError("get domain XML", xml.error()));
  return MetadataFromXML(*xml);
}

}  // namespace zarn::hypervisor
