/*
 * Runs the agent's machine, snapshot, catalog, storage and firewall operations over one libvirt
 * connection. Apart from Ping, each operation hands its work to a free function, together with the
 * caller's context, the API, the connection and whatever else that work needs from the local
 * configuration or the traffic store. Those members are set once in the constructor and no method
 * here changes them, so calls share them without depending on an earlier call. Errors travel back
 * as Result values, unchanged by this layer. Only Capabilities checks the connection first; the
 * other operations go straight to their function.
 */
#include "agent/hypervisor/backend/libvirt_backend.h"

#include <memory>
#include <utility>

#include "agent/hypervisor/catalog/deletion.h"
#include "agent/hypervisor/catalog/import.h"
#include "agent/hypervisor/catalog/listing.h"
#include "agent/hypervisor/catalog/source_client.h"
#include "agent/hypervisor/catalog/update.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/inspection/inspect.h"
#include "agent/hypervisor/libvirt/error.h"
#include "agent/hypervisor/libvirt/error_translation.h"
#include "agent/hypervisor/lifecycle/adapter.h"
#include "agent/hypervisor/lifecycle/create.h"
#include "agent/hypervisor/lifecycle/delete.h"
#include "agent/hypervisor/libvirt/event_loop.h"
#include "agent/hypervisor/reconfigure/firewall.h"
#include "agent/hypervisor/reconfigure/metrics.h"
#include "agent/hypervisor/reconfigure/network_change.h"
#include "agent/hypervisor/reconfigure/network_state.h"
#include "agent/hypervisor/reconfigure/reinstall.h"
#include "agent/hypervisor/reconfigure/service_state.h"
#include "agent/hypervisor/reconfigure/rescue.h"
#include "agent/hypervisor/reconfigure/rescue_exit.h"
#include "agent/hypervisor/reconfigure/resize.h"
#include "agent/hypervisor/reconfigure/settings_change.h"
#include "agent/hypervisor/snapshot/create.h"
#include "agent/hypervisor/snapshot/delete.h"
#include "agent/hypervisor/snapshot/restore.h"
#include "agent/hypervisor/storage/pool_configuration.h"
#include "agent/operation/record.h"
#include "base/time/time.h"

