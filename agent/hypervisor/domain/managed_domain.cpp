/*
 * Reads, checks and rewrites the agent's metadata inside a libvirt domain document, and stops a
 * guest whose definition is about to change. Reading goes through InspectManagedDomain, which
 * reports a domain without the agent's element as unmanaged but fails on a damaged element;
 * ParseManagedDomain and RequireManagedDomain refuse the unmanaged domain as well. A rewrite
 * parses and checks the document, runs the caller's mutation on it, then writes it out and parses
 * it again. The functions that talk to libvirt capture its error directly after the failed call,
 * before another call can replace it. No state is kept here between calls.
 */
#include "agent/hypervisor/domain/managed_domain.h"

#include <set>
#include <utility>

#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/domain/managed_element.h"
#include "agent/hypervisor/domain/validators.h"
#include "agent/hypervisor/domain_records.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/libvirt/error.h"
#include "agent/hypervisor/libvirt/error_translation.h"
#include "agent/hypervisor/libvirt/handles.h"
#include "agent/hypervisor/patterns.h"
#include "agent/operation/failure.h"
#include "base/json/binding.h"

namespace zarn::hypervisor {
namespace {

// Counted in bytes, not characters, so text outside ASCII reaches the limit sooner. Exactly 1024
// bytes still pass.
constexpr size_t kMaxSnapshotDescriptionBytes = 1024;

// Damaged metadata and a mismatched disk are both conflicts, but carry separate codes so that a
// caller can tell them apart.
Error MetadataInvalid(std::string message, std::optional<Error> cause = std::nullopt) {
  return NewError(ErrConflict(), "managed_metadata_invalid", std::move(message), std::move(cause));
}

Error DiskInvalid(std::string message) { return NewError(ErrConflict(), "managed_disk_invalid", std::move(message)); }

// The whole text must match, so a valid beginning followed by other characters is refused.
bool Matches(std::string_view text, const RE2& pattern) { return RE2::FullMatch(text, pattern); }

bool EmptyOrOperationId(std::string_view id) { return id.empty() || Matches(id, Patterns().operation_id); }

// ---- the checks of a decoded managed element, in order ----

Result<void> CheckOwnership(std::string_view uuid, const ManagedMetadata& metadata) {
  // The uuid is tested first because the ownership test of the root volume is made against it. A
  // failure of any of the three gives the same message.
  if (!Matches(uuid, Patterns().uuid) || !Matches(metadata.template_id, Patterns().template_id) ||
      !IsVMOwnedRootVolumeName(uuid, metadata.root_volume)) {
    return Fail(MetadataInvalid("Zarn Cloud domain ownership metadata is incomplete"));
  }
  // The display name is optional: empty passes, and anything else must be a valid VM name.
  if (!metadata.display_name.empty() && !Matches(metadata.display_name, Patterns().vm_name)) {
    return Fail(MetadataInvalid("Zarn Cloud display name metadata is invalid"));
  }
  return {};
}

// The policy is stored as JSON text inside the metadata, so it is decoded first and its values are
// validated after that. Both failures give the same message, but only a decoding failure carries a
// cause.
Result<void> CheckPlatformPolicy(const ManagedMetadata& metadata) {
  PlatformNetworkPolicySnapshot policy;
  if (Result<void> decoded = json::DecodeLenient(metadata.platform_policy_json, policy); !decoded) {
    return Fail(MetadataInvalid("Zarn Cloud platform policy metadata is invalid", decoded.error()));
  }
  if (!ValidatePlatformNetworkPolicy(policy)) {
    return Fail(MetadataInvalid("Zarn Cloud platform policy metadata is invalid"));
  }
  return {};
}

// An empty description passes, since only its length is limited. A size or creation time of zero
// is refused, and the consistency must be spelled exactly as one of the two words.
bool ValidSnapshot(const SnapshotMetadata& snapshot) {
  return Matches(snapshot.key, Patterns().catalog_key) && Matches(snapshot.name, Patterns().display_text) &&
         snapshot.description.size() <= kMaxSnapshotDescriptionBytes &&
         (snapshot.consistency == "filesystem" || snapshot.consistency == "crash") && snapshot.size_bytes != 0 &&
         snapshot.created_at > 0;
}

Result<void> CheckSnapshots(const ManagedMetadata& metadata) {
  std::set<std::string> keys;
  for (const SnapshotMetadata& snapshot : metadata.snapshots) {
    if (!ValidSnapshot(snapshot)) return Fail(MetadataInvalid("Zarn Cloud snapshot metadata is invalid"));
    // insert reports false when the key is already in the set. Only keys have to be unique; two
    // snapshots may share a name.
    if (!keys.insert(snapshot.key).second) {
      return Fail(MetadataInvalid("Zarn Cloud snapshot metadata contains duplicates"));
    }
  }
  return {};
}

// Checks the fields that record work in progress. Empty means that the marker is not set; a marker
// that is set must be complete and well formed.
Result<void> CheckMarkers(std::string_view uuid, const ManagedMetadata& metadata) {
  // The volume must belong to this very uuid, so the metadata cannot name another machine's volume
  // for cleanup.
  if (!metadata.pending_cleanup_volume.empty() && !IsVMOwnedRootVolumeName(uuid, metadata.pending_cleanup_volume)) {
    return Fail(MetadataInvalid("Zarn Cloud pending cleanup volume metadata is invalid"));
  }
  // The two rescue flags have a meaning only together with a template. With an empty template id,
  // was_running = true alone makes the metadata invalid; with a valid id the flags may take any
  // value.
  const bool rescue_valid =
      metadata.rescue_template_id.empty()
          ? !metadata.rescue_was_running && !metadata.rescue_original_autostart
          : Matches(metadata.rescue_template_id, Patterns().catalog_key);
  if (!rescue_valid) return Fail(MetadataInvalid("Zarn Cloud rescue metadata is invalid"));

  // Kind and id go together: both empty, or a known kind with a valid operation id. A kind of
  // "reinstall" with an empty id fits neither case and is refused.
  const bool no_disk_transition = metadata.disk_transition_kind.empty() && metadata.disk_transition_id.empty();
  const bool disk_transition_valid =
      (metadata.disk_transition_kind == "reinstall" || metadata.disk_transition_kind == "snapshot_restore") &&
      Matches(metadata.disk_transition_id, Patterns().operation_id);
  if (!no_disk_transition && !disk_transition_valid) {
    return Fail(MetadataInvalid("Zarn Cloud disk transition metadata is invalid"));
  }
  // These four ids are checked one by one, so several may be set at the same time.
  for (const std::string* id : {&metadata.settings_transition_id, &metadata.resources_transition_id,
                                &metadata.network_transition_id, &metadata.firewall_transition_id}) {
    if (!EmptyOrOperationId(*id)) return Fail(MetadataInvalid("Zarn Cloud operation transition metadata is invalid"));
  }
  return {};
}

// The last element of a slash-separated path.
std::string_view BaseName(std::string_view path) {
  // "/pool/a.qcow2" gives "a.qcow2", a path without a slash is returned whole, and one that ends
  // in a slash gives an empty name. The result points into the argument, which must outlive it.
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// True for the disk that the root-disk rule applies to: device "disk" on
// target "vda".
bool IsRootDiskSlot(const xml::Element& disk) {
  std::optional<xml::Element> target = disk.FirstChild("target");
  return disk.AttributeOr("device") == "disk" && target && target->AttributeOr("dev") == "vda";
}

// Only the file name is compared, so the directory of the volume does not matter. A disk whose
// source has no file attribute never matches.
bool RootDiskMatches(const xml::Element& disk, std::string_view root_volume) {
  std::optional<xml::Element> driver = disk.FirstChild("driver");
  std::optional<xml::Element> source = disk.FirstChild("source");
  if (!driver || driver->AttributeOr("type") != "qcow2" || !source) return false;
  std::optional<std::string> file = source->Attribute("file");
  return file && BaseName(*file) == root_volume;
}

// A vda disk that does not match fails at once, and the count catches the other two cases: no such
// disk (0) and a second matching one (2). Disks on other targets, such as vdb, are skipped and do
// not affect the result.
Result<void> CheckRootDisk(const xml::Element& domain, const ManagedMetadata& metadata) {
  std::optional<xml::Element> devices = domain.FirstChild("devices");
  if (!devices) return Fail(DiskInvalid("managed domain has no device definition"));
  int root_disks = 0;
  for (const xml::Element& disk : devices->Children("disk")) {
    if (!IsRootDiskSlot(disk)) continue;
    if (!RootDiskMatches(disk, metadata.root_volume)) {
      return Fail(DiskInvalid("managed root disk does not match its ownership metadata"));
    }
    ++root_disks;
  }
  if (root_disks != 1) return Fail(DiskInvalid("managed domain must have exactly one qcow2 vda root disk"));
  return {};
}

// The first failed check decides the error. CheckOwnership has to come before CheckMarkers, which
// uses the uuid without testing its form.
Result<void> CheckManagedMetadata(const xml::Element& domain, const ManagedMetadata& metadata) {
  std::optional<xml::Element> uuid_element = domain.FirstChild("uuid");
  // A domain without a uuid element gives an empty string here, which CheckOwnership then refuses.
  const std::string uuid = uuid_element ? uuid_element->Text() : std::string();
  if (Result<void> ok = CheckOwnership(uuid, metadata); !ok) return ok;
  if (Result<void> ok = CheckPlatformPolicy(metadata); !ok) return ok;
  if (Result<void> ok = CheckSnapshots(metadata); !ok) return ok;
  if (Result<void> ok = CheckMarkers(uuid, metadata); !ok) return ok;
  return CheckRootDisk(domain, metadata);
}

// Writes `metadata` as the only child of the document's <metadata> and
// serialises the document. The result is parsed once more, so libvirt is
// never handed a document this agent could not read back.
Result<std::string> WriteDomainDocument(xml::Document& document, const ManagedMetadata& metadata) {
  // The document had this element when it was parsed, so it can be missing only if the mutation
  // removed it.
  std::optional<xml::Element> metadata_element = document.Root().FirstChild("metadata");
  if (!metadata_element) return Fail(NewError("marshal Zarn Cloud domain metadata: domain has no metadata element"));
  WriteManagedMetadata(ReplaceManagedElement(*metadata_element), metadata);
  Result<std::string> text = document.Serialize();
  if (!text) return Fail(text.error());
  if (Result<xml::Document> reread = xml::Document::Parse(*text); !reread) {
    return Fail(Wrap("marshal Zarn Cloud domain metadata", reread.error()));
  }
  return text;
}

// A failure after the shutdown request: the guest may have stopped.
Error Uncertain(const Error& error) {
  // An error already marked uncertain is returned as it is, so the mark is not applied twice.
  return operation::IsUncertain(error) ? error : operation::MarkUncertain(error);
}

}  // namespace

// ---- reading ----

Result<InspectedDomain> InspectManagedDomain(std::string_view domain_xml) {
  Result<xml::Document> document = xml::Document::Parse(domain_xml);
  if (!document) return Fail(Wrap("parse libvirt domain XML", document.error()));
  // The document moves into the result before any element is taken from it, so the elements used
  // below belong to the document that the caller receives.
  InspectedDomain inspected{.document = std::move(*document), .metadata = std::nullopt};

  const xml::Element domain = inspected.document.Root();
  std::optional<xml::Element> metadata_element = domain.FirstChild("metadata");
  if (!metadata_element) return inspected;
  // Another tool's element first, or none at all: not ours, left alone.
  std::optional<xml::Element> managed = FindManagedElement(*metadata_element);
  if (!managed) return inspected;

  // From here on the domain counts as the agent's own. Damage is therefore an error and not
  // "unmanaged", which would make a broken machine look like a foreign one.
  Result<ManagedMetadata> metadata = ReadManagedMetadata(*managed);
  if (!metadata) return Fail(MetadataInvalid("Zarn Cloud domain metadata is invalid", metadata.error()));
  if (Result<void> valid = CheckManagedMetadata(domain, *metadata); !valid) return Fail(valid.error());
  inspected.metadata = std::move(*metadata);
  return inspected;
}

// For callers that need a managed domain: the empty result that InspectManagedDomain allows
// becomes a conflict here. The check also guarantees that the metadata is present when it is moved
// out below.
Result<ManagedDomainDocument> ParseManagedDomain(std::string_view domain_xml) {
  Result<InspectedDomain> inspected = InspectManagedDomain(domain_xml);
  if (!inspected) return Fail(inspected.error());
  if (!inspected->managed()) {
    return Fail(NewError(ErrConflict(), "managed_metadata_missing", "domain is not managed by Zarn Cloud"));
  }
  return ManagedDomainDocument{.document = std::move(inspected->document),
                               .metadata = std::move(*inspected->metadata)};
}

Result<ManagedDomain> RequireManagedDomain(const LibvirtApi& api, virDomainPtr domain) {
  // The INACTIVE flag asks for the definition that the next start will use, not that of the
  // running guest.
  std::optional<std::string> xml = TakeLibvirtString(api.virDomainGetXMLDesc(domain, VIR_DOMAIN_XML_INACTIVE));
  if (!xml) {
    return Fail(TranslateLibvirtError("read managed domain XML", CaptureLibvirtError(api, "virDomainGetXMLDesc")));
  }
  Result<ManagedDomainDocument> parsed = ParseManagedDomain(*xml);
  if (!parsed) return Fail(parsed.error());
  // Returns the text exactly as libvirt gave it, next to the metadata read from it, so a caller
  // can pass the same text on to a rewrite.
  return ManagedDomain{.xml = std::move(*xml), .metadata = std::move(parsed->metadata)};
}

// ---- rewriting ----

Result<std::string> MutateDomainDocument(std::string_view domain_xml, const DomainDocumentMutation& mutate) {
  Result<ManagedDomainDocument> parsed = ParseManagedDomain(domain_xml);
  if (!parsed) return Fail(parsed.error());
  // The mutation works on checked metadata and has to leave it valid: the checks are not repeated
  // before writing, and the next ParseManagedDomain would refuse the domain. If it fails, its
  // error is returned and nothing is written.
  if (Result<void> changed = mutate(parsed->document, parsed->metadata); !changed) return Fail(changed.error());
  return WriteDomainDocument(parsed->document, parsed->metadata);
}

// Hides the document from the callback, so that it can change the metadata and nothing else in the
// domain.
Result<std::string> MutateManagedMetadata(std::string_view domain_xml, const ManagedMetadataMutation& mutate) {
  return MutateDomainDocument(domain_xml,
                              [&](xml::Document&, ManagedMetadata& metadata) { return mutate(metadata); });
}

// ---- libvirt preconditions and power ----

Result<void> RequirePersistentWithoutSnapshots(const LibvirtApi& api, virDomainPtr domain) {
  // Comes first so that a domain the agent does not manage is refused before anything else is
  // asked about it. The three queries after it share one scheme: a negative value is a libvirt
  // failure, and zero or more is the answer.
  if (Result<ManagedDomain> managed = RequireManagedDomain(api, domain); !managed) return Fail(managed.error());

  const int persistent = api.virDomainIsPersistent(domain);
  if (persistent < 0) {
    return Fail(TranslateLibvirtError("check domain persistence", CaptureLibvirtError(api, "virDomainIsPersistent")));
  }
  if (persistent == 0) {
    return Fail(NewError(ErrConflict(), "persistent_vm_required", "operation requires a persistent VM"));
  }

  // Counts the snapshots that libvirt itself knows for the domain. The list in the agent's
  // metadata is not consulted here.
  const int snapshots = api.virDomainSnapshotNum(domain, 0);
  if (snapshots < 0) {
    return Fail(TranslateLibvirtError("check domain snapshots", CaptureLibvirtError(api, "virDomainSnapshotNum")));
  }
  if (snapshots > 0) {
    return Fail(NewError(ErrConflict(), "snapshots_present", "operation is blocked while snapshots exist"));
  }

  // A managed save image holds the guest's saved memory, from which the next start would resume
  // instead of booting with a changed definition.
  const int managed_save = api.virDomainHasManagedSaveImage(domain, 0);
  if (managed_save < 0) {
    return Fail(TranslateLibvirtError("check domain managed save image",
                                      CaptureLibvirtError(api, "virDomainHasManagedSaveImage")));
  }
  if (managed_save > 0) {
    return Fail(
        NewError(ErrConflict(), "managed_save_present", "operation is blocked while a managed save image exists"));
  }
  return {};
}

// A failure of the first query is returned as a plain error, because nothing has been asked of the
// guest yet. Every failure after the shutdown request is marked uncertain and reports was_running
// as true, so the caller knows that the guest was active and may have stopped since.
StopOutcome StopForDefinitionChange(const Context& ctx, const LibvirtApi& api, virDomainPtr domain) {
  const int active = api.virDomainIsActive(domain);
  if (active < 0) {
    return StopOutcome{
        .was_running = false,
        .error = TranslateLibvirtError("check domain activity", CaptureLibvirtError(api, "virDomainIsActive"))};
  }
  if (active == 0) return StopOutcome{};

  // Presses the virtual power button. The guest decides when, or whether, to react, so success
  // here means only that the request was made.
  if (api.virDomainShutdownFlags(domain, VIR_DOMAIN_SHUTDOWN_ACPI_POWER_BTN) < 0) {
    // Must be captured before the next query, because libvirt keeps only the last error of the
    // thread.
    const Error request_failure = CaptureLibvirtError(api, "virDomainShutdownFlags");
    const int still_active = api.virDomainIsActive(domain);
    // 1 means still running and -1 means unknown, and both end in failure. Only 0 shows that the
    // guest is down in spite of the failed request.
    if (still_active != 0) {
      std::optional<Error> query_failure;
      if (still_active < 0) query_failure = CaptureLibvirtError(api, "virDomainIsActive");
      // The join is dereferenced without a test because request_failure is always part of it;
      // query_failure is added only when the second query failed too.
      const Error failure = *Join({request_failure, query_failure});
      return StopOutcome{.was_running = true,
                         .error = Uncertain(MutationLibvirtError("request guest shutdown", failure))};
    }
    // The guest went down anyway: wait for libvirt to report it shut off.
  }

  if (Result<void> stopped = WaitForShutoff(ctx, api, domain); !stopped) {
    return StopOutcome{.was_running = true, .error = Uncertain(stopped.error())};
  }
  return StopOutcome{.was_running = true, .error = std::nullopt};
}

// Asks first and sleeps afterwards, so a guest that is already off returns at once. Any other
// state, paused or shutting down included, means another round. The loop has no limit of its own:
// apart from a failed query, only a failed Sleep ends it early, so the caller's context must bring
// the deadline.
Result<void> WaitForShutoff(const Context& ctx, const LibvirtApi& api, virDomainPtr domain) {
  while (true) {
    int state = VIR_DOMAIN_NOSTATE;
    int reason = 0;
    if (api.virDomainGetState(domain, &state, &reason, 0) < 0) {
      return Fail(TranslateLibvirtError("wait for shutdown", CaptureLibvirtError(api, "virDomainGetState")));
    }
    if (state == VIR_DOMAIN_SHUTOFF) return {};
    if (Result<void> slept = Sleep(ctx, kShutoffPollInterval); !slept) return Fail(slept.error());
  }
}

// ---- the operation's expected state ----

Result<operation::ExpectedState> CheckExpectedMutationState(const std::optional<operation::ExpectedState>& state,
                                                            std::string_view kind) {
  // A missing state, one recorded for another kind of operation and one with a malformed
  // transition id give the same error, so a mutation does not go ahead without a usable
  // descriptor.
  if (!state || state->kind != kind || !Matches(state->transition_id, Patterns().operation_id)) {
    return Fail(NewError(ErrConflict(), "reconciliation_descriptor_missing",
                         "durable mutation reconciliation descriptor is missing"));
  }
  return *state;
}

// Takes the state from the context and applies the same rule as for a state that the caller holds
// itself.
Result<operation::ExpectedState> ExpectedMutationState(const Context& ctx, std::string_view kind) {
  return CheckExpectedMutationState(operation::ExpectedStateFromContext(ctx), kind);
}

Result<Domain> DomainByUUID(const Context& ctx, const LibvirtApi& api, virConnectPtr conn, std::string_view uuid) {
  // An ended context and a malformed uuid are both refused before libvirt is called.
  if (std::optional<Error> ended = ctx.Err()) return Fail(*ended);
  if (!RE2::FullMatch(uuid, Patterns().uuid)) {
    return Fail(NewError(ErrInvalidRequest(), "invalid_uuid", "uuid must be canonical"));
  }
  // A string_view need not end in a null byte, which the C function requires, so the text is
  // copied.
  const std::string uuid_text(uuid);
  // Takes over the reference that the lookup hands to its caller, so the early return below needs
  // no release of its own.
  Domain domain = OwnDomain(api, api.virDomainLookupByUUIDString(conn, uuid_text.c_str()));
  if (!domain) {
    return Fail(TranslateLibvirtError("lookup domain by UUID", CaptureLibvirtError(api, "virDomainLookupByUUIDString")));
  }
  // Finding the domain is not enough: it must also pass all metadata checks. The metadata is
  // dropped here, and a caller that needs it reads it again.
  if (Result<ManagedDomain> managed = RequireManagedDomain(api, domain.get()); !managed) {
    return Fail(managed.error());
  }
  return domain;
}

}  // namespace zarn::hypervisor
