/*
 * Supplies the operation table and the backend that refuses. The table pairs each operation name
 * with its mode, and HypervisorOperations exposes it as a read-only view. The methods of
 * UnimplementedHypervisor pass their own name to one helper, which builds the unsupported error;
 * Close alone succeeds. Names are written by hand in the table and again in the method bodies, so
 * a renamed operation has to be changed in both places as well as in the header.
 */
#include "agent/hypervisor/hypervisor.h"

#include <array>

#include <fmt/format.h>

#include "agent/hypervisor/hypervisor_error.h"

namespace zarn::hypervisor {
namespace {

constexpr OperationMode kRead = OperationMode::kReading;
constexpr OperationMode kMutate = OperationMode::kMutating;

// Rows follow the declaration order of the class, which is alphabetical. The size is explicit: one
// row too many does not compile, but a missing row does, and leaves a last entry with an empty
// name and mode kReading, the enumerator with value 0. Change the number together with the rows.
constexpr std::array<OperationInfo, 42> kOperations{{
    {"ApplyFirewall", kMutate},
    {"Capabilities", kRead},
    {"ChangeNetwork", kMutate},
    {"Close", OperationMode::kClose},
    {"ConfigureStorage", kMutate},
    {"CreateSnapshot", kMutate},
    {"CreateVM", kMutate},
    {"DeleteRescueTemplate", kMutate},
    {"DeleteSnapshot", kMutate},
    {"DeleteTemplate", kMutate},
    {"DeleteUserISO", kMutate},
    {"DeleteVM", kMutate},
    {"EnterRescue", kMutate},
    {"ExitRescue", kMutate},
    {"ForceDeleteVM", kMutate},
    {"ForceStartRescue", kMutate},
    {"GetConsole", kRead},
    {"GetDailyTraffic", kRead},
    {"GetFirewall", kRead},
    {"GetMetrics", kRead},
    {"GetRescue", kRead},
    {"GetVMMetadata", kRead},
    {"GetVMState", kRead},
    {"ImportRescueTemplate", kMutate},
    {"ImportTemplate", kMutate},
    {"ImportUserISO", kMutate},
    {"InspectOperation", kRead},
    {"ListRescueTemplates", kRead},
    {"ListSnapshots", kRead},
    {"ListTemplates", kRead},
    {"ListUserISOs", kRead},
    {"ListVMs", kRead},
    {"Ping", kRead},
    {"Power", kMutate},
    {"Reinstall", kMutate},
    {"ResizeResources", kMutate},
    {"ResolveNetworkSelector", kRead},
    {"RestoreSnapshot", kMutate},
    {"SetNetworkState", kMutate},
    {"SetServiceState", kMutate},
    {"UpdateSettings", kMutate},
    {"UpdateTemplate", kMutate},
}};

// Returns the error wrapped as std::unexpected, which converts to a Result of whatever value type;
// that lets methods with different return types share this one helper.
std::unexpected<Error> Unsupported(std::string_view operation) { return Fail(UnsupportedOperation(operation)); }

}  // namespace

// Defined here, out of line, so that the class has one home for its virtual table instead of a
// copy in each file that includes the header.
Hypervisor::~Hypervisor() = default;

// The span refers to a constant with static storage, so callers may keep it, and the names in it,
// for the life of the process.
std::span<const OperationInfo> HypervisorOperations() { return kOperations; }

Error UnsupportedOperation(std::string_view operation) {
  // For "Ping" the message reads "Ping is not supported by this backend". The name is copied into
  // the message, so the view need not outlive the call.
  return NewError(ErrUnsupported(), "unsupported", fmt::format("{} is not supported by this backend", operation));
}

// Parameters are unnamed below: every operation refuses without reading them.

Result<FirewallPolicy> UnimplementedHypervisor::ApplyFirewall(const Context&, const std::string&,
                                                              const FirewallPolicy&) {
  // The policy is not looked at, so even a malformed one gets the unsupported error and not a
  // validation error.
  return Unsupported("ApplyFirewall");
}
// The type is written hypervisor::Capabilities because inside the class the plain name means this
// method.
Result<hypervisor::Capabilities> UnimplementedHypervisor::Capabilities(const Context&) {
  return Unsupported("Capabilities");
}
Result<VMMetadata> UnimplementedHypervisor::ChangeNetwork(const Context&, const std::string&,
                                                          const ChangeNetworkRequest&) {
  return Unsupported("ChangeNetwork");
}
// An empty Result<void> is success. A derived backend that holds no resources can therefore leave
// Close alone, and shutdown does not report an error for it.
Result<void> UnimplementedHypervisor::Close() { return {}; }
Result<StorageConfigurationResult> UnimplementedHypervisor::ConfigureStorage(const Context&,
                                                                             const StorageConfigurationRequest&) {
  return Unsupported("ConfigureStorage");
}
Result<Snapshot> UnimplementedHypervisor::CreateSnapshot(const Context&, const std::string&, const SnapshotRequest&) {
  return Unsupported("CreateSnapshot");
}
Result<VMMetadata> UnimplementedHypervisor::CreateVM(const Context&, const CreateVMRequest&) {
  return Unsupported("CreateVM");
}
// With no value type, the caller can learn of the refusal through the error state alone, so the
// result must not be dropped.
Result<void> UnimplementedHypervisor::DeleteRescueTemplate(const Context&, const std::string&) {
  return Unsupported("DeleteRescueTemplate");
}
Result<SnapshotMutationResult> UnimplementedHypervisor::DeleteSnapshot(const Context&, const std::string&,
                                                                       const std::string&,
                                                                       const SnapshotMutationRequest&) {
  return Unsupported("DeleteSnapshot");
}
Result<void> UnimplementedHypervisor::DeleteTemplate(const Context&, const std::string&) {
  return Unsupported("DeleteTemplate");
}
Result<void> UnimplementedHypervisor::DeleteUserISO(const Context&, const std::string&, int64_t) {
  return Unsupported("DeleteUserISO");
}
Result<DeleteVMResult> UnimplementedHypervisor::DeleteVM(const Context&, const std::string&, const DeleteVMRequest&) {
  return Unsupported("DeleteVM");
}
Result<RescueState> UnimplementedHypervisor::EnterRescue(const Context&, const std::string&, const RescueRequest&) {
  return Unsupported("EnterRescue");
}
Result<RescueState> UnimplementedHypervisor::ExitRescue(const Context&, const std::string&, const ExitRescueRequest&) {
  return Unsupported("ExitRescue");
}
// Refuses under its own name and does not fall back to DeleteVM; a backend that overrides one of
// the two still refuses the other.
Result<DeleteVMResult> UnimplementedHypervisor::ForceDeleteVM(const Context&, const std::string&,
                                                              const ForceDeleteVMRequest&) {
  return Unsupported("ForceDeleteVM");
}
Result<RescueState> UnimplementedHypervisor::ForceStartRescue(const Context&, const std::string&,
                                                              const ForceRescueStartRequest&) {
  return Unsupported("ForceStartRescue");
}
Result<ConsoleSession> UnimplementedHypervisor::GetConsole(const Context&, const std::string&) {
  return Unsupported("GetConsole");
}
// The refusal is an error, not an empty list, so a caller can tell a backend without traffic data
// from a machine that had no traffic.
Result<std::vector<DailyTraffic>> UnimplementedHypervisor::GetDailyTraffic(const Context&, const std::string&, int) {
  return Unsupported("GetDailyTraffic");
}
// Likewise no default policy is made up here: a FirewallPolicy with absent rules is a real value
// with its own meaning.
Result<FirewallPolicy> UnimplementedHypervisor::GetFirewall(const Context&, const std::string&) {
  return Unsupported("GetFirewall");
}
Result<Metrics> UnimplementedHypervisor::GetMetrics(const Context&, const std::string&) {
  return Unsupported("GetMetrics");
}
Result<RescueState> UnimplementedHypervisor::GetRescue(const Context&, const std::string&) {
  return Unsupported("GetRescue");
}
Result<VMMetadata> UnimplementedHypervisor::GetVMMetadata(const Context&, const std::string&) {
  return Unsupported("GetVMMetadata");
}
Result<VMState> UnimplementedHypervisor::GetVMState(const Context&, const std::string&) {
  return Unsupported("GetVMState");
}
Result<RescueTemplate> UnimplementedHypervisor::ImportRescueTemplate(const Context&,
                                                                     const ImportRescueTemplateRequest&) {
  return Unsupported("ImportRescueTemplate");
}
Result<ImageTemplate> UnimplementedHypervisor::ImportTemplate(const Context&, const ImportTemplateRequest&) {
  return Unsupported("ImportTemplate");
}
Result<UserISO> UnimplementedHypervisor::ImportUserISO(const Context&, const ImportUserISORequest&) {
  return Unsupported("ImportUserISO");
}
// hypervisor.h merely declares operation::Record. A reference to the incomplete type is enough, as
// the record is not read.
Result<OperationInspection> UnimplementedHypervisor::InspectOperation(const Context&, const operation::Record&) {
  return Unsupported("InspectOperation");
}
Result<std::vector<RescueTemplate>> UnimplementedHypervisor::ListRescueTemplates(const Context&) {
  return Unsupported("ListRescueTemplates");
}
Result<std::vector<Snapshot>> UnimplementedHypervisor::ListSnapshots(const Context&, const std::string&) {
  return Unsupported("ListSnapshots");
}
Result<std::vector<ImageTemplate>> UnimplementedHypervisor::ListTemplates(const Context&) {
  return Unsupported("ListTemplates");
}
Result<std::vector<UserISO>> UnimplementedHypervisor::ListUserISOs(const Context&, int64_t) {
  return Unsupported("ListUserISOs");
}
Result<std::vector<VMMetadata>> UnimplementedHypervisor::ListVMs(const Context&) { return Unsupported("ListVMs"); }
// A backend that serves other operations but does not override Ping still fails this call, so a
// failed Ping with kind ErrUnsupported says nothing about the host.
Result<void> UnimplementedHypervisor::Ping(const Context&) { return Unsupported("Ping"); }
Result<VMState> UnimplementedHypervisor::Power(const Context&, const std::string&, const PowerRequest&) {
  return Unsupported("Power");
}
Result<VMMetadata> UnimplementedHypervisor::Reinstall(const Context&, const std::string&, const ReinstallRequest&) {
  return Unsupported("Reinstall");
}
Result<ResizeResourcesResult> UnimplementedHypervisor::ResizeResources(const Context&, const std::string&,
                                                                       const ResizeResourcesRequest&) {
  return Unsupported("ResizeResources");
}
// The failure comes back as an error, so no LocalNetworkSource with an empty type or source
// reaches the caller.
Result<LocalNetworkSource> UnimplementedHypervisor::ResolveNetworkSelector(const Context&, const std::string&) {
  return Unsupported("ResolveNetworkSelector");
}
Result<SnapshotMutationResult> UnimplementedHypervisor::RestoreSnapshot(const Context&, const std::string&,
                                                                        const std::string&,
                                                                        const SnapshotMutationRequest&) {
  return Unsupported("RestoreSnapshot");
}
// The flag is ignored as well: resuming and suspending are refused with the same message, since
// both are the one operation SetNetworkState.
Result<void> UnimplementedHypervisor::SetNetworkState(const Context&, const std::string&, bool,
                                                      const NetworkStateRequest&) {
  return Unsupported("SetNetworkState");
}
Result<VMState> UnimplementedHypervisor::SetServiceState(const Context&, const std::string&, bool,
                                                         const ServiceStateRequest&) {
  return Unsupported("SetServiceState");
}
Result<VMMetadata> UnimplementedHypervisor::UpdateSettings(const Context&, const std::string&, const SettingsRequest&) {
  return Unsupported("UpdateSettings");
}
// Last in the alphabetical order that the header, the table and these definitions share; a new
// operation goes into its alphabetical place in all of them.
Result<ImageTemplate> UnimplementedHypervisor::UpdateTemplate(const Context&, const std::string&,
                                                              const UpdateTemplateRequest&) {
  return Unsupported("UpdateTemplate");
}

}  // namespace zarn::hypervisor
