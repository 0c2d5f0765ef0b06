#include "agent/hypervisor/lifecycle/adapter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/backend/libvirt_backend.h"
#include "agent/hypervisor/domain/test_domains.h"
#include "agent/hypervisor/domain/test_errors.h"
#include "agent/hypervisor/domain/validators.h"
#include "agent/hypervisor/domain/xml.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "agent/operation/failure.h"
#include "base/json/binding.h"

namespace zarn::hypervisor {
namespace {

using testing::CodeOf;

// ---- a host of fake domains behind a table of fakes ----

struct FakeDomain {
  std::string uuid;  // lower case
  std::string name;
  std::string inactive_xml;
  std::string live_xml;
  int state = VIR_DOMAIN_SHUTOFF;
  int reason = VIR_DOMAIN_SHUTOFF_SHUTDOWN;
  // The state a power call leaves; -1: the call's usual effect ("start"
  // runs, "destroy" shuts off, the others change nothing at once).
  int state_after_action = -1;
  // libvirt error numbers that make a call fail; 0: it succeeds.
  int action_error = 0;
  int state_error = 0;
  int active_error = 0;
  int name_error = 0;
  // XML reads that succeed before every further one fails with xml_error.
  int xml_reads_left = 1 << 20;
  int xml_error = VIR_ERR_INTERNAL_ERROR;
};

struct FakeHost {
  std::vector<FakeDomain> domains;
  int list_error = 0;
  int lib_version_error = 0;
  int qemu_version_error = 0;
  unsigned long lib_version = 9000000;
  unsigned long qemu_version = 7002000;
  int alive = 1;

