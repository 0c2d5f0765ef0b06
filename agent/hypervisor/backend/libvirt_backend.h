// LibvirtBackend: the Hypervisor of one libvirt connection, over the
// host-local settings it reads (LocalConfig, local_config.h).
//
// Each session of the managed connection (libvirt/connection.h) has one
// backend bound to that session's connection; the session's teardown, not
// the backend, closes the connection (the backend's Close is the inherited
// no-op, so nothing can close a connection twice). Operations whose
// features are not built yet answer UnsupportedOperation (hypervisor.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/hypervisor/hypervisor.h"
#include "agent/hypervisor/libvirt/api.h"
#include "agent/hypervisor/local_config.h"
#include "agent/hypervisor/storage/traffic_store.h"
#include "base/context/context.h"
#include "base/error.h"

namespace zarn::hypervisor {

// The first libvirt version (5.10.0) whose guest-agent calls take a
// response time-out.
inline constexpr unsigned long kGuestAgentResponseTimeoutVersion = 5010000;

class LibvirtBackend : public UnimplementedHypervisor {
 public:
  // `conn` stays owned by the session; `api` must outlive the backend.
  // `traffic` is the process's one traffic store, shared by the backends of
  // every session. The guest agent's response time-out is set only when
  // both the local library and the daemon are at least
  // kGuestAgentResponseTimeoutVersion.
  LibvirtBackend(const LibvirtApi& api, virConnectPtr conn, LocalConfig local, std::shared_ptr<TrafficStore> traffic,
                 unsigned long local_version, unsigned long daemon_version);

  const LibvirtApi& api() const { return api_; }
  virConnectPtr connection() const { return conn_; }
  const LocalConfig& local() const { return local_; }
  TrafficStore* traffic() const { return traffic_.get(); }
  bool guest_agent_response_timeout_supported() const { return guest_agent_response_timeout_supported_; }
  // The daemon's libvirt version number, as read when the session opened.
  unsigned long daemon_version() const { return daemon_version_; }

  // The health check: the context's error when it has ended; the
  // translation of "ping" when libvirt cannot tell; "libvirt_unavailable"
  // ("libvirt connection is not alive") when the connection is not alive.
  Result<void> Ping(const Context& ctx) override;

  // Configures the five fixed storage pools (storage/pool_configuration.h)
  // with the storage path roots and lock path of LocalConfig.
  Result<StorageConfigurationResult> ConfigureStorage(const Context& ctx,
                                                      const StorageConfigurationRequest& request) override;

  // The VM lifecycle operations of managed machines (lifecycle/adapter.h).
  Result<hypervisor::Capabilities> Capabilities(const Context& ctx) override;
  Result<std::vector<VMMetadata>> ListVMs(const Context& ctx) override;
  Result<VMState> GetVMState(const Context& ctx, const std::string& uuid) override;
  Result<VMMetadata> GetVMMetadata(const Context& ctx, const std::string& uuid) override;
  Result<VMState> Power(const Context& ctx, const std::string& uuid, const PowerRequest& request) override;
  Result<ConsoleSession> GetConsole(const Context& ctx, const std::string& uuid) override;

  // Resolves "bridge:<name>" or "network:<name>" against the host's usable
  // bridges and libvirt networks (domain/network_selector.h).
  Result<LocalNetworkSource> ResolveNetworkSelector(const Context& ctx, const std::string& selector) override;

  // Creates a managed machine from a template (lifecycle/create.h),
  // with the host's network probe and the process's traffic store.
  Result<VMMetadata> CreateVM(const Context& ctx, const CreateVMRequest& request) override;

  // Deletes a managed machine gracefully or by force, with every artifact
  // it owns (lifecycle/delete.h).
  Result<DeleteVMResult> DeleteVM(const Context& ctx, const std::string& uuid, const DeleteVMRequest& request) override;
  Result<DeleteVMResult> ForceDeleteVM(const Context& ctx, const std::string& uuid,
                                       const ForceDeleteVMRequest& request) override;

