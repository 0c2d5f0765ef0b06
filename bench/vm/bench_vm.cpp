// bench_vm: how long creating and deleting one virtual machine takes end to
// end, from the panel's signed request to the agent's acknowledged
// completion, against the bare libvirt steps that do the same to a guest
// (clone the template volume, define the guest's network filter, define,
// start; destroy, undefine, delete the volume and the filter), timed directly
// through the libvirt table in the same run, and,
// when virt-install is installed, against `virt-install --import` of an
// equal guest (same clone, vCPUs, memory and network, but no network filter;
// then the raw steps delete it).
//
// And how long a settings change of a running guest takes end to end (the
// signed PATCH /v1/vms/{uuid}/settings with a new host name and
// confirm_restart, until the acknowledged completion) against the raw steps
// on an equal running guest: ACPI shutdown until libvirt reports it
// stopped, upload of an equal new seed (made by the agent's seed builder)
// into its seed volume, define, start. Both guests are the test guest
// (testing/guest), which powers off on the ACPI button (a blank guest never
// does, and the agent's stop would wait for it until the operation's end).
//
// And how long a reinstall of a running test guest takes end to end (the
// signed POST /v1/vms/{uuid}/reinstall from the test-guest template with a
// new SSH key, until the acknowledged completion; the agent stops the
// guest, switches it to a new root and starts it again) against the raw
// steps on an equal running guest: ACPI shutdown until libvirt reports it
// stopped, clone of the template volume resized to the root's size,
// upload of an equal new seed (the agent's seed builder), define, start,
// deletion of the previous root and the definition without the agent's
// pending-cleanup marker. Timed like the settings change.
//
//   bench_vm [--rounds N] [--only create|settings|reinstall]   (default 3 rounds, all)
//
// End to end runs the whole system on this host (testing/e2e): the stand-in
// panel, the gateway binary on 127.0.0.1:8001 behind nginx, the agent binary
// running every mutation in a worker process. Each creation's time is split
// into three stages seen from the panel's side:
//   dispatch   the signed POST /v1/vms until its 202 "dispatching" answer
//   run        from the 202 until the completion reached the panel (the
//              worker's whole creation, the journal and the delivery)
//   ack        from there until the agent logged the panel's acknowledgement
// and the domain's "defined" and "started" moments are taken from libvirt's
// lifecycle events (no polling), so "to running" is timed alike on every
// side. Deletion end to end is a "destroy" power action followed by DELETE
// of the stopped guest (a graceful delete of a running blank guest would wait
// 30 s for an ACPI shutdown that never comes), against destroy, undefine and
// the volume's deletion. The raw guest has the same interface bandwidth limit
// as the created one. Each round runs every side, in an order that rotates
// from round to round; the summary prints the medians and the median of each
// round's ratios. The settings change is timed alike: stages from the
// panel's side, the domain's "stopped", "defined" and "running" moments from
// the lifecycle events on both sides, a warm-up round left out of the
// summary, the two sides alternating first. Exits 1 when a step failed.
//
// Needs root, the libvirt daemon with KVM, nginx, port 8001 and none of the
// host's fixed storage pools (it defines them through the agent and removes
// them at the end). Exits 77 when the host cannot take the run. Report
// figures from an optimised build.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/cloudinit/seed.h"
#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/domain/definition.h"
#include "agent/hypervisor/domain/managed_domain.h"
#include "agent/hypervisor/domain/managed_metadata.h"
#include "agent/hypervisor/domain/validators.h"
#include "agent/hypervisor/domain/xml.h"
#include "agent/hypervisor/libvirt/api.h"
#include "agent/hypervisor/libvirt/error.h"
#include "agent/hypervisor/libvirt/event_loop.h"
#include "agent/hypervisor/libvirt/handles.h"
#include "agent/hypervisor/libvirt/lookups.h"
#include "agent/hypervisor/lifecycle/creation_seed.h"
#include "agent/hypervisor/storage/stream.h"
#include "base/context/context.h"
#include "base/crypto/random.h"
#include "base/encoding/hex.h"
#include "base/json/binding.h"
#include "base/json/tree.h"
#include "testing/e2e/agent_system.h"
#include "testing/e2e/vm_host.h"
#include "testing/guest/guest_agent.h"
#include "testing/guest/guest_template.h"
#include "testing/guest/software_emulation.h"
#include "agent/hypervisor/libvirt/storage_test_pool.h"

namespace zarn::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kSkipped = 77;
const std::string kPanelSecret = "bench-vm-panel-secret-3f9d1c07e2a84b56d1c0";
const std::string kAgentSecret = "bench-vm-agent-secret-b52e08d4a9c13f67e0a2";
const std::string kAgentId = "48";
constexpr int64_t kOwner = 9;
constexpr uint64_t kTemplateBytes = uint64_t{1} << 30;
constexpr uint64_t kDiskGib = 2;
constexpr auto kCompletionWait = 5min;

double Ms(Clock::duration took) { return std::chrono::duration<double, std::milli>(took).count(); }

std::string Text(const json::Value& object, std::string_view name) {
  const json::Value* member = object.Find(name);
  const std::string* text = member != nullptr ? member->AsString() : nullptr;
  return text != nullptr ? *text : "";
}

