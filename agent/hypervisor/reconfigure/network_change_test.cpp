// The public network change on the fake libvirt host: the moved interface,
// filter binding, metadata and seed; the refusals before the stop and the
// definite ones after it.
#include "agent/hypervisor/reconfigure/network_change.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "agent/hypervisor/domain/xml.h"
#include "agent/hypervisor/reconfigure/seed_host_fixture.h"
#include "agent/hypervisor/reconfigure/seed_mutation.h"

namespace zarn::hypervisor {
namespace {

using seed_testing::Code;
using seed_testing::kOperation;
using seed_testing::kUuid;
using seed_testing::NetworkRequest;
using seed_testing::NotApplied;

// Runs changes against the VM and seed volume that the shared fixture sets up. The VM is shut off
// until a test calls StartVM.
class NetworkChangeTest : public seed_testing::SeedHostTest {
 protected:
  // Derives the descriptor from the request, so the two agree and the descriptor check passes.
  Result<VMMetadata> Change(const ChangeNetworkRequest& request) {
    return Change(request, seed_testing::NetworkDescriptor(request));
  }
  // Takes the descriptor separately so that a test can make it disagree with the request. It
  // travels in the context, where the planning step looks for it. The handle count is checked on
  // success and failure alike.
  Result<VMMetadata> Change(const ChangeNetworkRequest& request, const operation::ExpectedState& descriptor) {
    const Context ctx = operation::WithExpectedState(Background(), descriptor);
    Result<VMMetadata> changed =
        ChangeNetwork(ctx, host_.Api(), host_.Connection(), seed_testing::AnyBridge(), kUuid, request);
    EXPECT_EQ(host_.LiveHandles(), 0);
    return changed;
  }
  // Expects a devices element with at least one interface and checks neither, so it suits only
  // definitions known to have them.
  xml::Element TheInterface(const xml::Document& document) {
    return document.Root().FirstChild("devices")->Children("interface").front();
  }
};

TEST_F(NetworkChangeTest, RunningVMMovesToTheNewBridgeAddressAndSeed) {
  StartVM();
  const ChangeNetworkRequest request = NetworkRequest();
  Result<VMMetadata> changed = Change(request);
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_EQ(changed->status, "running");
  EXPECT_TRUE(changed->network_changed);
  EXPECT_EQ(changed->public_ip_cidr, "185.78.0.20/24");
  EXPECT_EQ(VM().state, VIR_DOMAIN_RUNNING);

  // Reads the definition as stored after the change, so these checks cover what libvirt was given
  // and not only the returned record.
  xml::Document document = xml::Document::Parse(VM().xml).value();
  const xml::Element interface = TheInterface(document);
  EXPECT_EQ(interface.AttributeOr("type"), "bridge");
  EXPECT_EQ(interface.FirstChild("source")->AttributeOr("bridge"), "br1");
  // A second source would mean that the old one was left beside the new.
  EXPECT_EQ(interface.Children("source").size(), 1u);
  // The MAC and the model below must survive, since the edit may touch only the source, the type
  // and the filter address.
  EXPECT_EQ(interface.FirstChild("mac")->AttributeOr("address"), seed_testing::kMAC);
  EXPECT_TRUE(ManagedInterfaceFilterIPMatches(interface, NetworkFilterName(kUuid), "185.78.0.20/24"));
  EXPECT_TRUE(interface.FirstChild("model"));

  const ManagedMetadata metadata = Metadata();
  EXPECT_EQ(metadata.network_transition_id, kOperation);
  EXPECT_EQ(metadata.network_selector, "bridge:br1");
  EXPECT_EQ(metadata.public_pool_key, std::string(32, 'b'));
  EXPECT_EQ(metadata.public_pool_cidr, "185.78.0.0/24");
  EXPECT_EQ(metadata.public_ip_cidr, "185.78.0.20/24");
  EXPECT_EQ(metadata.gateway, "185.78.0.1");
  EXPECT_EQ(metadata.dns_servers, (std::vector<std::string>{"9.9.9.9", "1.0.0.1"}));
  // A network change leaves the marker of settings changes alone.
  EXPECT_EQ(metadata.settings_transition_id, "");

  // Reads the values back from the bytes of the seed volume, which is where the guest gets them at
  // its next boot.
  Result<SeedNetworkValues> seed = SeedNetwork(SeedVolume().bytes);
  ASSERT_TRUE(seed) << seed.error().message();
  EXPECT_EQ(seed->address, "185.78.0.20/24");
  EXPECT_EQ(seed->gateway, "185.78.0.1");
  EXPECT_EQ(seed->dns_servers, (std::vector<std::string>{"9.9.9.9", "1.0.0.1"}));
  // The seed carries the same operation id as the metadata above, while its instance id stays the
  // VM's own.
  EXPECT_EQ(SeedMeta(kSeedNetworkMarker), kOperation);
  EXPECT_EQ(SeedMeta("instance-id"), kUuid);
}

TEST_F(NetworkChangeTest, MovesToALibvirtNetworkOnAShutOffVM) {
  ChangeNetworkRequest request = NetworkRequest();
  request.network = "network:public";
  operation::ExpectedState descriptor = seed_testing::NetworkDescriptor(request);
  // Set by hand because this request resolves to a libvirt network and not to the bridge the other
  // tests use.
  descriptor.network_source_type = "network";
  descriptor.network_source_name = "public";
  const Context ctx = operation::WithExpectedState(Background(), descriptor);
  // Stands in for the host check and accepts any selector, so no such network has to exist.
  auto any_network = [](const NetworkSelector&) { return CapabilityCheck{.available = true, .reason = ""}; };
  Result<VMMetadata> changed = ChangeNetwork(ctx, host_.Api(), host_.Connection(), any_network, kUuid, request);
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_EQ(changed->status, "shutoff");
  // The VM was never started, so there is nothing to shut down, and it is left off afterwards.
  EXPECT_EQ(host_.CallCount("virDomainShutdownFlags"), 0);
  xml::Document document = xml::Document::Parse(VM().xml).value();
  EXPECT_EQ(TheInterface(document).AttributeOr("type"), "network");
  EXPECT_EQ(TheInterface(document).FirstChild("source")->AttributeOr("network"), "public");
  // The source element was replaced, not extended: a leftover bridge attribute would contradict
  // the new type.
  EXPECT_FALSE(TheInterface(document).FirstChild("source")->Attribute("bridge"));
}

TEST_F(NetworkChangeTest, InterfaceMACThatDiffersOnlyInCaseIsAccepted) {
  // The same MAC as the seed's, with its hexadecimal letters in upper case.
  VM().xml = seed_testing::VMXml(seed_testing::VMMetadataElement(), seed_testing::Interface("52:54:00:AB:CD:EF"));
  Result<VMMetadata> changed = Change(NetworkRequest());
  ASSERT_TRUE(changed) << changed.error().message();
}

TEST_F(NetworkChangeTest, RefusalsBeforeTheStopAreNotApplied) {
  ChangeNetworkRequest reordered = NetworkRequest();
  // Taken before the servers are swapped on the next line, so the descriptor keeps the first order
  // and the request has the other.
  operation::ExpectedState reordered_descriptor = seed_testing::NetworkDescriptor(reordered);
  reordered.dns_servers = std::vector<std::string>{"1.0.0.1", "9.9.9.9"};
  operation::ExpectedState other_source = seed_testing::NetworkDescriptor(NetworkRequest());
  // The request still resolves to br1, so only the comparison of the resolved source can fail.
  other_source.network_source_name = "br7";
  ChangeNetworkRequest unconfirmed = NetworkRequest();
  unconfirmed.confirm_restart = false;
  ChangeNetworkRequest outside = NetworkRequest();
  outside.public_ip_cidr = "185.79.0.20/24";

  // The arrange step runs after the VM is rebuilt and started, so what it changes lasts for one
  // case only.
  struct Case {
    const char* label;
    std::function<void()> arrange;
    ChangeNetworkRequest request;
    operation::ExpectedState descriptor;
    std::string code;
  } cases[] = {
      {"not confirmed", [] {}, unconfirmed, seed_testing::NetworkDescriptor(unconfirmed),
       "restart_confirmation_required"},
      {"address outside the pool", [] {}, outside, seed_testing::NetworkDescriptor(outside), "public_ip_outside_pool"},
      {"DNS servers in another order", [] {}, reordered, reordered_descriptor, "reconciliation_descriptor_mismatch"},
      {"another resolved source", [] {}, NetworkRequest(), other_source, "reconciliation_descriptor_mismatch"},
      {"two interfaces",
       [&] {
         VM().xml = seed_testing::VMXml(seed_testing::VMMetadataElement(),
                                        seed_testing::Interface() + seed_testing::Interface("52:54:00:00:00:02"));
       },
       NetworkRequest(), seed_testing::NetworkDescriptor(NetworkRequest()), "network_layout_changed"},
      {"filter bound to another address",
       [&] {
         VM().xml = seed_testing::VMXml(seed_testing::VMMetadataElement(),
                                        seed_testing::Interface(seed_testing::kMAC, "45.67.89.11"));
       },
       NetworkRequest(), seed_testing::NetworkDescriptor(NetworkRequest()), "network_filter_binding_changed"},
      {"libvirt snapshot", [&] { VM().snapshots["s1"] = "<domainsnapshot/>"; }, NetworkRequest(),
       seed_testing::NetworkDescriptor(NetworkRequest()), "snapshots_present"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Drops the domain changed by the previous case before SetUp builds it again. The call counts
    // below are expected to be zero in every case, so a stop in any earlier one would show as
    // well.
    host_.domains.clear();
    SetUp();
    StartVM();
    c.arrange();
    Result<VMMetadata> changed = Change(c.request, c.descriptor);
    ASSERT_FALSE(changed);
    EXPECT_EQ(Code(changed.error()), c.code);
    // Tells the caller that the VM is untouched, which the checks of calls and seed bytes below
    // confirm.
    EXPECT_TRUE(NotApplied(changed.error()));
    EXPECT_EQ(host_.CallCount("virDomainShutdownFlags"), 0);
    EXPECT_EQ(host_.CallCount("virDomainDefineXML"), 0);
    EXPECT_EQ(SeedVolume().bytes, old_seed_);
  }
}

TEST_F(NetworkChangeTest, ForeignInterfaceMACFailsAfterTheStopAndRestartsTheVM) {
  StartVM();
  // Planning does not compare the MAC with the seed's, so this mismatch is found only by the edit
  // of the stopped definition.
  old_xml_ = seed_testing::VMXml(seed_testing::VMMetadataElement(), seed_testing::Interface("52:54:00:12:34:56"));
  VM().xml = old_xml_;
  Result<VMMetadata> changed = Change(NetworkRequest());
  ASSERT_FALSE(changed);
  EXPECT_EQ(Code(changed.error()), "network_identity_changed");
  // The failure is definite, but it is not "not applied" either: the VM was shut down and started
  // again on the way.
  EXPECT_FALSE(operation::IsUncertain(changed.error()));
  EXPECT_FALSE(NotApplied(changed.error()));
  EXPECT_EQ(host_.CallCount("virDomainShutdownFlags"), 1);
  EXPECT_EQ(VM().state, VIR_DOMAIN_RUNNING);  // started again on its old definition
  EXPECT_EQ(VM().xml, old_xml_);
  // The edit failed before the seed was replaced, so the guest boots again with its old network
  // settings.
  EXPECT_EQ(SeedVolume().bytes, old_seed_);
}

}  // namespace
}  // namespace zarn::hypervisor
