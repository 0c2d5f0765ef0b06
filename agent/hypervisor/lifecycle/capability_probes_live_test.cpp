// The capability probes and selector resolution against the host's libvirt
// daemon, checked against what virsh reports.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/libvirt/handles.h"
#include "agent/hypervisor/libvirt/live_test_support.h"
#include "agent/hypervisor/libvirt/lookups.h"
#include "agent/hypervisor/libvirt/storage_test_pool.h"
#include "agent/hypervisor/lifecycle/capability_probes.h"
#include "agent/hypervisor/storage_pools.h"

namespace zarn::hypervisor {
namespace {

using testing::ShellQuote;
using testing::Virsh;

// The file need not exist on the host: the capabilities test looks the path up in virsh's own
// loader list, and a host that does not list it expects the check to be unavailable.
constexpr const char* kOvmfLoader = "/usr/share/OVMF/OVMF_CODE_4M.fd";
constexpr const char* kSeabiosLoader = "/usr/share/seabios/bios-256k.bin";

// Folds availability and reason into one string, so a single comparison covers both and a failure
// prints the reason code.
std::string Describe(const CapabilityCheck& check) {
  return check.available ? "available" : "not available: " + check.reason;
}

// Empty lines are dropped because virsh ends its name lists with one. Kept, it would be looked up
// as a selector "network:" with no name.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// "Key: value" lines of virsh's info commands.
std::map<std::string, std::string> InfoFields(const std::string& text) {
  std::map<std::string, std::string> fields;
  for (const std::string& line : Lines(text)) {
    // Only the first colon splits the line, so a value that contains colons stays whole: "State:
    // running" becomes fields["State"] = "running".
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    // virsh pads the values into a column. For a value of spaces alone the search returns npos,
    // and the erase leaves an empty string.
    value.erase(0, value.find_first_not_of(' '));
    fields[line.substr(0, colon)] = value;
  }
  return fields;
}

bool Contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Opens the system libvirt connection afresh for each test. Derived fixtures run this SetUp first
// and add their own resources on top of it.
class CapabilityProbesLiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<testing::SystemLibvirt> libvirt = testing::OpenSystemLibvirt();
    // A host without a reachable daemon fails here; the tests are not skipped quietly. After a
    // fatal failure in SetUp gtest leaves out the test body but still runs TearDown.
    ASSERT_TRUE(libvirt) << libvirt.error().message();
    api_ = libvirt->api;
    conn_ = std::move(libvirt->conn);
  }

  const LibvirtApi& api() const { return *api_; }
  virConnectPtr conn() const { return conn_.get(); }

  // Null until SetUp succeeds, so api() may be used only after that.
  const LibvirtApi* api_ = nullptr;
  Connection conn_;
};

TEST_F(CapabilityProbesLiveTest, DomainCapabilitiesAgreeWithVirsh) {
  // The arguments have to match those the probe passes, or the two sides would compare different
  // documents.
  Result<std::string> caps = Virsh("domcapabilities --arch x86_64 --machine q35 --virttype kvm");
  ASSERT_TRUE(caps) << caps.error().message();
  const bool backup = caps->find("<backup supported='yes'/>") != std::string::npos;
  for (const char* loader : {kOvmfLoader, kSeabiosLoader}) {
    SCOPED_TRACE(loader);
    // The closing tag makes this a match on the whole path, as the probe requires. The comparison
    // below also expects a host that lists the loader to meet the other q35 conditions, such as
    // pflash and host-passthrough.
    const bool listed = caps->find("<value>" + std::string(loader) + "</value>") != std::string::npos;
    DomainCapabilityChecks checks = ProbeDomainCapabilities(api(), conn(), loader);
    EXPECT_EQ(checks.q35_uefi.available, listed);
    // Runs the predicate on virsh's copy of the document. If this holds and the comparison above
    // fails, the difference lies in the host's capabilities and not in how the probe fetched them.
    EXPECT_EQ(checks.q35_uefi.available, DomainCapsSupportQ35Uefi(*caps, loader));
    EXPECT_EQ(checks.live_backup.available, backup);
  }
  // This host's SeaBIOS loader is never a q35 UEFI loader.
  EXPECT_EQ(Describe(ProbeDomainCapabilities(api(), conn(), kSeabiosLoader).q35_uefi), "not available: unsupported");
}