  std::vector<std::string> calls;  // power calls with their flags, XML reads
  int open_handles = 0;
  virError last_error{};
};

FakeHost host;

// One domain handle: the index of its domain on the fake host.
struct FakeHandle {
  size_t index;
};

FakeDomain& DomainOf(virDomainPtr domain) { return host.domains[reinterpret_cast<FakeHandle*>(domain)->index]; }

virDomainPtr NewHandle(size_t index) {
  ++host.open_handles;
  return reinterpret_cast<virDomainPtr>(new FakeHandle{index});
}

int Failed(int code) {
  host.last_error = virError{};
  host.last_error.code = code;
  host.last_error.domain = VIR_FROM_QEMU;
  host.last_error.message = const_cast<char*>("fake failure");
  return -1;
}

virErrorPtr FakeGetLastError() { return host.last_error.code == 0 ? nullptr : &host.last_error; }
void FakeResetLastError() { host.last_error = virError{}; }

int FakeFree(virDomainPtr domain) {
  --host.open_handles;
  delete reinterpret_cast<FakeHandle*>(domain);
  return 0;
}

virDomainPtr FakeLookup(virConnectPtr, const char* uuid) {
  std::string lower(uuid);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (size_t i = 0; i < host.domains.size(); ++i) {
    if (host.domains[i].uuid == lower) return NewHandle(i);
  }
  Failed(VIR_ERR_NO_DOMAIN);
  return nullptr;
}

int FakeListAll(virConnectPtr, virDomainPtr** domains, unsigned int flags) {
  EXPECT_EQ(flags, 0u);
  if (host.list_error != 0) return Failed(host.list_error);
  auto* array = static_cast<virDomainPtr*>(std::calloc(host.domains.size() + 1, sizeof(virDomainPtr)));
  for (size_t i = 0; i < host.domains.size(); ++i) array[i] = NewHandle(i);
  *domains = array;
  return static_cast<int>(host.domains.size());
}

char* FakeGetXMLDesc(virDomainPtr domain, unsigned int flags) {
  FakeDomain& fake = DomainOf(domain);
  host.calls.push_back("xml " + std::to_string(flags));
  if (fake.xml_reads_left-- <= 0) {
    Failed(fake.xml_error);
    return nullptr;
  }
  return strdup(flags == VIR_DOMAIN_XML_INACTIVE ? fake.inactive_xml.c_str() : fake.live_xml.c_str());
}

int FakeGetState(virDomainPtr domain, int* state, int* reason, unsigned int flags) {
  EXPECT_EQ(flags, 0u);
  FakeDomain& fake = DomainOf(domain);
  if (fake.state_error != 0) return Failed(fake.state_error);
  *state = fake.state;
  *reason = fake.reason;
  return 0;
}

const char* FakeGetName(virDomainPtr domain) {
  FakeDomain& fake = DomainOf(domain);
  if (fake.name_error != 0) {
    Failed(fake.name_error);
    return nullptr;
  }
  return fake.name.c_str();
}

int FakeIsActive(virDomainPtr domain) {
  FakeDomain& fake = DomainOf(domain);
  if (fake.active_error != 0) return Failed(fake.active_error);
  return fake.state == VIR_DOMAIN_SHUTOFF ? 0 : 1;
}

int Act(virDomainPtr domain, const std::string& call, int usual_state) {
  host.calls.push_back(call);
  FakeDomain& fake = DomainOf(domain);
  if (fake.action_error != 0) return Failed(fake.action_error);
  if (fake.state_after_action >= 0) {
    fake.state = fake.state_after_action;
  } else if (usual_state >= 0) {
    fake.state = usual_state;
  }
  return 0;
}

int FakeCreate(virDomainPtr d) { return Act(d, "create", VIR_DOMAIN_RUNNING); }
int FakeShutdown(virDomainPtr d, unsigned int f) { return Act(d, "shutdown " + std::to_string(f), -1); }
int FakeReboot(virDomainPtr d, unsigned int f) { return Act(d, "reboot " + std::to_string(f), -1); }
int FakeReset(virDomainPtr d, unsigned int f) { return Act(d, "reset " + std::to_string(f), -1); }
int FakeDestroy(virDomainPtr d, unsigned int f) { return Act(d, "destroy " + std::to_string(f), VIR_DOMAIN_SHUTOFF); }

int FakeLibVersion(virConnectPtr, unsigned long* version) {
  if (host.lib_version_error != 0) return Failed(host.lib_version_error);
  *version = host.lib_version;
  return 0;
}

int FakeVersion(virConnectPtr, unsigned long* version) {
  if (host.qemu_version_error != 0) return Failed(host.qemu_version_error);
  *version = host.qemu_version;
  return 0;
}

int FakeIsAlive(virConnectPtr) { return host.alive < 0 ? Failed(VIR_ERR_INTERNAL_ERROR) : host.alive; }

// Only the calls these operations may make are filled in: any other call
// dereferences null and fails the test loudly.
LibvirtApi FakeApi() {
  LibvirtApi api;
  api.virGetLastError = FakeGetLastError;
  api.virResetLastError = FakeResetLastError;
  api.virDomainFree = FakeFree;
  api.virDomainLookupByUUIDString = FakeLookup;
  api.virConnectListAllDomains = FakeListAll;
  api.virDomainGetXMLDesc = FakeGetXMLDesc;
  api.virDomainGetState = FakeGetState;
  api.virDomainGetName = FakeGetName;
  api.virDomainIsActive = FakeIsActive;
  api.virDomainCreate = FakeCreate;
  api.virDomainShutdownFlags = FakeShutdown;
  api.virDomainReboot = FakeReboot;
  api.virDomainReset = FakeReset;
  api.virDomainDestroyFlags = FakeDestroy;
  api.virConnectGetLibVersion = FakeLibVersion;
  api.virConnectGetVersion = FakeVersion;
  api.virConnectIsAlive = FakeIsAlive;
  return api;
}

// ---- domain documents ----

constexpr const char* kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kOtherUuid = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
constexpr const char* kUnmanagedUuid = "6fa459ea-ee8a-4ca4-894e-db77e160355e";

// The document the agent writes for a managed machine.
std::string ManagedXml(const std::string& uuid, const std::string& display_name) {
  DomainDefinition definition;
  definition.uuid = uuid;
  definition.domain_name = LibvirtDomainName(42, uuid).value();
  definition.display_name = display_name;
  definition.vcpus = 2;
  definition.memory_mib = 1024;
  definition.disk_gib = 20;
  definition.bandwidth_mbps = 100;
  definition.public_ip_cidr = "198.51.100.7/24";
  definition.template_id = "debian-12";
  definition.root_volume_name = RootVolumeName(uuid);
  definition.root_disk_path = "/var/lib/zarn/managed/" + definition.root_volume_name;
  definition.firmware = "uefi";
  definition.firmware_loader = "/usr/share/OVMF/OVMF_CODE_4M.fd";
  definition.firmware_nvram_template = "/usr/share/OVMF/OVMF_VARS_4M.fd";
  definition.nvram_path = "/var/lib/zarn/nvram/" + uuid + "_VARS.fd";
  definition.networks = {NetworkAttachment{.bridge = "br0", .network = "", .mac = VMMACAddress(uuid)}};
  definition.filter_name = NetworkFilterName(uuid);
  definition.platform_network_policy = testing::SmtpPolicy();
  Result<std::string> xml = BuildDomainXML(definition);
  EXPECT_TRUE(xml.has_value()) << (xml ? "" : xml.error().message());
  return xml.value_or("");
}

std::string UnmanagedXml(const std::string& uuid) {
  return "<domain type='kvm'><name>other-tool</name><uuid>" + uuid +
         "</uuid><memory>131072</memory><os><type>hvm</type></os></domain>";
}

// A live document with these <graphics> elements.
std::string LiveXml(const std::string& graphics) {
  return "<domain type='kvm'><name>x</name><devices><disk type='file' device='disk'/>" + graphics +
         "</devices></domain>";
}

FakeDomain Managed(const std::string& uuid, const std::string& display_name = "web-1") {
  FakeDomain domain;
  domain.uuid = uuid;
  domain.name = LibvirtDomainName(42, uuid).value();
  domain.inactive_xml = ManagedXml(uuid, display_name);
  domain.live_xml = LiveXml("<graphics type='vnc' port='5901' autoport='yes' listen='127.0.0.1'/>");
  return domain;
}

FakeDomain Unmanaged(const std::string& uuid) {
  FakeDomain domain;
  domain.uuid = uuid;
  domain.name = "other-tool";
  domain.inactive_xml = UnmanagedXml(uuid);
  domain.live_xml = domain.inactive_xml;
  return domain;
}

PowerRequest Action(std::string action) {
  PowerRequest request;
  request.action = std::move(action);
  return request;
}

class LibvirtAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override { host = FakeHost(); }
  // Every handle any operation obtained is released, whatever happened.
  void TearDown() override { EXPECT_EQ(host.open_handles, 0); }