std::string FreshUuid() {
  std::string bytes = RandomBytes(16).value();
  bytes[6] = static_cast<char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<char>((bytes[8] & 0x3f) | 0x80);
  const std::string hex = HexLower(bytes);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// One timed step: its name and duration, or why it failed.
struct Step {
  std::string name;
  double ms = 0;
  std::string failure;  // empty when it succeeded
};

// Runs `work`, which returns why it failed ("" when it succeeded), as the
// timed step `name`.
Step TimeStep(std::string name, const std::function<std::string()>& work) {
  const Clock::time_point started = Clock::now();
  std::string failure = work();
  return {std::move(name), Ms(Clock::now() - started), std::move(failure)};
}

double Total(const std::vector<Step>& steps) {
  double total = 0;
  for (const Step& step : steps) total += step.ms;
  return total;
}

bool AllSucceeded(const std::vector<Step>& steps) {
  for (const Step& step : steps) {
    if (!step.failure.empty()) return false;
  }
  return !steps.empty();
}

// Moments from one start (no total: they overlap).
void PrintMoments(const char* title, const std::vector<Step>& moments) {
  std::printf("  %s\n", title);
  for (const Step& moment : moments) {
    std::printf("    %-50s %10.1f ms%s%s\n", moment.name.c_str(), moment.ms,
                moment.failure.empty() ? "" : "  FAILED: ", moment.failure.c_str());
  }
}

void PrintSteps(const char* title, const std::vector<Step>& steps) {
  std::printf("  %s\n", title);
  for (const Step& step : steps) {
    std::printf("    %-50s %10.1f ms%s%s\n", step.name.c_str(), step.ms,
                step.failure.empty() ? "" : "  FAILED: ", step.failure.c_str());
  }
  std::printf("    %-50s %10.1f ms\n", "total", Total(steps));
}

// Starts `domain` as the timed step "start domain".
Step StartDomainStep(const hypervisor::LibvirtApi& api, virDomainPtr domain) {
  return TimeStep("start domain", [&] {
    return api.virDomainCreate(domain) < 0 ? hypervisor::CaptureLibvirtError(api, "virDomainCreate").message()
                                           : std::string();
  });
}

// Clones template `template_id` into managed volume `name` (at the
// template's size, as a clone comes out on these libvirt versions) and
// resizes it to `capacity_bytes`; the new volume's path.
Result<std::string> CloneTemplateVolume(const hypervisor::LibvirtApi& api, virConnectPtr conn,
                                        const std::string& template_id, const std::string& name,
                                        uint64_t capacity_bytes) {
  hypervisor::StoragePool templates = hypervisor::OwnStoragePool(
      api, api.virStoragePoolLookupByName(conn, std::string(hypervisor::kTemplatePool).c_str()));
  hypervisor::StoragePool managed = hypervisor::OwnStoragePool(
      api, api.virStoragePoolLookupByName(conn, std::string(hypervisor::kManagedPool).c_str()));
  hypervisor::StorageVolume source =
      templates ? hypervisor::OwnStorageVolume(
                      api, api.virStorageVolLookupByName(templates.get(),
                                                         hypervisor::TemplateVolumeName(template_id).c_str()))
                : hypervisor::StorageVolume();
  virStorageVolInfo info{};
  if (!managed || !source || api.virStorageVolGetInfo(source.get(), &info) < 0) {
    return Fail(hypervisor::CaptureLibvirtError(api, "template volume"));
  }
  const std::string volume_xml = "<volume><name>" + name + "</name><capacity unit='bytes'>" +
                                 std::to_string(info.capacity) +
                                 "</capacity><target><format type='qcow2'/></target></volume>";
  hypervisor::StorageVolume root = hypervisor::OwnStorageVolume(
      api, api.virStorageVolCreateXMLFrom(managed.get(), volume_xml.c_str(), source.get(), 0));
  if (!root || api.virStorageVolResize(root.get(), capacity_bytes, 0) < 0) {
    return Fail(hypervisor::CaptureLibvirtError(api, "virStorageVolCreateXMLFrom / virStorageVolResize"));
  }
  char* volume_path = api.virStorageVolGetPath(root.get());
  if (volume_path == nullptr) return Fail(hypervisor::CaptureLibvirtError(api, "virStorageVolGetPath"));
  std::string path = volume_path;
  std::free(volume_path);
  return path;
}

// Deletes managed volume `name`.
Result<void> DeleteManagedVolume(const hypervisor::LibvirtApi& api, virConnectPtr conn, const std::string& name) {
  hypervisor::StoragePool managed = hypervisor::OwnStoragePool(
      api, api.virStoragePoolLookupByName(conn, std::string(hypervisor::kManagedPool).c_str()));
  hypervisor::StorageVolume volume =
      managed ? hypervisor::OwnStorageVolume(api, api.virStorageVolLookupByName(managed.get(), name.c_str()))
              : hypervisor::StorageVolume();
  if (!volume || api.virStorageVolDelete(volume.get(), 0) < 0) {
    return Fail(hypervisor::CaptureLibvirtError(api, "virStorageVolDelete"));
  }
  return {};
}

// As the agent writes a seed into an existing volume: its capacity read,
// growth when smaller, the stream from offset 0.
Result<void> UploadSeedVolume(const hypervisor::LibvirtApi& api, virConnectPtr conn, const std::string& uuid,
                              const std::string& seed) {
  hypervisor::StoragePool pool = hypervisor::OwnStoragePool(
      api, api.virStoragePoolLookupByName(conn, std::string(hypervisor::kSeedPool).c_str()));
  hypervisor::StorageVolume volume =
      pool ? hypervisor::OwnStorageVolume(
                 api, api.virStorageVolLookupByName(pool.get(), hypervisor::SeedVolumeName(uuid).c_str()))
           : hypervisor::StorageVolume();
  if (!volume) return Fail(hypervisor::CaptureLibvirtError(api, "virStorageVolLookupByName"));
  virStorageVolInfo info{};
  if (api.virStorageVolGetInfo(volume.get(), &info) < 0) {
    return Fail(hypervisor::CaptureLibvirtError(api, "virStorageVolGetInfo"));
  }
  if (info.capacity < seed.size() && api.virStorageVolResize(volume.get(), seed.size(), 0) < 0) {
    return Fail(hypervisor::CaptureLibvirtError(api, "virStorageVolResize"));
  }
  return hypervisor::UploadStorageVolume(Background(), api, conn, volume.get(),
                                         std::span<const char>(seed.data(), seed.size()));
}

// ---- end to end ----

class EndToEnd {
 public:
  explicit EndToEnd(testing::AgentSystem& system) : system_(system) {}

  // One mutation: the signed request until the 202, then until the panel
  // holds the completion, then until the agent logged its acknowledgement.
  // The completion document goes to `completion`, the 202's body to
  // `dispatched_body` and the moment the request was sent to `sent`.
  std::vector<Step> Mutate(const testing::AgentRequest& request, const std::string& label, json::Value& completion,
                           std::string* dispatched_body = nullptr, Clock::time_point* sent_at = nullptr) {
    std::vector<Step> steps;
    const Clock::time_point sent = Clock::now();
    if (sent_at != nullptr) *sent_at = sent;
    Result<testing::AgentAnswer> answer = system_.Send(request);
    const Clock::time_point dispatched = Clock::now();
    Step dispatch{label + ": signed request -> 202 dispatching", Ms(dispatched - sent), ""};
    if (!answer || answer->status != 202) {
      dispatch.failure = answer ? std::to_string(answer->status) + " " + answer->body : answer.error().message();
      steps.push_back(dispatch);
      return steps;
    }
    steps.push_back(dispatch);
    if (dispatched_body != nullptr) *dispatched_body = answer->body;

    Step run{label + ": 202 -> completion at the panel", 0, ""};
    std::optional<json::Value> found;
    while (!found && Clock::now() - dispatched < kCompletionWait) {
      Result<std::optional<json::Value>> look = system_.FindCompletion(request.actor.operation_id);
      if (!look) {
        run.failure = look.error().message();
        break;
      }
      found = std::move(*look);
      if (!found) std::this_thread::sleep_for(2ms);
    }
    const Clock::time_point delivered = Clock::now();
    run.ms = Ms(delivered - dispatched);
    if (!found && run.failure.empty()) run.failure = "no completion";
    if (found && Text(*found, "status") != "succeeded") {
      run.failure = "operation " + Text(*found, "status") + " " + Text(*found, "error_code");
    }
    steps.push_back(run);
    if (!found) return steps;
    completion = *found;

    Step ack{label + ": completion -> agent's acknowledgement", 0, ""};
    while (!system_.AgentAcknowledged(request.actor.operation_id) && Clock::now() - delivered < 60s) {
      std::this_thread::sleep_for(2ms);
    }
    ack.ms = Ms(Clock::now() - delivered);
    if (!system_.AgentAcknowledged(request.actor.operation_id)) ack.failure = "no acknowledgement";
    steps.push_back(ack);
    return steps;
  }

  auth::Actor Manager(const std::string& operation_id) const {
    return {.user_id = kOwner, .can_manage = true, .operation_id = operation_id};
  }

 private:
  testing::AgentSystem& system_;
};

// ---- raw libvirt ----

class RawLibvirt {
 public:
  static Result<std::unique_ptr<RawLibvirt>> Open() {
    Result<const hypervisor::LibvirtApi*> api = hypervisor::LoadLibvirtApi();
    if (!api) return Fail(api.error());
    Result<hypervisor::Connection> conn = hypervisor::OpenLibvirtConnection(**api, "qemu:///system");
    if (!conn) return Fail(conn.error());
    return std::unique_ptr<RawLibvirt>(new RawLibvirt(**api, std::move(*conn)));
  }

  // Clone (and resize to the guest's size), define the guest's network
  // filter, define, start: the libvirt calls a creation is built on, without
  // its checks and seed. The filter is the one a creation binds (libvirt
  // applies its rules when the guest starts and lifts them when it stops,
  // which costs about as much as starting the guest).
  std::vector<Step> Create(const testing::AgentSystem& system, const hypervisor::CreateVMRequest& like,
                           const std::string& template_id, const std::string& network) {
    std::vector<Step> steps;
    std::string path;
    steps.push_back(CloneRoot(like, template_id, path));
    if (!steps.back().failure.empty()) return steps;

    filter_name_ = hypervisor::NetworkFilterName(uuid_);
    Clock::time_point filter_started = Clock::now();
    Step filter{"define network filter", 0, ""};
    Result<std::string> filter_document =
        hypervisor::BuildPlatformFilterXML(filter_name_, like.platform_network_policy_snapshot);
    if (!filter_document) {
      filter.failure = filter_document.error().message();
    } else if (!hypervisor::OwnNetworkFilter(api_, api_.virNWFilterDefineXML(conn_.get(), filter_document->c_str()))) {
      filter.failure = Describe("virNWFilterDefineXML");
    }
    filter.ms = Ms(Clock::now() - filter_started);
    steps.push_back(filter);
    if (!filter.failure.empty()) return steps;

    hypervisor::DomainDefinition definition;
    definition.uuid = uuid_;
    definition.domain_name = hypervisor::LibvirtDomainName(kOwner, uuid_).value();
    definition.display_name = "bench-raw";
    definition.vcpus = like.vcpu;
    definition.memory_mib = like.memory_mib;
    definition.disk_gib = like.disk_gib;
    definition.bandwidth_mbps = like.bandwidth_mbps;
    definition.hostname = like.hostname;
    definition.public_ip_cidr = like.public_ip_cidr;
    definition.network_selector = like.network;
    definition.template_id = template_id;
    definition.root_disk_path = path;
    definition.root_volume_name = volume_name_;
    definition.filter_name = filter_name_;
    definition.firmware = "uefi";
    definition.firmware_loader = "/usr/share/seabios/bios-256k.bin";
    definition.firmware_nvram_template = system.directory() + "/firmware/vars-template.bin";
    definition.nvram_path = system.directory() + "/nvram/" + uuid_ + "_VARS.fd";
    definition.networks = {
        hypervisor::NetworkAttachment{.bridge = "", .network = network, .mac = hypervisor::VMMACAddress(uuid_)}};
    definition.platform_network_policy = like.platform_network_policy_snapshot;
    Result<std::string> document = hypervisor::BuildDomainXML(definition);

    steps.push_back(TimeStep("define domain", [&]() -> std::string {
      if (!document) return document.error().message();
      domain_ = hypervisor::OwnDomain(api_, api_.virDomainDefineXML(conn_.get(), document->c_str()));
      return domain_ ? "" : Describe("virDomainDefineXML");
    }));
    if (!steps.back().failure.empty()) return steps;
    steps.push_back(StartDomainStep(api_, domain_.get()));
    return steps;
  }

  // The same clone, then `virt-install --import` of it with the same vCPUs,
  // memory and network (SeaBIOS, VNC, virtio disk and interface), which
  // defines and starts the domain.
  std::vector<Step> CreateWithVirtInstall(const hypervisor::CreateVMRequest& like, const std::string& template_id,
                                          const std::string& network) {
    std::vector<Step> steps;
    std::string path;
    steps.push_back(CloneRoot(like, template_id, path));
    if (!steps.back().failure.empty()) return steps;
    const std::string name = "zarn-bench-vi-" + uuid_.substr(0, 8);
    const std::string command =
        "virt-install -q --connect qemu:///system --name " + name + " --uuid " + uuid_ + " --memory " +
        std::to_string(like.memory_mib) + " --vcpus " + std::to_string(like.vcpu) + " --import --disk vol=" +
        std::string(hypervisor::kManagedPool) + "/" + volume_name_ + ",bus=virtio --network network=" + network +
        ",model=virtio --graphics vnc --osinfo generic --noautoconsole 2>&1";
    const Clock::time_point started = Clock::now();
    Step install{"virt-install --import (defines, starts)", 0, ""};
    Result<std::string> out = testing::RunShell(command);
    install.ms = Ms(Clock::now() - started);
    if (!out) install.failure = out.error().message();
    domain_ = hypervisor::OwnDomain(api_, api_.virDomainLookupByUUIDString(conn_.get(), uuid_.c_str()));
    if (!domain_ && install.failure.empty()) install.failure = "no domain after virt-install";
    steps.push_back(install);
    return steps;
  }

  const std::string& uuid() const { return uuid_; }

  // Destroy (when running), undefine with the firmware variables, delete
  // the root volume.
  std::vector<Step> Delete() {
    std::vector<Step> steps;
    if (!domain_) return steps;
    Clock::time_point started = Clock::now();
    Step destroy{"destroy domain", 0, ""};
    if (api_.virDomainIsActive(domain_.get()) == 1 && api_.virDomainDestroyFlags(domain_.get(), 0) < 0) {
      destroy.failure = Describe("virDomainDestroyFlags");
    }
    destroy.ms = Ms(Clock::now() - started);
    steps.push_back(destroy);

    started = Clock::now();
    Step undefine{"undefine domain (with firmware variables)", 0, ""};
    if (api_.virDomainUndefineFlags(domain_.get(), VIR_DOMAIN_UNDEFINE_NVRAM) < 0) {
      undefine.failure = Describe("virDomainUndefineFlags");
    }
    undefine.ms = Ms(Clock::now() - started);
    steps.push_back(undefine);
    domain_ = hypervisor::Domain();

    started = Clock::now();
    Step remove{"delete root volume", 0, ""};
    if (!DeleteVolume()) remove.failure = Describe("virStorageVolDelete");
    remove.ms = Ms(Clock::now() - started);
    steps.push_back(remove);

    if (!filter_name_.empty()) {
      started = Clock::now();
      Step filter{"undefine network filter", 0, ""};
      if (!UndefineFilter()) filter.failure = Describe("virNWFilterUndefine");
      filter.ms = Ms(Clock::now() - started);
      steps.push_back(filter);
    }
    return steps;
  }

  // Whether volume `name` is in pool `pool`.
  bool VolumeExists(std::string_view pool, const std::string& name) {
    hypervisor::StoragePool found =
        hypervisor::OwnStoragePool(api_, api_.virStoragePoolLookupByName(conn_.get(), std::string(pool).c_str()));
    return found && hypervisor::OwnStorageVolume(api_, api_.virStorageVolLookupByName(found.get(), name.c_str()));
  }

  // -1 when no domain has `uuid`, 1 when it runs, 0 when it is defined but
  // not running.
  int DomainState(const std::string& uuid) {
    hypervisor::Domain domain = hypervisor::OwnDomain(api_, api_.virDomainLookupByUUIDString(conn_.get(), uuid.c_str()));
    if (!domain) return -1;
    return api_.virDomainIsActive(domain.get()) == 1 ? 1 : 0;
  }

  // Removes whatever a failed run left.
  void CleanUp() {
    if (domain_) {
      if (api_.virDomainIsActive(domain_.get()) == 1) api_.virDomainDestroyFlags(domain_.get(), 0);
      api_.virDomainUndefineFlags(domain_.get(), VIR_DOMAIN_UNDEFINE_NVRAM);
      domain_ = hypervisor::Domain();
    }
    (void)DeleteVolume();
    (void)UndefineFilter();
  }

 private:
  RawLibvirt(const hypervisor::LibvirtApi& api, hypervisor::Connection conn) : api_(api), conn_(std::move(conn)) {}

  // A fresh uuid and its root volume, cloned from the template and resized;
  // the volume's path goes to `path`.
  Step CloneRoot(const hypervisor::CreateVMRequest& like, const std::string& template_id, std::string& path) {
    uuid_ = FreshUuid();
    volume_name_ = hypervisor::RootVolumeName(uuid_);
    return TimeStep("clone template volume, resize", [&]() -> std::string {
      Result<std::string> cloned = CloneTemplateVolume(api_, conn_.get(), template_id, volume_name_, like.disk_gib << 30);
      if (!cloned) return cloned.error().message();
      path = *cloned;
      return "";
    });
  }

  bool UndefineFilter() {
    if (filter_name_.empty()) return true;
    hypervisor::NetworkFilter filter =
        hypervisor::OwnNetworkFilter(api_, api_.virNWFilterLookupByName(conn_.get(), filter_name_.c_str()));
    if (!filter) return false;
    const bool undefined = api_.virNWFilterUndefine(filter.get()) == 0;
    if (undefined) filter_name_.clear();
    return undefined;
  }

  bool DeleteVolume() {
    if (volume_name_.empty()) return true;
    const bool deleted = DeleteManagedVolume(api_, conn_.get(), volume_name_).has_value();
    if (deleted) volume_name_.clear();
    return deleted;
  }

  std::string Describe(std::string_view call) { return hypervisor::CaptureLibvirtError(api_, call).message(); }

  const hypervisor::LibvirtApi& api_;
  hypervisor::Connection conn_;
  std::string uuid_;
  std::string volume_name_;
  std::string filter_name_;
  hypervisor::Domain domain_;
};

// ---- libvirt's lifecycle events ----

// When each domain (by uuid) was reported defined, started, stopped ... by
// libvirt's lifecycle events, on a connection of its own.
class LifecycleEvents {
 public:
  static Result<std::unique_ptr<LifecycleEvents>> Open(const hypervisor::LibvirtApi& api) {
    Result<hypervisor::Connection> conn = hypervisor::OpenLibvirtConnection(api, "qemu:///system");
    if (!conn) return Fail(conn.error());
    auto events = std::unique_ptr<LifecycleEvents>(new LifecycleEvents(api, std::move(*conn)));
    events->callback_id_ = api.virConnectDomainEventRegisterAny(
        events->conn_.get(), nullptr, VIR_DOMAIN_EVENT_ID_LIFECYCLE, VIR_DOMAIN_EVENT_CALLBACK(&OnLifecycle),
        events.get(), nullptr);
    if (events->callback_id_ < 0) return Fail(hypervisor::CaptureLibvirtError(api, "virConnectDomainEventRegisterAny"));
    return events;
  }

  ~LifecycleEvents() {
    if (callback_id_ >= 0) api_.virConnectDomainEventDeregisterAny(conn_.get(), callback_id_);
  }

  // When `uuid` was first reported with `event` (VIR_DOMAIN_EVENT_DEFINED,
  // VIR_DOMAIN_EVENT_STARTED, VIR_DOMAIN_EVENT_STOPPED) at or after `after`,
  // waiting up to `wait` for it.
  std::optional<Clock::time_point> First(const std::string& uuid, int event, Clock::duration wait,
                                         Clock::time_point after = Clock::time_point::min()) {
    const Clock::time_point deadline = Clock::now() + wait;
    while (true) {
      const uint64_t seen = changes_.Version();
      {
        std::lock_guard lock(mu_);
        auto found = moments_.find({uuid, event});
        if (found != moments_.end()) {
          for (const Clock::time_point& at : found->second) {
            if (at >= after) return at;
          }
        }
      }
      if (Clock::now() >= deadline) return std::nullopt;
      WaitFirst({changes_.ChangedFrom(seen), TimerAt(deadline)});
    }
  }

 private:
  LifecycleEvents(const hypervisor::LibvirtApi& api, hypervisor::Connection conn)
      : api_(api), conn_(std::move(conn)) {}

  static void OnLifecycle(virConnectPtr, virDomainPtr domain, int event, int, void* opaque) {
    const Clock::time_point now = Clock::now();
    auto* self = static_cast<LifecycleEvents*>(opaque);
    char uuid[VIR_UUID_STRING_BUFLEN] = {};
    if (self->api_.virDomainGetUUIDString(domain, uuid) < 0) return;
    {
      std::lock_guard lock(self->mu_);
      self->moments_[{uuid, event}].push_back(now);
    }
    self->changes_.Notify();
  }

  const hypervisor::LibvirtApi& api_;
  hypervisor::Connection conn_;
  int callback_id_ = -1;
  std::mutex mu_;
  std::map<std::pair<std::string, int>, std::vector<Clock::time_point>> moments_;  // guarded by mu_, in order
  Broadcaster changes_;
};

// The guest's uuid from a 202's body, or empty.
std::string DispatchedUuid(const std::string& body) {
  Result<json::Value> record = json::ParseValue(body);
  return record ? Text(*record, "resource_id") : "";
}

// The "defined" and "running" moments of `uuid` as steps from `from`, each
// the first at or after it; with `stopped_first` the "stopped" moment
// before them (a change of a running domain).
std::vector<Step> LifecycleSteps(LifecycleEvents& events, const std::string& uuid, Clock::time_point from,
                                 const std::string& label, bool stopped_first = false) {
  std::vector<std::pair<int, const char*>> wanted = {{VIR_DOMAIN_EVENT_DEFINED, "defined"},
                                                     {VIR_DOMAIN_EVENT_STARTED, "running"}};
  if (stopped_first) wanted.insert(wanted.begin(), {VIR_DOMAIN_EVENT_STOPPED, "stopped"});
  std::vector<Step> steps;
  for (const auto& [event, name] : wanted) {
    Step step{label + " -> domain " + name + " (lifecycle event)", 0, ""};
    std::optional<Clock::time_point> at = uuid.empty() ? std::nullopt : events.First(uuid, event, 10s, from);
    if (at) {
      step.ms = Ms(*at - from);
    } else {
      step.failure = "no event";
    }
    steps.push_back(step);
  }
  return steps;
}

// ---- the figures of the rounds ----

const char* const kSideNames[] = {"end-to-end", "raw", "virt-install"};

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// One round's totals per side (0 end to end, 1 raw, 2 virt-install).
struct RoundFigures {
  double create[3] = {0, 0, 0};
  double running[3] = {0, 0, 0};  // the first step until libvirt's "started" event
  double remove[3] = {0, 0, 0};
  bool ok[3] = {true, true, true};

  void Create(int side, const std::vector<Step>& steps, const std::vector<Step>& lifecycle) {
    create[side] = Total(steps);
    running[side] = lifecycle.size() == 2 ? lifecycle[1].ms : 0;
    ok[side] = ok[side] && bench::AllSucceeded(steps) && bench::AllSucceeded(lifecycle);
  }
  void Delete(int side, const std::vector<Step>& steps) {
    remove[side] = Total(steps);
    ok[side] = ok[side] && bench::AllSucceeded(steps);
  }
  bool SidesSucceeded(const std::vector<int>& sides) const {
    for (int side : sides) {
      if (!ok[side]) return false;
    }
    return true;
  }
  static double Ratio(double a, double b) { return b > 0 ? a / b : 0; }
  void PrintRatios(bool with_virt_install) const {
    std::printf("  ratios: create %.2f x raw, to running %.2f x raw, delete %.2f x raw", Ratio(create[0], create[1]),
                Ratio(running[0], running[1]), Ratio(remove[0], remove[1]));
    if (with_virt_install) {
      std::printf("; create %.2f x virt-install, to running %.2f x virt-install", Ratio(create[0], create[2]),
                  Ratio(running[0], running[2]));
    }
    std::printf("%s\n", ok[0] && ok[1] && ok[2] ? "" : "  (a step failed: not comparable)");
  }
};

struct Figures {
  std::vector<RoundFigures> rounds;

  template <typename Pick>
  double MedianOf(Pick pick) const {
    std::vector<double> values;
    for (const RoundFigures& round : rounds) values.push_back(pick(round));
    return Median(values);
  }

  void Print(bool with_virt_install) const {
    if (rounds.empty()) return;
    const int sides = with_virt_install ? 3 : 2;
    std::printf("\nsummary over %zu round(s), medians (ms)\n", rounds.size());
    std::printf("  %-44s", "");
    for (int side = 0; side < sides; ++side) std::printf(" %14s", kSideNames[side]);
    std::printf("\n");
    auto row = [&](const char* name, auto member) {
      std::printf("  %-44s", name);
      for (int side = 0; side < sides; ++side) {
        std::printf(" %14.1f", MedianOf([&](const RoundFigures& r) { return (r.*member)[side]; }));
      }
      std::printf("\n");
    };
    row("create (end to end: to acknowledged completion)", &RoundFigures::create);
    row("create: first step -> running (event)", &RoundFigures::running);
    row("delete (end to end: destroy + delete, acked)", &RoundFigures::remove);
    auto ratio = [&](const char* name, auto member, int against) {
      std::printf("  %-60s %6.2f x\n", name, MedianOf([&](const RoundFigures& r) {
                    return RoundFigures::Ratio((r.*member)[0], (r.*member)[against]);
                  }));
    };
    ratio("create, signed request -> acknowledged completion / raw", &RoundFigures::create, 1);
    ratio("create, to running / raw to running", &RoundFigures::running, 1);
    ratio("delete / raw", &RoundFigures::remove, 1);
    if (with_virt_install) {
      ratio("create, signed request -> acknowledged completion / virt-install", &RoundFigures::create, 2);
      ratio("create, to running / virt-install to running", &RoundFigures::running, 2);
      ratio("delete / virt-install guest's raw delete", &RoundFigures::remove, 2);
    }
  }
};

// ---- the settings change of a running guest ----

// The raw steps of a settings change, on a running guest the system
// created: ACPI shutdown until libvirt reports the domain stopped, upload of
// the new seed into the guest's seed volume (grown first when it is
// smaller), definition of the new persistent document, start. The seed and
// the document are made before the clock starts: the seed by the agent's
// own builder from the guest's creation request with the new host name, the
// document from the guest's persistent one with the managed metadata's host
// name and settings marker changed, as the agent writes them.
class RawSettings {
 public:
  static Result<std::unique_ptr<RawSettings>> Open(const hypervisor::LibvirtApi& api, LifecycleEvents& events) {
    Result<hypervisor::Connection> conn = hypervisor::OpenLibvirtConnection(api, "qemu:///system");
    if (!conn) return Fail(conn.error());
    return std::unique_ptr<RawSettings>(new RawSettings(api, std::move(*conn), events));
  }

  virConnectPtr connection() const { return conn_.get(); }

  // The new seed and document of guest `uuid` created from `created` (its
  // uuid left empty, as the panel sends it), for host name `hostname`.
  Result<void> Prepare(const std::string& uuid, hypervisor::CreateVMRequest created, const std::string& hostname,
                       const std::string& transition_id) {
    created.uuid = uuid;
    created.hostname = hostname;
    // The test guest's catalog entry is a Debian 12 template.
    Result<std::string> seed = cloudinit::BuildISO(hypervisor::CreationSeedRequest(created, true));
    if (!seed) return Fail(seed.error());
    domain_ = hypervisor::OwnDomain(api_, api_.virDomainLookupByUUIDString(conn_.get(), uuid.c_str()));
    if (!domain_) return Fail(hypervisor::CaptureLibvirtError(api_, "virDomainLookupByUUIDString"));
    char* xml = api_.virDomainGetXMLDesc(domain_.get(), VIR_DOMAIN_XML_INACTIVE);
    if (xml == nullptr) return Fail(hypervisor::CaptureLibvirtError(api_, "virDomainGetXMLDesc"));
    const std::string persistent = xml;
    std::free(xml);
    Result<std::string> changed =
        hypervisor::MutateManagedMetadata(persistent, [&](hypervisor::ManagedMetadata& metadata) -> Result<void> {
          metadata.settings_transition_id = transition_id;
          metadata.hostname = hostname;
          return {};
        });
    if (!changed) return Fail(changed.error());
    uuid_ = uuid;
    seed_ = std::move(*seed);
    document_ = std::move(*changed);
    return {};
  }

  size_t seed_bytes() const { return seed_.size(); }

  std::vector<Step> Change() {
    std::vector<Step> steps;
    const Clock::time_point began = Clock::now();
    steps.push_back(TimeStep("ACPI shutdown -> stopped (lifecycle event)", [&]() -> std::string {
      if (api_.virDomainShutdownFlags(domain_.get(), VIR_DOMAIN_SHUTDOWN_ACPI_POWER_BTN) < 0) {
        return Describe("virDomainShutdownFlags");
      }
      return events_.First(uuid_, VIR_DOMAIN_EVENT_STOPPED, 2min, began) ? "" : "no stopped event";
    }));
    if (!steps.back().failure.empty()) return steps;
    steps.push_back(TimeStep("upload the new seed (" + std::to_string(seed_.size()) + " bytes)", [&] {
      Result<void> uploaded = UploadSeedVolume(api_, conn_.get(), uuid_, seed_);
      return uploaded ? std::string() : uploaded.error().message();
    }));
    if (!steps.back().failure.empty()) return steps;
    hypervisor::Domain defined;
    steps.push_back(TimeStep("define the new domain document", [&] {
      defined = hypervisor::OwnDomain(api_, api_.virDomainDefineXML(conn_.get(), document_.c_str()));
      return defined ? std::string() : Describe("virDomainDefineXML");
    }));
    if (!steps.back().failure.empty()) return steps;
    steps.push_back(StartDomainStep(api_, defined.get()));
    return steps;
  }

 private:
  RawSettings(const hypervisor::LibvirtApi& api, hypervisor::Connection conn, LifecycleEvents& events)
      : api_(api), conn_(std::move(conn)), events_(events) {}

  std::string Describe(std::string_view call) { return hypervisor::CaptureLibvirtError(api_, call).message(); }

  const hypervisor::LibvirtApi& api_;
  hypervisor::Connection conn_;
  LifecycleEvents& events_;
  std::string uuid_;
  std::string seed_;
  std::string document_;
  hypervisor::Domain domain_;
};

// One round of a change of a running guest (settings, reinstall): totals
// and moments per side (0 end to end, 1 raw).
struct ChangeRound {
  double total[2] = {0, 0};
  double stopped[2] = {0, 0};
  double running[2] = {0, 0};
  bool ok[2] = {true, true};

  void Record(int side, const std::vector<Step>& steps, const std::vector<Step>& moments) {
    total[side] = Total(steps);
    stopped[side] = moments.size() == 3 ? moments[0].ms : 0;
    running[side] = moments.size() == 3 ? moments[2].ms : 0;
    ok[side] = AllSucceeded(steps) && AllSucceeded(moments);
  }
  static double Ratio(double a, double b) { return b > 0 ? a / b : 0; }
};

void PrintChangeSummary(const char* change, const std::vector<ChangeRound>& rounds) {
  if (rounds.empty()) return;
  auto median = [&](auto pick) {
    std::vector<double> values;
    for (const ChangeRound& round : rounds) values.push_back(pick(round));
    return Median(values);
  };
  std::printf("\n%s, summary over %zu round(s), medians (ms)\n", change, rounds.size());
  std::printf("  %-52s %14s %14s %8s\n", "", "end-to-end", "raw", "ratio");
  auto row = [&](const char* name, auto member) {
    std::printf("  %-52s %14.1f %14.1f %7.2fx\n", name, median([&](const ChangeRound& r) { return (r.*member)[0]; }),
                median([&](const ChangeRound& r) { return (r.*member)[1]; }),
                median([&](const ChangeRound& r) { return ChangeRound::Ratio((r.*member)[0], (r.*member)[1]); }));
  };
  row("whole change (e2e: request -> acknowledged)", &ChangeRound::total);
  row("first step -> domain stopped (event)", &ChangeRound::stopped);
  row("first step -> domain running again (event)", &ChangeRound::running);
  std::printf("  (ratio: the median of each round's end-to-end / raw)\n");
}

// One side's turn in a round of a change comparison: changes its guest
// (side 0 end to end, 1 by the raw steps), prints its steps and moments and
// records them into `figures`, and sets `expected` to what the guest must
// show once it has booted again. False when the turn could not run.
using ChangeTurn = std::function<bool(int side, int round, ChangeRound& figures, std::string& expected)>;
// Waits until both guests have booted, each showing what `expected` holds
// for it (an empty value: anything). False when one does not.
using GuestsSettled = std::function<bool(const std::string expected[2])>;

// The rounds of a change comparison: a warm-up round left out of the
// summary, then `rounds` rounds, the sides alternating first; both guests
// settled before each turn and after the last. Prints each round's ratios
// and the summary. False when a step failed.
bool RunChangeRounds(const char* change, int rounds, const GuestsSettled& settle, const ChangeTurn& turn) {
  bool ok = true;
  std::string expected[2] = {"", ""};
  std::vector<ChangeRound> measured;
  for (int round = 0; round <= rounds; ++round) {
    // Round 0 warms up; the order alternates from round to round.
    const int first = round % 2 == 1 ? 0 : 1;
    std::printf("\n%s %s (order: %s)\n", change, round == 0 ? "warm-up" : ("round " + std::to_string(round)).c_str(),
                first == 0 ? "end-to-end raw" : "raw end-to-end");
    ChangeRound figures;
    for (int side : {first, 1 - first}) {
      if (!settle(expected) || !turn(side, round, figures, expected[side])) return false;
    }
    ok = ok && figures.ok[0] && figures.ok[1];
    std::printf("  ratio: whole %s %.2f x raw, to running again %.2f x raw%s\n", change,
                ChangeRound::Ratio(figures.total[0], figures.total[1]),
                ChangeRound::Ratio(figures.running[0], figures.running[1]),
                figures.ok[0] && figures.ok[1] ? "" : "  (a step failed: not comparable)");
    if (round > 0) measured.push_back(figures);
  }
  if (!settle(expected)) return false;
  PrintChangeSummary(change, measured);
  return ok;
}

// Two running test guests the system created from one template (0: the
// end-to-end side's, 1: the raw side's), run under software emulation so
// that their kernels boot on any host. Both go with the pair, as soon as a
// comparison ends, so they do not run beside what is measured next.
struct TestGuestPair {
  hypervisor::CreateVMRequest created[2];
  std::string uuids[2];
  ~TestGuestPair() {
    for (const std::string& uuid : uuids) {
      if (!uuid.empty()) testing::RemoveGuestArtifacts(uuid);
    }
  }
};

// Creates `pair` through the signed API from `entry`: guests named
// "bench-<label>-<side>" at 45.67.89.<first_host + side>, each converted to
// software emulation; their uuids are added to `guests` as well. False,
// with the reason printed, when a step failed.
bool CreateTestGuestPair(EndToEnd& end_to_end, const hypervisor::LibvirtApi& api, virConnectPtr conn,
                         const hypervisor::ImageTemplate& entry, const testing::TransientNetwork& network,
                         const std::string& label, int first_host, const std::string& suffix, TestGuestPair& pair,
                         std::vector<std::string>& guests) {
  for (int side = 0; side < 2; ++side) {
    pair.created[side] =
        testing::BlankGuestCreation(entry, network.selector(), "bench-" + label + "-" + std::to_string(side), 1,
                                    "45.67.89." + std::to_string(first_host + side) + "/24");
    json::Value completion;
    std::string dispatched;
    std::vector<Step> steps = end_to_end.Mutate({.method = "POST",
                                                 .target = "/v1/vms",
                                                 .body = json::Encode(pair.created[side]).value_or(""),
                                                 .actor = end_to_end.Manager("bench-" + label + "-create-" + suffix +
                                                                             "-" + std::to_string(side))},
                                                "create", completion, &dispatched);
    pair.uuids[side] = DispatchedUuid(dispatched);
    if (!pair.uuids[side].empty()) guests.push_back(pair.uuids[side]);
    if (!AllSucceeded(steps)) {
      PrintSteps("create test guest", steps);
      return false;
    }
    if (Result<void> emulated = testing::ConvertToSoftwareEmulation(api, conn, pair.uuids[side]); !emulated) {
      std::fprintf(stderr, "bench_vm: software emulation: %s\n", emulated.error().message().c_str());
      return false;
    }
  }
  return true;
}

// The settings comparison: two running test guests created by the system
// (under software emulation, so their kernels boot on any host), one
// changed end to end, one by the raw steps. Before each measurement both
// guests have booted (their guest agents answer), so the guest's ACPI
// handler is up and no guest boots while the other side is timed. A first
// round warms both sides up and is left out of the summary. Returns false
// when a step failed.
bool RunSettingsComparison(testing::AgentSystem& system, EndToEnd& end_to_end, const hypervisor::LibvirtApi& api,
                           LifecycleEvents& events, const testing::TransientNetwork& network,
                           const std::string& suffix, int rounds, std::vector<std::string>& guests) {
  Result<std::unique_ptr<RawSettings>> raw = RawSettings::Open(api, events);
  if (!raw) {
    std::fprintf(stderr, "bench_vm: libvirt: %s\n", raw.error().message().c_str());
    return false;
  }
  Result<hypervisor::ImageTemplate> entry = testing::PlaceTestGuestTemplate(
      api, (*raw)->connection(), system.StorageDirectory("template"), "guest-" + suffix);
  if (!entry) {
    std::fprintf(stderr, "bench_vm: test guest template: %s\n", entry.error().message().c_str());
    return false;
  }
  TestGuestPair pair;
  if (!CreateTestGuestPair(end_to_end, api, (*raw)->connection(), *entry, network, "settings", 240, suffix, pair,
                           guests)) {
    return false;
  }
  const hypervisor::CreateVMRequest (&created)[2] = pair.created;
  const std::string (&uuids)[2] = pair.uuids;
  std::printf(
      "\nbench_vm: settings change (new host name, confirm_restart) of a running test guest (1 vCPU, 256 MiB, "
      "under QEMU software emulation; it powers off on the ACPI button), 1 warm-up + %d round(s); sides:\n"
      "  end to end: signed PATCH /v1/vms/{uuid}/settings -> acknowledged completion (the agent's stop, seed "
      "read and rewrite, definition, start, journal, delivery)\n"
      "  raw: ACPI shutdown -> stopped event, seed upload (the agent's seed builder, same stream call), define, "
      "start, on an equal guest\n",
      rounds);

  // Waits until both guests booted and reports the host name each runs
  // with (after a change, the new one).
  auto settle = [&](const std::string expected[2]) {
    for (int side = 0; side < 2; ++side) {
      Result<double> answered = testing::WaitForGuestAgent(uuids[side], 180);
      if (!answered) {
        std::fprintf(stderr, "bench_vm: guest %s: %s\n", uuids[side].c_str(), answered.error().message().c_str());
        return false;
      }
      Result<std::string> report = testing::ReadGuestFile(uuids[side], "/run/guest-report");
      const std::string hostname =
          report ? testing::ParseGuestReport(*report).Value("hostname").value_or("?") : "unreadable report";
      const bool matches = expected[side].empty() || hostname == expected[side];
      std::printf("  %s guest booted (agent answered after %.1f s), host name %s%s\n", side == 0 ? "end-to-end" : "raw",
                  *answered, hostname.c_str(), matches ? "" : " (NOT the one asked for)");
      if (!matches) return false;
    }
    return true;
  };

  return RunChangeRounds("settings change", rounds, settle,
                         [&](int side, int round, ChangeRound& figures, std::string& expected) {
    const std::string hostname =
        "bench-" + std::string(side == 0 ? "e2e" : "raw") + "-" + suffix.substr(0, 6) + "-r" + std::to_string(round);
    const std::string operation_id =
        "bench-settings-" + std::string(side == 0 ? "e2e" : "raw") + "-" + suffix + "-" + std::to_string(round);
    if (side == 0) {
      json::Value completion;
      Clock::time_point sent;
      std::vector<Step> steps = end_to_end.Mutate(
          {.method = "PATCH",
           .target = "/v1/vms/" + uuids[0] + "/settings",
           .body = R"({"hostname":")" + hostname + R"(","confirm_restart":true})",
           .actor = end_to_end.Manager(operation_id)},
          "settings", completion, nullptr, &sent);
      std::vector<Step> moments = LifecycleSteps(events, uuids[0], sent, "settings: signed request", true);
      PrintSteps("settings change end to end", steps);
      PrintMoments("  of which, seen in libvirt's events", moments);
      figures.Record(0, steps, moments);
    } else {
      if (Result<void> prepared = (*raw)->Prepare(uuids[1], created[1], hostname, operation_id); !prepared) {
        std::fprintf(stderr, "bench_vm: raw settings: %s\n", prepared.error().message().c_str());
        return false;
      }
      const Clock::time_point began = Clock::now();
      std::vector<Step> steps = (*raw)->Change();
      std::vector<Step> moments = LifecycleSteps(events, uuids[1], began, "first step", true);
      PrintSteps("settings change by the raw steps", steps);
      PrintMoments("  of which, seen in libvirt's events", moments);
      figures.Record(1, steps, moments);
    }
    expected = hostname;
    return true;
  });
}

// ---- the reinstall of a running guest ----

// The raw steps of a reinstall, on a running guest the system created, as
// the agent does them: ACPI shutdown until libvirt reports the domain
// stopped; the template volume cloned into the new root and resized to the
// previous root's size; the new seed uploaded into the guest's seed
// volume; the document switched to the new root defined; start; the
// previous root deleted and the document without its pending-cleanup
// marker defined again. The seed is made before the clock starts, by the
// agent's own builder from the guest's creation request with the new key
// (the network is the creation's, which the agent reads back from the old
// seed); the documents are made inside the timed definition steps from the
// guest's persistent one, with the managed metadata's root volume and
// disk-transition markers as the agent writes them.
class RawReinstall {
 public:
  static Result<std::unique_ptr<RawReinstall>> Open(const hypervisor::LibvirtApi& api, LifecycleEvents& events) {
    Result<hypervisor::Connection> conn = hypervisor::OpenLibvirtConnection(api, "qemu:///system");
    if (!conn) return Fail(conn.error());
    return std::unique_ptr<RawReinstall>(new RawReinstall(api, std::move(*conn), events));
  }

  virConnectPtr connection() const { return conn_.get(); }

  // The seed and the names for reinstalling guest `uuid`, created from
  // `created` (its uuid left empty, as the panel sends it), from template
  // `template_id` with `ssh_key` under `operation_id`.
  Result<void> Prepare(const std::string& uuid, hypervisor::CreateVMRequest created, const std::string& template_id,
                       const std::string& ssh_key, const std::string& operation_id) {
    created.uuid = uuid;
    created.root_password.clear();
    created.guest_ssh_public_key = ssh_key;
    // The test guest's catalog entry is a Debian 12 template.
    Result<std::string> seed = cloudinit::BuildISO(hypervisor::CreationSeedRequest(created, true));
    if (!seed) return Fail(seed.error());
    domain_ = hypervisor::OwnDomain(api_, api_.virDomainLookupByUUIDString(conn_.get(), uuid.c_str()));
    if (!domain_) return Fail(hypervisor::CaptureLibvirtError(api_, "virDomainLookupByUUIDString"));
    Result<std::string> persistent = PersistentDocument();
    if (!persistent) return Fail(persistent.error());
    Result<hypervisor::ManagedDomainDocument> managed = hypervisor::ParseManagedDomain(*persistent);
    if (!managed) return Fail(managed.error());
    uuid_ = uuid;
    seed_ = std::move(*seed);
    persistent_ = std::move(*persistent);
    template_id_ = template_id;
    operation_id_ = operation_id;
    previous_root_ = managed->metadata.root_volume;
    new_root_ = hypervisor::ReinstallVolumeName(uuid, operation_id);
    return {};
  }

  const std::string& new_root() const { return new_root_; }

  std::vector<Step> Reinstall() {
    std::vector<Step> steps;
    const Clock::time_point began = Clock::now();
    steps.push_back(TimeStep("ACPI shutdown -> stopped (lifecycle event)", [&]() -> std::string {
      if (api_.virDomainShutdownFlags(domain_.get(), VIR_DOMAIN_SHUTDOWN_ACPI_POWER_BTN) < 0) {
        return Describe("virDomainShutdownFlags");
      }
      return events_.First(uuid_, VIR_DOMAIN_EVENT_STOPPED, 2min, began) ? "" : "no stopped event";
    }));
    if (!steps.back().failure.empty()) return steps;
    std::string previous_path;
    std::string new_path;
    steps.push_back(TimeStep("clone template volume, resize to the root's size", [&]() -> std::string {
      Result<std::pair<std::string, uint64_t>> previous = PreviousRoot();
      if (!previous) return previous.error().message();
      previous_path = previous->first;
      Result<std::string> cloned =
          CloneTemplateVolume(api_, conn_.get(), template_id_, new_root_, previous->second);
      if (!cloned) return cloned.error().message();
      new_path = *cloned;
      return "";
    }));
    if (!steps.back().failure.empty()) return steps;
    steps.push_back(TimeStep("upload the new seed (" + std::to_string(seed_.size()) + " bytes)", [&] {
      Result<void> uploaded = UploadSeedVolume(api_, conn_.get(), uuid_, seed_);
      return uploaded ? std::string() : uploaded.error().message();
    }));
    if (!steps.back().failure.empty()) return steps;
    std::string switched;
    hypervisor::Domain defined;
    steps.push_back(TimeStep("define the document switched to the new root", [&]() -> std::string {
      Result<std::string> document = SwitchedDocument(previous_path, new_path);
      if (!document) return document.error().message();
      switched = std::move(*document);
      defined = hypervisor::OwnDomain(api_, api_.virDomainDefineXML(conn_.get(), switched.c_str()));
      return defined ? std::string() : Describe("virDomainDefineXML");
    }));
    if (!steps.back().failure.empty()) return steps;
    steps.push_back(StartDomainStep(api_, defined.get()));
    if (!steps.back().failure.empty()) return steps;
    steps.push_back(TimeStep("delete the previous root volume", [&] {
      Result<void> deleted = DeleteManagedVolume(api_, conn_.get(), previous_root_);
      return deleted ? std::string() : deleted.error().message();
    }));
    if (!steps.back().failure.empty()) return steps;
    steps.push_back(TimeStep("define the document without the pending-cleanup marker", [&]() -> std::string {
      Result<std::string> cleared =
          hypervisor::MutateManagedMetadata(switched, [](hypervisor::ManagedMetadata& metadata) -> Result<void> {
            metadata.pending_cleanup_volume.clear();
            return {};
          });
      if (!cleared) return cleared.error().message();
      return hypervisor::OwnDomain(api_, api_.virDomainDefineXML(conn_.get(), cleared->c_str()))
                 ? std::string()
                 : Describe("virDomainDefineXML");
    }));
    return steps;
  }

 private:
  RawReinstall(const hypervisor::LibvirtApi& api, hypervisor::Connection conn, LifecycleEvents& events)
      : api_(api), conn_(std::move(conn)), events_(events) {}

  // The persistent document with its secrets, as it is defined again.
  Result<std::string> PersistentDocument() {
    char* xml = api_.virDomainGetXMLDesc(domain_.get(), VIR_DOMAIN_XML_INACTIVE | VIR_DOMAIN_XML_SECURE);
    if (xml == nullptr) return Fail(hypervisor::CaptureLibvirtError(api_, "virDomainGetXMLDesc"));
    std::string document = xml;
    std::free(xml);
    return document;
  }

  // The previous root volume's path and capacity.
  Result<std::pair<std::string, uint64_t>> PreviousRoot() {
    hypervisor::StoragePool managed = hypervisor::OwnStoragePool(
        api_, api_.virStoragePoolLookupByName(conn_.get(), std::string(hypervisor::kManagedPool).c_str()));
    hypervisor::StorageVolume volume =
        managed ? hypervisor::OwnStorageVolume(api_, api_.virStorageVolLookupByName(managed.get(),
                                                                                     previous_root_.c_str()))
                : hypervisor::StorageVolume();
    virStorageVolInfo info{};
    if (!volume || api_.virStorageVolGetInfo(volume.get(), &info) < 0) {
      return Fail(hypervisor::CaptureLibvirtError(api_, "previous root volume"));
    }
    char* path = api_.virStorageVolGetPath(volume.get());
    if (path == nullptr) return Fail(hypervisor::CaptureLibvirtError(api_, "virStorageVolGetPath"));
    std::pair<std::string, uint64_t> found{path, info.capacity};
    std::free(path);
    return found;
  }

  // The persistent document with the root disk on `new_path` and the
  // managed metadata of a reinstall of a running guest.
  // (The metadata first: the document read must hold together, its root
  // disk on the root volume the metadata names.)
  Result<std::string> SwitchedDocument(const std::string& previous_path, const std::string& new_path) {
    Result<std::string> document =
        hypervisor::MutateManagedMetadata(persistent_, [&](hypervisor::ManagedMetadata& metadata) -> Result<void> {
          metadata.pending_cleanup_volume = previous_root_;
          metadata.root_volume = new_root_;
          metadata.disk_transition_kind = "reinstall";
          metadata.disk_transition_id = operation_id_;
          metadata.disk_transition_was_running = true;
          metadata.template_id = template_id_;
          return {};
        });
    if (!document) return Fail(document.error());
    const size_t source = document->find(previous_path);
    if (source == std::string::npos) return Fail(NewError("the document does not name the previous root"));
    document->replace(source, previous_path.size(), new_path);
    return document;
  }

  std::string Describe(std::string_view call) { return hypervisor::CaptureLibvirtError(api_, call).message(); }

  const hypervisor::LibvirtApi& api_;
  hypervisor::Connection conn_;
  LifecycleEvents& events_;
  std::string uuid_;
  std::string seed_;
  std::string persistent_;
  std::string template_id_;
  std::string operation_id_;
  std::string previous_root_;
  std::string new_root_;
  hypervisor::Domain domain_;
};

// The reinstall comparison, as the settings one: two running test guests
// the system created from a test-guest template, one reinstalled end to
// end, one by the raw steps, both from that template; before each
// measurement both guests have booted (the one just reinstalled with the
// key asked for in its seed); a warm-up round left out of the summary; the
// sides alternating first. Returns false when a step failed.
bool RunReinstallComparison(testing::AgentSystem& system, EndToEnd& end_to_end, const hypervisor::LibvirtApi& api,
                            LifecycleEvents& events, const testing::TransientNetwork& network,
                            const std::string& suffix, int rounds, std::vector<std::string>& guests) {
  Result<std::unique_ptr<RawReinstall>> raw = RawReinstall::Open(api, events);
  if (!raw) {
    std::fprintf(stderr, "bench_vm: libvirt: %s\n", raw.error().message().c_str());
    return false;
  }
  Result<hypervisor::ImageTemplate> entry = testing::PlaceTestGuestTemplate(
      api, (*raw)->connection(), system.StorageDirectory("template"), "reinstall-" + suffix);
  if (!entry) {
    std::fprintf(stderr, "bench_vm: test guest template: %s\n", entry.error().message().c_str());
    return false;
  }
  // The new roots of both sides, deleted after the guests (which go first).
  struct NewRoots {
    std::vector<std::string> names;
    ~NewRoots() {
      for (const std::string& name : names) {
        (void)testing::Virsh("vol-delete --pool " + std::string(hypervisor::kManagedPool) + " " + name);
      }
    }
  } new_roots;
  TestGuestPair pair;
  if (!CreateTestGuestPair(end_to_end, api, (*raw)->connection(), *entry, network, "reinstall", 244, suffix, pair,
                           guests)) {
    return false;
  }
  const std::string (&uuids)[2] = pair.uuids;
  std::printf(
      "\nbench_vm: reinstall (new SSH key, same network) of a running test guest (1 vCPU, 256 MiB, 1 GiB root, "
      "under QEMU software emulation; it powers off on the ACPI button) from a %llu-byte test-guest template, "
      "1 warm-up + %d round(s); sides:\n"
      "  end to end: signed POST /v1/vms/{uuid}/reinstall -> acknowledged completion (the agent's checks, old "
      "seed read, new seed built, clone and resize, stop, seed upload, switch, start, old root deleted, marker "
      "cleared, journal, delivery)\n"
      "  raw: ACPI shutdown -> stopped event, clone and resize, seed upload (the agent's seed builder, same "
      "stream call), define, start, old root deleted, define without the marker, on an equal guest\n",
      static_cast<unsigned long long>(entry->virtual_size_bytes), rounds);

  // Waits until both guests booted; a guest reinstalled last with `expected`
  // key must have it in the seed it booted with.
  auto settle = [&](const std::string expected[2]) {
    for (int side = 0; side < 2; ++side) {
      Result<double> answered = testing::WaitForGuestAgent(uuids[side], 180);
      if (!answered) {
        std::fprintf(stderr, "bench_vm: guest %s: %s\n", uuids[side].c_str(), answered.error().message().c_str());
        return false;
      }
      Result<std::string> user_data = testing::ReadGuestFile(uuids[side], "/seed/user-data");
      const bool holds = expected[side].empty() || (user_data && user_data->find(expected[side]) != std::string::npos);
      std::printf("  %s guest booted (agent answered after %.1f s)%s\n", side == 0 ? "end-to-end" : "raw", *answered,
                  expected[side].empty() ? "" : holds ? ", its seed holds the new key" : ", its seed LACKS the new key");
      if (!holds) return false;
    }
    return true;
  };

  return RunChangeRounds("reinstall", rounds, settle,
                         [&](int side, int round, ChangeRound& figures, std::string& expected) {
    const std::string label = side == 0 ? "e2e" : "raw";
    const std::string key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpa bench-" +
                            label + "-r" + std::to_string(round);
    const std::string operation_id = "bench-reinstall-" + label + "-" + suffix + "-" + std::to_string(round);
    if (side == 0) {
      new_roots.names.push_back(hypervisor::ReinstallVolumeName(uuids[0], operation_id));
      json::Value completion;
      Clock::time_point sent;
      std::vector<Step> steps = end_to_end.Mutate(
          {.method = "POST",
           .target = "/v1/vms/" + uuids[0] + "/reinstall",
           .body = R"({"template_id":")" + entry->id + R"(","template_revision":)" + std::to_string(entry->revision) +
                   R"(,"template_generation_token":")" + entry->generation_token + R"(","ssh_public_key":")" + key +
                   R"("})",
           .actor = end_to_end.Manager(operation_id)},
          "reinstall", completion, nullptr, &sent);
      std::vector<Step> moments = LifecycleSteps(events, uuids[0], sent, "reinstall: signed request", true);
      PrintSteps("reinstall end to end", steps);
      PrintMoments("  of which, seen in libvirt's events", moments);
      figures.Record(0, steps, moments);
    } else {
      if (Result<void> prepared = (*raw)->Prepare(uuids[1], pair.created[1], entry->id, key, operation_id);
          !prepared) {
        std::fprintf(stderr, "bench_vm: raw reinstall: %s\n", prepared.error().message().c_str());
        return false;
      }
      new_roots.names.push_back((*raw)->new_root());
      const Clock::time_point began = Clock::now();
      std::vector<Step> steps = (*raw)->Reinstall();
      std::vector<Step> moments = LifecycleSteps(events, uuids[1], began, "first step", true);
      PrintSteps("reinstall by the raw steps", steps);
      PrintMoments("  of which, seen in libvirt's events", moments);
      figures.Record(1, steps, moments);
    }
    expected = key;
    return true;
  });
}