TEST_F(CapabilityProbesLiveTest, NetworkFilterInterfaceAgreesWithVirsh) {
  Result<std::string> filters = Virsh("nwfilter-list");
  ASSERT_TRUE(filters) << filters.error().message();
  // The leading space makes the match begin at the start of the name column.
  const bool has_clean_traffic = filters->find(" clean-traffic") != std::string::npos;
  EXPECT_EQ(ProbeNWFilterApi(api(), conn()).available, has_clean_traffic);
}

// A started network with its own bridge, and a defined network that is
// never started; both removed at the end.
class NetworkSelectorsLiveTest : public CapabilityProbesLiveTest {
 protected:
  void SetUp() override {
    CapabilityProbesLiveTest::SetUp();
    // An ASSERT in the base SetUp returns from that function only, so without this check the code
    // would go on with no connection.
    if (HasFatalFailure()) return;
    // The process id keeps the names of test runs at the same time apart, and apart from the
    // host's own networks.
    const std::string id = std::to_string(getpid());
    active_ = "zarn-probe-on-" + id;
    inactive_ = "zarn-probe-off-" + id;
    // Linux interface names hold at most 15 characters. "zprb" and up to 10 digits make 14, which
    // leaves room for the "x" the inactive network's bridge adds.
    bridge_ = "zprb" + id.substr(0, 10);
    directory_ = testing::MakeReachableTempDir("zarn-probe-net").value_or("");
    ASSERT_FALSE(directory_.empty());
    const std::string active_xml = directory_ + "/active.xml";
    const std::string inactive_xml = directory_ + "/inactive.xml";
    // The XML contains single quotes and angle brackets, so it is quoted for the shell, and the
    // '%s' format keeps printf from interpreting it.
    ASSERT_TRUE(testing::RunShell("printf '%s' " +
                                  ShellQuote("<network><name>" + active_ + "</name><bridge name='" + bridge_ +
                                             "'/></network>") +
                                  " > " + ShellQuote(active_xml)));
    ASSERT_TRUE(testing::RunShell("printf '%s' " +
                                  ShellQuote("<network><name>" + inactive_ + "</name><bridge name='" + bridge_ +
                                             "x'/></network>") +
                                  " > " + ShellQuote(inactive_xml)));
    // net-create starts a transient network, which vanishes once it is destroyed. net-define below
    // only stores a persistent one, so undefining it is enough.
    Result<std::string> created = Virsh("net-create " + ShellQuote(active_xml));
    ASSERT_TRUE(created) << created.error().message();
    // Set only after success, so TearDown removes just what this run made, even when a later step
    // of SetUp fails.
    created_ = true;
    Result<std::string> defined = Virsh("net-define " + ShellQuote(inactive_xml));
    ASSERT_TRUE(defined) << defined.error().message();
    defined_ = true;
  }

  void TearDown() override {
    if (created_) (void)Virsh("net-destroy " + ShellQuote(active_));
    if (defined_) (void)Virsh("net-undefine " + ShellQuote(inactive_));
    if (!directory_.empty()) std::filesystem::remove_all(directory_);
  }

  std::string active_, inactive_, bridge_, directory_;
  bool created_ = false;
  bool defined_ = false;
};