  const LibvirtApi api_ = FakeApi();
  virConnectPtr conn_ = reinterpret_cast<virConnectPtr>(&host);
  Context ctx_;
};

Context CancelledContext() {
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  return ctx;
}

// ---- state names ----

TEST(MapDomainStateTest, EveryCode) {
  const std::vector<std::pair<int, std::string>> cases = {
      {0, "unknown"}, {1, "running"},     {2, "blocked"}, {3, "paused"},  {4, "shutdown"},
      {5, "shutoff"}, {6, "crashed"},     {7, "pmsuspended"}, {8, "unknown"}, {-1, "unknown"},
  };
  for (const auto& [code, name] : cases) EXPECT_EQ(MapDomainState(code), name) << code;
}

// ---- capability report ----

TEST(BuildCapabilitiesTest, VersionsAreMajorMinorRelease) {
  const std::vector<std::tuple<unsigned long, std::string>> cases = {
      {9002000, "9.2.0"}, {10010000, "10.10.0"}, {7002001, "7.2.1"}, {0, "0.0.0"}};
  for (const auto& [number, text] : cases) {
    Capabilities report = BuildCapabilities(number, number, RuntimeCapabilities{});
    EXPECT_EQ(report.libvirt_version, text);
    EXPECT_EQ(report.qemu_version, text);
  }
}

TEST(BuildCapabilitiesTest, ListsFollowTheFeatures) {
  RuntimeCapabilities probed;
  probed.features.power = true;
  probed.features.uefi = true;
  probed.network_selectors = {"bridge:br0", "network:default"};
  probed.checks["nwfilter_api"] = CapabilityCheck{.available = false, .reason = "unavailable"};
  Capabilities report = BuildCapabilities(9000000, 7002000, probed);
  EXPECT_EQ(report.backend, "libvirt");
  EXPECT_EQ(report.power_actions, (std::vector<std::string>{"start", "shutdown", "reboot", "reset", "destroy"}));
  EXPECT_EQ(report.firmware, std::vector<std::string>{"uefi"});
  EXPECT_EQ(report.network_selectors, probed.network_selectors);
  EXPECT_EQ(report.checks.size(), 1u);

  // Without the features (and without selectors) the lists are written as null.
  Capabilities bare = BuildCapabilities(9000000, 7002000, RuntimeCapabilities{});
  Result<std::string> json = json::Encode(bare);
  ASSERT_TRUE(json.has_value());
  EXPECT_NE(json->find(R"("power_actions":null,"firmware":null,"network_selectors":null)"), std::string::npos)
      << *json;
}

TEST_F(LibvirtAdapterTest, CapabilityReportStopsAtAFailedVersionOrAnEndedContext) {
  host.lib_version_error = VIR_ERR_INTERNAL_ERROR;
  Result<Capabilities> report = ReportCapabilities(ctx_, api_, conn_, LocalConfig{});
  ASSERT_FALSE(report);
  EXPECT_EQ(CodeOf(report.error()), "libvirt_error");
  EXPECT_EQ(FindHypervisorError(report.error())->public_message(), "get libvirt version failed");

  host = FakeHost();
  host.qemu_version_error = VIR_ERR_NO_CONNECT;
  report = ReportCapabilities(ctx_, api_, conn_, LocalConfig{});
  ASSERT_FALSE(report);
  EXPECT_EQ(CodeOf(report.error()), "libvirt_unavailable");

  // The context is checked after the versions and before any probe (the
  // table has no probe calls: reaching one would crash).
  host = FakeHost();
  report = ReportCapabilities(CancelledContext(), api_, conn_, LocalConfig{});
  ASSERT_FALSE(report);
  EXPECT_TRUE(Is(report.error(), Canceled()));
}

TEST_F(LibvirtAdapterTest, BackendCapabilitiesPingsFirst) {
  LibvirtBackend backend(api_, conn_, LocalConfig{}, nullptr, 9000000, 9000000);
  host.alive = 0;
  Result<Capabilities> report = backend.Capabilities(ctx_);
  ASSERT_FALSE(report);
  EXPECT_EQ(CodeOf(report.error()), "libvirt_unavailable");
  EXPECT_EQ(FindHypervisorError(report.error())->public_message(), "libvirt connection is not alive");
}

// ---- listing ----

TEST_F(LibvirtAdapterTest, ListsOnlyManagedDomainsInLibvirtOrder) {
  EXPECT_EQ(ListManagedVMs(ctx_, api_, conn_).value().size(), 0u);

  host.domains = {Managed(kOtherUuid, "second"), Unmanaged(kUnmanagedUuid), Managed(kUuid, "first")};
  Result<std::vector<VMMetadata>> vms = ListManagedVMs(ctx_, api_, conn_);
  ASSERT_TRUE(vms.has_value()) << vms.error().message();
  ASSERT_EQ(vms->size(), 2u);
  EXPECT_EQ((*vms)[0].uuid, kOtherUuid);
  EXPECT_EQ((*vms)[0].name, "second");
  EXPECT_EQ((*vms)[1].uuid, kUuid);
  EXPECT_EQ((*vms)[1].name, "first");
  // Every domain's persistent definition was read.
  EXPECT_EQ(host.calls, (std::vector<std::string>(3, "xml " + std::to_string(VIR_DOMAIN_XML_INACTIVE))));
}

TEST_F(LibvirtAdapterTest, OneBrokenManagedDomainFailsTheListing) {
  FakeDomain broken = Managed(kOtherUuid);
  const size_t at = broken.inactive_xml.find("disk-gib>20<");
  ASSERT_NE(at, std::string::npos) << broken.inactive_xml;
  broken.inactive_xml.replace(at + 9, 2, "twenty");
  host.domains = {Managed(kUuid), broken, Unmanaged(kUnmanagedUuid)};
  Result<std::vector<VMMetadata>> vms = ListManagedVMs(ctx_, api_, conn_);
  ASSERT_FALSE(vms);
  EXPECT_EQ(CodeOf(vms.error()), "managed_metadata_invalid") << vms.error().message();
  // The third domain was never read; its handle was still released (TearDown).
  EXPECT_EQ(host.calls.size(), 2u);
}

TEST_F(LibvirtAdapterTest, ListingFailures) {
  host.domains = {Managed(kUuid)};
  EXPECT_TRUE(Is(ListManagedVMs(CancelledContext(), api_, conn_).error(), Canceled()));

  host.list_error = VIR_ERR_INTERNAL_ERROR;
  Result<std::vector<VMMetadata>> vms = ListManagedVMs(ctx_, api_, conn_);
  ASSERT_FALSE(vms);
  EXPECT_EQ(FindHypervisorError(vms.error())->public_message(), "list domains failed");

  host.list_error = 0;
  host.domains = {Managed(kUuid), Managed(kOtherUuid)};
  host.domains[0].xml_reads_left = 0;
  vms = ListManagedVMs(ctx_, api_, conn_);
  ASSERT_FALSE(vms);
  EXPECT_EQ(FindHypervisorError(vms.error())->public_message(), "read domain XML failed");
}

// ---- lookups shared by every per-machine operation ----

TEST_F(LibvirtAdapterTest, LookupRefusalsReachEveryOperation) {
  host.domains = {Managed(kUuid), Unmanaged(kUnmanagedUuid)};
  struct Case {
    std::string uuid;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"0f8fad5bd9cb469fa16570867728950e", "invalid_uuid"},
      {kOtherUuid, "vm_not_found"},
      {kUnmanagedUuid, "managed_metadata_missing"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CodeOf(ReadVMState(ctx_, api_, conn_, c.uuid).error()), c.code) << c.uuid;
    EXPECT_EQ(CodeOf(ReadVMMetadata(ctx_, api_, conn_, c.uuid).error()), c.code) << c.uuid;
    EXPECT_EQ(CodeOf(FindVMConsole(ctx_, api_, conn_, c.uuid).error()), c.code) << c.uuid;
    EXPECT_EQ(CodeOf(PowerVM(ctx_, api_, conn_, c.uuid, Action("start")).error()), c.code) << c.uuid;
  }
  // Lookups read definitions only; nothing was powered.
  for (const std::string& call : host.calls) EXPECT_TRUE(call.starts_with("xml")) << call;
}

