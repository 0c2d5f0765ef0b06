/*
 * Prepares a libvirt host for end-to-end guests and takes it down again. BlankGuestHost brings up
 * the agent system, the network, the storage pools and the blank template in that order, because
 * later steps use directories or pools that earlier ones set up. Guest creation then goes through
 * the agent's HTTP API, and each accepted uuid is kept in guests_ for the destructor. Cleanup of
 * guests and networks ignores virsh failures, so it also works after a partial start.
 */
#include "testing/e2e/vm_host.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/domain/validators.h"
#include "agent/hypervisor/libvirt/api.h"
#include "agent/hypervisor/libvirt/lookups.h"
#include "base/context/context.h"
#include "base/crypto/random.h"
#include "base/encoding/hex.h"
#include "base/json/binding.h"
#include "base/json/tree.h"
#include "base/time/time.h"
#include "testing/e2e/answers.h"
#include "testing/guest/guest_agent.h"
#include "testing/guest/guest_template.h"
#include "testing/guest/software_emulation.h"

namespace zarn::testing {

Result<std::unique_ptr<TransientNetwork>> TransientNetwork::Create(const std::string& suffix,
                                                                   const std::string& directory) {
  // The suffix limit comes from the bridge: Linux interface names hold at most 15 characters and
  // "zve" takes 3, which leaves 12. Suffix "a1" gives network "zarn-e2e-a1" and bridge "zvea1".
  std::unique_ptr<TransientNetwork> network(new TransientNetwork("zarn-e2e-" + suffix, "zve" + suffix));
  const std::string xml_path = directory + "/network-" + suffix + ".xml";
  // The temporary stream is closed at the end of this statement, so the XML is flushed to disk
  // before virsh reads it.
  std::ofstream(xml_path) << "<network><name>" << network->name_ << "</name><bridge name='" << network->bridge_
                          << "'/></network>";
  Result<std::string> created = Virsh("net-create " + ShellQuote(xml_path));
  // The XML is needed just for net-create, so it goes away on success and failure alike; the
  // error_code overload keeps a failed removal from throwing.
  std::error_code ignored;
  std::filesystem::remove(xml_path, ignored);
  if (!created) {
    network->name_.clear();  // nothing to destroy
    return Fail(Wrap("create network", created.error()));
  }
  return network;
}

TransientNetwork::~TransientNetwork() {
  // An empty name marks a network whose creation failed.
  if (!name_.empty()) (void)Virsh("net-destroy " + ShellQuote(name_));
}

Result<hypervisor::ImageTemplate> PlaceBlankTemplate(const AgentSystem& system, const std::string& id,
                                                     uint64_t virtual_bytes) {
  const std::string directory = system.StorageDirectory("template");
  const std::string image = directory + "/" + hypervisor::TemplateVolumeName(id);
  // The image is written directly into the template directory and must be there before
  // RegisterTemplateImage is called for the same id below.
  if (Result<std::string> made = RunShell("qemu-img create -q -f qcow2 -o preallocation=metadata " + ShellQuote(image) +
                                          " " + std::to_string(virtual_bytes));
      !made) {
    return Fail(made.error());
  }
  Result<const hypervisor::LibvirtApi*> api = hypervisor::LoadLibvirtApi();
  if (!api) return Fail(api.error());
  Result<hypervisor::Connection> conn = hypervisor::OpenLibvirtConnection(**api, "qemu:///system");
  if (!conn) return Fail(conn.error());
  return RegisterTemplateImage(**api, conn->get(), directory, id, "Blank disk " + id);
}

hypervisor::CreateVMRequest BlankGuestCreation(const hypervisor::ImageTemplate& entry, const std::string& network,
                                               const std::string& name, uint64_t disk_gib,
                                               const std::string& public_ip_cidr) {
  hypervisor::PlatformNetworkPolicyRule rule;
  rule.id = "smtp";
  rule.label = "Block SMTP";
  rule.category = "permanent";
  rule.protocols = std::vector<std::string>{"tcp"};
  rule.port_from = 25;
  // Both ends of the range are 25, so the rule covers that single port.
  rule.port_to = 25;
  rule.directions = std::vector<std::string>{"egress"};
  rule.reason = "spam";
  hypervisor::PlatformNetworkPolicySnapshot policy;
  policy.schema_version = 1;
  policy.base_policy_version = 1;
  policy.rules = std::vector<hypervisor::PlatformNetworkPolicyRule>{rule};
  // Computed after the other policy fields are set, since the digest is taken from the policy as
  // it stands; a rule changed after this line would leave it stale.
  policy.digest = hypervisor::PlatformNetworkPolicyDigest(policy);

  hypervisor::CreateVMRequest request;
  request.source = "cloud";
  request.name = name;
  request.description = "end-to-end guest";
  request.vcpu = 1;
  request.memory_mib = 256;
  request.disk_gib = disk_gib;
  request.bandwidth_mbps = 100;
  request.network = network;
  request.template_id = entry.id;
  // Revision and generation token come from the same entry as the id, so the request describes one
  // consistent template.
  request.template_revision = entry.revision;
  request.template_generation_token = entry.generation_token;
  request.hostname = name + ".example.com";
  request.root_password = "Secret-Pass1";
  // Sixteen random bytes give a 32-digit key, fresh for each request.
  request.public_pool_key = HexLower(RandomBytes(16).value());
  request.public_pool_cidr = "45.67.89.0/24";
  request.public_ip_cidr = public_ip_cidr;
  request.gateway = "45.67.89.1";
  request.dns_servers = std::vector<std::string>{"1.1.1.1"};
  request.platform_network_policy_snapshot = policy;
  return request;
}

std::string StartFailureReason(const std::string& uuid) {
  Result<std::string> state = Virsh("domstate " + ShellQuote(uuid));
  if (!state) return "the domain is not defined: " + state.error().message();
  // virsh ends its output with newlines, so the state is searched for rather than compared.
  if (state->find("running") != std::string::npos) return "";
  Result<std::string> started = Virsh("start " + ShellQuote(uuid));
  return started ? "" : started.error().message();
}

// The order matters: the domain is stopped before it is undefined, since undefining a running
// domain leaves it running as a transient one. The filter and the volumes follow once the domain
// no longer uses them. Every result is dropped because a guest that failed early may lack some of
// these.
void RemoveGuestArtifacts(const std::string& uuid) {
  (void)Virsh("destroy " + ShellQuote(uuid));
  (void)Virsh("undefine --nvram " + ShellQuote(uuid));
  (void)Virsh("nwfilter-undefine " + ShellQuote(hypervisor::NetworkFilterName(uuid)));
  (void)Virsh("vol-delete --pool " + std::string(hypervisor::kManagedPool) + " " +
              ShellQuote(hypervisor::RootVolumeName(uuid)));
  (void)Virsh("vol-delete --pool " + std::string(hypervisor::kSeedPool) + " " +
              ShellQuote(hypervisor::SeedVolumeName(uuid)));
}

// ---- a host ready for blank guests ----

namespace {

// 1 << 30 is 1,073,741,824 bytes, the same size as a request with disk_gib 1.
constexpr uint64_t kBlankTemplateBytes = uint64_t{1} << 30;
constexpr auto kCreationWait = std::chrono::minutes(5);

}  // namespace

std::string BlankGuestHostUnavailable() {
  // The first failing check gives the reason. Root is tested before libvirt because the daemon may
  // refuse an ordinary user, which would otherwise be reported as unreachable.
  if (geteuid() != 0) return "needs root (the libvirt daemon's storage pools and networks)";
  if (!Virsh("version")) return "the libvirt daemon is not reachable";
  if (access("/dev/kvm", R_OK | W_OK) != 0) return "no KVM on this host";
  if (AnyFixedPoolDefined()) return "the host already has fixed storage pools; this test leaves them alone";
  return "";
}

Result<std::unique_ptr<BlankGuestHost>> BlankGuestHost::Start(const AgentSystemOptions& options,
                                                              const std::string& suffix) {
  // StartAll fills an object that already exists, so when it fails, the return destroys host and
  // the destructor removes whatever was set up.
  std::unique_ptr<BlankGuestHost> host(new BlankGuestHost());
  if (Result<void> started = host->StartAll(options, suffix); !started) return Fail(started.error());
  return host;
}

Result<void> BlankGuestHost::StartAll(const AgentSystemOptions& options, const std::string& suffix) {
  Result<std::unique_ptr<AgentSystem>> system = AgentSystem::Start(options);
  if (!system) return Fail(system.error());
  system_ = std::move(*system);
  Result<std::unique_ptr<TransientNetwork>> network = TransientNetwork::Create(suffix, system_->directory());
  if (!network) return Fail(network.error());
  network_ = std::move(*network);
  suffix_ = suffix;
  // Set before the pools are configured, because a configuration that fails midway may already
  // have defined some of them. It also tells the destructor that system_ is present, which it
  // dereferences to find the directory.
  pools_defined_ = true;
  if (Result<void> configured = system_->ConfigureStorage("storage-" + suffix); !configured) return configured;
  Result<hypervisor::ImageTemplate> entry = PlaceBlankTemplate(*system_, "blank-" + suffix, kBlankTemplateBytes);
  if (!entry) return Fail(entry.error());
  template_ = *entry;
  return {};
}

// Guests go first, while the pools holding their volumes and the network they attach to still
// exist. The pools are removed while system_ can still name its directory, and the system itself
// goes last.
BlankGuestHost::~BlankGuestHost() {
  for (const std::string& uuid : guests_) RemoveGuestArtifacts(uuid);
  if (pools_defined_) RemoveFixedPoolsUnder(system_->directory());
  network_.reset();
  system_.reset();
}

void BlankGuestHost::RemoveGuestAtEnd(const std::string& uuid) { guests_.push_back(uuid); }

Result<std::string> BlankGuestHost::CreateRunningGuest(const hypervisor::CreateVMRequest& request,
                                                       const auth::Actor& actor) {
  Result<std::string> body = json::Encode(request);
  if (!body) return Fail(body.error());
  Result<AgentAnswer> answer = system_->Send({.method = "POST", .target = "/v1/vms", .body = *body, .actor = actor});
  if (!answer) return Fail(answer.error());
  Result<json::Value> record = json::ParseValue(answer->body);
  // A body that does not parse yields an empty uuid and so ends in the same error as a wrong
  // status, with the raw answer in the message.
  const std::string uuid = record ? Text(*record, "resource_id") : "";
  if (answer->status != 202 || uuid.empty()) {
    return Fail(NewError("creation answered " + std::to_string(answer->status) + ": " + answer->body));
  }
  // Registered before the wait, so a guest whose creation fails or times out is still removed by
  // the destructor.
  RemoveGuestAtEnd(uuid);
  Result<json::Value> completion = system_->WaitCompletionAcknowledged(actor.operation_id, kCreationWait);
  if (!completion) return Fail(completion.error());
  // The diagnosis asks libvirt about the live domain, so it has to run here, before the destructor
  // removes the guest. It may actually start the domain.
  if (Text(*completion, "status") != "succeeded") {
    Result<std::string> shown = json::ToJson(*completion);
    return Fail(NewError("creation failed: " + (shown ? *shown : "?") +
                         "\n--- libvirt, asked to start the guest again\n" + StartFailureReason(uuid) +
                         "\n--- agent log\n" + system_->AgentLog()));
  }
  return uuid;
}

Result<std::string> BlankGuestHost::CreateRunningTestGuest(const std::string& name, const std::string& public_ip_cidr,
                                                           const auth::Actor& actor, double guest_agent_wait_seconds) {
  Result<const hypervisor::LibvirtApi*> api = hypervisor::LoadLibvirtApi();
  if (!api) return Fail(api.error());
  Result<hypervisor::Connection> conn = hypervisor::OpenLibvirtConnection(**api, "qemu:///system");
  if (!conn) return Fail(conn.error());
  // The template is stored only after it was placed successfully: later calls reuse it, and a
  // failed placement is tried again on the next call.
  if (!test_guest_template_) {
    Result<hypervisor::ImageTemplate> entry =
        PlaceTestGuestTemplate(**api, conn->get(), system_->StorageDirectory("template"), "guest-" + suffix_);
    if (!entry) return Fail(entry.error());
    test_guest_template_ = *entry;
  }
  Result<std::string> uuid = CreateRunningGuest(
      BlankGuestCreation(*test_guest_template_, network_->selector(), name, 1, public_ip_cidr), actor);
  if (!uuid) return Fail(uuid.error());
  // The agent has already reported the guest created, and its uuid is in guests_, so an error from
  // here on still leaves it to be cleaned up.
  if (Result<void> emulated = ConvertToSoftwareEmulation(**api, conn->get(), *uuid); !emulated) {
    return Fail(emulated.error());
  }
  if (Result<double> answered = WaitForGuestAgent(*uuid, guest_agent_wait_seconds); !answered) {
    return Fail(answered.error());
  }
  return uuid;
}

}  // namespace zarn::testing
