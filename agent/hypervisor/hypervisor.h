// Hypervisor: the contract between the agent and its virtualization backend.
//
// 42 operations in alphabetical order: 25 change the host ("mutating"),
// 16 only read, and Close. Every operation but Close takes the caller's
// context first; each returns its result record (records.h,
// domain_records.h) or an error. Errors are hypervisor errors
// (hypervisor_error.h), not-applied or uncertain markers from the journal's
// failure vocabulary, or plain errors.
//
// The agent holds the managed connection, which forwards each call to the
// per-connection libvirt backend of its current session; a mutating call
// whose connection fails while it runs ends as an uncertain outcome.
// Results are plain values copied to the caller.
//
// UnimplementedHypervisor answers every operation with an ErrUnsupported
// error; backends derive from it and override the operations they serve.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/hypervisor/domain_records.h"
#include "agent/hypervisor/records.h"
#include "base/context/context.h"
#include "base/error.h"

namespace zarn::operation {
// Declared, not defined: InspectOperation takes it by reference, so this header does not depend on
// the journal. Code that reads or builds a record needs the full definition.
struct Record;  // the journal's record of one operation
}  // namespace zarn::operation

namespace zarn::hypervisor {

// Abstract interface with one pure virtual method per operation. Adding an operation takes four
// steps: declare it here, override it in UnimplementedHypervisor, define that refusal, and add a
// row with its mode to the table behind HypervisorOperations. The compiler enforces the override
// once a backend is instantiated, but it does not notice a forgotten row.
class Hypervisor {
 public:
  // Virtual, so a backend can be destroyed through a Hypervisor pointer. It does not call Close;
  // whoever owns the backend does that first.
  virtual ~Hypervisor();

