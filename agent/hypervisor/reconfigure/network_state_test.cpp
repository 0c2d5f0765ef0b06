/*
 * Runs the link switching against a fake libvirt host that records calls and flags and can be told
 * to fail a given call. The fixture drives SetNetworkState with a matching expected state and
 * looks at the persistent and live XML afterwards. The refusal table builds a new host for each
 * case, and the last tests feed XML text straight to the two document functions.
 */
#include "agent/hypervisor/reconfigure/network_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/hypervisor/domain/managed_domain_test_support.h"
#include "agent/hypervisor/domain/test_errors.h"
#include "agent/hypervisor/libvirt/error.h"
#include "agent/operation/expected_state.h"
#include "agent/operation/failure.h"
#include "testing/libvirt/fake_host.h"

namespace zarn::hypervisor {
namespace {

using managed_domain_testing::DomainXml;
using managed_domain_testing::GoodMetadata;
using managed_domain_testing::kUuid;
using managed_domain_testing::RootDisk;

// An empty `link` leaves the link element out altogether. The index fills the last digit of the
// MAC address, so it has to stay a single digit: index 2 gives 52:54:00:00:00:02 and vnet2.
std::string Interface(int index, std::string_view link = {}) {
  std::string text = fmt::format(
      "<interface type='bridge'><mac address='52:54:00:00:00:0{}'/><source bridge='br0'/>"
      "<target dev='vnet{}'/><model type='virtio'/><bandwidth><inbound average='12500'/></bandwidth>"
      "<filterref filter='zarn-{}'><parameter name='IP' value='198.51.100.7'/></filterref>",
      index, index, kUuid);
  if (!link.empty()) text += fmt::format("<link state='{}'/>", link);
  return text + "</interface>";
}

// Both interfaces start with the same link state, so a test can tell which of them an update
// reached.
std::string TwoInterfaceDomain(std::string_view link = {}) {
  return DomainXml(GoodMetadata(), (RootDisk() + Interface(1, link) + Interface(2, link)).c_str());
}

// Only the direction varies; the kind has to be "network-state", the one that SetNetworkState asks
// for.
operation::ExpectedState NetworkDescriptor(bool enabled) {
  operation::ExpectedState state;
  state.kind = "network-state";
  state.transition_id = "op-network-0001";
  state.enabled = enabled;
  return state;
}

class NetworkStateTest : public ::testing::Test {
 protected:
  // Takes the descriptor apart from the requested direction and passes it through the context, the
  // way SetNetworkState receives it.
  Result<void> Set(bool enabled, std::optional<operation::ExpectedState> descriptor) {
    const Context ctx = operation::WithExpectedState(Background(), descriptor);
    return SetNetworkState(ctx, host_.Api(), host_.Connection(), kUuid, enabled, NetworkStateRequest{});
  }
  Result<void> Set(bool enabled) { return Set(enabled, NetworkDescriptor(enabled)); }

  std::string Persistent() { return host_.domains.at(kUuid).xml; }
  std::string Live() {
    // Without live XML of its own the domain is judged by its persistent definition.
    const testing::FakeDomain& domain = host_.domains.at(kUuid);
    return domain.live_xml.empty() ? domain.xml : domain.live_xml;
  }

