#include "agent/hypervisor/inspection/reconcile.h"

#include <optional>
#include <string>
#include <vector>

#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/domain/managed_domain.h"
#include "agent/hypervisor/domain/validators.h"
#include "agent/hypervisor/domain/xml.h"
#include "agent/hypervisor/domain/xml_document.h"
#include "agent/hypervisor/libvirt/error.h"
#include "agent/hypervisor/libvirt/handles.h"
#include "agent/hypervisor/libvirt/lookups.h"
#include "agent/hypervisor/lifecycle/create.h"
#include "agent/hypervisor/records.h"
#include "agent/hypervisor/storage/references.h"
#include "base/json/binding.h"
#include "base/text/ascii.h"

namespace zarn::hypervisor {
namespace {

OperationEvidence Inconclusive() { return {}; }

// The managed root context: a persistent managed domain without snapshots
// or managed-save image, whose root volume is a qcow2 volume of the managed
// pool. std::nullopt when any of it does not hold.
std::optional<ManagedDomain> ManagedRootContext(const LibvirtApi& api, virConnectPtr conn, virDomainPtr domain) {
  if (!RequirePersistentWithoutSnapshots(api, domain)) return std::nullopt;
  Result<ManagedDomain> managed = RequireManagedDomain(api, domain);
  if (!managed || managed->metadata.root_volume.empty()) return std::nullopt;
  Result<StorageVolume> root =
      LookupOptionalManagedVolume(api, conn, std::string(kManagedPool), managed->metadata.root_volume);
  if (!root || !*root) return std::nullopt;
  if (!ValidateQCOW2Volume(api, root->get(), 0)) return std::nullopt;
  return std::move(*managed);
}

// Autostart on, active, and running or blocked.
bool RunningWithAutostart(const LibvirtApi& api, virDomainPtr domain) {
  int autostart = 0;
  if (api.virDomainGetAutostart(domain, &autostart) < 0 || autostart != 1) return false;
  if (api.virDomainIsActive(domain) != 1) return false;
  int state = 0;
  int reason = 0;
  if (api.virDomainGetState(domain, &state, &reason, 0) < 0) return false;
  return state == VIR_DOMAIN_RUNNING || state == VIR_DOMAIN_BLOCKED;
}

// A "cdrom" disk with target "sda", read-only, whose file source is `path`.
bool SeedAttached(const xml::Element& devices, const std::string& path) {
  for (const xml::Element& disk : devices.Children("disk")) {
    if (disk.AttributeOr("device") != "cdrom") continue;
    std::optional<xml::Element> target = disk.FirstChild("target");
    std::optional<xml::Element> source = disk.FirstChild("source");
    if (!target || target->AttributeOr("dev") != "sda" || !source) continue;
    if (source->AttributeOr("file") == path && disk.FirstChild("readonly")) return true;
  }
  return false;
}

// The filter carries the platform policy recorded in the metadata.
bool PlatformPolicyApplied(const LibvirtApi& api, virConnectPtr conn, const ManagedMetadata& metadata,
                           const std::string& filter_name) {
  PlatformNetworkPolicySnapshot policy;
  if (!json::DecodeLenient(metadata.platform_policy_json, policy)) return false;
  if (!ValidatePlatformNetworkPolicy(policy)) return false;
  return VerifyManagedFilter(api, conn, filter_name, policy).has_value();
}

}  // namespace

Result<OperationEvidence> ReconcileCreatedVM(const LibvirtApi& api, virConnectPtr conn, virDomainPtr domain) {
  std::optional<ManagedDomain> managed = ManagedRootContext(api, conn, domain);
  if (!managed || !RunningWithAutostart(api, domain)) return Inconclusive();
  Result<xml::Document> document = xml::Document::Parse(managed->xml);
  if (!document) return Inconclusive();
  const xml::Element root = document->Root();
  std::optional<xml::Element> uuid_element = root.FirstChild("uuid");
  if (!uuid_element) return Inconclusive();
  const std::string uuid = AsciiLower(uuid_element->Text());

  Result<StorageVolume> seed = LookupOptionalManagedVolume(api, conn, std::string(kSeedPool), SeedVolumeName(uuid));
  if (!seed) return Fail(seed.error());
  if (!*seed) return Inconclusive();
  std::optional<std::string> seed_path = TakeLibvirtString(api.virStorageVolGetPath(seed->get()));
  std::optional<xml::Element> devices = root.FirstChild("devices");
  if (!seed_path || !devices) return Inconclusive();

  const std::vector<xml::Element> interfaces = devices->Children("interface");
  const std::string filter_name = NetworkFilterName(uuid);
  if (interfaces.size() != 1 ||
      !ManagedInterfaceFilterIPMatches(interfaces.front(), filter_name, managed->metadata.public_ip_cidr)) {
    return Inconclusive();
  }
  if (!SeedAttached(*devices, *seed_path)) return Inconclusive();
  if (!PlatformPolicyApplied(api, conn, managed->metadata, filter_name)) return Inconclusive();

  Result<VMMetadata> metadata = MetadataFromXML(managed->xml);
  if (!metadata) return Inconclusive();
  metadata->status = "running";
  Result<std::string> result = json::Encode(*metadata);
  if (!result) return Fail(result.error());
  return OperationEvidence::Succeeded(std::move(*result));
}

OperationEvidence ExpectedStateResourceAbsent(const operation::Record& record) {
  const std::optional<operation::ExpectedState>& expected = record.expected_state;
  if (record.action == "service-suspend" && expected && expected->kind == "service-state" && !expected->enabled) {
    VMState state;
    state.uuid = record.resource_id;
    state.state = "shutoff";
    // A two-string record always encodes.
    return OperationEvidence::Succeeded(json::Encode(state).value_or(""));
  }
  return OperationEvidence::Failed("expected_state_resource_absent",
                                   "host evidence confirms the target VM is absent and the expected state cannot be "
                                   "satisfied");
}

}  // namespace zarn::hypervisor