// ---- state and metadata ----

TEST_F(LibvirtAdapterTest, StateOfAShutOffDomain) {
  host.domains = {Managed(kUuid)};
  host.domains[0].reason = VIR_DOMAIN_SHUTOFF_DESTROYED;
  std::string upper = kUuid;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  Result<VMState> state = ReadVMState(ctx_, api_, conn_, upper);
  ASSERT_TRUE(state.has_value()) << state.error().message();
  EXPECT_EQ(state->uuid, upper);  // the argument, unchanged
  EXPECT_EQ(state->name, "42:vm-0f8fad5bd9cb");
  EXPECT_EQ(state->state, "shutoff");
  EXPECT_EQ(state->reason, VIR_DOMAIN_SHUTOFF_DESTROYED);
  EXPECT_FALSE(state->command_accepted);
  EXPECT_FALSE(state->effect_confirmed);
}

TEST_F(LibvirtAdapterTest, StateCodeZeroIsUnknownAndANameFailureLeavesItEmpty) {
  host.domains = {Managed(kUuid)};
  host.domains[0].state = VIR_DOMAIN_NOSTATE;
  host.domains[0].reason = 0;
  host.domains[0].name_error = VIR_ERR_INTERNAL_ERROR;
  Result<VMState> state = ReadVMState(ctx_, api_, conn_, kUuid);
  ASSERT_TRUE(state.has_value()) << state.error().message();
  EXPECT_EQ(state->state, "unknown");
  EXPECT_EQ(state->name, "");
}