namespace zarn::hypervisor {
namespace {

// The snapshot operations on the backend's connection, woken by the
// process's job-completed events.
SnapshotHost SnapshotHostOf(const LibvirtBackend& backend) {
  // Built afresh for each snapshot call and holding the backend's own connection, so it should not
  // outlive the backend's use of that connection. The configured agent timeout travels with the
  // flag saying whether libvirt can take a response timeout, since the number alone doesn't tell
  // whether it can be applied.
  return SnapshotHost{.api = backend.api(),
                      .conn = backend.connection(),
                      .events = DomainJobEvents(),
                      .clock = SystemClock(),
                      .guest_agent_timeout_seconds = backend.local().guest_agent_timeout_seconds,
                      .response_timeout_supported = backend.guest_agent_response_timeout_supported(),
                      .timing = kBackupWaitTiming};
}

}  // namespace

// The response timeout needs both ends of the connection: the client library must have the call
// and the daemon must understand it. One side below the threshold is enough to turn it off, even
// if the other is far newer. libvirt packs a version as major * 1000000 + minor * 1000 + release,
// so 10.2.0 is 10002000 and a plain >= orders versions correctly. The traffic store may be null;
// CreateVM then refuses, while the other operations are still attempted.
LibvirtBackend::LibvirtBackend(const LibvirtApi& api, virConnectPtr conn, LocalConfig local,
                               std::shared_ptr<TrafficStore> traffic, unsigned long local_version,
                               unsigned long daemon_version)
    : api_(api),
      conn_(conn),
      local_(std::move(local)),
      traffic_(std::move(traffic)),
      daemon_version_(daemon_version),
      guest_agent_response_timeout_supported_(local_version >= kGuestAgentResponseTimeoutVersion &&
                                              daemon_version >= kGuestAgentResponseTimeoutVersion) {}

// Separates three failures: a context that has already ended, a liveness check that itself failed,
// and a connection known to be dead. Success means only that the connection was alive at that
// moment; a later call can still find it gone.
Result<void> LibvirtBackend::Ping(const Context& ctx) {
  // Comes before the libvirt call, so a cancelled or expired request gets its own error and not
  // one about the connection.
  if (std::optional<Error> ended = ctx.Err()) return Fail(*ended);
  // libvirt answers 1 for alive, 0 for dead and -1 when it could not find out, so the result can't
  // be treated as a boolean: -1 would count as true.
  const int alive = api_.virConnectIsAlive(conn_);
  // The error is captured right after the failing call because libvirt keeps only the last error
  // of a thread, and another libvirt call could replace it.
  if (alive < 0) return Fail(TranslateLibvirtError("ping", CaptureLibvirtError(api_, "virConnectIsAlive")));
  // A 0 is a valid answer and not a failed call, so there is no libvirt error to translate and the
  // error is made here.
  if (alive == 0) return Fail(NewError(ErrUnavailable(), "libvirt_unavailable", "libvirt connection is not alive"));
  return {};
}

Result<hypervisor::Capabilities> LibvirtBackend::Capabilities(const Context& ctx) {
  // A dead connection is reported as such before any capability is gathered, with the same error a
  // caller of Ping would get.
  if (Result<void> alive = Ping(ctx); !alive) return Fail(alive.error());
  return ReportCapabilities(ctx, api_, conn_, local_);
}

Result<std::vector<VMMetadata>> LibvirtBackend::ListVMs(const Context& ctx) {
  return ListManagedVMs(ctx, api_, conn_);
}

Result<VMState> LibvirtBackend::GetVMState(const Context& ctx, const std::string& uuid) {
  return ReadVMState(ctx, api_, conn_, uuid);
}

Result<VMMetadata> LibvirtBackend::GetVMMetadata(const Context& ctx, const std::string& uuid) {
  return ReadVMMetadata(ctx, api_, conn_, uuid);
}

Result<VMState> LibvirtBackend::Power(const Context& ctx, const std::string& uuid, const PowerRequest& request) {
  return PowerVM(ctx, api_, conn_, uuid, request);
}

Result<ConsoleSession> LibvirtBackend::GetConsole(const Context& ctx, const std::string& uuid) {
  return FindVMConsole(ctx, api_, conn_, uuid);
}

Result<LocalNetworkSource> LibvirtBackend::ResolveNetworkSelector(const Context& ctx, const std::string& selector) {
  // The probe object stays in scope until the call below has returned, so the view taken with
  // AsProbe can refer to it. Don't fold it into a helper that returns only the view.
  const HostNetworkProbe networks(api_, conn_);
  return hypervisor::ResolveNetworkSelector(ctx, selector, networks.AsProbe());
}

Result<Snapshot> LibvirtBackend::CreateSnapshot(const Context& ctx, const std::string& uuid,
                                                const SnapshotRequest& request) {
  // The namespace is spelled out because inside a member function the plain name finds the method
  // itself and hides the free function of the same name. The same holds for the other calls
  // written this way.
  return hypervisor::CreateSnapshot(ctx, SnapshotHostOf(*this), uuid, request);
}

Result<std::vector<Snapshot>> LibvirtBackend::ListSnapshots(const Context& ctx, const std::string& uuid) {
  return hypervisor::ListSnapshots(ctx, SnapshotHostOf(*this), uuid);
}

Result<SnapshotMutationResult> LibvirtBackend::DeleteSnapshot(const Context& ctx, const std::string& uuid,
                                                              const std::string& snapshot_key,
                                                              const SnapshotMutationRequest& request) {
  // Deletion and restoring take the API and connection directly; only creating and listing
  // snapshots go through SnapshotHostOf, with its job events, clock and agent timeouts.
  return hypervisor::DeleteSnapshot(ctx, api_, conn_, uuid, snapshot_key, request);
}

Result<SnapshotMutationResult> LibvirtBackend::RestoreSnapshot(const Context& ctx, const std::string& uuid,
                                                               const std::string& snapshot_key,
                                                               const SnapshotMutationRequest& request) {
  return hypervisor::RestoreSnapshot(ctx, api_, conn_, uuid, snapshot_key, request);
}

Result<VMMetadata> LibvirtBackend::UpdateSettings(const Context& ctx, const std::string& uuid,
                                                const SettingsRequest& request) {
  return hypervisor::UpdateSettings(ctx, api_, conn_, uuid, request);
}

Result<VMMetadata> LibvirtBackend::ChangeNetwork(const Context& ctx, const std::string& uuid,
                                               const ChangeNetworkRequest& request) {
  // As in ResolveNetworkSelector, the probe object must live until the change has finished.
  const HostNetworkProbe networks(api_, conn_);
  return hypervisor::ChangeNetwork(ctx, api_, conn_, networks.AsProbe(), uuid, request);
}

Result<ResizeResourcesResult> LibvirtBackend::ResizeResources(const Context& ctx, const std::string& uuid,
                                                             const ResizeResourcesRequest& request) {
  return hypervisor::ResizeResources(ctx, api_, conn_, uuid, request);
}

Result<VMMetadata> LibvirtBackend::Reinstall(const Context& ctx, const std::string& uuid,
                                             const ReinstallRequest& request) {
  return hypervisor::Reinstall(ctx, api_, conn_, uuid, request);
}

Result<RescueState> LibvirtBackend::GetRescue(const Context& ctx, const std::string& uuid) {
  return hypervisor::GetRescue(ctx, api_, conn_, uuid);
}

Result<RescueState> LibvirtBackend::EnterRescue(const Context& ctx, const std::string& uuid,
                                                const RescueRequest& request) {
  return hypervisor::EnterRescue(ctx, api_, conn_, uuid, request);
}

Result<RescueState> LibvirtBackend::ForceStartRescue(const Context& ctx, const std::string& uuid,
                                                     const ForceRescueStartRequest& request) {
  return hypervisor::ForceStartRescue(ctx, api_, conn_, uuid, request);
}

Result<RescueState> LibvirtBackend::ExitRescue(const Context& ctx, const std::string& uuid,
                                               const ExitRescueRequest& request) {
  return hypervisor::ExitRescue(ctx, api_, conn_, uuid, request);
}

Result<VMMetadata> LibvirtBackend::CreateVM(const Context& ctx, const CreateVMRequest& request) {
  // Checked before anything else, so a host without a traffic store refuses the creation with
  // nothing started. It also guards the dereference of traffic_ below, which would be undefined on
  // a null pointer.
  if (traffic_ == nullptr) {
    return Fail(NewError(ErrUnavailable(), "traffic_state_unavailable", "durable traffic state could not be opened"));
  }
  const HostNetworkProbe networks(api_, conn_);
  // Borrows the probe, the configuration and the traffic store for the length of this one call;
  // networks is declared first so that it outlives the host.
  const VMCreationHost host{
      .api = api_, .conn = conn_, .local = local_, .traffic = *traffic_, .network_probe = networks.AsProbe()};
  return hypervisor::CreateVM(ctx, host, request);
}

Result<DeleteVMResult> LibvirtBackend::DeleteVM(const Context& ctx, const std::string& uuid,
                                                const DeleteVMRequest& request) {
  // The store is passed as a pointer that may be null, unlike in CreateVM, so a missing traffic
  // store does not stop a deletion at this level.
  return hypervisor::DeleteVM(ctx, api_, conn_, local_, traffic_.get(), uuid, request);
}

Result<DeleteVMResult> LibvirtBackend::ForceDeleteVM(const Context& ctx, const std::string& uuid,
                                                     const ForceDeleteVMRequest& request) {
  return hypervisor::ForceDeleteVM(ctx, api_, conn_, local_, traffic_.get(), uuid, request);
}

Result<StorageConfigurationResult> LibvirtBackend::ConfigureStorage(const Context& ctx,
                                                                    const StorageConfigurationRequest& request) {
  // Gets only the allowed path roots and the lock file path, not the whole local configuration.
  return ConfigureStoragePools(ctx, api_, conn_, local_.storage_path_roots, local_.storage_configuration_lock_path,
                               request);
}

Result<std::vector<ImageTemplate>> LibvirtBackend::ListTemplates(const Context& ctx) {
  return hypervisor::ListTemplates(ctx, api_, conn_);
}

Result<std::vector<RescueTemplate>> LibvirtBackend::ListRescueTemplates(const Context& ctx) {
  return hypervisor::ListRescueTemplates(ctx, api_, conn_);
}

Result<std::vector<UserISO>> LibvirtBackend::ListUserISOs(const Context& ctx, int64_t owner_id) {
  // The owner is part of the request here and in DeleteUserISO, while templates and rescue
  // templates are listed and deleted without one.
  return hypervisor::ListUserISOs(ctx, api_, conn_, owner_id);
}

Result<ImageTemplate> LibvirtBackend::UpdateTemplate(const Context& ctx, const std::string& template_id,
                                                     const UpdateTemplateRequest& request) {
  return hypervisor::UpdateTemplate(ctx, api_, conn_, template_id, request);
}

Result<void> LibvirtBackend::DeleteTemplate(const Context& ctx, const std::string& template_id) {
  return hypervisor::DeleteTemplate(ctx, api_, conn_, template_id);
}

Result<void> LibvirtBackend::DeleteRescueTemplate(const Context& ctx, const std::string& rescue_id) {
  return hypervisor::DeleteRescueTemplate(ctx, api_, conn_, rescue_id);
}

Result<void> LibvirtBackend::DeleteUserISO(const Context& ctx, const std::string& iso_id, int64_t owner_id) {
  return hypervisor::DeleteUserISO(ctx, api_, conn_, iso_id, owner_id);
}

Result<ImageTemplate> LibvirtBackend::ImportTemplate(const Context& ctx, const ImportTemplateRequest& request) {
  // Each import gets its own source, owned by this function and released on return, whether the
  // import succeeds or fails. The import only borrows it, so it must not keep the reference beyond
  // the call.
  const std::unique_ptr<ImageSource> source = NewImageSource();
  return hypervisor::ImportTemplate(ctx, api_, conn_, *source, request);
}

Result<RescueTemplate> LibvirtBackend::ImportRescueTemplate(const Context& ctx,
                                                           const ImportRescueTemplateRequest& request) {
  const std::unique_ptr<ImageSource> source = NewImageSource();
  return hypervisor::ImportRescueTemplate(ctx, api_, conn_, *source, request);
}

Result<UserISO> LibvirtBackend::ImportUserISO(const Context& ctx, const ImportUserISORequest& request) {
  const std::unique_ptr<ImageSource> source = NewImageSource();
  return hypervisor::ImportUserISO(ctx, api_, conn_, *source, request);
}

Result<void> LibvirtBackend::SetNetworkState(const Context& ctx, const std::string& uuid, bool enabled,
                                             const NetworkStateRequest& request) {
  // One method serves both directions; enabled chooses between them, and only success or an error
  // comes back. SetServiceState has the same shape but returns the machine's state.
  return hypervisor::SetNetworkState(ctx, api_, conn_, uuid, enabled, request);
}

Result<VMState> LibvirtBackend::SetServiceState(const Context& ctx, const std::string& uuid, bool enabled,
                                                const ServiceStateRequest& request) {
  return hypervisor::SetServiceState(ctx, api_, conn_, uuid, enabled, request);
}

Result<Metrics> LibvirtBackend::GetMetrics(const Context& ctx, const std::string& uuid) {
  // Passes the clock and not a fixed time, so the reading can take its own time stamps. The
  // traffic pointer may be null here too.
  return hypervisor::GetMetrics(ctx, MetricsHost{api_, conn_, traffic_.get(), SystemClock()}, uuid);
}

Result<std::vector<DailyTraffic>> LibvirtBackend::GetDailyTraffic(const Context& ctx, const std::string& uuid,
                                                                  int days) {
  return hypervisor::GetDailyTraffic(ctx, MetricsHost{api_, conn_, traffic_.get(), SystemClock()}, uuid, days);
}

Result<FirewallPolicy> LibvirtBackend::GetFirewall(const Context& ctx, const std::string& uuid) {
  // Reads the policy back from the host; after a successful application it encodes to the same
  // JSON that ApplyFirewall returned, digest included.
  return hypervisor::GetFirewall(ctx, api_, conn_, uuid);
}

Result<FirewallPolicy> LibvirtBackend::ApplyFirewall(const Context& ctx, const std::string& uuid,
                                                     const FirewallPolicy& policy) {
  // The revision does not have to grow: with revision 3 in place, applying revision 2 replaces it.
  // If the machine's filter is missing, the call fails with firewall_filter_missing and does not
  // create one. The returned policy carries the computed digest.
  return hypervisor::ApplyFirewall(ctx, api_, conn_, uuid, policy);
}

Result<OperationInspection> LibvirtBackend::InspectOperation(const Context& ctx, const operation::Record& record) {
  const InspectionHost host{api_, conn_, local_, traffic_.get()};
  // The wall clock is read once and passed as Unix seconds, so the inspection of a record works
  // from a single moment handed in by the caller.
  return hypervisor::InspectOperation(ctx, host, record, UnixSeconds(SystemClock().Now()));
}

}  // namespace zarn::hypervisor
