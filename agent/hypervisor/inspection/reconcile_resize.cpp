/*
 * Judges a resize in two stages, either of which can end the run. ReconcileResizeResources opens
 * the root context, validates the root volume and hands marker, definition and capacity to
 * ReconcileResizeObservation; it goes on only when that verdict is a concluded success. The
 * lifecycle markers are then validated before LifecycleVerdict compares them with the domain, and
 * a last state read supplies the status of the success result. Negative findings travel as
 * evidence values, while failed libvirt reads travel as the Error of the Result.
 */
#include "agent/hypervisor/inspection/reconcile_resize.h"

#include <optional>
#include <string>

#include "agent/hypervisor/inspection/expected_evidence.h"
#include "agent/hypervisor/libvirt/error.h"
#include "agent/hypervisor/libvirt/error_translation.h"
#include "agent/hypervisor/libvirt/handles.h"
#include "agent/hypervisor/lifecycle/adapter.h"
#include "agent/hypervisor/reconfigure/resize_document.h"
#include "agent/hypervisor/snapshot/root_context.h"
#include "agent/hypervisor/storage/references.h"

namespace zarn::hypervisor {
namespace {

constexpr std::string_view kPartiallyResized = "resources_partially_resized";

OperationEvidence PartiallyResized(std::string_view message) {
  return ResolvedExpectedFailure(std::string(kPartiallyResized), std::string(message));
}

// Call this directly after the failed call: libvirt keeps only the last error, so another libvirt
// call in between could replace the one captured here.
Error TranslatedRead(const LibvirtApi& api, std::string_view call, std::string_view step) {
  return TranslateLibvirtError(step, CaptureLibvirtError(api, call));
}

// Matches exactly, so an empty or unknown marker such as "asleep" is refused.
bool ValidLifecycleMarkers(const ManagedMetadata& metadata) {
  const std::string& power = metadata.resources_transition_original_power;
  const std::string& autostart = metadata.resources_transition_original_autostart;
  return (power == kOriginalPowerRunning || power == kOriginalPowerStopped) &&
         (autostart == kOriginalAutostartEnabled || autostart == kOriginalAutostartDisabled);
}

// The lifecycle verdict of a committed resize: std::nullopt when the domain
// is where its markers say it should be.
Result<std::optional<OperationEvidence>> LifecycleVerdict(const LibvirtApi& api, virDomainPtr domain,
                                                          const operation::ExpectedState& expected,
                                                          const ManagedMetadata& metadata, uint64_t capacity) {
  // Each marker is reduced to a bool, so an unknown value would read as stopped or disabled.
  // ReconcileResizeResources therefore runs ValidLifecycleMarkers first.
  const bool was_running = metadata.resources_transition_original_power == kOriginalPowerRunning;
  const bool autostart = metadata.resources_transition_original_autostart == kOriginalAutostartEnabled;
  int autostart_now = 0;
  if (api.virDomainGetAutostart(domain, &autostart_now) < 0) {
    return Fail(TranslatedRead(api, "virDomainGetAutostart", "reconcile resized domain autostart"));
  }
  // Autostart is judged before activity, so a domain with both wrong reports the autostart
  // message.
  if ((autostart_now == 1) != autostart) {
    return std::optional(PartiallyResized("persistent resources committed but domain autostart was not preserved"));
  }
  const int active = api.virDomainIsActive(domain);
  // The negative value has to leave here: below, an originally stopped domain with any value but 0
  // would be reported as having become active.
  if (active < 0) return Fail(TranslatedRead(api, "virDomainIsActive", "reconcile resized domain activity"));
  if (!was_running) {
    if (active == 0) return std::optional<OperationEvidence>();
    return std::optional(
        PartiallyResized("persistent resources committed but the originally stopped domain became active"));
  }
  if (active == 0) {
    return std::optional(
        PartiallyResized("persistent resources committed but the required cold restart has not completed"));
  }
  // With flags 0 an active domain yields its live definition, which can still show the old
  // resources after the persistent one was changed, until the restart.
  std::optional<std::string> live = TakeLibvirtString(api.virDomainGetXMLDesc(domain, 0));
  if (!live) return Fail(TranslatedRead(api, "virDomainGetXMLDesc", "reconcile live resized domain definition"));
  Result<bool> live_matches = ResizeLiveDocumentMatchesExpected(*live, expected, capacity, was_running, autostart);
  if (!live_matches) {
    // A failed comparison is no proof of a partial resize. ExpectedEvidenceError either passes the
    // error on or turns it into inconclusive evidence, which then becomes the final verdict.
    Result<OperationEvidence> dropped = ExpectedEvidenceError(live_matches.error());
    if (!dropped) return Fail(dropped.error());
    return std::optional(std::move(*dropped));
  }
  if (*live_matches) return std::optional<OperationEvidence>();
  return std::optional(
      PartiallyResized("persistent resources committed but the active domain does not expose the target resources"));
}

}  // namespace

OperationEvidence ReconcileResizeObservation(const operation::ExpectedState& expected, std::string_view marker,
                                             const xml::Document& definition, const ManagedMetadata& metadata,
                                             uint64_t capacity_bytes) {
  // The marker chooses which values to compare. For a resize from 2048 to 4096 MiB, the own marker
  // with 4096 succeeds and a different marker with 2048 is inconclusive; the own marker with 2048,
  // or a different one with 4096, falls through to the partial failure.
  const bool committed = marker == expected.transition_id;
  if (committed && ManagedDefinitionMatchesResources(definition, metadata, capacity_bytes, TargetResources(expected))) {
    return OperationEvidence::Succeeded("");
  }
  if (!committed &&
      ManagedDefinitionMatchesResources(definition, metadata, capacity_bytes, SourceResources(expected))) {
    return OperationEvidence{};
  }
  return PartiallyResized("host evidence shows a partial or conflicting resource resize");
}

Result<OperationEvidence> ReconcileResizeResources(const LibvirtApi& api, virConnectPtr conn, virDomainPtr domain,
                                                   const operation::Record& record) {
  const operation::ExpectedState& expected = *record.expected_state;
  Result<ManagedRootContext> root = OpenManagedRootContext(api, conn, domain);
  if (!root) return ExpectedEvidenceError(root.error());
  Result<virStorageVolInfo> volume = ValidateQCOW2Volume(api, root->root_volume.get(), 0);
  if (!volume) return ExpectedEvidenceError(volume.error());
  const ManagedMetadata& metadata = root->metadata;
  // The capacity comes from the volume and not from the definition, so a disk that grew while the
  // definition stayed as it was matches neither the source nor the target.
  OperationEvidence observed = ReconcileResizeObservation(expected, metadata.resources_transition_id, root->document,
                                                          metadata, volume->capacity);
  if (!observed.concluded || !observed.succeeded) return observed;
  if (!ValidLifecycleMarkers(metadata)) {
    return PartiallyResized("resized resources do not contain valid original lifecycle markers");
  }
  Result<std::optional<OperationEvidence>> lifecycle =
      LifecycleVerdict(api, domain, expected, metadata, volume->capacity);
  if (!lifecycle) return Fail(lifecycle.error());
  if (*lifecycle) return std::move(**lifecycle);

  int state = 0;
  int reason = 0;
  // This read only fills the status of the result; the verdict already stands, yet a failure here
  // still turns the answer into an error.
  if (api.virDomainGetState(domain, &state, &reason, 0) < 0) {
    return Fail(TranslatedRead(api, "virDomainGetState", "reconcile resized domain state"));
  }
  const bool originally_running = metadata.resources_transition_original_power == kOriginalPowerRunning;
  return ResolvedExpectedSuccess(
      ResizedResourcesResult(record.resource_id, expected, MapDomainState(state), originally_running));
}

}  // namespace zarn::hypervisor