TEST_F(LibvirtAdapterTest, StateReadFailureIsTranslated) {
  host.domains = {Managed(kUuid)};
  host.domains[0].state_error = VIR_ERR_INTERNAL_ERROR;
  Result<VMState> state = ReadVMState(ctx_, api_, conn_, kUuid);
  ASSERT_FALSE(state);
  EXPECT_EQ(CodeOf(state.error()), "libvirt_error");
  EXPECT_EQ(FindHypervisorError(state.error())->public_message(), "get domain state failed");
}

TEST_F(LibvirtAdapterTest, MetadataComesFromThePersistentDefinition) {
  host.domains = {Managed(kUuid, "web-7")};
  Result<VMMetadata> vm = ReadVMMetadata(ctx_, api_, conn_, kUuid);
  ASSERT_TRUE(vm.has_value()) << vm.error().message();
  EXPECT_EQ(vm->uuid, kUuid);
  EXPECT_EQ(vm->name, "web-7");
  EXPECT_EQ(vm->disk_gib, 20u);

  // The lookup reads the definition once; the second read is the metadata's.
  host.domains[0].xml_reads_left = 1;
  vm = ReadVMMetadata(ctx_, api_, conn_, kUuid);
  ASSERT_FALSE(vm);
  EXPECT_EQ(FindHypervisorError(vm.error())->public_message(), "get domain XML failed");
}

// ---- power ----

