/*
 * Runs the capability, listing, state, power and console functions against a fake libvirt host,
 * where a failure can be planted at a chosen call. A test places managed or unmanaged domains on
 * the host, calls a function through the host's API table, then examines both the result and the
 * host's record of calls, flags and domain states. The fixture checks that handles are released,
 * once per host. Failed power actions are also classified as the journal would, to tell "not
 * applied" from "uncertain". The last tests go through LibvirtBackend, to show that its calls
 * reach the lifecycle and catalog code.
 */
#include "agent/hypervisor/lifecycle/adapter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/backend/libvirt_backend.h"
#include "agent/hypervisor/catalog/catalog_test_support.h"
#include "agent/hypervisor/catalog/source_client.h"
#include "agent/hypervisor/domain/test_domains.h"
#include "agent/hypervisor/domain/test_errors.h"
#include "agent/hypervisor/domain/validators.h"
#include "agent/hypervisor/domain/xml.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/libvirt/error.h"
#include "agent/operation/failure.h"
#include "base/json/binding.h"
#include "base/text/ascii.h"
#include "testing/catalog/fake_image_source.h"
#include "testing/libvirt/fake_host.h"

namespace zarn::hypervisor {
namespace {

using testing::CodeOf;

using testing::FakeDomain;
using testing::FakeError;
using testing::FakeHost;

// A domain to place on the fake host.
struct HostDomain {
  // Serves both as the key of the host's domain map and as the entry in its listing order, so one
  // spelling has to do for both.
  std::string uuid;  // lower case
  FakeDomain domain;
};

// Replaces the host's domains with `domains`, listed in this order.
void Place(FakeHost& host, const std::vector<HostDomain>& domains) {
  // The map and the order are two separate records of the same domains and must be replaced
  // together. The separate order lets a test list a higher UUID before a lower one.
  host.domains.clear();
  host.domain_order.clear();
  for (const HostDomain& entry : domains) {
    host.domains[entry.uuid] = entry.domain;
    host.domain_order.push_back(entry.uuid);
  }
}

// ---- domain documents ----

constexpr const char* kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
// Stands for a second managed machine in the listing tests, and for a machine that does not exist
// wherever a test leaves it off the host.
constexpr const char* kOtherUuid = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
constexpr const char* kUnmanagedUuid = "6fa459ea-ee8a-4ca4-894e-db77e160355e";

// The document the agent writes for a managed machine.
std::string ManagedXml(const std::string& uuid, const std::string& display_name) {
  // The document is built by BuildDomainXML, the agent's own writer, so the tests that read it
  // back also check that reader and writer agree.
  DomainDefinition definition;
  definition.uuid = uuid;
  // The name joins the number, ":vm-" and the first twelve hex digits of the UUID without its
  // hyphen: 42 and "0f8fad5b-d9cb-..." give "42:vm-0f8fad5bd9cb", which the state and power tests
  // expect.
  definition.domain_name = LibvirtDomainName(42, uuid).value();
  definition.display_name = display_name;
  definition.vcpus = 2;
  definition.memory_mib = 1024;
  // Other tests depend on this value: one looks for "disk-gib>20<" in the finished text in order
  // to damage it, and the metadata test expects 20 back.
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
  // An ASSERT cannot be used in a function that returns a value. A failed build is recorded here
  // and an empty document is returned, so the calling test goes on but is already marked as
  // failed.
  EXPECT_TRUE(xml.has_value()) << (xml ? "" : xml.error().message());
  return xml.value_or("");
}

// A well-formed domain that lacks the agent's metadata. That absence is what makes the lookups
// answer "managed_metadata_missing" and the listing pass over it.
std::string UnmanagedXml(const std::string& uuid) {
  return "<domain type='kvm'><name>other-tool</name><uuid>" + uuid +
         "</uuid><memory>131072</memory><os><type>hvm</type></os></domain>";
}

// A live document with these <graphics> elements.
std::string LiveXml(const std::string& graphics) {
  // The live document carries no agent metadata. An operation that judged from it whether a domain
  // is managed would refuse the machine, so the tests hold the check to the persistent definition.
  return "<domain type='kvm'><name>x</name><devices><disk type='file' device='disk'/>" + graphics +
         "</devices></domain>";
}

// The state stays at the fake's default, which reads as shut off. Tests that need a running domain
// set it after Place, on the host's own copy.
HostDomain Managed(const std::string& uuid, const std::string& display_name = "web-1") {
  HostDomain entry{uuid, {}};
  entry.domain.name = LibvirtDomainName(42, uuid).value();
  entry.domain.xml = ManagedXml(uuid, display_name);
  // Present even while the domain is shut off, so a console test on a stopped domain cannot pass
  // merely because no VNC server is described.
  entry.domain.live_xml = LiveXml("<graphics type='vnc' port='5901' autoport='yes' listen='127.0.0.1'/>");
  entry.domain.reason = VIR_DOMAIN_SHUTOFF_SHUTDOWN;
  return entry;
}

HostDomain Unmanaged(const std::string& uuid) {
  HostDomain entry{uuid, {}};
  entry.domain.name = "other-tool";
  entry.domain.xml = UnmanagedXml(uuid);
  entry.domain.live_xml = entry.domain.xml;
  entry.domain.reason = VIR_DOMAIN_SHUTOFF_SHUTDOWN;
  return entry;
}

PowerRequest Action(std::string action) {
  PowerRequest request;
  request.action = std::move(action);
  return request;
}

// Owns the fake host and the handles that lead to it. Tests reach the host through host(), so
// after ResetHost they plant failures in, and read the record of, the new one.
class LibvirtAdapterTest : public ::testing::Test {
 protected:
  // Every handle any operation obtained is released, whatever happened; the
  // domains are listed and their state read without flags.
  void TearDown() override {
    // Checked after each test and, through ResetHost, after each case, so a handle leaked on an
    // early error return is caught in the case that leaked it.
    EXPECT_EQ(host().LiveHandles(), 0);
    for (const char* function : {"virConnectListAllDomains", "virDomainGetState"}) {
      for (unsigned int flags : host().FlagsOf(function)) EXPECT_EQ(flags, 0u) << function;
    }
  }

