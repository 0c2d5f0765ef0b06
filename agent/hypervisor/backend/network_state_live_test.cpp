// Network suspension and resumption of a real guest created by the system:
// the link of its interface goes down and up again, live and in the
// persistent definition, as `virsh domif-getlink` reads it; the
// reconciliation agrees, and tells a link put back up behind its back with
// virsh.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "agent/hypervisor/backend/real_guest_live_fixture.h"
#include "agent/hypervisor/domain/xml_document.h"
#include "agent/hypervisor/inspection/reconcile_test_support.h"
#include "agent/operation/expected_state.h"

namespace zarn::hypervisor {
namespace {

using real_guest::Trimmed;
using testing::Virsh;

operation::ExpectedState NetworkState(bool enabled) {
  operation::ExpectedState state;
  state.kind = "network-state";
  state.transition_id = enabled ? "op-network-resume-1" : "op-network-suspend-1";
  state.enabled = enabled;
  return state;
}

operation::Record Record(const std::string& uuid, bool enabled) {
  operation::Record record;
  record.operation_id = NetworkState(enabled).transition_id;
  record.resource_id = uuid;
  record.action = enabled ? "network-resume" : "network-suspend";
  record.state = std::string(operation::kStateDispatching);
  record.expected_state = NetworkState(enabled);
  return record;
}

class NetworkStateLiveTest : public real_guest::RealGuestLiveTest {
 protected:
  // The MAC address of the guest's one interface.
  std::string Mac() {
    Result<xml::Document> document = xml::Document::Parse(Virsh("dumpxml " + uuid_).value_or(""));
    if (!document) return "";
    std::optional<xml::Element> devices = document->Root().FirstChild("devices");
    std::optional<xml::Element> interface = devices ? devices->FirstChild("interface") : std::nullopt;
    std::optional<xml::Element> mac = interface ? interface->FirstChild("mac") : std::nullopt;
    return mac ? mac->AttributeOr("address") : "";
  }
  // "up" or "down" as virsh reads the link, live or persistent.
  std::string Link(bool persistent) {
    const std::string line =
        Trimmed(Virsh(fmt::format("domif-getlink {} {}{}", uuid_, Mac(), persistent ? " --config" : "")).value_or(""));
    return line.substr(line.rfind(' ') + 1);
  }
  Result<void> Set(bool enabled) {
    const Context ctx = operation::WithExpectedState(Background(), NetworkState(enabled));
    return Backend().SetNetworkState(ctx, uuid_, enabled, NetworkStateRequest{});
  }
  std::string Verdict(bool enabled) {
    return testing::ExpectedStateVerdict(*api_, conn_.get(), uuid_, Record(uuid_, enabled));
  }
};

TEST_F(NetworkStateLiveTest, LinksGoDownAndUpLiveAndPersistent) {
  ASSERT_NO_FATAL_FAILURE(CreateAndBootGuest());
  ASSERT_FALSE(Mac().empty());
  EXPECT_EQ(Link(false), "up");
  EXPECT_EQ(Link(true), "up");

  Result<void> suspended = Set(false);
  ASSERT_TRUE(suspended) << suspended.error().message();
  EXPECT_EQ(Link(false), "down");
  EXPECT_EQ(Link(true), "down");
  EXPECT_EQ(DomainState(), "running");
  EXPECT_EQ(Verdict(false), R"(succeeded {"network_enabled":false})");

  // The live link put back up with virsh: the suspension did not hold.
  ASSERT_TRUE(Virsh(fmt::format("domif-setlink {} {} up", uuid_, Mac())));
  EXPECT_EQ(Link(true), "down");
  EXPECT_EQ(Verdict(false), "failed network_state_not_applied");

  Result<void> resumed = Set(true);
  ASSERT_TRUE(resumed) << resumed.error().message();
  EXPECT_EQ(Link(false), "up");
  EXPECT_EQ(Link(true), "up");
  EXPECT_EQ(Verdict(true), R"(succeeded {"network_enabled":true})");
}

}  // namespace
}  // namespace zarn::hypervisor