// How the journal would record a failure: its public code and whether the
// effect may have applied.
struct Outcome {
  std::string code;
  std::string cause_code;
  bool effect_may_have_applied;
};

Outcome Classify(const Error& error) {
  operation::FailureOutcome outcome = operation::ClassifyFailure(error);
  return {outcome.error.code, outcome.cause_code, outcome.effect_may_have_applied};
}

TEST_F(LibvirtAdapterTest, ConfirmedActionsReachTheirTarget) {
  struct Case {
    std::string action;
    int state_before;
    std::string call;
    std::string state_after;
  };
  const std::vector<Case> cases = {
      {"start", VIR_DOMAIN_SHUTOFF, "create", "running"},
      {"destroy", VIR_DOMAIN_RUNNING, "destroy 0", "shutoff"},
  };
  for (const Case& c : cases) {
    host = FakeHost();
    host.domains = {Managed(kUuid)};
    host.domains[0].state = c.state_before;
    Result<VMState> state = PowerVM(ctx_, api_, conn_, kUuid, Action(c.action));
    ASSERT_TRUE(state.has_value()) << c.action << ": " << state.error().message();
    EXPECT_EQ(state->state, c.state_after) << c.action;
    EXPECT_EQ(state->name, "42:vm-0f8fad5bd9cb");
    EXPECT_TRUE(state->command_accepted);
    EXPECT_TRUE(state->effect_confirmed);
    EXPECT_EQ(std::count(host.calls.begin(), host.calls.end(), c.call), 1) << c.action;
  }
}

TEST_F(LibvirtAdapterTest, GuestRequestsReturnAtOnceWithTheCurrentState) {
  struct Case {
    std::string action;
    std::string call;
  };
  const std::vector<Case> cases = {
      {"shutdown", "shutdown " + std::to_string(VIR_DOMAIN_SHUTDOWN_ACPI_POWER_BTN)},
      {"reboot", "reboot " + std::to_string(VIR_DOMAIN_REBOOT_ACPI_POWER_BTN)},
      {"reset", "reset 0"},
  };
  for (const Case& c : cases) {
    host = FakeHost();
    host.domains = {Managed(kUuid)};
    host.domains[0].state = VIR_DOMAIN_RUNNING;
    host.domains[0].reason = VIR_DOMAIN_RUNNING_BOOTED;
    Result<VMState> state = PowerVM(ctx_, api_, conn_, kUuid, Action(c.action));
    ASSERT_TRUE(state.has_value()) << c.action << ": " << state.error().message();
    EXPECT_EQ(state->state, "running") << c.action;  // the guest has not acted yet
    EXPECT_EQ(state->reason, VIR_DOMAIN_RUNNING_BOOTED);
    EXPECT_TRUE(state->command_accepted);
    EXPECT_FALSE(state->effect_confirmed);
    EXPECT_EQ(std::count(host.calls.begin(), host.calls.end(), c.call), 1) << c.action;
  }

  // A state that cannot be read after a guest request is "unknown", no error.
  host = FakeHost();
  host.domains = {Managed(kUuid)};
  host.domains[0].state_error = VIR_ERR_INTERNAL_ERROR;
  Result<VMState> state = PowerVM(ctx_, api_, conn_, kUuid, Action("shutdown"));
  ASSERT_TRUE(state.has_value()) << state.error().message();
  EXPECT_EQ(state->state, "unknown");
  EXPECT_EQ(state->reason, 0);
  EXPECT_TRUE(state->command_accepted);
}

TEST_F(LibvirtAdapterTest, StartThatComesUpPausedIsUnconfirmed) {
  host.domains = {Managed(kUuid)};
  host.domains[0].state_after_action = VIR_DOMAIN_PAUSED;
  Result<VMState> state = PowerVM(ctx_, api_, conn_, kUuid, Action("start"));
  ASSERT_FALSE(state);
  EXPECT_TRUE(operation::IsUncertain(state.error()));
  const Outcome outcome = Classify(state.error());
  EXPECT_EQ(outcome.code, "result_unconfirmed");
  EXPECT_EQ(outcome.cause_code, "power_state_unconfirmed");
  EXPECT_TRUE(outcome.effect_may_have_applied);
}