  FakeHost& host() { return *host_; }
  // A new empty host in place of the current one, for the next case.
  void ResetHost() {
    // The checks run before the old host is destroyed, because its count of live handles and its
    // recorded flags go with it.
    TearDown();
    host_.reset();
    // The optional builds the new host in the same storage, so the host's address does not change.
    // api_ and conn_ are taken once, when the fixture is made, and stay in use with the new host.
    host_.emplace();
  }
  // Fails every call of `function` with libvirt error `code`.
  void Fail(const char* function, int code) { host().FailCall(function, FakeError(code, VIR_FROM_QEMU, "fake failure")); }
  // True when no power call was made.
  bool NothingPowered() {
    // These are the libvirt calls behind the five power actions. An action that used another call
    // would have to be added here, or tests could report that nothing was powered when something
    // was.
    for (const char* function : {"virDomainCreate", "virDomainDestroyFlags", "virDomainShutdownFlags",
                                 "virDomainReboot", "virDomainReset"}) {
      if (host().CallCount(function) > 0) return false;
    }
    return true;
  }

  // Members are initialised in the order they are declared, so the host must stay above api_ and
  // conn_, which are taken from it.
  std::optional<FakeHost> host_{std::in_place};
  const LibvirtApi api_ = host_->Api();
  virConnectPtr conn_ = host_->Connection();
  Context ctx_;
};

// The context has already ended when it is returned, so the first check inside the called function
// meets the cancellation without any timing in the test.
Context CancelledContext() {
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  return ctx;
}

// ---- state names ----

TEST(MapDomainStateTest, EveryCode) {
  // Codes 0 to 7 are the domain states libvirt defines. The values 8 and -1 lie outside them and
  // must give "unknown" like 0, so a state the agent does not know is never an error.
  const std::vector<std::pair<int, std::string>> cases = {
      {0, "unknown"}, {1, "running"},     {2, "blocked"}, {3, "paused"},  {4, "shutdown"},
      {5, "shutoff"}, {6, "crashed"},     {7, "pmsuspended"}, {8, "unknown"}, {-1, "unknown"},
  };
  for (const auto& [code, name] : cases) EXPECT_EQ(MapDomainState(code), name) << code;
}

// ---- capability report ----

TEST(BuildCapabilitiesTest, VersionsAreMajorMinorRelease) {
  // libvirt packs a version as major times 1000000 plus minor times 1000 plus release: 7002001 is
  // 7, 2 and 1. The case 10010000 shows that two-digit parts survive.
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
  // A check that came out as unavailable is still reported. It is counted below and takes nothing
  // away from the lists, which depend on the features.
  probed.checks["nwfilter_api"] = CapabilityCheck{.available = false, .reason = "unavailable"};
  Capabilities report = BuildCapabilities(9000000, 7002000, probed);
  EXPECT_EQ(report.backend, "libvirt");
  EXPECT_EQ(report.power_actions, (std::vector<std::string>{"start", "shutdown", "reboot", "reset", "destroy"}));
  EXPECT_EQ(report.firmware, std::vector<std::string>{"uefi"});
  EXPECT_EQ(report.network_selectors, probed.network_selectors);
  EXPECT_EQ(report.checks.size(), 1u);

  // Without the features (and without selectors) the lists are written as null.
  Capabilities bare = BuildCapabilities(9000000, 7002000, RuntimeCapabilities{});
  // The encoded text is checked because an absent list must appear as null, neither left out nor
  // written as an empty list. Searching for the three keys in one piece also fixes their order.
  Result<std::string> json = json::Encode(bare);
  ASSERT_TRUE(json.has_value());
  EXPECT_NE(json->find(R"("power_actions":null,"firmware":null,"network_selectors":null)"), std::string::npos)
      << *json;
}

TEST_F(LibvirtAdapterTest, CapabilityReportStopsAtAFailedVersionOrAnEndedContext) {
  Fail("virConnectGetLibVersion", VIR_ERR_INTERNAL_ERROR);
  Result<Capabilities> report = ReportCapabilities(ctx_, api_, conn_, LocalConfig{});
  ASSERT_FALSE(report);
  EXPECT_EQ(CodeOf(report.error()), "libvirt_error");
  // The message names the step that failed, which tells this apart from a failure of the second
  // version call.
  EXPECT_EQ(FindHypervisorError(report.error())->public_message(), "get libvirt version failed");

  ResetHost();
  // This code means there is no connection, so it becomes "libvirt_unavailable", whereas the
  // internal error above stays a general "libvirt_error".
  Fail("virConnectGetVersion", VIR_ERR_NO_CONNECT);
  report = ReportCapabilities(ctx_, api_, conn_, LocalConfig{});
  ASSERT_FALSE(report);
  EXPECT_EQ(CodeOf(report.error()), "libvirt_unavailable");

  // The context is checked after the versions and before any probe.
  ResetHost();
  report = ReportCapabilities(CancelledContext(), api_, conn_, LocalConfig{});
  ASSERT_FALSE(report);
  EXPECT_TRUE(Is(report.error(), Canceled()));
  EXPECT_EQ(host().Calls(), (std::vector<std::string>{"virConnectGetLibVersion", "virConnectGetVersion"}));
}

TEST_F(LibvirtAdapterTest, BackendCapabilitiesPingsFirst) {
  LibvirtBackend backend(api_, conn_, LocalConfig{}, nullptr, 9000000, 9000000);
  // Answering that the connection is dead is not a failed libvirt call, so no failure is planted.
  // The backend has to turn the plain 0 into an error itself before it reports anything.
  host().alive = 0;
  Result<Capabilities> report = backend.Capabilities(ctx_);
  ASSERT_FALSE(report);
  EXPECT_EQ(CodeOf(report.error()), "libvirt_unavailable");
  EXPECT_EQ(FindHypervisorError(report.error())->public_message(), "libvirt connection is not alive");
}

// ---- listing ----

TEST_F(LibvirtAdapterTest, ListsOnlyManagedDomainsInLibvirtOrder) {
  EXPECT_EQ(ListManagedVMs(ctx_, api_, conn_).value().size(), 0u);

  // The machine named "second" is listed first and also has the higher UUID, so a result sorted by
  // name or by UUID would fail the checks below.
  Place(host(), {Managed(kOtherUuid, "second"), Unmanaged(kUnmanagedUuid), Managed(kUuid, "first")});
  Result<std::vector<VMMetadata>> vms = ListManagedVMs(ctx_, api_, conn_);
  ASSERT_TRUE(vms.has_value()) << vms.error().message();
  ASSERT_EQ(vms->size(), 2u);
  EXPECT_EQ((*vms)[0].uuid, kOtherUuid);
  EXPECT_EQ((*vms)[0].name, "second");
  EXPECT_EQ((*vms)[1].uuid, kUuid);
  EXPECT_EQ((*vms)[1].name, "first");
  // Every domain's persistent definition was read.
  EXPECT_EQ(host().FlagsOf("virDomainGetXMLDesc"), (std::vector<unsigned int>(3, VIR_DOMAIN_XML_INACTIVE)));
  EXPECT_TRUE(NothingPowered());
}

TEST_F(LibvirtAdapterTest, OneBrokenManagedDomainFailsTheListing) {
  HostDomain broken = Managed(kOtherUuid);
  const size_t at = broken.domain.xml.find("disk-gib>20<");
  ASSERT_NE(at, std::string::npos) << broken.domain.xml;
  // The text "disk-gib>" is nine characters long, so the two characters replaced are the digits
  // 20. The XML stays well formed and just the number becomes unreadable.
  broken.domain.xml.replace(at + 9, 2, "twenty");
  Place(host(), {Managed(kUuid), broken, Unmanaged(kUnmanagedUuid)});
  Result<std::vector<VMMetadata>> vms = ListManagedVMs(ctx_, api_, conn_);
  ASSERT_FALSE(vms);
  // A managed domain with damaged metadata must not be passed over like an unmanaged one. The
  // separate code keeps the two apart, and the caller gets no partial list.
  EXPECT_EQ(CodeOf(vms.error()), "managed_metadata_invalid") << vms.error().message();
  // The third domain was never read; its handle was still released (TearDown).
  EXPECT_EQ(host().CallCount("virDomainGetXMLDesc"), 2);
}

TEST_F(LibvirtAdapterTest, ListingFailures) {
  Place(host(), {Managed(kUuid)});
  EXPECT_TRUE(Is(ListManagedVMs(CancelledContext(), api_, conn_).error(), Canceled()));

  Fail("virConnectListAllDomains", VIR_ERR_INTERNAL_ERROR);
  Result<std::vector<VMMetadata>> vms = ListManagedVMs(ctx_, api_, conn_);
  ASSERT_FALSE(vms);
  EXPECT_EQ(FindHypervisorError(vms.error())->public_message(), "list domains failed");

  // The planted failure hits every call of the listing function, so the next case needs a fresh
  // host to get past it.
  ResetHost();
  Place(host(), {Managed(kUuid), Managed(kOtherUuid)});
  host().FailCallOn("virDomainGetXMLDesc", kUuid, FakeError(VIR_ERR_INTERNAL_ERROR, VIR_FROM_QEMU, "fake failure"));
  vms = ListManagedVMs(ctx_, api_, conn_);
  ASSERT_FALSE(vms);
  EXPECT_EQ(FindHypervisorError(vms.error())->public_message(), "read domain XML failed");
}

// ---- lookups shared by every per-machine operation ----

TEST_F(LibvirtAdapterTest, LookupRefusalsReachEveryOperation) {
  Place(host(), {Managed(kUuid), Unmanaged(kUnmanagedUuid)});
  struct Case {
    std::string uuid;
    std::string code;
  };
  // The first UUID has the digits of a machine that is on the host but lacks the hyphens, so it is
  // refused for its form although a looser lookup could have found it.
  const std::vector<Case> cases = {
      {"0f8fad5bd9cb469fa16570867728950e", "invalid_uuid"},
      {kOtherUuid, "vm_not_found"},
      {kUnmanagedUuid, "managed_metadata_missing"},
  };
  for (const Case& c : cases) {
    // The four operations must give the same code for the same UUID. An operation that did its own
    // lookup, or skipped the check for managed domains, would show up here.
    EXPECT_EQ(CodeOf(ReadVMState(ctx_, api_, conn_, c.uuid).error()), c.code) << c.uuid;
    EXPECT_EQ(CodeOf(ReadVMMetadata(ctx_, api_, conn_, c.uuid).error()), c.code) << c.uuid;
    EXPECT_EQ(CodeOf(FindVMConsole(ctx_, api_, conn_, c.uuid).error()), c.code) << c.uuid;
    EXPECT_EQ(CodeOf(PowerVM(ctx_, api_, conn_, c.uuid, Action("start")).error()), c.code) << c.uuid;
  }
  // Lookups read definitions only; nothing was powered.
  EXPECT_TRUE(NothingPowered());
}

// ---- state and metadata ----

TEST_F(LibvirtAdapterTest, StateOfAShutOffDomain) {
  Place(host(), {Managed(kUuid)});
  // Differs from the reason that Managed sets, so the value in the result must come from the
  // host's answer.
  host().domains.at(kUuid).reason = VIR_DOMAIN_SHUTOFF_DESTROYED;
  const std::string upper = AsciiUpper(kUuid);
  Result<VMState> state = ReadVMState(ctx_, api_, conn_, upper);
  ASSERT_TRUE(state.has_value()) << state.error().message();
  EXPECT_EQ(state->uuid, upper);  // the argument, unchanged
  EXPECT_EQ(state->name, "42:vm-0f8fad5bd9cb");
  EXPECT_EQ(state->state, "shutoff");
  EXPECT_EQ(state->reason, VIR_DOMAIN_SHUTOFF_DESTROYED);
  // Both flags describe a power command. A plain read has given none, so they stay false even when
  // the domain happens to be in a wanted state.
  EXPECT_FALSE(state->command_accepted);
  EXPECT_FALSE(state->effect_confirmed);
}

TEST_F(LibvirtAdapterTest, StateCodeZeroIsUnknownAndANameFailureLeavesItEmpty) {
  Place(host(), {Managed(kUuid)});
  host().domains.at(kUuid).state = VIR_DOMAIN_NOSTATE;
  host().domains.at(kUuid).reason = 0;
  // The name is only an addition to the answer, so losing it does not fail the read. A failed
  // state read, in the next test, does.
  Fail("virDomainGetName", VIR_ERR_INTERNAL_ERROR);
  Result<VMState> state = ReadVMState(ctx_, api_, conn_, kUuid);
  ASSERT_TRUE(state.has_value()) << state.error().message();
  EXPECT_EQ(state->state, "unknown");
  EXPECT_EQ(state->name, "");
}

TEST_F(LibvirtAdapterTest, StateReadFailureIsTranslated) {
  Place(host(), {Managed(kUuid)});
  Fail("virDomainGetState", VIR_ERR_INTERNAL_ERROR);
  Result<VMState> state = ReadVMState(ctx_, api_, conn_, kUuid);
  ASSERT_FALSE(state);
  EXPECT_EQ(CodeOf(state.error()), "libvirt_error");
  EXPECT_EQ(FindHypervisorError(state.error())->public_message(), "get domain state failed");
}

TEST_F(LibvirtAdapterTest, MetadataComesFromThePersistentDefinition) {
  Place(host(), {Managed(kUuid, "web-7")});
  Result<VMMetadata> vm = ReadVMMetadata(ctx_, api_, conn_, kUuid);
  ASSERT_TRUE(vm.has_value()) << vm.error().message();
  EXPECT_EQ(vm->uuid, kUuid);
  EXPECT_EQ(vm->name, "web-7");
  EXPECT_EQ(vm->disk_gib, 20u);

  // The lookup reads the definition once; the second read is the metadata's.
  host().FailCall("virDomainGetXMLDesc", FakeError(VIR_ERR_INTERNAL_ERROR, VIR_FROM_QEMU, "fake failure"), 2);
  vm = ReadVMMetadata(ctx_, api_, conn_, kUuid);
  ASSERT_FALSE(vm);
  // The wording shows that the metadata's own read failed, after the lookup had already accepted
  // the domain.
  EXPECT_EQ(FindHypervisorError(vm.error())->public_message(), "get domain XML failed");
}

// ---- power ----

// How the journal would record a failure: its public code and whether the
// effect may have applied.
struct Outcome {
  std::string code;
  // For an uncertain failure the public code becomes "result_unconfirmed" and the original code is
  // kept here. When nothing was applied, as in the refusals by state, both hold the same code.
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
      {"start", VIR_DOMAIN_SHUTOFF, "virDomainCreate", "running"},
      {"destroy", VIR_DOMAIN_RUNNING, "virDomainDestroyFlags", "shutoff"},
  };
  for (const Case& c : cases) {
    ResetHost();
    Place(host(), {Managed(kUuid)});
    // Each action begins in a state that allows it: the fake refuses to start a running domain or
    // to destroy a stopped one, as libvirt does.
    host().domains.at(kUuid).state = c.state_before;
    Result<VMState> state = PowerVM(ctx_, api_, conn_, kUuid, Action(c.action));
    ASSERT_TRUE(state.has_value()) << c.action << ": " << state.error().message();
    EXPECT_EQ(state->state, c.state_after) << c.action;
    EXPECT_EQ(state->name, "42:vm-0f8fad5bd9cb");
    EXPECT_TRUE(state->command_accepted);
    EXPECT_TRUE(state->effect_confirmed);
    EXPECT_EQ(host().FlagsOf(c.call), std::vector<unsigned int>{0}) << c.action;  // once, without flags
  }
}

TEST_F(LibvirtAdapterTest, GuestRequestsReturnAtOnceWithTheCurrentState) {
  struct Case {
    std::string action;
    std::string call;
    unsigned int flags;
  };
  // Shutdown and reboot name the ACPI power button explicitly, since flags of 0 would let the
  // hypervisor pick the method. Reset has no methods to choose from and passes 0.
  const std::vector<Case> cases = {
      {"shutdown", "virDomainShutdownFlags", VIR_DOMAIN_SHUTDOWN_ACPI_POWER_BTN},
      {"reboot", "virDomainReboot", VIR_DOMAIN_REBOOT_ACPI_POWER_BTN},
      {"reset", "virDomainReset", 0},
  };
  for (const Case& c : cases) {
    ResetHost();
    Place(host(), {Managed(kUuid)});
    host().domains.at(kUuid).state = VIR_DOMAIN_RUNNING;
    // A reason other than 0 shows that the returned value was read after the request and is not
    // just the field's default.
    host().domains.at(kUuid).reason = VIR_DOMAIN_RUNNING_BOOTED;
    Result<VMState> state = PowerVM(ctx_, api_, conn_, kUuid, Action(c.action));
    ASSERT_TRUE(state.has_value()) << c.action << ": " << state.error().message();
    EXPECT_EQ(state->state, "running") << c.action;  // the guest has not acted yet
    EXPECT_EQ(state->reason, VIR_DOMAIN_RUNNING_BOOTED);
    EXPECT_TRUE(state->command_accepted);
    EXPECT_FALSE(state->effect_confirmed);
    EXPECT_EQ(host().FlagsOf(c.call), std::vector<unsigned int>{c.flags}) << c.action;  // once
  }

  // A state that cannot be read after a guest request is "unknown", no error.
  // (The guest is running: the fake host refuses a shutdown of a stopped one.)
  ResetHost();
  Place(host(), {Managed(kUuid)});
  host().domains.at(kUuid).state = VIR_DOMAIN_RUNNING;
  Fail("virDomainGetState", VIR_ERR_INTERNAL_ERROR);
  Result<VMState> state = PowerVM(ctx_, api_, conn_, kUuid, Action("shutdown"));
  ASSERT_TRUE(state.has_value()) << state.error().message();
  EXPECT_EQ(state->state, "unknown");
  // The reason falls back to 0 together with the unknown state. Once the request has been
  // accepted, reporting an error would wrongly suggest that it had not been.
  EXPECT_EQ(state->reason, 0);
  EXPECT_TRUE(state->command_accepted);
}

TEST_F(LibvirtAdapterTest, StartThatComesUpPausedIsUnconfirmed) {
  Place(host(), {Managed(kUuid)});
  // The hook runs after the fake has started the domain and before the state is read back, so the
  // start itself succeeds while the confirmation finds "paused" instead of "running".
  host().AfterCall("virDomainCreate", [this] { host().domains.at(kUuid).state = VIR_DOMAIN_PAUSED; });
  Result<VMState> state = PowerVM(ctx_, api_, conn_, kUuid, Action("start"));
  ASSERT_FALSE(state);
  EXPECT_TRUE(operation::IsUncertain(state.error()));
  const Outcome outcome = Classify(state.error());
  EXPECT_EQ(outcome.code, "result_unconfirmed");
  // No libvirt call failed here, so the cause has a code of its own and not one translated from a
  // libvirt error.
  EXPECT_EQ(outcome.cause_code, "power_state_unconfirmed");
  EXPECT_TRUE(outcome.effect_may_have_applied);
}

TEST_F(LibvirtAdapterTest, FailuresAfterTheActionAreUncertain) {
  struct Case {
    std::string name;
    std::string action;
    const char* failing_call;
    int error;
    std::string cause_code;
    std::string message;
  };
  // In the first two cases the action call fails with a code that does not rule out a change. In
  // the third the action succeeds and the read that should confirm it fails. The third uses
  // "destroy" because a shutdown waits for no confirmation and would return "unknown" without an
  // error.
  const std::vector<Case> cases = {
      {"connection lost", "destroy", "virDomainDestroyFlags", VIR_ERR_SYSTEM_ERROR, "libvirt_error",
       "perform power action failed"},
      {"other", "shutdown", "virDomainShutdownFlags", VIR_ERR_INTERNAL_ERROR, "libvirt_error",
       "perform power action failed"},
      {"confirmation", "destroy", "virDomainGetState", VIR_ERR_INTERNAL_ERROR, "libvirt_error",
       "confirm power action failed"},
  };
  for (const Case& c : cases) {
    ResetHost();
    Place(host(), {Managed(kUuid)});
    host().domains.at(kUuid).state = VIR_DOMAIN_RUNNING;
    Fail(c.failing_call, c.error);
    Result<VMState> state = PowerVM(ctx_, api_, conn_, kUuid, Action(c.action));
    ASSERT_FALSE(state) << c.name;
    EXPECT_TRUE(operation::IsUncertain(state.error())) << c.name;
    // A NotAppliedError in the chain would declare that the machine is unchanged, which nobody can
    // know at this point.
    EXPECT_EQ(FindNode<operation::NotAppliedError>(state.error()), nullptr) << c.name;
    EXPECT_EQ(Classify(state.error()).cause_code, c.cause_code) << c.name;
    EXPECT_EQ(FindHypervisorError(state.error())->public_message(), c.message) << c.name;
  }
}

// libvirt checks the domain's state before it acts: an action the state
// rules out is refused with "operation invalid" and changed nothing, so it
// is failed and not applied (the VM stays free), with the code it had.
TEST_F(LibvirtAdapterTest, ActionsTheStateRulesOutAreNotApplied) {
  struct Case {
    std::string action;
    int state;
    const char* libvirt_call;
  };
  // The table pairs each action with a state that forbids it. Start appears twice because a paused
  // domain is already active and cannot be started either.
  const std::vector<Case> cases = {
      {"start", VIR_DOMAIN_RUNNING, "virDomainCreate"},
      {"start", VIR_DOMAIN_PAUSED, "virDomainCreate"},
      {"shutdown", VIR_DOMAIN_SHUTOFF, "virDomainShutdownFlags"},
      {"reboot", VIR_DOMAIN_SHUTOFF, "virDomainReboot"},
      {"reset", VIR_DOMAIN_SHUTOFF, "virDomainReset"},
      {"destroy", VIR_DOMAIN_SHUTOFF, "virDomainDestroyFlags"},
  };
  for (const Case& c : cases) {
    const std::string name = c.action + " in state " + std::to_string(c.state);
    ResetHost();
    Place(host(), {Managed(kUuid)});
    host().domains.at(kUuid).state = c.state;
    Result<VMState> state = PowerVM(ctx_, api_, conn_, kUuid, Action(c.action));
    ASSERT_FALSE(state) << name;
    // The call must have been made: the refusal is libvirt's own, not the result of a state check
    // by the agent, which could be out of date by the time it acts.
    EXPECT_TRUE(host().Called(std::string(c.libvirt_call) + " " + kUuid)) << name;
    EXPECT_EQ(LibvirtErrorCode(state.error()), VIR_ERR_OPERATION_INVALID) << name;
    EXPECT_FALSE(operation::IsUncertain(state.error())) << name;
    // The NotAppliedError is what lets the journal treat this as a failure without effect. Compare
    // the uncertain cases above, where it must be missing.
    EXPECT_NE(FindNode<operation::NotAppliedError>(state.error()), nullptr) << name;
    const Outcome outcome = Classify(state.error());
    EXPECT_EQ(outcome.code, "libvirt_conflict") << name;
    EXPECT_EQ(outcome.cause_code, "libvirt_conflict") << name;
    EXPECT_FALSE(outcome.effect_may_have_applied) << name;
    EXPECT_EQ(FindHypervisorError(state.error())->public_message(),
              "perform power action conflicts with current hypervisor state")
        << name;
    // The domain still has the state it began with, which is what justifies calling the action not
    // applied.
    EXPECT_EQ(host().domains.at(kUuid).state, c.state) << name;
  }
}

TEST_F(LibvirtAdapterTest, FailuresBeforeTheActionAreNotApplied) {
  Place(host(), {Managed(kUuid), Unmanaged(kUnmanagedUuid)});
  const std::string upper = AsciiUpper(kUuid);
  struct Case {
    std::string uuid;
    std::string action;
    std::string code;
  };
  // One host serves all the cases because none of them may change it. The first three name a real
  // managed machine, so only the action can be at fault; the others use valid actions on UUIDs
  // that the lookup refuses.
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
  EXPECT_TRUE(NothingPowered());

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
  // The address is made from the port alone, with the loopback host in place of whatever "listen"
  // says. Ports from 1 to 65535 count: -1, 0, a missing port and 65536 are passed over, and the
  // search goes on to the next VNC element. The first usable one wins, so 1 is chosen before 5902.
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
  // A document without a devices element has no console either, and that is an answer, not a parse
  // error.
  EXPECT_FALSE(LocalVNCConsole("<domain type='kvm'><name>x</name></domain>").value().has_value());
}

TEST(LocalVNCConsoleTest, DocumentsThatDoNotParse) {
  // "59x1" must not be read as 59. In the last document a usable VNC server comes first, yet the
  // bad port of the other element still fails it: the whole document is parsed before a server is
  // chosen.
  for (const std::string& xml : {std::string("<domain><devices>"), LiveXml("<graphics type='vnc' port='59x1'/>"),
                                 LiveXml("<graphics type='vnc' port='5901'/><graphics type='sdl' port='x'/>")}) {
    Result<std::optional<ConsoleSession>> console = LocalVNCConsole(xml);
    ASSERT_FALSE(console) << xml;
    EXPECT_TRUE(console.error().message().starts_with("parse console XML: ")) << console.error().message();
    EXPECT_EQ(FindHypervisorError(console.error()), nullptr);  // a plain error
  }
}

TEST_F(LibvirtAdapterTest, ConsoleOfARunningDomain) {
  Place(host(), {Managed(kUuid)});
  host().domains.at(kUuid).state = VIR_DOMAIN_RUNNING;
  Result<ConsoleSession> console = FindVMConsole(ctx_, api_, conn_, kUuid);
  ASSERT_TRUE(console.has_value()) << console.error().message();
  EXPECT_EQ(console->protocol, "vnc");
  EXPECT_EQ(console->address, "127.0.0.1:5901");
  EXPECT_EQ(host().Calls().back(), std::string("virDomainGetXMLDesc ") + kUuid);
  // The lookup reads the same function with VIR_DOMAIN_XML_INACTIVE. The last read must be without
  // flags, since the live definition is where the port in use is found.
  EXPECT_EQ(host().LastFlags("virDomainGetXMLDesc"), 0u);  // the live definition
}

TEST_F(LibvirtAdapterTest, ConsoleNotAvailable) {
  // Shut off, or running with SPICE only.
  for (bool running : {false, true}) {
    ResetHost();
    Place(host(), {Managed(kUuid)});
    // The stopped case keeps the live document from Managed, with its usable port 5901, so its
    // refusal must come from the domain being inactive. The running case is refused because SPICE
    // is all it offers.
    if (running) {
      host().domains.at(kUuid).state = VIR_DOMAIN_RUNNING;
      host().domains.at(kUuid).live_xml = LiveXml("<graphics type='spice' port='5900'/>");
    }
    Result<ConsoleSession> console = FindVMConsole(ctx_, api_, conn_, kUuid);
    ASSERT_FALSE(console) << running;
    EXPECT_EQ(CodeOf(console.error()), "console_not_available");
    // Callers can recognise the refusal by its code or as a general "not found", so both must
    // hold.
    EXPECT_TRUE(Is(console.error(), ErrNotFound()));
    EXPECT_EQ(FindHypervisorError(console.error())->public_message(), "VM has no active local VNC console");
  }
}

TEST_F(LibvirtAdapterTest, ConsoleLibvirtFailures) {
  Place(host(), {Managed(kUuid)});
  host().domains.at(kUuid).state = VIR_DOMAIN_RUNNING;
  // Not knowing whether the domain is active is a libvirt failure and must not be reported as a
  // console that is merely unavailable.
  Fail("virDomainIsActive", VIR_ERR_INTERNAL_ERROR);
  Result<ConsoleSession> console = FindVMConsole(ctx_, api_, conn_, kUuid);
  ASSERT_FALSE(console);
  EXPECT_EQ(FindHypervisorError(console.error())->public_message(), "check console domain activity failed");

  ResetHost();
  Place(host(), {Managed(kUuid)});
  host().domains.at(kUuid).state = VIR_DOMAIN_RUNNING;
  // The lookup's read succeeds, the next one fails.
  host().FailCall("virDomainGetXMLDesc", FakeError(VIR_ERR_INTERNAL_ERROR, VIR_FROM_QEMU, "fake failure"), 2);
  console = FindVMConsole(ctx_, api_, conn_, kUuid);
  ASSERT_FALSE(console);
  // The message belongs to the live read, which shows that the lookup and the activity check had
  // already passed.
  EXPECT_EQ(FindHypervisorError(console.error())->public_message(), "get live console XML failed");
}

// ---- the backend serves them ----

TEST_F(LibvirtAdapterTest, BackendForwardsToTheLifecycle) {
  Place(host(), {Managed(kUuid)});
  LibvirtBackend backend(api_, conn_, LocalConfig{}, nullptr, 9000000, 9000000);
  // The calls go through the interface, so an operation that LibvirtBackend failed to override
  // would answer as unsupported and fail here.
  Hypervisor& hypervisor = backend;
  EXPECT_EQ(hypervisor.ListVMs(ctx_).value().size(), 1u);
  EXPECT_EQ(hypervisor.GetVMState(ctx_, kUuid).value().state, "shutoff");
  EXPECT_EQ(hypervisor.GetVMMetadata(ctx_, kUuid).value().name, "web-1");
  // The order matters: the state is read as shut off before the start, and the console on the next
  // line exists only because the domain is now running.
  EXPECT_EQ(hypervisor.Power(ctx_, kUuid, Action("start")).value().state, "running");
  EXPECT_EQ(hypervisor.GetConsole(ctx_, kUuid).value().address, "127.0.0.1:5901");
}

TEST_F(LibvirtAdapterTest, BackendForwardsToTheCatalog) {
  // The catalog works on these three pools, so they must exist before even an empty listing can
  // succeed.
  for (std::string_view pool : {kTemplatePool, kRescuePool, kUserISOPool}) {
    host().AddPool(std::string(pool), "/var/lib/zarn/" + std::string(pool));
  }
  // A template: its entry and its image.
  const ImageTemplate stored = catalog_testing::Template("debian-12");
  auto& volumes = host().pools.at(std::string(kTemplatePool)).volumes;
  // A stored template is two volumes: this one holds the JSON entry, and the one below is the
  // image. The image needs no content here, only the capacity that the entry states as its virtual
  // size.
  testing::FakeVolume& entry = volumes[TemplateMetadataVolumeName(stored.id)];
  entry.bytes = catalog_testing::Json(stored);
  entry.capacity = entry.bytes.size();
  volumes[TemplateVolumeName(stored.id)].capacity = stored.virtual_size_bytes;
  LibvirtBackend backend(api_, conn_, LocalConfig{}, nullptr, 9000000, 9000000);
  Hypervisor& hypervisor = backend;
  EXPECT_EQ(hypervisor.ListTemplates(ctx_).value().size(), 1u);
  EXPECT_TRUE(hypervisor.ListRescueTemplates(ctx_).value().empty());
  EXPECT_TRUE(hypervisor.ListUserISOs(ctx_, 7).value().empty());
  UpdateTemplateRequest rename;
  rename.name = "Bookworm";
  EXPECT_EQ(hypervisor.UpdateTemplate(ctx_, stored.id, rename).value().name, "Bookworm");
  EXPECT_TRUE(hypervisor.DeleteTemplate(ctx_, stored.id).has_value());
  EXPECT_TRUE(hypervisor.ListTemplates(ctx_).value().empty());
  // Thirty-two hex digits are a well-formed identifier, so the two deletes get past the check of
  // its form and fail because nothing is stored under it.
  const std::string id(32, 'a');
  EXPECT_EQ(FindHypervisorError(hypervisor.DeleteRescueTemplate(ctx_, id).error())->code(),
            "rescue_template_not_found");
  EXPECT_EQ(FindHypervisorError(hypervisor.DeleteUserISO(ctx_, id, 7).error())->code(), "user_iso_not_found");
}

TEST_F(LibvirtAdapterTest, BackendForwardsTheImportsToTheCatalog) {
  for (std::string_view pool : {kTemplatePool, kRescuePool, kUserISOPool}) {
    host().AddPool(std::string(pool), "/var/lib/zarn/" + std::string(pool));
  }
  LibvirtBackend backend(api_, conn_, LocalConfig{}, nullptr, 9000000, 9000000);
  Hypervisor& hypervisor = backend;
  // Refusals of the imports' own request rules, before any network or
  // libvirt call.
  ImportTemplateRequest template_request;
  template_request.id = "bad id";
  EXPECT_EQ(FindHypervisorError(hypervisor.ImportTemplate(ctx_, template_request).error())->code(),
            "invalid_template_id");
  ImportRescueTemplateRequest rescue_request;
  // The name is filled in so that it cannot be the reason for the refusal, which leaves the
  // identifier "A" as the part that is turned down.
  rescue_request.name = "Rescue";
  rescue_request.id = "A";
  EXPECT_EQ(FindHypervisorError(hypervisor.ImportRescueTemplate(ctx_, rescue_request).error())->code(),
            "invalid_rescue_template_id");
  ImportUserISORequest iso_request;
  EXPECT_EQ(FindHypervisorError(hypervisor.ImportUserISO(ctx_, iso_request).error())->code(), "invalid_user_iso");
  // No volume was created, so the refused requests left nothing behind in the pools.
  EXPECT_EQ(host().CallCount("virStorageVolCreateXML"), 0);
}

// The URLs asked of the sources that RecordingSource made.
std::vector<std::string>& RecordedUrls() {
  // The list outlives the sources that write to it, since each import makes and drops a source of
  // its own. It also lasts from test to test, so a test must clear it before use.
  static std::vector<std::string> urls;
  return urls;
}

// A source that records each URL it is asked for and then fails.
class RecordingImageSource : public testing::FakeImageSource {
 public:
  // With this failure set, the base class's Get returns an error and the import ends at its first
  // request, so no image data is needed.
  RecordingImageSource() { get_failure = NewError("recorded"); }
  Result<std::unique_ptr<ImageResponse>> Get(const Context& ctx, std::string_view url,
                                             std::string_view token) override {
    // The URL is stored before the base class is called, because that call is set to fail.
    RecordedUrls().emplace_back(url);
    return FakeImageSource::Get(ctx, url, token);
  }
};

std::unique_ptr<ImageSource> RecordingSource() { return std::make_unique<RecordingImageSource>(); }

// The imports download through the source that NewImageSource() makes, so
// that a test build of the agent which installs its own factory is obeyed.
TEST_F(LibvirtAdapterTest, BackendImportsDownloadFromTheInstalledSourceFactory) {
  for (std::string_view pool : {kTemplatePool, kRescuePool, kUserISOPool}) {
    host().AddPool(std::string(pool), "/var/lib/zarn/" + std::string(pool));
  }
  RecordedUrls().clear();
  // The factory applies to the whole process. The checks that follow are EXPECTs, which do not
  // leave the test early, so the line that puts the default back is reached even when one of them
  // fails.
  SetImageSourceFactoryForTesting(RecordingSource);
  LibvirtBackend backend(api_, conn_, LocalConfig{}, nullptr, 9000000, 9000000);
  Hypervisor& hypervisor = backend;

  // The requests are filled in completely so that they pass the import rules and get as far as the
  // download. A request refused earlier would also return an error, but would leave no URL behind.
  ImportTemplateRequest template_request;
  template_request.id = "debian-12";
  template_request.name = "Debian 12";
  template_request.source_url = "https://images.example.com/debian.qcow2";
  template_request.os_family = "debian";
  template_request.version = "12";
  template_request.architecture = "x86_64";
  template_request.revision = 1;
  template_request.generation_token = "generation-debian-12";
  EXPECT_FALSE(hypervisor.ImportTemplate(ctx_, template_request).has_value());
  ImportRescueTemplateRequest rescue_request;
  rescue_request.id = std::string(32, 'a');
  rescue_request.name = "Rescue";
  rescue_request.source_url = "https://images.example.com/rescue.iso";
  EXPECT_FALSE(hypervisor.ImportRescueTemplate(ctx_, rescue_request).has_value());
  ImportUserISORequest iso_request;
  iso_request.id = std::string(32, 'b');
  iso_request.owner_id = 7;
  iso_request.name = "my.iso";
  iso_request.source_url = "https://images.example.com/my.iso";
  EXPECT_FALSE(hypervisor.ImportUserISO(ctx_, iso_request).has_value());
  SetImageSourceFactoryForTesting(nullptr);

  // Comparing the whole list shows that each import asked for its own URL, exactly once and in the
  // order of the calls.
  EXPECT_EQ(RecordedUrls(), (std::vector<std::string>{template_request.source_url, rescue_request.source_url,
                                                      iso_request.source_url}));
}

}  // namespace
}  // namespace zarn::hypervisor