  // The image catalog (catalog/): the listings, the template update, the
  // deletes and the imports of templates, rescue images and user ISOs.
  Result<std::vector<ImageTemplate>> ListTemplates(const Context& ctx) override;
  Result<std::vector<RescueTemplate>> ListRescueTemplates(const Context& ctx) override;
  Result<std::vector<UserISO>> ListUserISOs(const Context& ctx, int64_t owner_id) override;
  Result<ImageTemplate> UpdateTemplate(const Context& ctx, const std::string& template_id,
                                       const UpdateTemplateRequest& request) override;
  Result<void> DeleteTemplate(const Context& ctx, const std::string& template_id) override;
  Result<void> DeleteRescueTemplate(const Context& ctx, const std::string& rescue_id) override;
  Result<void> DeleteUserISO(const Context& ctx, const std::string& iso_id, int64_t owner_id) override;
  // The imports (catalog/import.h) download from their HTTPS source
  // through a source of their own from NewImageSource() (a
  // RemoteImageSource, unless a test build installed its factory).
  Result<ImageTemplate> ImportTemplate(const Context& ctx, const ImportTemplateRequest& request) override;
  Result<RescueTemplate> ImportRescueTemplate(const Context& ctx, const ImportRescueTemplateRequest& request) override;
  Result<UserISO> ImportUserISO(const Context& ctx, const ImportUserISORequest& request) override;

  // Root-disk snapshots (snapshot/create.h), waiting on the process's
  // job-completed events (DomainJobEvents) and the system clock.
  Result<Snapshot> CreateSnapshot(const Context& ctx, const std::string& uuid, const SnapshotRequest& request) override;
  Result<std::vector<Snapshot>> ListSnapshots(const Context& ctx, const std::string& uuid) override;
  // Ends a snapshot: its volume and its metadata entry (snapshot/delete.h).
  Result<SnapshotMutationResult> DeleteSnapshot(const Context& ctx, const std::string& uuid,
                                                const std::string& snapshot_key,
                                                const SnapshotMutationRequest& request) override;
  // Replaces the VM's root disk by a fresh clone of a snapshot
  // (snapshot/restore.h).
  Result<SnapshotMutationResult> RestoreSnapshot(const Context& ctx, const std::string& uuid,
                                                 const std::string& snapshot_key,
                                                 const SnapshotMutationRequest& request) override;

  // The settings and public network changes of a managed machine
  // (reconfigure/settings_change.h, reconfigure/network_change.h); the
  // network change resolves its selector against the host's networks.
  Result<VMMetadata> UpdateSettings(const Context& ctx, const std::string& uuid,
                                    const SettingsRequest& request) override;
  Result<VMMetadata> ChangeNetwork(const Context& ctx, const std::string& uuid,
                                   const ChangeNetworkRequest& request) override;
  // Reconfiguration of managed machines (reconfigure/): the network and
  // service suspension and resumption, the metrics and daily traffic
  // (dated by the system clock, counted in the process's traffic store)
  // and the user firewall.
  Result<void> SetNetworkState(const Context& ctx, const std::string& uuid, bool enabled,
                               const NetworkStateRequest& request) override;
  Result<VMState> SetServiceState(const Context& ctx, const std::string& uuid, bool enabled,
                                  const ServiceStateRequest& request) override;
  Result<Metrics> GetMetrics(const Context& ctx, const std::string& uuid) override;
  Result<std::vector<DailyTraffic>> GetDailyTraffic(const Context& ctx, const std::string& uuid, int days) override;
  Result<FirewallPolicy> GetFirewall(const Context& ctx, const std::string& uuid) override;
  Result<FirewallPolicy> ApplyFirewall(const Context& ctx, const std::string& uuid,
                                       const FirewallPolicy& policy) override;
  // The resource resize of a managed machine (reconfigure/resize.h).
  Result<ResizeResourcesResult> ResizeResources(const Context& ctx, const std::string& uuid,
                                                const ResizeResourcesRequest& request) override;
  // A clean root disk from a template and a rebuilt seed (reconfigure/reinstall.h).
  Result<VMMetadata> Reinstall(const Context& ctx, const std::string& uuid, const ReinstallRequest& request) override;

  // Rescue mode (reconfigure/rescue.h, reconfigure/rescue_exit.h).
  Result<RescueState> GetRescue(const Context& ctx, const std::string& uuid) override;
  Result<RescueState> EnterRescue(const Context& ctx, const std::string& uuid, const RescueRequest& request) override;
  Result<RescueState> ForceStartRescue(const Context& ctx, const std::string& uuid,
                                       const ForceRescueStartRequest& request) override;
  Result<RescueState> ExitRescue(const Context& ctx, const std::string& uuid,
                                 const ExitRescueRequest& request) override;

  // What the host shows about a stored operation's effect, read only
  // (inspection/inspect.h), checked at the system clock's current second.
  Result<OperationInspection> InspectOperation(const Context& ctx, const operation::Record& record) override;

 private:
  const LibvirtApi& api_;
  virConnectPtr conn_;
  const LocalConfig local_;
  const std::shared_ptr<TrafficStore> traffic_;
  const unsigned long daemon_version_;
  const bool guest_agent_response_timeout_supported_;
};

}  // namespace zarn::hypervisor
