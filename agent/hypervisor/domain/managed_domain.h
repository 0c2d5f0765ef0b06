// Managed domain documents: proving that a libvirt domain is one this agent
// created and still owns, rewriting its definition together with the managed
// metadata element, and the small libvirt steps every reconfiguration of an
// existing machine shares.
//
//   Result<ManagedDomain> managed = RequireManagedDomain(api, domain.get());
//   if (!managed) return Fail(managed.error());       // "managed_metadata_missing", ...
//   Result<std::string> xml = MutateManagedMetadata(managed->xml, [&](ManagedMetadata& m) -> Result<void> {
//     m.settings_transition_id = operation_id;
//     return {};
//   });
//   // ... the caller defines *xml with virDomainDefineXML and handles that.
//
// Contract:
//   - A domain is managed only when the first element child of libvirt's
//     <metadata> is the managed element (domain/managed_element.h). A domain without
//     <metadata>, or whose <metadata> starts with another tool's element, is
//     not managed: InspectManagedDomain says so without error; every other
//     helper refuses it ("managed_metadata_missing").
//   - A managed element is only accepted when it is complete and consistent
//     (ownership, names, platform policy, snapshots, markers, root disk);
//     each refusal is an ErrConflict hypervisor error, "managed_metadata_invalid"
//     or "managed_disk_invalid", with a fixed message.
//   - The mutations change text only: they never call libvirt. The rewritten
//     document keeps everything libvirt wrote; the managed element becomes
//     the only child of <metadata> (other tools' metadata is dropped).
//   - Only StopForDefinitionChange changes the host; its failures after the
//     shutdown request are uncertain outcomes (operation::IsUncertain).
//   - Functions that call libvirt take the table and a handle explicitly, so
//     tests can run them against a table of fakes; handles stay owned by the
//     caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/hypervisor/domain/managed_metadata.h"
#include "agent/hypervisor/domain/xml_document.h"
#include "agent/hypervisor/libvirt/api.h"
#include "agent/hypervisor/libvirt/handles.h"
#include "agent/operation/expected_state.h"
#include "base/context/context.h"
#include "base/error.h"

namespace zarn::hypervisor {

// A parsed domain document and, when the domain is managed, its decoded
// managed element.
struct InspectedDomain {
  xml::Document document;
  std::optional<ManagedMetadata> metadata;  // present exactly when managed

  bool managed() const { return metadata.has_value(); }
};

// Parses a domain XML text and validates its managed element. Fails with
// "parse libvirt domain XML: <error>" for text that does not parse, and
// with ErrConflict "managed_metadata_invalid" / "managed_disk_invalid" for
// a managed element or root disk that does not hold together. A domain that
// is not managed is no error: the result has no metadata.
Result<InspectedDomain> InspectManagedDomain(std::string_view domain_xml);

// A parsed managed domain document and its managed element.
struct ManagedDomainDocument {
  xml::Document document;
  ManagedMetadata metadata;
};

// InspectManagedDomain, where a domain that is not managed fails with
// ErrConflict "managed_metadata_missing" ("domain is not managed by Zarn
// Cloud").
Result<ManagedDomainDocument> ParseManagedDomain(std::string_view domain_xml);

// The persistent definition of a managed domain and its managed element.
struct ManagedDomain {
  std::string xml;  // the inactive domain XML, as libvirt returned it
  ManagedMetadata metadata;
};

// Reads the domain's inactive (persistent) XML and checks it with
// ParseManagedDomain, whose error is returned unchanged. A libvirt failure
// is translated with "read managed domain XML".
Result<ManagedDomain> RequireManagedDomain(const LibvirtApi& api, virDomainPtr domain);

// A change of a managed domain's document and managed element. An error
// stops the rewrite and is returned unchanged.
using DomainDocumentMutation = std::function<Result<void>(xml::Document& document, ManagedMetadata& metadata)>;
// A change of the managed element alone.
using ManagedMetadataMutation = std::function<Result<void>(ManagedMetadata& metadata)>;

// Parses `domain_xml` (ParseManagedDomain, error unchanged), applies
// `mutate`, writes the element back as the only child of <metadata> and
// returns the new domain XML. The caller defines it with libvirt. Fails
// with "marshal Zarn Cloud domain metadata: <error>" when the element
// cannot be written, or the document's serialisation error.
Result<std::string> MutateDomainDocument(std::string_view domain_xml, const DomainDocumentMutation& mutate);

// MutateDomainDocument with a mutation that sees only the managed element:
// for metadata-only changes (snapshot entries, firewall, markers).
Result<std::string> MutateManagedMetadata(std::string_view domain_xml, const ManagedMetadataMutation& mutate);

// The precondition of the operations that change a managed disk, checked in
// this order: the domain is managed (RequireManagedDomain), persistent
// (ErrConflict "persistent_vm_required"), has no libvirt snapshot
// (ErrConflict "snapshots_present"; the agent's own snapshot entries do not
// count) and no managed save image (ErrConflict "managed_save_present").
// libvirt failures are translated with "check domain persistence", "check
// domain snapshots" and "check domain managed save image".
Result<void> RequirePersistentWithoutSnapshots(const LibvirtApi& api, virDomainPtr domain);

// What StopForDefinitionChange did: whether the domain was running when it
// was asked, and the failure, if any.
struct StopOutcome {
  bool was_running = false;
  std::optional<Error> error;
};

// Stops a running domain before its definition changes: asks the guest to
// shut down through the ACPI power button and waits (WaitForShutoff) until
// it is shut off. Bounded only by `ctx`: a guest that ignores the request
// runs until the context ends. A stopped domain gives was_running false at
// once and no shutdown request. A failure of the first activity check is
// translated ("check domain activity", was_running false); every failure
// after the shutdown request has was_running true and is an uncertain
// outcome, since the guest may have stopped.
StopOutcome StopForDefinitionChange(const Context& ctx, const LibvirtApi& api, virDomainPtr domain);

// How often WaitForShutoff reads the domain's state.
inline constexpr std::chrono::milliseconds kShutoffPollInterval{500};

// Reads the domain's state at once and then every kShutoffPollInterval
// until it is shut off (success) or `ctx` ends (its error). The first read
// happens even when `ctx` has already ended. A failed read is translated
// with "wait for shutdown".
Result<void> WaitForShutoff(const Context& ctx, const LibvirtApi& api, virDomainPtr domain);

// The expected state the journal put into the operation's context
// (operation::ExpectedStateFromContext), when it is of `kind` and its
// transition id is a valid operation id; otherwise ErrConflict
// "reconciliation_descriptor_missing". A mutation that must leave
// reconciliation evidence refuses to start without it.
Result<operation::ExpectedState> ExpectedMutationState(const Context& ctx, std::string_view kind);
// The same check on a given (possibly absent) expected state.
Result<operation::ExpectedState> CheckExpectedMutationState(const std::optional<operation::ExpectedState>& state,
                                                            std::string_view kind);

// The managed domain with this UUID, checked in this order: an ended
// context gives its error and no libvirt call; a UUID that is not canonical
// (either case) gives ErrInvalidRequest "invalid_uuid"; a failed lookup is
// translated with "lookup domain by UUID" (a missing domain is
// "vm_not_found"); a domain that is not managed gives RequireManagedDomain's
// error unchanged, its handle released. The returned
// handle is the caller's.
Result<Domain> DomainByUUID(const Context& ctx, const LibvirtApi& api, virConnectPtr conn, std::string_view uuid);

}  // namespace zarn::hypervisor
