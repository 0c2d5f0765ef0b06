/*
 * Judges from what the host shows whether a recorded operation took effect.
 * InspectExpectedStateOperation chooses a reconciler by the kind of the expected state; that
 * reconciler reads the domain definition and, as needed, the run state, the network filter or the
 * cloud-init seed, and compares them with the record. The answer is evidence of success with a
 * result document, evidence of failure with a code, or default evidence, which means inconclusive;
 * trouble in talking to the host is mostly returned as an error instead. Failure is claimed only
 * where the host contradicts the request, while mixed signs stay inconclusive. ReconcileCreatedVM
 * and ExpectedStateResourceAbsent stand beside the dispatcher and are not called by it.
 */
#include "agent/hypervisor/inspection/reconcile.h"

#include <optional>
#include <string>
#include <vector>

#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/domain/firewall_policy.h"
#include "agent/hypervisor/domain/managed_domain.h"
#include "agent/hypervisor/domain/validators.h"
#include "agent/hypervisor/domain/xml.h"
#include "agent/hypervisor/domain/xml_document.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/libvirt/error.h"
#include "agent/hypervisor/libvirt/error_translation.h"
#include "agent/hypervisor/libvirt/handles.h"
#include "agent/hypervisor/libvirt/lookups.h"
#include "agent/hypervisor/lifecycle/adapter.h"
#include "agent/hypervisor/lifecycle/create.h"
#include "agent/hypervisor/patterns.h"
#include "agent/hypervisor/reconfigure/network_state.h"
#include "agent/hypervisor/reconfigure/seed_access.h"
#include "agent/hypervisor/reconfigure/seed_image.h"
#include "agent/hypervisor/reconfigure/seed_mutation.h"
#include "agent/hypervisor/records.h"
#include "agent/hypervisor/storage/references.h"
#include "base/json/binding.h"
#include "base/json/tree.h"
#include "base/text/ascii.h"

namespace zarn::hypervisor {
namespace {

OperationEvidence Inconclusive() { return {}; }

// The managed root context: a persistent managed domain without snapshots
// or managed-save image, whose root volume is a qcow2 volume of the managed
// pool. std::nullopt when any of it does not hold.
std::optional<ManagedDomain> ManagedRootContext(const LibvirtApi& api, virConnectPtr conn, virDomainPtr domain) {
  // Failures in this function all become std::nullopt, including a failed libvirt call, so its
  // caller can only answer "inconclusive" and cannot tell a wrong domain from an unreadable one.
  if (!RequirePersistentWithoutSnapshots(api, domain)) return std::nullopt;
  Result<ManagedDomain> managed = RequireManagedDomain(api, domain);
  if (!managed || managed->metadata.root_volume.empty()) return std::nullopt;
  Result<StorageVolume> root =
      LookupOptionalManagedVolume(api, conn, std::string(kManagedPool), managed->metadata.root_volume);
  // Two layers: the Result fails when the lookup fails, and the handle inside is empty when the
  // volume does not exist.
  if (!root || !*root) return std::nullopt;
  if (!ValidateQCOW2Volume(api, root->get(), 0)) return std::nullopt;
  return std::move(*managed);
}

// Autostart on, active, and running or blocked.
bool RunningWithAutostart(const LibvirtApi& api, virDomainPtr domain) {
  int autostart = 0;
  if (api.virDomainGetAutostart(domain, &autostart) < 0 || autostart != 1) return false;
  // virDomainIsActive returns 1, 0 or -1. Comparing with 1 treats an inactive domain and a failed
  // call alike.
  if (api.virDomainIsActive(domain) != 1) return false;
  int state = 0;
  int reason = 0;
  if (api.virDomainGetState(domain, &state, &reason, 0) < 0) return false;
  // Blocked means that the guest is waiting for a resource. It has been started, so it counts as
  // running here.
  return state == VIR_DOMAIN_RUNNING || state == VIR_DOMAIN_BLOCKED;
}

// A "cdrom" disk with target "sda", read-only, whose file source is `path`.
bool SeedAttached(const xml::Element& devices, const std::string& path) {
  // A disk that fails one of the tests does not end the search, so the order of the disks in the
  // definition has no influence.
  for (const xml::Element& disk : devices.Children("disk")) {
    if (disk.AttributeOr("device") != "cdrom") continue;
    std::optional<xml::Element> target = disk.FirstChild("target");
    std::optional<xml::Element> source = disk.FirstChild("source");
    if (!target || target->AttributeOr("dev") != "sda" || !source) continue;
    // The read-only mark is an element without a value, so its presence is what counts.
    if (source->AttributeOr("file") == path && disk.FirstChild("readonly")) return true;
  }
  return false;
}

// The filter carries the platform policy recorded in the metadata.
bool PlatformPolicyApplied(const LibvirtApi& api, virConnectPtr conn, const ManagedMetadata& metadata,
                           const std::string& filter_name) {
  PlatformNetworkPolicySnapshot policy;
  // The stored policy is decoded, validated and only then compared with the filter on the host.
  // Without the validation step, the host filter could be measured against a policy that decodes
  // but breaks the policy rules.
  if (!json::DecodeLenient(metadata.platform_policy_json, policy)) return false;
  if (!ValidatePlatformNetworkPolicy(policy)) return false;
  return VerifyManagedFilter(api, conn, filter_name, policy).has_value();
}

constexpr std::string_view kNotCommittedMessage = "host evidence confirms the operation did not commit its transition "
                                                  "markers";

// A failed read of the managed definition or the seed: an unavailable
// hypervisor is the inspection's error, anything else leaves the evidence
// inconclusive.
Result<OperationEvidence> ExpectedEvidenceError(const Error& error) {
  if (Is(error, ErrUnavailable())) return Fail(error);
  return OperationEvidence{};
}

// An encoding failure is returned as an error and not as inconclusive evidence, because it says
// nothing about the host.
Result<OperationEvidence> SucceededWith(const auto& result) {
  Result<std::string> document = json::Encode(result);
  if (!document) return Fail(document.error());
  return OperationEvidence::Succeeded(std::move(*document));
}

// Call it directly after the libvirt call that failed. libvirt keeps the last error per thread,
// and a further call in between can replace or reset it.
Error TranslatedRead(const LibvirtApi& api, std::string_view step, std::string_view call) {
  return TranslateLibvirtError(step, CaptureLibvirtError(api, call));
}

// The result document of a network state change.
struct NetworkStateResult {
  bool network_enabled = false;