  testing::FakeHost host_;
};

TEST_F(NetworkStateTest, SuspendsAStoppedDomainInItsPersistentDefinitionOnly) {
  host_.AddDomain(kUuid, "vm", TwoInterfaceDomain());
  ASSERT_TRUE(Set(false));
  // The value 2 is VIR_DOMAIN_AFFECT_CONFIG, once for each interface; no 1
  // (VIR_DOMAIN_AFFECT_LIVE) may appear, since the domain is stopped.
  EXPECT_EQ(host_.FlagsOf("virDomainUpdateDeviceFlags"), (std::vector<unsigned int>{2, 2}));
  EXPECT_TRUE(DomainNetworkLinksMatch(Persistent(), false));
  // Zero means that the call released the libvirt handles it opened.
  EXPECT_EQ(host_.LiveHandles(), 0);
}

TEST_F(NetworkStateTest, ResumesARunningDomainPersistentThenLiveInterfaceByInterface) {
  host_.AddDomain(kUuid, "vm", TwoInterfaceDomain("down"), VIR_DOMAIN_RUNNING);
  // The live XML starts down as well, so the final check on Live() can pass only if the live
  // updates took effect.
  host_.domains.at(kUuid).live_xml = TwoInterfaceDomain("down");
  ASSERT_TRUE(Set(true));
  // The order matters, not just the count: config then live for the first interface, then the same
  // for the second.
  EXPECT_EQ(host_.FlagsOf("virDomainUpdateDeviceFlags"), (std::vector<unsigned int>{2, 1, 2, 1}));
  EXPECT_TRUE(DomainNetworkLinksMatch(Persistent(), true));
  EXPECT_TRUE(DomainNetworkLinksMatch(Live(), true));
}

TEST(NetworkStateRefusals, BeforeTheFirstUpdateAreNotAppliedAndChangeNothing) {
  struct Case {
    std::string name;
    std::function<void(testing::FakeHost&)> arrange;
    std::optional<operation::ExpectedState> descriptor;
    std::string code;
  };
  // Each case starts from a stopped persistent domain with two interfaces and asks for down; the
  // descriptor or the arrange step then spoils one precondition.
  const std::vector<Case> cases = {
      {"descriptor of the other direction", {}, NetworkDescriptor(true), "reconciliation_descriptor_mismatch"},
      {"no descriptor", {}, std::nullopt, "reconciliation_descriptor_missing"},
      {"transient domain", [](testing::FakeHost& h) { h.domains.at(kUuid).persistent = false; },
       NetworkDescriptor(false), "persistent_vm_required"},
      {"running backup job",
       [](testing::FakeHost& h) {
         // State and job are set together, because the job check is the one for running domains.
         h.domains.at(kUuid).state = VIR_DOMAIN_RUNNING;
         h.domains.at(kUuid).job_type = VIR_DOMAIN_JOB_UNBOUNDED;
       },
       NetworkDescriptor(false), "domain_job_active"},
      {"no interface",
       [](testing::FakeHost& h) { h.domains.at(kUuid).xml = DomainXml(GoodMetadata(), RootDisk().c_str()); },
       NetworkDescriptor(false), "network_layout_changed"},
      {"unreadable definition",
       [](testing::FakeHost& h) {
         // The failure starts with the second read of the XML, so the lookup of the domain still
         // succeeds and the later read of the inactive definition fails.
         h.FailCall("virDomainGetXMLDesc", testing::FakeError(VIR_ERR_INTERNAL_ERROR), /*first=*/2);
       },
       NetworkDescriptor(false), "libvirt_error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeHost host;
    host.AddDomain(kUuid, "vm", TwoInterfaceDomain());
    // An empty std::function tests as false, so the descriptor cases skip this step.
    if (c.arrange) c.arrange(host);
    // Taken after the arrange step, which may itself replace the XML; the later comparison then
    // shows only what SetNetworkState did.
    const std::string before = host.domains.at(kUuid).xml;
    const Context ctx = operation::WithExpectedState(Background(), c.descriptor);
    Result<void> set = SetNetworkState(ctx, host.Api(), host.Connection(), kUuid, false, NetworkStateRequest{});
    ASSERT_FALSE(set);
    EXPECT_EQ(testing::CodeOf(set.error()), c.code);
    EXPECT_TRUE(testing::NotApplied(set.error()));
    EXPECT_EQ(host.CallCount("virDomainUpdateDeviceFlags"), 0);
    EXPECT_EQ(host.domains.at(kUuid).xml, before);
    EXPECT_EQ(host.LiveHandles(), 0);
  }
}

TEST_F(NetworkStateTest, AFailedLiveUpdateLeavesEarlierInterfacesChangedAndIsUncertain) {
  host_.AddDomain(kUuid, "vm", TwoInterfaceDomain(), VIR_DOMAIN_RUNNING);
  // Calls: config 1, live 1, config 2, live 2.
  host_.FailCall("virDomainUpdateDeviceFlags", testing::FakeError(VIR_ERR_OPERATION_FAILED), /*first=*/4);
  Result<void> set = Set(false);
  ASSERT_FALSE(set);
  EXPECT_TRUE(operation::IsUncertain(set.error()));
  EXPECT_NE(set.error().message().find("apply live interface link state"), std::string::npos);
  // The third call had already stored the second interface's link, so the persistent definition is
  // completely down although the run failed.
  EXPECT_TRUE(DomainNetworkLinksMatch(Persistent(), false));
  const std::string live = Live();
  EXPECT_NE(live.find("<link state=\"down\"/>"), std::string::npos);
  // One live interface is down and the other still up, so the live XML matches neither direction.
  EXPECT_FALSE(DomainNetworkLinksMatch(live, false));
  EXPECT_FALSE(DomainNetworkLinksMatch(live, true));
}

TEST(NetworkInterfaceLinkDocuments, CopiesEachInterfaceWholeWithOneLinkElement) {
  Result<std::vector<std::string>> documents = NetworkInterfaceLinkDocuments(TwoInterfaceDomain("up"), false);
  ASSERT_TRUE(documents);
  ASSERT_EQ(documents->size(), 2u);
  // The second document is checked for the MAC address ending in 02, which also proves that
  // definition order is kept.
  Result<xml::Document> second = xml::Document::Parse((*documents)[1]);
  ASSERT_TRUE(second);
  const xml::Element root = second->Root();
  EXPECT_TRUE(root.Is("interface"));
  EXPECT_EQ(root.FirstChild("mac")->AttributeOr("address"), "52:54:00:00:00:02");
  EXPECT_TRUE(root.FirstChild("bandwidth"));
  EXPECT_EQ(root.FirstChild("filterref")->FirstChild("parameter")->AttributeOr("value"), "198.51.100.7");
  // The input already had a link set to up; a count of one shows that it was replaced and not
  // joined by a second.
  ASSERT_EQ(root.Children("link").size(), 1u);
  EXPECT_EQ(root.FirstChild("link")->AttributeOr("state"), "down");
}

TEST(NetworkInterfaceLinkDocuments, RefusesADefinitionWithoutInterfaces) {
  // Covers a domain without devices, one with only a disk and text that does not parse; all three
  // must give the same code and message.
  for (const std::string& xml : {DomainXml(GoodMetadata(), nullptr), DomainXml(GoodMetadata(), RootDisk().c_str()),
                                 std::string("<domain")}) {
    Result<std::vector<std::string>> documents = NetworkInterfaceLinkDocuments(xml, true);
    ASSERT_FALSE(documents);
    EXPECT_EQ(testing::CodeOf(documents.error()), "network_layout_changed");
    EXPECT_EQ(testing::MessageOf(documents.error()), "domain has no managed network interfaces");
  }
}

TEST(DomainNetworkLinksMatch, ReadsMissingAndEmptyStatesAsUpAndAnyOtherAsDown) {
  const auto domain = [](const std::string& interfaces) {
    return DomainXml(GoodMetadata(), (RootDisk() + interfaces).c_str());
  };
  // The results for up and down are listed separately because they are not opposites: with mixed
  // links, no interface or broken XML both are false.
  struct Case {
    std::string name;
    std::string xml;
    bool up;
    bool down;
  };
  const std::vector<Case> cases = {
      {"no link element", domain(Interface(1)), true, false},
      {"empty state", domain(Interface(1, "")), true, false},
      {"up", domain(Interface(1, "up")), true, false},
      {"down", domain(Interface(1, "down")), false, true},
      {"upper-case DOWN", domain(Interface(1, "DOWN")), false, true},
      {"one up, one down", domain(Interface(1, "up") + Interface(2, "down")), false, false},
      {"no interface", domain(""), false, false},
      {"no devices", DomainXml(GoodMetadata(), nullptr), false, false},
      {"not XML", "<domain", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DomainNetworkLinksMatch(c.xml, true), c.up);
    EXPECT_EQ(DomainNetworkLinksMatch(c.xml, false), c.down);
  }
}

}  // namespace
}  // namespace zarn::hypervisor