TEST_F(LibvirtAdapterTest, FailuresAfterTheActionAreUncertain) {
  struct Case {
    std::string name;
    std::string action;
    int action_error;
    int state_error;
    std::string cause_code;
    std::string message;
  };
  const std::vector<Case> cases = {
      // libvirt refuses a start of a running domain.
      {"refused", "start", VIR_ERR_OPERATION_INVALID, 0, "libvirt_conflict",
       "perform power action conflicts with current hypervisor state"},
      {"connection lost", "destroy", VIR_ERR_SYSTEM_ERROR, 0, "libvirt_error", "perform power action failed"},
      {"other", "shutdown", VIR_ERR_INTERNAL_ERROR, 0, "libvirt_error", "perform power action failed"},
      {"confirmation", "destroy", 0, VIR_ERR_INTERNAL_ERROR, "libvirt_error", "confirm power action failed"},
  };
  for (const Case& c : cases) {
    host = FakeHost();
    host.domains = {Managed(kUuid)};
    host.domains[0].state = VIR_DOMAIN_RUNNING;
    host.domains[0].action_error = c.action_error;
    host.domains[0].state_error = c.state_error;
    Result<VMState> state = PowerVM(ctx_, api_, conn_, kUuid, Action(c.action));
    ASSERT_FALSE(state) << c.name;
    EXPECT_TRUE(operation::IsUncertain(state.error())) << c.name;
    EXPECT_EQ(FindNode<operation::NotAppliedError>(state.error()), nullptr) << c.name;
    EXPECT_EQ(Classify(state.error()).cause_code, c.cause_code) << c.name;
    EXPECT_EQ(FindHypervisorError(state.error())->public_message(), c.message) << c.name;
  }
}

TEST_F(LibvirtAdapterTest, FailuresBeforeTheActionAreNotApplied) {
  host.domains = {Managed(kUuid), Unmanaged(kUnmanagedUuid)};
  std::string upper = kUuid;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  struct Case {
    std::string uuid;
    std::string action;
    std::string code;
  };
  const std::vector<Case> cases = {
      {kUuid, "hibernate", "invalid_power_action"},
      {upper, "hibernate", "invalid_power_action"},  // upper case passes the lookup
      {kUuid, "", "invalid_power_action"},
      {"0f8fad5bd9cb469fa16570867728950e", "start", "invalid_uuid"},
      {kOtherUuid, "start", "vm_not_found"},
      {kUnmanagedUuid, "destroy", "managed_metadata_missing"},
  };
  for (const Case& c : cases) {
    Result<VMState> state = PowerVM(ctx_, api_, conn_, c.uuid, Action(c.action));
    ASSERT_FALSE(state) << c.uuid << " " << c.action;
    const Outcome outcome = Classify(state.error());
    EXPECT_EQ(outcome.code, c.code) << c.uuid << " " << c.action;
    EXPECT_FALSE(outcome.effect_may_have_applied) << c.uuid << " " << c.action;
  }
  for (const std::string& call : host.calls) EXPECT_TRUE(call.starts_with("xml")) << call;

  // An ended context is never "not applied".
  Result<VMState> cancelled = PowerVM(CancelledContext(), api_, conn_, kUuid, Action("start"));
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(operation::IsUncertain(cancelled.error()));
  EXPECT_EQ(FindNode<operation::NotAppliedError>(cancelled.error()), nullptr);
}

// ---- console ----

TEST(LocalVNCConsoleTest, PicksTheFirstVNCServerWithAPort) {
  struct Case {
    std::string graphics;
    std::string address;  // empty: none
  };
  const std::vector<Case> cases = {
      {"<graphics type='vnc' port='5901' listen='0.0.0.0'/>", "127.0.0.1:5901"},
      {"<graphics type='spice' port='5900'/>", ""},
      {"<graphics type='spice' port='5900'/><graphics type='vnc' port='5903'/>", "127.0.0.1:5903"},
      {"<graphics type='vnc' port='-1' autoport='yes'/><graphics type='vnc' port='5904'/>", "127.0.0.1:5904"},
      {"<graphics type='vnc' port='0'/>", ""},
      {"<graphics type='vnc'/>", ""},
      {"<graphics type='vnc' port='65536'/>", ""},
      {"<graphics type='vnc' port='65535'/>", "127.0.0.1:65535"},
      {"<graphics type='vnc' port='1'/><graphics type='vnc' port='5902'/>", "127.0.0.1:1"},
      {"", ""},
  };
  for (const Case& c : cases) {
    Result<std::optional<ConsoleSession>> console = LocalVNCConsole(LiveXml(c.graphics));
    ASSERT_TRUE(console.has_value()) << c.graphics << ": " << console.error().message();
    if (c.address.empty()) {
      EXPECT_FALSE(console->has_value()) << c.graphics;
    } else {
      ASSERT_TRUE(console->has_value()) << c.graphics;
      EXPECT_EQ((*console)->protocol, "vnc");
      EXPECT_EQ((*console)->address, c.address);
    }
  }
  EXPECT_FALSE(LocalVNCConsole("<domain type='kvm'><name>x</name></domain>").value().has_value());
}