  static const json::Table<NetworkStateResult>& JsonTable() {
    static const json::Table<NetworkStateResult> table{
        json::Field("network_enabled", &NetworkStateResult::network_enabled),
    };
    return table;
  }
};

}  // namespace

// Walks through the signs of a finished creation and stops at the first one that does not hold. It
// never returns failure evidence: an incomplete VM is inconclusive, and only a failed seed lookup
// or a failed encoding is an error.
Result<OperationEvidence> ReconcileCreatedVM(const LibvirtApi& api, virConnectPtr conn, virDomainPtr domain) {
  std::optional<ManagedDomain> managed = ManagedRootContext(api, conn, domain);
  if (!managed || !RunningWithAutostart(api, domain)) return Inconclusive();
  // All the definition checks below and the final description use this one XML text, so they
  // cannot mix two versions of the definition.
  Result<xml::Document> document = xml::Document::Parse(managed->xml);
  if (!document) return Inconclusive();
  const xml::Element root = document->Root();
  std::optional<xml::Element> uuid_element = root.FirstChild("uuid");
  if (!uuid_element) return Inconclusive();
  // The seed volume name and the filter name are both derived from the UUID, so it is brought to
  // lower case once before either is built.
  const std::string uuid = AsciiLower(uuid_element->Text());

  Result<StorageVolume> seed = LookupOptionalManagedVolume(api, conn, std::string(kSeedPool), SeedVolumeName(uuid));
  // A lookup that fails is passed on as an error, whereas a seed that is simply not there counts
  // as an incomplete creation.
  if (!seed) return Fail(seed.error());
  if (!*seed) return Inconclusive();
  // The string from virStorageVolGetPath belongs to the caller, who has to free it, so it is not
  // used as a bare pointer.
  std::optional<std::string> seed_path = TakeLibvirtString(api.virStorageVolGetPath(seed->get()));
  std::optional<xml::Element> devices = root.FirstChild("devices");
  if (!seed_path || !devices) return Inconclusive();

  const std::vector<xml::Element> interfaces = devices->Children("interface");
  const std::string filter_name = NetworkFilterName(uuid);
  // The size test has to stand first, since front() on an empty vector is undefined. A second
  // interface is also a reason to stop.
  if (interfaces.size() != 1 ||
      !ManagedInterfaceFilterIPMatches(interfaces.front(), filter_name, managed->metadata.public_ip_cidr)) {
    return Inconclusive();
  }
  if (!SeedAttached(*devices, *seed_path)) return Inconclusive();
  if (!PlatformPolicyApplied(api, conn, managed->metadata, filter_name)) return Inconclusive();

  Result<VMMetadata> metadata = MetadataFromXML(managed->xml);
  if (!metadata) return Inconclusive();
  // RunningWithAutostart has already established that the guest is up, so the status is set
  // without another query. A blocked guest is reported as "running" too.
  metadata->status = "running";
  Result<std::string> result = json::Encode(*metadata);
  if (!result) return Fail(result.error());
  return OperationEvidence::Succeeded(std::move(*result));
}

OperationEvidence ExpectedStateResourceAbsent(const operation::Record& record) {
  const std::optional<operation::ExpectedState>& expected = record.expected_state;
  // An absent VM cannot be running, which is what a service suspend wants, so this one combination
  // counts as success. The other tests matter: a service-suspend record that has no expected
  // state, or one with enabled true, gets the failure below.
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

Result<OperationEvidence> ReconcileNetworkState(const LibvirtApi& api, virDomainPtr domain,
                                                const operation::Record& record) {
  // Needs a record with an expected state. InspectExpectedStateOperation makes sure of that before
  // it calls this function or the other reconcilers that take a record.
  const bool enabled = record.expected_state->enabled;
  // The inactive flag asks for the persistent definition even while the guest runs. It is the one
  // used at the next start, so it has to carry the requested link state as well.
  std::optional<std::string> persistent = TakeLibvirtString(api.virDomainGetXMLDesc(domain, VIR_DOMAIN_XML_INACTIVE));
  if (!persistent) return Fail(TranslatedRead(api, "reconcile persistent network state", "virDomainGetXMLDesc"));
  // Parsed only to confirm that the domain is a managed one; the parsed document itself is
  // dropped.
  if (Result<ManagedDomainDocument> managed = ParseManagedDomain(*persistent); !managed) {
    return ExpectedEvidenceError(managed.error());
  }
  if (!DomainNetworkLinksMatch(*persistent, enabled)) {
    return OperationEvidence::Failed("network_state_not_applied",
                                     "persistent interface link state does not match the requested state");
  }
  // The three answers take three paths: -1 is an error, 0 skips the live check because there is no
  // live definition to compare, and 1 goes on to it.
  const int active = api.virDomainIsActive(domain);
  if (active < 0) return Fail(TranslatedRead(api, "reconcile live network state", "virDomainIsActive"));
  if (active == 1) {
    std::optional<std::string> live = TakeLibvirtString(api.virDomainGetXMLDesc(domain, 0));
    if (!live) return Fail(TranslatedRead(api, "read live network state", "virDomainGetXMLDesc"));
    // The persistent definition has already matched here. A difference in the live one means that
    // the change would show only after a restart, which is reported as not applied.
    if (!DomainNetworkLinksMatch(*live, enabled)) {
      return OperationEvidence::Failed("network_state_not_applied",
                                       "live interface link state does not match the requested state");
    }
  }
  // The requested value can be reported as the actual one, because each definition that was read
  // has been found to match it.
  return SucceededWith(NetworkStateResult{.network_enabled = enabled});
}

Result<OperationEvidence> ReconcileServiceState(const LibvirtApi& api, virDomainPtr domain,
                                                const operation::Record& record) {
  const operation::ExpectedState& expected = *record.expected_state;
  if (Result<ManagedDomain> managed = RequireManagedDomain(api, domain); !managed) {
    return ExpectedEvidenceError(managed.error());
  }
  int autostart = 0;
  if (api.virDomainGetAutostart(domain, &autostart) < 0) {
    return Fail(TranslatedRead(api, "reconcile service autostart", "virDomainGetAutostart"));
  }
  const int active = api.virDomainIsActive(domain);
  if (active < 0) return Fail(TranslatedRead(api, "reconcile service activity", "virDomainIsActive"));
  // Has to come before the general comparison. A suspend whose guest is still active is answered
  // in full by this call, so below this point either the service is wanted on or the domain is
  // inactive.
  if (std::optional<OperationEvidence> suspension = InspectActiveServiceSuspension(active == 1, record)) {
    return std::move(*suspension);
  }
  // An enabled service need not be running unless a start was asked for. With enabled true,
  // autostart 1 and the domain inactive, the state is accepted when start_if_suspended is false
  // and reported as not applied when it is true.
  const bool start_wanted = expected.enabled && expected.start_if_suspended;
  if ((autostart == 1) != expected.enabled || (start_wanted && active != 1)) {
    return OperationEvidence::Failed("service_state_not_applied",
                                     "host service state does not match the requested state");
  }
  int state = 0;
  int reason = 0;
  if (api.virDomainGetState(domain, &state, &reason, 0) < 0) {
    return Fail(TranslatedRead(api, "reconcile service domain state", "virDomainGetState"));
  }
  VMState result;
  result.uuid = record.resource_id;
  // The name returned by virDomainGetName belongs to the domain handle, so it is copied and not
  // freed. If the call returns null, the name stays empty and the result is still a success.
  if (const char* name = api.virDomainGetName(domain)) result.name = name;
  result.state = MapDomainState(state);
  result.reason = reason;
  return SucceededWith(result);
}

// Explains a guest that is still active although the service should be off. std::nullopt means
// that this is not the situation and the caller goes on; inconclusive evidence means that it is,
// but the record does not say why.
std::optional<OperationEvidence> InspectActiveServiceSuspension(bool domain_active, const operation::Record& record) {
  if (!record.expected_state || record.expected_state->enabled || !domain_active) return std::nullopt;
  const bool failed = record.state == operation::kStateFailed;
  const bool force_action = record.action == "delete-vm" || record.action == "service-suspend";
  // The most specific case comes first: the operation has already failed with "force_required", so
  // the active guest confirms what the record says. A record with a tombstone skips this answer.
  if (!record.tombstone && failed && record.error && record.error->code == "force_required" && force_action) {
    return OperationEvidence::Failed("force_required",
                                     "guest remains active after the graceful service suspension request");
  }
  // The explicit cause code is enough by itself, whatever the state of the record. With an empty
  // cause code, the operation must have failed and may have had an effect; a failed record with
  // another cause code falls through to inconclusive.
  if (record.cause_code == "graceful_shutdown_ambiguous" ||
      (record.cause_code.empty() && failed && record.effect_may_have_applied)) {
    return OperationEvidence::Failed("graceful_shutdown_unconfirmed",
                                     "graceful service suspension result was not confirmed; the resource remains "
                                     "blocked for manual remediation");
  }
  return Inconclusive();
}

Result<OperationEvidence> ReconcileFirewall(const LibvirtApi& api, virConnectPtr conn, virDomainPtr domain,
                                            const operation::Record& record) {
  const operation::ExpectedState& expected = *record.expected_state;
  Result<ManagedDomain> managed = RequireManagedDomain(api, domain);
  if (!managed) return ExpectedEvidenceError(managed.error());
  Result<NetworkFilter> filter = LookupOptionalNetworkFilter(api, conn, NetworkFilterName(record.resource_id));
  if (!filter) return Fail(filter.error());
  // Without the filter there is nothing to hold against the metadata, so neither success nor
  // failure can be claimed.
  if (!*filter) return Inconclusive();
  std::optional<std::string> filter_xml = TakeLibvirtString(api.virNWFilterGetXMLDesc(filter->get(), 0));
  if (!filter_xml) return Fail(TranslatedRead(api, "read firewall filter for reconciliation", "virNWFilterGetXMLDesc"));

  const ManagedMetadata& metadata = managed->metadata;
  // The metadata does not carry this transition. If the filter still agrees with the stored
  // firewall state, both sides are untouched and the change was not committed. If the filter
  // differs, it may have been changed ahead of the metadata, so the outcome stays open.
  if (metadata.firewall_transition_id != expected.transition_id) {
    if (FirewallDocumentMatchesStoredState(*filter_xml, metadata.firewall)) {
      return OperationEvidence::Failed("firewall_not_committed", std::string(kNotCommittedMessage));
    }
    return Inconclusive();
  }
  const std::optional<FirewallPolicy>& stored = metadata.firewall;
  // The transition id alone is not enough: the stored revision and digest must also be those the
  // operation was to produce.
  if (!stored || stored->revision != expected.firewall_revision ||
      stored->policy_digest != expected.firewall_digest) {
    return Inconclusive();
  }
  Result<FirewallPolicy> policy = ValidateFirewallPolicy(*stored);
  // The digest is compared again on the policy that validation returned, because this value, and
  // not the stored one, is held against the filter and reported.
  if (!policy || policy->policy_digest != expected.firewall_digest ||
      !FirewallDocumentMatchesPolicy(*filter_xml, *policy)) {
    return Inconclusive();
  }
  return SucceededWith(*policy);
}

}  // namespace zarn::hypervisor

// ---- settings and public network changes ----

namespace zarn::hypervisor {
namespace {

// The marker rule; std::nullopt when both markers are the transition id and
// the reconciler goes on.
std::optional<OperationEvidence> MarkerVerdict(std::string_view metadata_marker, std::string_view seed_marker,
                                               std::string_view transition_id, std::string_view seed_image,
                                               std::string_view not_committed_code) {
  // The two markers give three outcomes. Both equal to the transition id lets the caller go on.
  // Only one equal means that the change got halfway, which is inconclusive. With neither equal,
  // failure may be claimed, but only when the seed decodes in full, since a damaged seed cannot
  // prove that nothing was written.
  const bool in_metadata = metadata_marker == transition_id;
  const bool in_seed = seed_marker == transition_id;
  if (in_metadata && in_seed) return std::nullopt;
  if (in_metadata || in_seed || !SeedWholeAndDecoded(seed_image)) return OperationEvidence{};
  return OperationEvidence::Failed(std::string(not_committed_code), std::string(kNotCommittedMessage));
}

// The seed image and its marker.
struct SeedEvidence {
  std::string image;
  std::string marker;
};

// The seed and its marker under `key`; std::nullopt (inconclusive) when the
// seed cannot be read or its marker parsed, the error for an unavailable
// hypervisor.
Result<std::optional<SeedEvidence>> ReadSeedEvidence(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                                     std::string_view uuid, std::string_view key) {
  Result<std::string> image = ManagedSeedContents(ctx, api, conn, uuid);
  if (!image) {
    if (Is(image.error(), ErrUnavailable())) return Fail(image.error());
    return std::optional<SeedEvidence>();
  }
  Result<std::string> marker = SeedMetadataMarker(*image, key);
  if (!marker) return std::optional<SeedEvidence>();
  // An absent marker arrives here as an empty string and still counts as evidence. MarkerVerdict
  // then treats it as a marker that does not match.
  return std::optional<SeedEvidence>(SeedEvidence{.image = std::move(*image), .marker = std::move(*marker)});
}

// The success document: the description of the persistent definition with
// the current state name and the change flag set by `mark`.
template <class Mark>
Result<OperationEvidence> ChangedVMEvidence(const LibvirtApi& api, virDomainPtr domain, const std::string& xml,
                                            std::string_view state_step, Mark mark) {
  // By now the markers have confirmed the change, so a definition that cannot be described is an
  // error and not a doubt about the outcome.
  Result<VMMetadata> metadata = MetadataFromXML(xml);
  if (!metadata) return Fail(metadata.error());
  int state = 0;
  int reason = 0;
  if (api.virDomainGetState(domain, &state, &reason, 0) < 0) {
    return Fail(TranslateLibvirtError(state_step, CaptureLibvirtError(api, "virDomainGetState")));
  }
  metadata->status = MapDomainState(state);
  // Runs just before encoding, on the finished metadata, so the flag set by the caller is not
  // overwritten by anything in this function.
  mark(*metadata);
  Result<std::string> result = json::Encode(*metadata);
  if (!result) return Fail(result.error());
  return OperationEvidence::Succeeded(std::move(*result));
}

// The interface's source names the expected host network.
bool SourceMatches(const xml::Element& interface, const operation::ExpectedState& expected) {
  std::optional<xml::Element> source = interface.FirstChild("source");
  if (!source) return false;
  // The type is used as an attribute name on the next line, so it is limited to two known values
  // first. For type "bridge" and name "br0", the element must read <source bridge="br0"/>.
  if (expected.network_source_type != "bridge" && expected.network_source_type != "network") return false;
  return source->AttributeOr(expected.network_source_type) == expected.network_source_name;
}

// The host shows the network the change was to reach, in the metadata, the
// seed and the definition.
bool NetworkValuesMatch(const ManagedDomainDocument& managed, const SeedNetworkValues& seed,
                        const operation::ExpectedState& expected, std::string_view uuid) {
  const ManagedMetadata& metadata = managed.metadata;
  // The same target is checked in three places: here in the metadata, then in the seed that
  // configures the guest, then in the interface definition. A difference in any of them leaves the
  // change unconfirmed.
  if (metadata.network_selector != expected.network_selector || metadata.public_pool_key != expected.public_pool_key ||
      metadata.public_pool_cidr != expected.public_pool_cidr || metadata.public_ip_cidr != expected.public_ip_cidr ||
      metadata.gateway != expected.gateway || metadata.dns_servers != expected.dns_servers) {
    return false;
  }
  if (seed.address != expected.public_ip_cidr || seed.gateway != expected.gateway ||
      seed.dns_servers != expected.dns_servers) {
    return false;
  }
  std::optional<xml::Element> devices = managed.document.Root().FirstChild("devices");
  if (!devices) return false;
  const std::vector<xml::Element> interfaces = devices->Children("interface");
  if (interfaces.size() != 1) return false;
  std::optional<xml::Element> mac = interfaces.front().FirstChild("mac");
  // MAC addresses are hexadecimal and may be written in either case, so "52:54:00:AB:CD:EF" and
  // "52:54:00:ab:cd:ef" have to count as equal.
  if (!mac || !EqualsAsciiIgnoreCase(mac->AttributeOr("address"), seed.mac)) return false;
  if (!ManagedInterfaceFilterIPMatches(interfaces.front(), NetworkFilterName(uuid), expected.public_ip_cidr)) {
    return false;
  }
  return SourceMatches(interfaces.front(), expected);
}

}  // namespace

Result<std::string> ManagedSeedContents(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                        std::string_view uuid) {
  Result<std::optional<ManagedSeed>> seed = DownloadManagedSeed(ctx, api, conn, uuid);
  if (!seed) return Fail(seed.error());
  // A missing seed becomes an error of its own kind here, so callers get either an image or an
  // error and have no third case to handle.
  if (!*seed) return Fail(NewError(ErrNotFound(), "seed_not_found", "managed NoCloud seed volume was not found"));
  return std::move((*seed)->image);
}

Result<std::string> SeedMetadataMarker(std::string_view image, std::string_view key) {
  Result<cloudinit::SeedFiles> files = ReadSeedISO(image);
  if (!files) return Fail(files.error());
  Result<json::Value> meta_data = ParseSeedObject(files->MetaData);
  if (!meta_data) return Fail(meta_data.error());
  const json::Value* member = meta_data->Find(key);
  // A key that is missing, is not a string or is empty means "no marker" and is not an error, so a
  // seed without a transition can still be judged.
  if (member == nullptr || member->AsString() == nullptr || member->AsString()->empty()) return std::string();
  // The whole value must have the form of an operation id. Other text is an error, which
  // ReadSeedEvidence turns into an inconclusive answer instead of taking it for a different
  // transition.
  if (!RE2::FullMatch(*member->AsString(), Patterns().operation_id)) {
    return Fail(NewError("invalid NoCloud transition marker"));
  }
  return *member->AsString();
}

bool SeedWholeAndDecoded(std::string_view image) {
  Result<cloudinit::SeedFiles> files = ReadSeedISO(image);
  if (!files) return false;
  constexpr std::string_view kHeader = "#cloud-config\n";
  // The header must be the very first bytes, newline included. Its 14 characters are then cut off
  // and the rest has to parse as an object, as the other two files must from their start.
  if (!files->UserData.starts_with(kHeader)) return false;
  return ParseSeedObject(std::string_view(files->UserData).substr(kHeader.size())) &&
         ParseSeedObject(files->MetaData) && ParseSeedObject(files->NetworkConfig);
}

Result<OperationEvidence> ReconcileSettings(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                            virDomainPtr domain, const operation::Record& record) {
  const operation::ExpectedState& expected = *record.expected_state;
  // The managed check comes before the seed is downloaded, so a domain that is not managed costs
  // no transfer.
  Result<ManagedDomain> managed = RequireManagedDomain(api, domain);
  if (!managed) return ExpectedEvidenceError(managed.error());
  Result<std::optional<SeedEvidence>> seed =
      ReadSeedEvidence(ctx, api, conn, record.resource_id, kSeedSettingsMarker);
  if (!seed) return Fail(seed.error());
  if (!*seed) return OperationEvidence{};
  if (std::optional<OperationEvidence> verdict =
          MarkerVerdict(managed->metadata.settings_transition_id, (*seed)->marker, expected.transition_id,
                        (*seed)->image, "settings_not_committed")) {
    return *verdict;
  }
  // The hostname is compared only if the operation was to change it; otherwise the expected value
  // is not consulted and the markers alone decide.
  if (expected.hostname_changed && managed->metadata.hostname != expected.hostname) return OperationEvidence{};
  return ChangedVMEvidence(api, domain, managed->xml, "reconcile settings domain state",
                           [](VMMetadata& metadata) { metadata.settings_changed = true; });
}

Result<OperationEvidence> ReconcileNetworkChange(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                                 virDomainPtr domain, const operation::Record& record) {
  const operation::ExpectedState& expected = *record.expected_state;
  // This text is kept for the whole function: it supplies the marker, the values to compare and
  // the description in the result, so all three come from one read.
  std::optional<std::string> xml = TakeLibvirtString(api.virDomainGetXMLDesc(domain, VIR_DOMAIN_XML_INACTIVE));
  if (!xml) {
    return Fail(TranslateLibvirtError("read network definition for reconciliation",
                                      CaptureLibvirtError(api, "virDomainGetXMLDesc")));
  }
  Result<ManagedDomainDocument> managed = ParseManagedDomain(*xml);
  if (!managed) return ExpectedEvidenceError(managed.error());
  Result<std::optional<SeedEvidence>> seed = ReadSeedEvidence(ctx, api, conn, record.resource_id, kSeedNetworkMarker);
  if (!seed) return Fail(seed.error());
  if (!*seed) return OperationEvidence{};
  if (std::optional<OperationEvidence> verdict =
          MarkerVerdict(managed->metadata.network_transition_id, (*seed)->marker, expected.transition_id,
                        (*seed)->image, "network_not_committed")) {
    return *verdict;
  }
  // Reached only when both markers carry the transition. The network values are taken from the
  // image already held, and a seed whose values cannot be read leaves the outcome open.
  Result<SeedNetworkValues> seed_network = SeedNetwork((*seed)->image);
  if (!seed_network) return OperationEvidence{};
  if (!NetworkValuesMatch(*managed, *seed_network, expected, record.resource_id)) return OperationEvidence{};
  return ChangedVMEvidence(api, domain, *xml, "reconcile network domain state",
                           [](VMMetadata& metadata) { metadata.network_changed = true; });
}

// The result has two layers above the evidence. An error means that the host could not be judged,
// and an empty optional means that this function has no reconciler for the record, as with the
// kind "resize-resources". Inconclusive evidence is a third thing: a reconciler ran and could not
// decide.
Result<std::optional<OperationEvidence>> InspectExpectedStateOperation(const Context& ctx, const LibvirtApi& api,
                                                                       virConnectPtr conn, virDomainPtr domain,
                                                                       const operation::Record& record) {
  // The reconcilers below dereference the expected state without testing it, so this line must
  // stay ahead of the dispatch.
  if (!record.expected_state) return std::optional<OperationEvidence>();
  const std::string& kind = record.expected_state->kind;
  // A starting value only. Each branch either overwrites it or returns, so it does not reach the
  // caller.
  Result<OperationEvidence> evidence = OperationEvidence{};
  if (kind == "update-settings") {
    evidence = ReconcileSettings(ctx, api, conn, domain, record);
  } else if (kind == "change-network") {
    evidence = ReconcileNetworkChange(ctx, api, conn, domain, record);
  } else if (kind == "network-state") {
    evidence = ReconcileNetworkState(api, domain, record);
  } else if (kind == "service-state") {
    evidence = ReconcileServiceState(api, domain, record);
  } else if (kind == "firewall") {
    evidence = ReconcileFirewall(api, conn, domain, record);
  } else {
    return std::optional<OperationEvidence>();
  }
  if (!evidence) return Fail(evidence.error());
  return std::optional<OperationEvidence>(std::move(*evidence));
}

}  // namespace zarn::hypervisor