  // Pass `rules` on as given: absent and empty lists give different policy digests, so turning one
  // into the other changes the policy's identity.
  virtual Result<FirewallPolicy> ApplyFirewall(const Context& ctx, const std::string& uuid,
                                               const FirewallPolicy& policy) = 0;
  // The return type is qualified because the method has the same name as the record and hides it
  // inside the class.
  virtual Result<hypervisor::Capabilities> Capabilities(const Context& ctx) = 0;
  // Mutating, so a connection lost during the call leaves the outcome uncertain: the change may or
  // may not have reached the host. The same holds for the other operations marked kMutating.
  virtual Result<VMMetadata> ChangeNetwork(const Context& ctx, const std::string& uuid,
                                           const ChangeNetworkRequest& request) = 0;
  // Closes the backend; the agent calls it at shutdown.
  virtual Result<void> Close() = 0;
  // Acts on the host as a whole, hence no machine uuid among the parameters.
  virtual Result<StorageConfigurationResult> ConfigureStorage(const Context& ctx,
                                                              const StorageConfigurationRequest& request) = 0;
  virtual Result<Snapshot> CreateSnapshot(const Context& ctx, const std::string& uuid,
                                          const SnapshotRequest& request) = 0;
  // Takes no separate uuid, unlike the operations on an existing machine; the identity of the
  // result is in VMMetadata::uuid.
  virtual Result<VMMetadata> CreateVM(const Context& ctx, const CreateVMRequest& request) = 0;
  virtual Result<void> DeleteRescueTemplate(const Context& ctx, const std::string& rescue_id) = 0;
  // `uuid` and `snapshot_key` have the same type, so swapped arguments compile. The machine comes
  // first, here and in RestoreSnapshot.
  virtual Result<SnapshotMutationResult> DeleteSnapshot(const Context& ctx, const std::string& uuid,
                                                        const std::string& snapshot_key,
                                                        const SnapshotMutationRequest& request) = 0;
  virtual Result<void> DeleteTemplate(const Context& ctx, const std::string& template_id) = 0;
  // Needs the owner next to the ISO id, and ListUserISOs takes the same kind of owner number;
  // templates are deleted by id alone.
  virtual Result<void> DeleteUserISO(const Context& ctx, const std::string& iso_id, int64_t owner_id) = 0;
  virtual Result<DeleteVMResult> DeleteVM(const Context& ctx, const std::string& uuid,
                                          const DeleteVMRequest& request) = 0;
  // The four rescue operations on a machine, this one, ExitRescue, ForceStartRescue and GetRescue,
  // all return a RescueState, so a caller can handle their results alike.
  virtual Result<RescueState> EnterRescue(const Context& ctx, const std::string& uuid,
                                          const RescueRequest& request) = 0;
  virtual Result<RescueState> ExitRescue(const Context& ctx, const std::string& uuid,
                                         const ExitRescueRequest& request) = 0;
  // A separate operation with its own request type, not a flag on DeleteVM; both report through
  // DeleteVMResult.
  virtual Result<DeleteVMResult> ForceDeleteVM(const Context& ctx, const std::string& uuid,
                                               const ForceDeleteVMRequest& request) = 0;
  virtual Result<RescueState> ForceStartRescue(const Context& ctx, const std::string& uuid,
                                               const ForceRescueStartRequest& request) = 0;
  // Listed as reading in the operation table although it hands out a session, so the managed
  // connection does not treat it as a change to the host.
  virtual Result<ConsoleSession> GetConsole(const Context& ctx, const std::string& uuid) = 0;
  // `days`: the request API admits 1 to 30.
  virtual Result<std::vector<DailyTraffic>> GetDailyTraffic(const Context& ctx, const std::string& uuid, int days) = 0;
  // Returns the same record that ApplyFirewall accepts, with the same difference between absent
  // and empty `rules`.
  virtual Result<FirewallPolicy> GetFirewall(const Context& ctx, const std::string& uuid) = 0;
  virtual Result<Metrics> GetMetrics(const Context& ctx, const std::string& uuid) = 0;
  virtual Result<RescueState> GetRescue(const Context& ctx, const std::string& uuid) = 0;
  // VMMetadata::status is set by callers, so do not expect it to be filled in here; GetVMState is
  // the operation that returns a state. The `disks` and `interfaces` lists are absent, not empty,
  // when the machine has none.
  virtual Result<VMMetadata> GetVMMetadata(const Context& ctx, const std::string& uuid) = 0;
  virtual Result<VMState> GetVMState(const Context& ctx, const std::string& uuid) = 0;
  virtual Result<RescueTemplate> ImportRescueTemplate(const Context& ctx,
                                                      const ImportRescueTemplateRequest& request) = 0;
  // Changes the host, while ListTemplates reads. Rescue templates have their own import, list and
  // delete operations with separate record types, so an id from one family is not meant for the
  // other.
  virtual Result<ImageTemplate> ImportTemplate(const Context& ctx, const ImportTemplateRequest& request) = 0;
  virtual Result<UserISO> ImportUserISO(const Context& ctx, const ImportUserISORequest& request) = 0;
  // Reading, although the record it is given may describe an operation that changed the host: it
  // reports on that operation and does not run it again.
  virtual Result<OperationInspection> InspectOperation(const Context& ctx, const operation::Record& record) = 0;
  virtual Result<std::vector<RescueTemplate>> ListRescueTemplates(const Context& ctx) = 0;
  virtual Result<std::vector<Snapshot>> ListSnapshots(const Context& ctx, const std::string& uuid) = 0;
  virtual Result<std::vector<ImageTemplate>> ListTemplates(const Context& ctx) = 0;
  virtual Result<std::vector<UserISO>> ListUserISOs(const Context& ctx, int64_t owner_id) = 0;
  // Returns full descriptions, the same record type as GetVMMetadata, so the note there on
  // `status` and absent lists applies to each element.
  virtual Result<std::vector<VMMetadata>> ListVMs(const Context& ctx) = 0;
  virtual Result<void> Ping(const Context& ctx) = 0;
  // The wanted action is inside the request; the result is a VMState, as with GetVMState and
  // SetServiceState.
  virtual Result<VMState> Power(const Context& ctx, const std::string& uuid, const PowerRequest& request) = 0;
  virtual Result<VMMetadata> Reinstall(const Context& ctx, const std::string& uuid,
                                       const ReinstallRequest& request) = 0;
  virtual Result<ResizeResourcesResult> ResizeResources(const Context& ctx, const std::string& uuid,
                                                        const ResizeResourcesRequest& request) = 0;
  // Turns a selector, as kept in VMMetadata::network, into a type, "bridge" or "network", and the
  // name to use with it. It is a reading operation: resolving a name changes nothing on the host.
  virtual Result<LocalNetworkSource> ResolveNetworkSelector(const Context& ctx, const std::string& selector) = 0;
  // Argument order as in DeleteSnapshot: machine first, then snapshot key. Both share the request
  // and result types, so mixing up the two calls is not caught by the compiler either.
  virtual Result<SnapshotMutationResult> RestoreSnapshot(const Context& ctx, const std::string& uuid,
                                                         const std::string& snapshot_key,
                                                         const SnapshotMutationRequest& request) = 0;
  // `enabled` true resumes the network, false suspends it.
  virtual Result<void> SetNetworkState(const Context& ctx, const std::string& uuid, bool enabled,
                                       const NetworkStateRequest& request) = 0;
  // `enabled` true resumes the service, false suspends it.
  virtual Result<VMState> SetServiceState(const Context& ctx, const std::string& uuid, bool enabled,
                                          const ServiceStateRequest& request) = 0;
  virtual Result<VMMetadata> UpdateSettings(const Context& ctx, const std::string& uuid,
                                            const SettingsRequest& request) = 0;
  virtual Result<ImageTemplate> UpdateTemplate(const Context& ctx, const std::string& template_id,
                                               const UpdateTemplateRequest& request) = 0;
};

// How the managed connection treats an operation.
enum class OperationMode { kReading, kMutating, kClose };

// Plain pair that links an operation's name to its mode, so that the treatment of a call can be
// looked up instead of being coded per method.
struct OperationInfo {
  // A view, not a copy. The rows built in hypervisor.cpp use string literals, which live as long
  // as the process; a row made from a temporary string would dangle.
  std::string_view name;
  OperationMode mode;
};

// The 42 operations in interface order.
std::span<const OperationInfo> HypervisorOperations();

// The refusal of an operation this backend does not serve yet: kind
// ErrUnsupported, code "unsupported", message "<operation> is not supported
// by this backend".
Error UnsupportedOperation(std::string_view operation);

// Concrete class that overrides the whole interface, so a backend derived from it compiles with
// whatever subset it serves. Overrides in backends should carry the `override` keyword: without
// it, a slightly different signature declares a new method, and calls through Hypervisor still
// reach the refusal here.
class UnimplementedHypervisor : public Hypervisor {
 public:
  Result<FirewallPolicy> ApplyFirewall(const Context& ctx, const std::string& uuid,
                                       const FirewallPolicy& policy) override;
  // A refusal here means that no report exists at all. It differs from a report whose feature
  // flags are false, so callers have to check the result before reading flags.
  Result<hypervisor::Capabilities> Capabilities(const Context& ctx) override;
  Result<VMMetadata> ChangeNetwork(const Context& ctx, const std::string& uuid,
                                   const ChangeNetworkRequest& request) override;
  // Succeeds: there is nothing to close.
  Result<void> Close() override;
  Result<StorageConfigurationResult> ConfigureStorage(const Context& ctx,
                                                      const StorageConfigurationRequest& request) override;
  Result<Snapshot> CreateSnapshot(const Context& ctx, const std::string& uuid, const SnapshotRequest& request) override;
  Result<VMMetadata> CreateVM(const Context& ctx, const CreateVMRequest& request) override;
  Result<void> DeleteRescueTemplate(const Context& ctx, const std::string& rescue_id) override;
  Result<SnapshotMutationResult> DeleteSnapshot(const Context& ctx, const std::string& uuid,
                                                const std::string& snapshot_key,
                                                const SnapshotMutationRequest& request) override;
  Result<void> DeleteTemplate(const Context& ctx, const std::string& template_id) override;
  Result<void> DeleteUserISO(const Context& ctx, const std::string& iso_id, int64_t owner_id) override;
  Result<DeleteVMResult> DeleteVM(const Context& ctx, const std::string& uuid, const DeleteVMRequest& request) override;
  Result<RescueState> EnterRescue(const Context& ctx, const std::string& uuid, const RescueRequest& request) override;
  Result<RescueState> ExitRescue(const Context& ctx, const std::string& uuid,
                                 const ExitRescueRequest& request) override;
  Result<DeleteVMResult> ForceDeleteVM(const Context& ctx, const std::string& uuid,
                                       const ForceDeleteVMRequest& request) override;
  Result<RescueState> ForceStartRescue(const Context& ctx, const std::string& uuid,
                                       const ForceRescueStartRequest& request) override;
  Result<ConsoleSession> GetConsole(const Context& ctx, const std::string& uuid) override;
  // `days` is not checked at this level; the refusal is the same for a number outside the range
  // that the request API admits.
  Result<std::vector<DailyTraffic>> GetDailyTraffic(const Context& ctx, const std::string& uuid, int days) override;
  Result<FirewallPolicy> GetFirewall(const Context& ctx, const std::string& uuid) override;
  Result<Metrics> GetMetrics(const Context& ctx, const std::string& uuid) override;
  Result<RescueState> GetRescue(const Context& ctx, const std::string& uuid) override;
  Result<VMMetadata> GetVMMetadata(const Context& ctx, const std::string& uuid) override;
  Result<VMState> GetVMState(const Context& ctx, const std::string& uuid) override;
  Result<RescueTemplate> ImportRescueTemplate(const Context& ctx, const ImportRescueTemplateRequest& request) override;
  Result<ImageTemplate> ImportTemplate(const Context& ctx, const ImportTemplateRequest& request) override;
  Result<UserISO> ImportUserISO(const Context& ctx, const ImportUserISORequest& request) override;
  // A caller receives the unsupported error here whatever the record says, so it must not be read
  // as proof that the recorded operation failed or never ran.
  Result<OperationInspection> InspectOperation(const Context& ctx, const operation::Record& record) override;
  Result<std::vector<RescueTemplate>> ListRescueTemplates(const Context& ctx) override;
  Result<std::vector<Snapshot>> ListSnapshots(const Context& ctx, const std::string& uuid) override;
  Result<std::vector<ImageTemplate>> ListTemplates(const Context& ctx) override;
  Result<std::vector<UserISO>> ListUserISOs(const Context& ctx, int64_t owner_id) override;
  Result<std::vector<VMMetadata>> ListVMs(const Context& ctx) override;
  // Refuses like the rest; a backend that wants to be seen as reachable has to override it.
  Result<void> Ping(const Context& ctx) override;
  Result<VMState> Power(const Context& ctx, const std::string& uuid, const PowerRequest& request) override;
  Result<VMMetadata> Reinstall(const Context& ctx, const std::string& uuid, const ReinstallRequest& request) override;
  Result<ResizeResourcesResult> ResizeResources(const Context& ctx, const std::string& uuid,
                                                const ResizeResourcesRequest& request) override;
  Result<LocalNetworkSource> ResolveNetworkSelector(const Context& ctx, const std::string& selector) override;
  Result<SnapshotMutationResult> RestoreSnapshot(const Context& ctx, const std::string& uuid,
                                                 const std::string& snapshot_key,
                                                 const SnapshotMutationRequest& request) override;
  Result<void> SetNetworkState(const Context& ctx, const std::string& uuid, bool enabled,
                               const NetworkStateRequest& request) override;
  // Returns a VMState where SetNetworkState returns no value, so the two are not interchangeable
  // although their parameters look alike.
  Result<VMState> SetServiceState(const Context& ctx, const std::string& uuid, bool enabled,
                                  const ServiceStateRequest& request) override;
  Result<VMMetadata> UpdateSettings(const Context& ctx, const std::string& uuid,
                                    const SettingsRequest& request) override;
  Result<ImageTemplate> UpdateTemplate(const Context& ctx, const std::string& template_id,
                                       const UpdateTemplateRequest& request) override;
};

}  // namespace zarn::hypervisor