// ---- the run ----

struct Options {
  int rounds = 3;
  bool create_delete = true;  // the creation and deletion comparison
  bool settings = true;       // the settings change comparison
  bool reinstall = true;      // the reinstall comparison
};

std::optional<Options> ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      options.rounds = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      const std::string only = argv[++i];
      if (only != "create" && only != "settings" && only != "reinstall") return std::nullopt;
      options.create_delete = only == "create";
      options.settings = only == "settings";
      options.reinstall = only == "reinstall";
    } else {
      return std::nullopt;
    }
  }
  if (options.rounds < 1) return std::nullopt;
  return options;
}

int Run(const Options& options) {
  if (geteuid() != 0) {
    std::fprintf(stderr, "bench_vm: needs root\n");
    return kSkipped;
  }
  if (!testing::Virsh("version")) {
    std::fprintf(stderr, "bench_vm: the libvirt daemon is not reachable\n");
    return kSkipped;
  }
  if (testing::AnyFixedPoolDefined()) {
    std::fprintf(stderr, "bench_vm: the host already has fixed storage pools; this run leaves them alone\n");
    return kSkipped;
  }
  const std::string suffix = HexLower(RandomBytes(5).value());
  Result<std::unique_ptr<testing::AgentSystem>> system =
      testing::AgentSystem::Start({.agent_binary = ZARN_AGENT_BINARY,
                                   .gateway_binary = ZARN_GATEWAY_BINARY,
                                   .agent_id = kAgentId,
                                   .agent_secret = kAgentSecret,
                                   .panel_secret = kPanelSecret,
                                   .directory_prefix = "zarn-bench-vm"});
  if (!system) {
    std::fprintf(stderr, "bench_vm: start the system: %s\n", system.error().message().c_str());
    return 1;
  }
  Result<std::unique_ptr<testing::TransientNetwork>> network =
      testing::TransientNetwork::Create(suffix, (*system)->directory());
  if (!network) {
    std::fprintf(stderr, "bench_vm: %s\n", network.error().message().c_str());
    return 1;
  }
  std::vector<std::string> guests;
  int status = 0;
  // The fixed pools go away again whatever happens below.
  struct PoolsGuard {
    std::string directory;
    ~PoolsGuard() { testing::RemoveFixedPoolsUnder(directory); }
  } pools_guard{(*system)->directory()};
  std::unique_ptr<RawLibvirt> raw;
  std::unique_ptr<RawLibvirt> installed;
  [&] {
    if (Result<void> configured = (*system)->ConfigureStorage("bench-vm-storage-" + suffix); !configured) {
      std::fprintf(stderr, "bench_vm: configure storage: %s\n", configured.error().message().c_str());
      status = 1;
      return;
    }
    Result<const hypervisor::LibvirtApi*> api = hypervisor::LoadLibvirtApi();
    Result<void> loop = api ? hypervisor::StartLibvirtEventLoop(**api) : Fail(api.error());
    Result<std::unique_ptr<LifecycleEvents>> events =
        loop ? LifecycleEvents::Open(**api) : Result<std::unique_ptr<LifecycleEvents>>(Fail(loop.error()));
    Result<std::unique_ptr<RawLibvirt>> opened = events ? RawLibvirt::Open() : Fail(events.error());
    Result<std::unique_ptr<RawLibvirt>> opened_again = opened ? RawLibvirt::Open() : Fail(opened.error());
    if (!opened_again) {
      std::fprintf(stderr, "bench_vm: libvirt: %s\n", opened_again.error().message().c_str());
      status = 1;
      return;
    }
    raw = std::move(*opened);
    installed = std::move(*opened_again);
    const bool with_virt_install = testing::RunShell("command -v virt-install >/dev/null 2>&1").has_value();
    EndToEnd end_to_end(**system);
    if (options.settings && !RunSettingsComparison(**system, end_to_end, **api, **events, **network, suffix,
                                                   options.rounds, guests)) {
      status = 1;
    }
    if (options.reinstall && !RunReinstallComparison(**system, end_to_end, **api, **events, **network, suffix,
                                                     options.rounds, guests)) {
      status = 1;
    }
    if (!options.create_delete) return;

    std::printf(
        "bench_vm: one blank guest (1 vCPU, 256 MiB, %llu GiB root disk from a 1 GiB qcow2 template, "
        "SeaBIOS), %d round(s); sides: end to end, raw libvirt steps%s\n",
        static_cast<unsigned long long>(kDiskGib), options.rounds,
        with_virt_install ? ", virt-install --import" : " (virt-install not installed: no second baseline)");
    Figures figures;
    for (int round = 1; round <= options.rounds; ++round) {
      const std::string round_suffix = suffix + "-" + std::to_string(round);
      // A template of its own each round: a creation that fails uncertain
      // fences its template.
      Result<hypervisor::ImageTemplate> entry =
          testing::PlaceBlankTemplate(**system, "bench-" + round_suffix, kTemplateBytes);
      if (!entry) {
        std::fprintf(stderr, "bench_vm: template: %s\n", entry.error().message().c_str());
        status = 1;
        return;
      }
      const hypervisor::CreateVMRequest request =
          testing::BlankGuestCreation(*entry, (*network)->selector(), "bench-" + round_suffix, kDiskGib,
                                      "45.67.89." + std::to_string(20 + round % 200) + "/24");
      Result<std::string> body = json::Encode(request);

      // The sides in this round's order: 0 end to end, 1 raw, 2 virt-install.
      std::vector<int> order = {0, 1};
      if (with_virt_install) order.push_back(2);
      std::rotate(order.begin(), order.begin() + (round - 1) % order.size(), order.end());
      std::printf("\nround %d (order:", round);
      for (int side : order) std::printf(" %s", kSideNames[side]);
      std::printf(")\n");

      RoundFigures measured;
      std::string uuid;
      std::vector<Step> create_steps;
      for (int side : order) {
        if (side == 0) {
          json::Value created;
          std::string dispatched;
          Clock::time_point sent;
          const std::string create_id = "bench-vm-create-" + round_suffix;
          create_steps = end_to_end.Mutate({.method = "POST",
                                            .target = "/v1/vms",
                                            .body = body.value_or(""),
                                            .actor = end_to_end.Manager(create_id)},
                                           "create", created, &dispatched, &sent);
          uuid = DispatchedUuid(dispatched);  // also when no completion came
          if (!uuid.empty()) guests.push_back(uuid);
          std::vector<Step> lifecycle = LifecycleSteps(**events, uuid, sent, "create: signed request");
          PrintSteps("create-vm end to end", create_steps);
          PrintMoments("  of which, seen in libvirt's events", lifecycle);
          measured.Create(0, create_steps, lifecycle);
        } else {
          RawLibvirt& host = side == 1 ? *raw : *installed;
          const Clock::time_point began = Clock::now();
          // The raw guest has an address of its own: the agent refuses a
          // guest whose address another managed guest holds.
          hypervisor::CreateVMRequest raw_like = request;
          raw_like.public_ip_cidr = "45.67.88." + std::to_string(20 + round % 200) + "/24";
          std::vector<Step> steps = side == 1 ? raw->Create(**system, raw_like, entry->id, (*network)->name())
                                              : installed->CreateWithVirtInstall(request, entry->id,
                                                                                 (*network)->name());
          std::vector<Step> lifecycle = LifecycleSteps(**events, host.uuid(), began, "first step");
          PrintSteps(side == 1 ? "raw libvirt" : "virt-install", steps);
          PrintMoments("  of which, seen in libvirt's events", lifecycle);
          measured.Create(side, steps, lifecycle);
        }
      }
      for (int side : order) {
        if (side == 0) {
          std::vector<Step> delete_steps;
          if (AllSucceeded(create_steps)) {
            json::Value ignored;
            const std::string path = "/v1/vms/" + uuid;
            std::vector<Step> destroyed =
                end_to_end.Mutate({.method = "POST",
                                   .target = path + "/actions",
                                   .body = R"({"action":"destroy"})",
                                   .actor = end_to_end.Manager("bench-vm-destroy-" + round_suffix)},
                                  "destroy", ignored);
            delete_steps.insert(delete_steps.end(), destroyed.begin(), destroyed.end());
            std::vector<Step> deleted =
                end_to_end.Mutate({.method = "DELETE",
                                   .target = path,
                                   .body = R"({"remove_managed_disks":true})",
                                   .actor = end_to_end.Manager("bench-vm-delete-" + round_suffix)},
                                  "delete", ignored);
            delete_steps.insert(delete_steps.end(), deleted.begin(), deleted.end());
            PrintSteps("delete-vm end to end (destroy, then delete)", delete_steps);
          } else {
            std::printf("  delete-vm end to end: not measured (the creation failed)\n");
          }
          measured.Delete(0, delete_steps);
        } else {
          RawLibvirt& host = side == 1 ? *raw : *installed;
          std::vector<Step> steps = host.Delete();
          PrintSteps(side == 1 ? "raw libvirt delete" : "virt-install guest deleted by the raw steps", steps);
          measured.Delete(side, steps);
          host.CleanUp();
        }
      }
      if (!measured.SidesSucceeded(order)) status = 1;
      measured.PrintRatios(with_virt_install);
      figures.rounds.push_back(measured);
    }
    figures.Print(with_virt_install);
  }();
  if (raw) raw->CleanUp();
  if (installed) installed->CleanUp();
  for (const std::string& uuid : guests) testing::RemoveGuestArtifacts(uuid);
  return status;
}

}  // namespace
}  // namespace zarn::bench

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows while the guests boot, also into a file
  std::optional<zarn::bench::Options> options = zarn::bench::ParseOptions(argc, argv);
  if (!options) {
    std::fprintf(stderr, "usage: bench_vm [--rounds N] (default 3) [--only create|settings|reinstall]\n");
    return 2;
  }
  return zarn::bench::Run(*options);
}
