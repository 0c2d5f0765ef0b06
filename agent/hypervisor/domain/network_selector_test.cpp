/*
 * Checks how a host network is chosen from a "kind:name" selector, at four levels: parsing the
 * text, probing a set of candidates, asking the host what exists, and resolving one selector for
 * use. The set tests answer probes from a table in memory. The host tests combine a fake libvirt,
 * a fixed interface list and a temporary directory in place of /sys/class/net. One test asks the
 * real kernel instead. Fixture tests share state within a single test only, because the directory
 * is made in SetUp and removed in TearDown.
 */
#include "agent/hypervisor/domain/network_selector.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/hypervisor/hypervisor_error.h"
#include "testing/libvirt/fake_host.h"

namespace zarn::hypervisor {
namespace {

// The 15-byte bridge name and the 64-byte network name sit exactly on their limits. The refusal
// test below uses 16 and 65, so the two tables together pin each bound from both sides.
TEST(ParseNetworkSelectorTest, AcceptsBridgesAndNetworks) {
  const struct {
    std::string selector;
    const char* kind;
    std::string name;
  } cases[] = {
      {"bridge:br0", "bridge", "br0"},
      {"network:default", "network", "default"},
      {"bridge:" + std::string(15, 'b'), "bridge", std::string(15, 'b')},
      {"network:" + std::string(64, 'n'), "network", std::string(64, 'n')},
      {"network:9a_b.c-d", "network", "9a_b.c-d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selector);
    Result<NetworkSelector> parsed = ParseNetworkSelector(c.selector);
    // ASSERT rather than EXPECT, because the lines below dereference `parsed`, which holds no
    // value after a failure.
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_EQ(parsed->kind, c.kind);
    EXPECT_EQ(parsed->name, c.name);
  }
}

TEST(ParseNetworkSelectorTest, RefusesEveryMalformedSelectorTheSameWay) {
  // The last entry passes an explicit length: "bridge:br" is 9 bytes and the NUL is the tenth.
  // Built from the bare literal, the string would end before the NUL and be a valid selector.
  const std::string refused[] = {
      "Bridge:br0",                       // kind is case sensitive
      "br0",                              // no colon
      "bridge:",                          // empty name
      "bridge:-br0",                      // name starts with "-"
      "network:a:b",                      // second colon
      "network:my net",                   // blank
      "bridge:" + std::string(16, 'b'),   // bridge name over 15 bytes
      "network:" + std::string(65, 'n'),  // name over 64
      "vlan:br0",                         // unknown kind
      ":br0",                             // empty kind
      "",
      std::string("bridge:br\0", 10),  // NUL
  };
  for (const std::string& selector : refused) {
    SCOPED_TRACE(selector);
    Result<NetworkSelector> parsed = ParseNetworkSelector(selector);
    ASSERT_FALSE(parsed.has_value());
    const HypervisorError* node = FindHypervisorError(parsed.error());
    ASSERT_NE(node, nullptr);
    EXPECT_TRUE(node->kind().SameAs(ErrInvalidRequest()));
    EXPECT_EQ(node->code(), "invalid_network");
    EXPECT_EQ(node->public_message(), "network selector is invalid");
    // A refusal carries no cause, so whatever was wrong with the text, callers see the same kind,
    // code and message.
    EXPECT_FALSE(node->cause().has_value());
  }
}

// ---- selector sets ----

std::string Describe(const CapabilityCheck& check) {
  return check.available ? "available" : "not available: " + check.reason;
}

// Usable exactly when the name is in `usable`; counts the questions.
struct TableProbe {
  std::vector<std::string> usable;
  int asked = 0;

  NetworkSourceProbe AsProbe() {
    // The returned probe points back at this table, so the table must outlive it. In return,
    // `asked` counts across probes, and a change to `usable` takes effect on the next question.
    return [this](const NetworkSelector& selector) {
      ++asked;
      const std::string text = selector.kind + ":" + selector.name;
      if (std::find(usable.begin(), usable.end(), text) == usable.end()) {
        return CapabilityCheck{false, std::string(kNetworkSelectorUnavailable)};
      }
      return CapabilityCheck{true, ""};
    };
  }
};

// n usable selectors, generated in descending order.
std::vector<std::string> ManySelectors(int n) {
  std::vector<std::string> selectors;
  // Odd numbers become bridges and even ones networks: n = 3 gives network:net2, bridge:br1,
  // network:net0. The output is therefore not in sorted order, which lets a caller see whether
  // sorting happened.
  for (int i = n - 1; i >= 0; --i) selectors.push_back((i % 2 ? "bridge:br" : "network:net") + std::to_string(i));
  return selectors;
}

TEST(ProbeNetworkSelectorSetTest, NoCandidates) {
  TableProbe probe;
  NetworkSelectorSet set = ProbeNetworkSelectorSet({}, probe.AsProbe());
  EXPECT_EQ(Describe(set.check), "not available: no_network_selectors");
  EXPECT_TRUE(set.selectors.empty());
}

TEST(ProbeNetworkSelectorSetTest, SkipsMalformedAndRepeatedCandidatesAndSorts) {
  TableProbe probe{.usable = {"network:default", "bridge:br0", "network:b"}};
  // Of the seven candidates, network:default, bridge:br0, bridge:eth0 and network:b reach the
  // probe, which makes the four questions expected below. bridge:eth0 is well formed but not in
  // the table, so it costs a question and is then left out.
  const std::vector<std::string> candidates = {"network:default", "bridge:" + std::string(16, 'x'), "bridge:br0",
                                               "bridge:eth0",     "Bridge:br0",                     "network:default",
                                               "network:b"};
  NetworkSelectorSet set = ProbeNetworkSelectorSet(candidates, probe.AsProbe());
  EXPECT_EQ(Describe(set.check), "available");
  EXPECT_EQ(set.selectors, (std::vector<std::string>{"bridge:br0", "network:b", "network:default"}));
  // Neither the malformed candidates nor the repeated accepted one were probed.
  EXPECT_EQ(probe.asked, 4);
}

TEST(ProbeNetworkSelectorSetTest, NoneUsable) {
  TableProbe probe;
  // "lo" has no colon and is malformed, while the other two are well formed but unusable. A list
  // that was not empty gives a different reason from the empty list in NoCandidates.
  const std::vector<std::string> candidates = {"bridge:eth0", "lo", "network:stopped"};
  NetworkSelectorSet set = ProbeNetworkSelectorSet(candidates, probe.AsProbe());
  EXPECT_EQ(Describe(set.check), "not available: network_selector_unavailable");
  EXPECT_TRUE(set.selectors.empty());
}

TEST(ProbeNetworkSelectorSetTest, AtMost64Selectors) {
  std::vector<std::string> candidates = ManySelectors(64);
  TableProbe probe{.usable = candidates};
  NetworkSelectorSet set = ProbeNetworkSelectorSet(candidates, probe.AsProbe());
  EXPECT_EQ(Describe(set.check), "available");
  // The expected order comes from std::sort because it is by bytes, not by number: network:net10
  // sorts before network:net2.
  std::vector<std::string> sorted = candidates;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(set.selectors, sorted);

  candidates = ManySelectors(65);
  probe.usable = candidates;
  set = ProbeNetworkSelectorSet(candidates, probe.AsProbe());
  // One selector over the limit fails the whole set and leaves it empty; the list is not cut down
  // to the first 64.
  EXPECT_EQ(Describe(set.check), "not available: invalid_resource");
  EXPECT_TRUE(set.selectors.empty());

  // 65 candidates of which 64 are usable are fine.
  probe.usable.pop_back();
  // The entry taken out of `usable` is network:net0, the last one generated. It is still a
  // candidate, so the limit is shown to count what passed the probe.
  set = ProbeNetworkSelectorSet(candidates, probe.AsProbe());
  EXPECT_EQ(Describe(set.check), "available");
  EXPECT_EQ(set.selectors.size(), 64u);
}

// ---- probing the host ----

// Interfaces from a fixed list; a fake /sys/class/net with a "bridge"
// directory under each bridge.
class HostNetworkProbeTest : public ::testing::Test {
 protected:
  // List can be made to fail through `list_fails`, but Lookup ignores that flag and keeps
  // answering from the same list.
  struct FixedInterfaces : HostInterfaces {
    std::vector<HostInterface> interfaces;
    bool list_fails = false;
    Result<std::vector<HostInterface>> List() const override {
      if (list_fails) return Fail(NewError("netlink refused"));
      return interfaces;
    }
    Result<HostInterface> Lookup(const std::string& name) const override {
      for (const HostInterface& interface : interfaces) {
        if (interface.name == name) return interface;
      }
      return Fail(NewError("no such interface"));
    }
  };

  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so it needs a writable buffer. The
    // pointer it returns leads into `pattern`, and the assignment copies the text before that
    // string goes away.
    std::string pattern = (std::filesystem::temp_directory_path() / "zarn-sysnet-XXXXXX").string();
    sys_ = mkdtemp(pattern.data());
  }
  void TearDown() override {
    std::filesystem::remove_all(sys_);
    // The test body's locals are already destroyed here, so any libvirt handle still counted was
    // not released by the code under test.
    EXPECT_EQ(libvirt_.LiveHandles(), 0);
  }

  // The two flags go to different places: `up` into the interface list, `bridge` into the
  // directory tree. A probe has to consult both to find a usable bridge.
  void AddInterface(const std::string& name, bool up, bool bridge) {
    interfaces_.interfaces.push_back({name, up});
    std::filesystem::create_directories(sys_ + "/" + name);
    if (bridge) std::filesystem::create_directory(sys_ + "/" + name + "/bridge");
  }

  HostNetworkProbe Probe() const {
    return HostNetworkProbe(libvirt_.Api(), libvirt_.Connection(), interfaces_, sys_);
  }

  testing::FakeHost libvirt_;
  FixedInterfaces interfaces_;
  std::string sys_;
};

TEST_F(HostNetworkProbeTest, OffersUpBridgesAndActiveNetworks) {
  AddInterface("lo", true, false);
  AddInterface("br0", true, true);
  AddInterface("br-down", false, true);
  AddInterface("eth0", true, false);
  AddInterface("br-with-long-nm", true, true);  // 15 bytes: still a name
  AddInterface("br-with-long-nam", true, true);  // 16 bytes: never a selector
  libvirt_.networks = {{"default", true}, {"stopped", false}, {"isolated", true}};

  // Candidates turns each interface into a "bridge:" entry in list order, whether or not it is up
  // or a bridge, and then adds the active networks. The stopped network is already missing at this
  // stage.
  EXPECT_EQ(Probe().Candidates(),
            (std::vector<std::string>{"bridge:lo", "bridge:br0", "bridge:br-down", "bridge:eth0",
                                      "bridge:br-with-long-nm", "bridge:br-with-long-nam", "network:default",
                                      "network:isolated"}));
  NetworkSelectorSet set = ProbeHostNetworks(Probe());
  EXPECT_EQ(Describe(set.check), "available");
  // Probing drops lo and eth0 (no bridge directory), br-down (not up) and the 16-byte name. The
  // long name comes before br0 because "-" sorts before "0".
  EXPECT_EQ(set.selectors, (std::vector<std::string>{"bridge:br-with-long-nm", "bridge:br0", "network:default",
                                                     "network:isolated"}));
}

TEST_F(HostNetworkProbeTest, ABridgeDirectoryMayBeALink) {
  AddInterface("br1", true, false);
  // The link's target lies beside the interface directories but is not in the interface list, so
  // it is no interface itself. br1 passes through the link, while br2 has a plain file named
  // "bridge" and fails.
  std::filesystem::create_directory(sys_ + "/bridge-data");
  std::filesystem::create_directory_symlink(sys_ + "/bridge-data", sys_ + "/br1/bridge");
  AddInterface("br2", true, false);
  { std::ofstream(sys_ + "/br2/bridge") << "not a directory"; }
  EXPECT_EQ(Describe(Probe().ProbeSource({"bridge", "br1"})), "available");
  EXPECT_EQ(Describe(Probe().ProbeSource({"bridge", "br2"})), "not available: network_selector_unavailable");
}

TEST_F(HostNetworkProbeTest, FailedListingsOnlyLeaveOutTheirCandidates) {
  AddInterface("br0", true, true);
  libvirt_.networks = {{"default", true}, {"unnamed", true}};
  // Only the name call for this one network fails, so the other network must still be listed. The
  // failure stays in force for the later calls, which is why "unnamed" does not come back.
  libvirt_.FailCallOn("virNetworkGetName", "unnamed", testing::FakeError(VIR_ERR_INTERNAL_ERROR));
  EXPECT_EQ(Probe().Candidates(), (std::vector<std::string>{"bridge:br0", "network:default"}));

  interfaces_.list_fails = true;
  EXPECT_EQ(Probe().Candidates(), (std::vector<std::string>{"network:default"}));

  interfaces_.list_fails = false;
  // With the interface list working again and the network listing failing, the bridges alone
  // remain. Neither source's failure empties the other's candidates.
  libvirt_.FailCall("virConnectListAllNetworks", testing::FakeError(VIR_ERR_INTERNAL_ERROR));
  EXPECT_EQ(Probe().Candidates(), (std::vector<std::string>{"bridge:br0"}));
}

TEST_F(HostNetworkProbeTest, ProbeSourceTable) {
  AddInterface("br0", true, true);
  AddInterface("br-down", false, true);
  AddInterface("eth0", true, false);
  libvirt_.networks = {{"default", true}, {"stopped", false}};
  struct Case {
    NetworkSelector selector;
    bool usable;
  };
  // The selectors are built directly and not parsed, so ProbeSource itself must refuse the unknown
  // kind "vlan". The pair network and br0 shows that a bridge's name does not count as a network.
  const std::vector<Case> cases = {
      {{"bridge", "br0"}, true},       {{"bridge", "br-down"}, false}, {{"bridge", "eth0"}, false},
      {{"bridge", "missing"}, false},  {{"network", "default"}, true}, {{"network", "stopped"}, false},
      {{"network", "missing"}, false}, {{"vlan", "br0"}, false},       {{"network", "br0"}, false},
  };
  for (const Case& c : cases) {
    CapabilityCheck check = Probe().ProbeSource(c.selector);
    EXPECT_EQ(check.available, c.usable) << c.selector.kind << ":" << c.selector.name;
    if (!c.usable) {
      EXPECT_EQ(check.reason, kNetworkSelectorUnavailable);
    }
  }
}

// The kernel's answers agree with /sys/class/net (names and the IFF_UP bit
// of "flags").
TEST(SystemHostInterfacesTest, AgreesWithSysfs) {
  Result<std::vector<HostInterface>> listed = SystemHostInterfaces().List();
  ASSERT_TRUE(listed) << listed.error().message();
  std::vector<std::string> names;
  for (const HostInterface& interface : *listed) {
    names.push_back(interface.name);
    std::ifstream flags_file("/sys/class/net/" + interface.name + "/flags");
    unsigned long flags = 0;
    // The file holds a hexadecimal number with a 0x prefix, which std::hex accepts. Bit 0 is
    // IFF_UP: 0x1003 means up and 0x1002 means down.
    flags_file >> std::hex >> flags;
    EXPECT_EQ(interface.up, (flags & 1) != 0) << interface.name;
    Result<HostInterface> found = SystemHostInterfaces().Lookup(interface.name);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->up, interface.up);
  }
  std::vector<std::string> sysfs;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net")) {
    sysfs.push_back(entry.path().filename().string());
  }
  // Neither the kernel's list nor the directory walk promises an order, so both are sorted before
  // they are compared.
  std::sort(names.begin(), names.end());
  std::sort(sysfs.begin(), sysfs.end());
  EXPECT_EQ(names, sysfs);
  EXPECT_FALSE(SystemHostInterfaces().Lookup("zarn-absent0"));
  // Linux interface names hold at most 15 bytes plus a NUL, so a 16-byte name cannot exist. Lookup
  // must answer with an error and not find a shortened name.
  EXPECT_FALSE(SystemHostInterfaces().Lookup(std::string(16, 'x')));
}