TEST_F(NetworkSelectorsLiveTest, SelectorsAgreeWithVirshNetList) {
  HostNetworkProbe host(api(), conn());
  NetworkSelectorSet set = ProbeHostNetworks(host);
  ASSERT_EQ(Describe(set.check), "available");
  EXPECT_TRUE(std::is_sorted(set.selectors.begin(), set.selectors.end()));

  Result<std::string> active = Virsh("net-list --name");
  ASSERT_TRUE(active) << active.error().message();
  Result<std::string> inactive = Virsh("net-list --inactive --name");
  ASSERT_TRUE(inactive) << inactive.error().message();
  // Both test networks must show up in virsh's lists first. Otherwise the loops below could pass
  // over empty lists and prove nothing.
  ASSERT_TRUE(Contains(Lines(*active), active_));
  ASSERT_TRUE(Contains(Lines(*inactive), inactive_));
  // Covers the host's other networks too, not just the one made here.
  for (const std::string& name : Lines(*active)) {
    EXPECT_TRUE(Contains(set.selectors, "network:" + name)) << name;
  }
  for (const std::string& name : Lines(*inactive)) {
    EXPECT_FALSE(Contains(set.selectors, "network:" + name)) << name;
  }
  // The started network's bridge is up and is a bridge; the loopback
  // interface is up and is not.
  EXPECT_TRUE(Contains(set.selectors, "bridge:" + bridge_));
  EXPECT_FALSE(Contains(set.selectors, "bridge:lo"));

  // The same answers through the full report.
  LocalConfig local;
  RuntimeCapabilities report = ProbeRuntimeCapabilities(api(), conn(), local);
  // The count comes before the lookup by name, because operator[] would add a missing check to the
  // map and hide that it was absent.
  EXPECT_EQ(report.checks.size(), 14u);
  EXPECT_EQ(report.network_selectors, set.selectors);
  EXPECT_EQ(Describe(report.checks["firmware_loader"]), "not available: not_configured");
}

TEST_F(NetworkSelectorsLiveTest, ResolvesActiveSourcesOnly) {
  HostNetworkProbe host(api(), conn());
  // The selector splits at its prefix: "network:zarn-probe-on-42" resolves to type "network" and
  // source "zarn-probe-on-42".
  Result<LocalNetworkSource> network = ResolveNetworkSelector(Background(), "network:" + active_, host.AsProbe());
  ASSERT_TRUE(network) << network.error().message();
  EXPECT_EQ(network->type, "network");
  EXPECT_EQ(network->source, active_);
  Result<LocalNetworkSource> bridge = ResolveNetworkSelector(Background(), "bridge:" + bridge_, host.AsProbe());
  ASSERT_TRUE(bridge) << bridge.error().message();
  EXPECT_EQ(bridge->type, "bridge");
  EXPECT_EQ(bridge->source, bridge_);

  // Four ways to be unusable: a network defined but not started, one never defined, an interface
  // that is not a bridge, and the bridge of the stopped network, which libvirt would create only
  // on start.
  const std::vector<std::string> inactive = {"network:" + inactive_, "network:zarn-probe-never-defined", "bridge:lo",
                                             "bridge:" + bridge_ + "x"};
  for (const std::string& selector : inactive) {
    Result<LocalNetworkSource> resolved = ResolveNetworkSelector(Background(), selector, host.AsProbe());
    ASSERT_FALSE(resolved) << selector;
    const HypervisorError* node = FindHypervisorError(resolved.error());
    ASSERT_NE(node, nullptr) << selector;
    EXPECT_EQ(node->code(), "network_unavailable") << selector;
  }
}

// A persistent, started and autostarted dir pool of this test.
class PoolProbeLiveTest : public CapabilityProbesLiveTest {
 protected:
  void SetUp() override {
    CapabilityProbesLiveTest::SetUp();
    if (HasFatalFailure()) return;
    // The process id keeps this pool apart from those of other runs.
    name_ = "zarn-probe-pool-" + std::to_string(getpid());
    directory_ = testing::MakeReachableTempDir("zarn-probe-pool").value_or("");
    ASSERT_FALSE(directory_.empty());
    Result<std::string> defined =
        Virsh("pool-define-as " + ShellQuote(name_) + " dir --target " + ShellQuote(directory_));
    ASSERT_TRUE(defined) << defined.error().message();
    // Set before the pool is started, so a failure to start or autostart it still gets the
    // definition removed.
    defined_ = true;
    ASSERT_TRUE(Virsh("pool-start " + ShellQuote(name_)));
    ASSERT_TRUE(Virsh("pool-autostart " + ShellQuote(name_)));
  }