TEST(LocalVNCConsoleTest, DocumentsThatDoNotParse) {
  for (const std::string& xml : {std::string("<domain><devices>"), LiveXml("<graphics type='vnc' port='59x1'/>"),
                                 LiveXml("<graphics type='vnc' port='5901'/><graphics type='sdl' port='x'/>")}) {
    Result<std::optional<ConsoleSession>> console = LocalVNCConsole(xml);
    ASSERT_FALSE(console) << xml;
    EXPECT_TRUE(console.error().message().starts_with("parse console XML: ")) << console.error().message();
    EXPECT_EQ(FindHypervisorError(console.error()), nullptr);  // a plain error
  }
}

TEST_F(LibvirtAdapterTest, ConsoleOfARunningDomain) {
  host.domains = {Managed(kUuid)};
  host.domains[0].state = VIR_DOMAIN_RUNNING;
  Result<ConsoleSession> console = FindVMConsole(ctx_, api_, conn_, kUuid);
  ASSERT_TRUE(console.has_value()) << console.error().message();
  EXPECT_EQ(console->protocol, "vnc");
  EXPECT_EQ(console->address, "127.0.0.1:5901");
  EXPECT_EQ(host.calls.back(), "xml 0");  // the live definition
}

TEST_F(LibvirtAdapterTest, ConsoleNotAvailable) {
  // Shut off, or running with SPICE only.
  for (bool running : {false, true}) {
    host = FakeHost();
    host.domains = {Managed(kUuid)};
    if (running) {
      host.domains[0].state = VIR_DOMAIN_RUNNING;
      host.domains[0].live_xml = LiveXml("<graphics type='spice' port='5900'/>");
    }
    Result<ConsoleSession> console = FindVMConsole(ctx_, api_, conn_, kUuid);
    ASSERT_FALSE(console) << running;
    EXPECT_EQ(CodeOf(console.error()), "console_not_available");
    EXPECT_TRUE(Is(console.error(), ErrNotFound()));
    EXPECT_EQ(FindHypervisorError(console.error())->public_message(), "VM has no active local VNC console");
  }
}

TEST_F(LibvirtAdapterTest, ConsoleLibvirtFailures) {
  host.domains = {Managed(kUuid)};
  host.domains[0].state = VIR_DOMAIN_RUNNING;
  host.domains[0].active_error = VIR_ERR_INTERNAL_ERROR;
  Result<ConsoleSession> console = FindVMConsole(ctx_, api_, conn_, kUuid);
  ASSERT_FALSE(console);
  EXPECT_EQ(FindHypervisorError(console.error())->public_message(), "check console domain activity failed");

  host.domains[0].active_error = 0;
  host.domains[0].xml_reads_left = 1;  // the lookup's read
  console = FindVMConsole(ctx_, api_, conn_, kUuid);
  ASSERT_FALSE(console);
  EXPECT_EQ(FindHypervisorError(console.error())->public_message(), "get live console XML failed");
}

// ---- the backend serves them ----

TEST_F(LibvirtAdapterTest, BackendForwardsToTheLifecycle) {
  host.domains = {Managed(kUuid)};
  LibvirtBackend backend(api_, conn_, LocalConfig{}, nullptr, 9000000, 9000000);
  Hypervisor& hypervisor = backend;
  EXPECT_EQ(hypervisor.ListVMs(ctx_).value().size(), 1u);
  EXPECT_EQ(hypervisor.GetVMState(ctx_, kUuid).value().state, "shutoff");
  EXPECT_EQ(hypervisor.GetVMMetadata(ctx_, kUuid).value().name, "web-1");
  EXPECT_EQ(hypervisor.Power(ctx_, kUuid, Action("start")).value().state, "running");
  EXPECT_EQ(hypervisor.GetConsole(ctx_, kUuid).value().address, "127.0.0.1:5901");
}

}  // namespace
}  // namespace zarn::hypervisor