// ---- resolving ----

TEST_F(HostNetworkProbeTest, ResolveNetworkSelector) {
  AddInterface("br0", true, true);
  libvirt_.networks = {{"default", true}, {"stopped", false}};
  HostNetworkProbe host = Probe();

  Result<LocalNetworkSource> bridge = ResolveNetworkSelector(Background(), "bridge:br0", host.AsProbe());
  ASSERT_TRUE(bridge) << bridge.error().message();
  EXPECT_EQ(bridge->type, "bridge");
  EXPECT_EQ(bridge->source, "br0");
  Result<LocalNetworkSource> network = ResolveNetworkSelector(Background(), "network:default", host.AsProbe());
  ASSERT_TRUE(network) << network.error().message();
  EXPECT_EQ(network->type, "network");
  EXPECT_EQ(network->source, "default");

  struct Refusal {
    std::string selector;
    const char* code;
    // Holds the address of what the kind function returns, so that must be a reference to an
    // object outliving the table.
    const Error* kind;
  };
  // The first three rows fail in parsing and are the caller's mistake. The last three are well
  // formed but the host does not offer them, so they get the unavailable kind and a code of their
  // own.
  const std::vector<Refusal> refusals = {
      {"br0", "invalid_network", &ErrInvalidRequest()},
      {"Bridge:br0", "invalid_network", &ErrInvalidRequest()},
      {"network:-default", "invalid_network", &ErrInvalidRequest()},
      {"network:stopped", "network_unavailable", &ErrUnavailable()},
      {"network:missing", "network_unavailable", &ErrUnavailable()},
      {"bridge:eth9", "network_unavailable", &ErrUnavailable()},
  };
  for (const Refusal& r : refusals) {
    Result<LocalNetworkSource> resolved = ResolveNetworkSelector(Background(), r.selector, host.AsProbe());
    ASSERT_FALSE(resolved) << r.selector;
    const HypervisorError* node = FindHypervisorError(resolved.error());
    ASSERT_NE(node, nullptr) << r.selector;
    EXPECT_EQ(node->code(), r.code) << r.selector;
    EXPECT_TRUE(node->kind().SameAs(*r.kind)) << r.selector;
    if (std::string(r.code) == "network_unavailable") {
      EXPECT_EQ(node->public_message(), "host network selector is not active");
    }
  }
}

TEST(ResolveNetworkSelectorTest, AnEndedContextIsReturnedWithoutProbing) {
  TableProbe probe{.usable = {"network:default"}};
  // The context is cancelled before the first call, so the usable selector in the table would
  // resolve if the context were not looked at.
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  Result<LocalNetworkSource> resolved = ResolveNetworkSelector(ctx, "network:default", probe.AsProbe());
  ASSERT_FALSE(resolved);
  EXPECT_TRUE(resolved.error().SameAs(Canceled()));
  EXPECT_EQ(probe.asked, 0);
  // Even a malformed selector: the context is asked first.
  resolved = ResolveNetworkSelector(ctx, "br0", probe.AsProbe());
  ASSERT_FALSE(resolved);
  // Had parsing come first, "br0" would give invalid_network here and not the cancellation.
  EXPECT_TRUE(resolved.error().SameAs(Canceled()));
}

}  // namespace
}  // namespace zarn::hypervisor