  void TearDown() override {
    // The order matters: libvirt refuses to undefine an active pool. The result of the destroy is
    // ignored because a test may have stopped the pool already.
    if (defined_) {
      (void)Virsh("pool-destroy " + ShellQuote(name_));
      (void)Virsh("pool-undefine " + ShellQuote(name_));
    }
    if (!directory_.empty()) std::filesystem::remove_all(directory_);
  }

  // The handle probe's answer, and what virsh pool-info implies.
  void ExpectAgreement() {
    // With --bytes virsh prints plain numbers, so a full pool reads exactly "0".
    Result<std::string> info = Virsh("pool-info --bytes " + ShellQuote(name_));
    ASSERT_TRUE(info) << info.error().message();
    std::map<std::string, std::string> fields = InfoFields(*info);
    std::string expected = "available";
    // State and autostart are tested before free space, in the probe's own order. A line virsh
    // leaves out reads as an empty string here, which counts as not running.
    if (fields["State"] != "running" || fields["Autostart"] != "yes") {
      expected = "not available: inactive";
    } else if (fields["Available"] == "0") {
      expected = "not available: no_available_capacity";
    }
    // The handle is owned by this scope and released when the function returns.
    StoragePool pool = OwnStoragePool(api(), api().virStoragePoolLookupByName(conn(), name_.c_str()));
    ASSERT_TRUE(pool);
    EXPECT_EQ(Describe(ProbeStoragePoolHandle(api(), pool.get(), directory_)), expected) << *info;
  }

  std::string name_, directory_;
  bool defined_ = false;
};

TEST_F(PoolProbeLiveTest, AgreesWithVirshPoolInfo) {
  ExpectAgreement();
  EXPECT_EQ(Describe(ProbeSnapshotStoragePool(api(), conn(), name_)), "available");

  // The pool is still running, so autostart alone has to turn the answer to "inactive".
  ASSERT_TRUE(Virsh("pool-autostart --disable " + ShellQuote(name_)));
  ExpectAgreement();
  // Autostart is restored before the pool is stopped, so that this time only the state differs.
  ASSERT_TRUE(Virsh("pool-autostart " + ShellQuote(name_)));
  ASSERT_TRUE(Virsh("pool-destroy " + ShellQuote(name_)));
  ExpectAgreement();
  // A stopped pool's document is still readable.
  EXPECT_EQ(Describe(ProbeSnapshotStoragePool(api(), conn(), name_)), "available");
  EXPECT_EQ(Describe(ProbeSnapshotStoragePool(api(), conn(), name_ + "-missing")), "not available: unavailable");
}

// The five fixed pools, whatever state this host leaves them in.
TEST_F(CapabilityProbesLiveTest, FixedPoolsAgreeWithVirshPoolInfo) {
  for (std::string_view role : StorageRoles()) {
    const std::string pool_name(StoragePoolName(role));
    SCOPED_TRACE(pool_name);
    RolePoolCheck check = ProbeConfiguredStoragePool(api(), conn(), role);
    Result<std::string> info = Virsh("pool-info --bytes " + ShellQuote(pool_name));
    // virsh failing is taken to mean that the pool is not defined.
    if (!info) {
      EXPECT_EQ(Describe(check.check), "not available: not_configured");
      continue;
    }
    std::map<std::string, std::string> fields = InfoFields(*info);
    // Asserts no reason code, since a pool that cannot be bound is refused earlier, with a
    // different code.
    if (fields["State"] != "running" || fields["Autostart"] != "yes") {
      EXPECT_FALSE(check.check.available);
    }
    // Checked in this direction only: a running pool with free space can still be refused, for
    // instance when its target is not a real directory.
    if (check.check.available) {
      EXPECT_EQ(fields["State"], "running");
      EXPECT_NE(fields["Available"], "0");
      Result<std::string> target = Virsh("pool-dumpxml " + ShellQuote(pool_name) + " | grep -o '<path>.*</path>'");
      ASSERT_TRUE(target) << target.error().message();
      EXPECT_EQ(Lines(*target).at(0), "<path>" + check.directory + "</path>");
    }
  }
}

}  // namespace
}  // namespace zarn::hypervisor
