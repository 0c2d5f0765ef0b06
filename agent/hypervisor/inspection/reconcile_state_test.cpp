// The network state, service state and firewall reconcilers: their verdicts
// on host states built on the fake libvirt host.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/domain/firewall_policy.h"
#include "agent/hypervisor/domain/managed_domain_test_support.h"
#include "agent/hypervisor/domain/test_errors.h"
#include "agent/hypervisor/domain/validators.h"
#include "agent/hypervisor/inspection/reconcile.h"
#include "agent/hypervisor/inspection/reconcile_test_support.h"
#include "agent/hypervisor/libvirt/handles.h"
#include "testing/libvirt/fake_host.h"

namespace zarn::hypervisor {
namespace {

using testing::FakeHost;
namespace fixture = managed_domain_testing;

constexpr const char* kUuid = fixture::kUuid;
// Serves as both the operation id and the transition id of the records built here. The firewall
// cases also store it as the metadata marker, where "op-reconcile-0000" stands for some other
// operation.
constexpr const char* kOperation = "op-reconcile-0001";

// The index fills the last digit of the MAC and the vnet name, so it must stay within one digit: 1
// gives 52:54:00:00:00:01 and vnet1, while 10 would give a malformed last octet. An empty link
// writes no link element.
std::string Interface(int index, std::string_view link) {
  std::string text = fmt::format(
      "<interface type='bridge'><mac address='52:54:00:00:00:0{}'/><source bridge='br0'/>"
      "<target dev='vnet{}'/>",
      index, index);
  if (!link.empty()) text += fmt::format("<link state='{}'/>", link);
  return text + "</interface>";
}

// Adds one interface per character, where 'u' means up and any other character means down. "du"
// gives vnet1 down and vnet2 up, and an empty string gives a domain without interfaces.
std::string DomainWithLinks(std::string_view links, const ManagedMetadata& metadata = fixture::GoodMetadata()) {
  std::string interfaces;
  int index = 1;
  for (char link : links) interfaces += Interface(index++, link == 'u' ? "up" : "down");
  return fixture::DomainXml(metadata, (fixture::RootDisk() + interfaces).c_str());
}

// Builds a record that is still dispatching, so no stored error influences the verdict. The
// transition id is overwritten with the operation id, whatever the caller put there, to keep the
// two in agreement.
operation::Record RecordOf(std::string action, operation::ExpectedState expected) {
  operation::Record record;
  record.operation_id = kOperation;
  record.resource_id = kUuid;
  record.action = std::move(action);
  record.state = std::string(operation::kStateDispatching);
  expected.transition_id = kOperation;
  record.expected_state = std::move(expected);
  return record;
}

// The host must already hold a domain under kUuid, otherwise the line is "error lookup". The
// domain handle is released before this returns, which lets RunCases count handles straight
// afterwards.
std::string Verdict(FakeHost& host, const operation::Record& record) {
  return testing::ExpectedStateVerdict(host.Api(), host.Connection(), kUuid, record);
}

// One row: arrange receives an empty host and must add the domain itself, and verdict is compared
// as a whole line, including the exact JSON of a success.
struct Case {
  std::string name;
  std::function<void(FakeHost&)> arrange;
  operation::Record record;
  std::string verdict;
};

// Gives each case its own host, so that injected call failures and edited definitions cannot reach
// the next one. Handles are counted after the verdict, which covers the error and inconclusive
// paths as well as the successes.
void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    c.arrange(host);
    EXPECT_EQ(Verdict(host, c.record), c.verdict);
    EXPECT_EQ(host.LiveHandles(), 0);
  }
}

operation::ExpectedState NetworkState(bool enabled) {
  operation::ExpectedState state;
  state.kind = "network-state";
  state.enabled = enabled;
  return state;
}

// A stopped domain is judged by its persistent definition alone, a running one by the persistent
// and the live definition together. For example, "dd" stored with "uu" live passes a suspension
// when stopped, but a running domain fails it as soon as one live link is up. A domain without
// interfaces fails too, since there is no link that could show the state.
TEST(ReconcileNetworkState, Verdicts) {
  const operation::Record suspend = RecordOf("network-suspend", NetworkState(false));
  const operation::Record resume = RecordOf("network-resume", NetworkState(true));
  RunCases({
      {"stopped, every link down", [](FakeHost& h) { h.AddDomain(kUuid, "vm", DomainWithLinks("dd")); }, suspend,
       R"(succeeded {"network_enabled":false})"},
      {"stopped: a live definition is not read",
       [](FakeHost& h) { h.AddDomain(kUuid, "vm", DomainWithLinks("dd")).live_xml = DomainWithLinks("uu"); },
       suspend,
       R"(succeeded {"network_enabled":false})"},
      {"running, both definitions up",
       [](FakeHost& h) {
         // live_xml is held apart from the persistent definition given to AddDomain, so a running
         // case sets both.
         h.AddDomain(kUuid, "vm", DomainWithLinks("uu"), VIR_DOMAIN_RUNNING).live_xml = DomainWithLinks("uu");
       },
       resume, R"(succeeded {"network_enabled":true})"},
      {"one link left down", [](FakeHost& h) { h.AddDomain(kUuid, "vm", DomainWithLinks("ud")); }, resume,
       "failed network_state_not_applied"},
      {"no interface to suspend", [](FakeHost& h) { h.AddDomain(kUuid, "vm", DomainWithLinks("")); }, suspend,
       "failed network_state_not_applied"},
      {"running with the live links still up",
       [](FakeHost& h) {
         // The persistent definition already satisfies the suspension, so the single live link
         // that is up must cause the failure.
         h.AddDomain(kUuid, "vm", DomainWithLinks("dd"), VIR_DOMAIN_RUNNING).live_xml = DomainWithLinks("du");
       },
       suspend, "failed network_state_not_applied"},
      {"unreadable persistent definition",
       [](FakeHost& h) {
         h.AddDomain(kUuid, "vm", DomainWithLinks("dd"));
         // A definition that cannot be read must surface as an error and not as a failed
         // operation, because nothing was learned about the links.
         h.FailCall("virDomainGetXMLDesc", testing::FakeError(VIR_ERR_INTERNAL_ERROR));
       },
       suspend, "error libvirt_error"},
      {"a managed element that does not validate",
       [](FakeHost& h) {
         // The links are down just as the suspension asks, so only the metadata separates this
         // case from the first one. Matching links are not enough for a verdict when the managed
         // element is invalid.
         ManagedMetadata broken = fixture::GoodMetadata();
         broken.disk_transition_kind = "unknown";
         h.AddDomain(kUuid, "vm", DomainWithLinks("dd", broken));
       },
       suspend, "inconclusive"},
  });
}

// Calls the reconciler directly because the verdict line carries only the error code. The message
// is what tells a live mismatch from a persistent one.
TEST(ReconcileNetworkState, TheLiveTestNamesTheLiveDefinition) {
  FakeHost host;
  host.AddDomain(kUuid, "vm", DomainWithLinks("dd"), VIR_DOMAIN_RUNNING).live_xml = DomainWithLinks("du");
  Domain domain = OwnDomain(host.Api(), host.Api().virDomainLookupByUUIDString(host.Connection(), kUuid));
  Result<OperationEvidence> evidence =
      ReconcileNetworkState(host.Api(), domain.get(), RecordOf("network-suspend", NetworkState(false)));
  ASSERT_TRUE(evidence);
  EXPECT_EQ(evidence->message, "live interface link state does not match the requested state");
}

// With start_if_suspended a resume is satisfied only by a running guest; without it, a stopped
// guest with autostart on is enough.
operation::ExpectedState ServiceState(bool enabled, bool start_if_suspended = false) {
  operation::ExpectedState state;
  state.kind = "service-state";
  state.enabled = enabled;
  state.start_if_suspended = start_if_suspended;
  return state;
}

// A failed suspension record as the journal keeps it.
operation::Record FailedSuspension(std::string code, std::string cause_code, bool effect_may_have_applied) {
  // Starts from the dispatching record and turns it into a failed one. The public code and the
  // cause are separate: a record may say "result_unconfirmed" in public while its cause is
  // "graceful_shutdown_ambiguous", and the cause may also be empty, which leaves
  // effect_may_have_applied to tell that the shutdown might have taken effect.
  operation::Record record = RecordOf("service-suspend", ServiceState(false));
  record.state = std::string(operation::kStateFailed);
  record.error = operation::PublicError{.code = std::move(code), .message = "failed"};
  record.cause_code = std::move(cause_code);
  record.effect_may_have_applied = effect_may_have_applied;
  return record;
}

// The returned function runs later, inside RunCases, so it captures its arguments by value. The
// name "vm-1" reappears in the expected success documents.
std::function<void(FakeHost&)> ServiceDomain(int state, bool autostart) {
  return [=](FakeHost& h) { h.AddDomain(kUuid, "vm-1", DomainWithLinks("u"), state).autostart = autostart; };
}

// Autostart and power state are read together: a suspension needs autostart off and the guest shut
// off, a resume needs autostart on. When autostart is off but the guest still runs, the host alone
// cannot settle a suspension and the record decides: a failed record yields a failure code, a
// dispatching one stays inconclusive.
TEST(ReconcileServiceState, Verdicts) {
  const operation::Record suspend = RecordOf("service-suspend", ServiceState(false));
  const operation::Record resume = RecordOf("service-resume", ServiceState(true));
  const operation::Record resume_and_start = RecordOf("service-resume", ServiceState(true, true));
  RunCases({
      {"suspended", ServiceDomain(VIR_DOMAIN_SHUTOFF, false), suspend,
       fmt::format(R"(succeeded {{"uuid":"{}","name":"vm-1","state":"shutoff"}})", kUuid)},
      {"resumed, left stopped", ServiceDomain(VIR_DOMAIN_SHUTOFF, true), resume,
       fmt::format(R"(succeeded {{"uuid":"{}","name":"vm-1","state":"shutoff"}})", kUuid)},
      {"resumed and started", ServiceDomain(VIR_DOMAIN_RUNNING, true), resume_and_start,
       fmt::format(R"(succeeded {{"uuid":"{}","name":"vm-1","state":"running"}})", kUuid)},
      {"resume with start, still stopped", ServiceDomain(VIR_DOMAIN_SHUTOFF, true), resume_and_start,
       "failed service_state_not_applied"},
      {"resume, autostart still off", ServiceDomain(VIR_DOMAIN_RUNNING, false), resume,
       "failed service_state_not_applied"},
      {"suspend, stopped but autostart on", ServiceDomain(VIR_DOMAIN_SHUTOFF, true), suspend,
       "failed service_state_not_applied"},
      {"suspend, guest still running after force_required", ServiceDomain(VIR_DOMAIN_RUNNING, false),
       FailedSuspension("force_required", "force_required", false), "failed force_required"},
      {"suspend, shutdown ambiguous", ServiceDomain(VIR_DOMAIN_RUNNING, false),
       FailedSuspension("result_unconfirmed", "graceful_shutdown_ambiguous", true),
       "failed graceful_shutdown_unconfirmed"},
      {"suspend, failed without cause, effect possible", ServiceDomain(VIR_DOMAIN_RUNNING, false),
       FailedSuspension("result_unconfirmed", "", true), "failed graceful_shutdown_unconfirmed"},
      {"suspend still dispatching, guest running", ServiceDomain(VIR_DOMAIN_RUNNING, false), suspend, "inconclusive"},
      {"unreadable autostart",
       [](FakeHost& h) {
         // Reuses the arrangement that would succeed, then breaks the autostart read, so the error
         // can come from nothing else.
         ServiceDomain(VIR_DOMAIN_SHUTOFF, false)(h);
         h.FailCall("virDomainGetAutostart", testing::FakeError(VIR_ERR_INTERNAL_ERROR));
       },
       suspend, "error libvirt_error"},
  });
}

// Builds a policy with a single ingress rule for one port. The digest is computed last, over the
// finished fields, so a caller that changes a field afterwards must compute it again.
FirewallPolicy SshPolicy(uint64_t revision, uint16_t port = 22) {
  FirewallPolicy policy;
  policy.revision = revision;
  policy.default_in = "drop";
  policy.default_out = "accept";
  policy.rules = std::vector<FirewallRule>{
      FirewallRule{.direction = "ingress", .action = "accept", .protocol = "tcp", .cidr = "0.0.0.0/0",
                   .port_from = port, .port_to = port}};
  policy.policy_digest = FirewallPolicyDigest(policy);
  return policy;
}

// The expected state carries only the revision and digest, not the rules, so a recorded policy is
// recognised by those two values.
operation::ExpectedState FirewallState(const FirewallPolicy& policy) {
  operation::ExpectedState state;
  state.kind = "firewall";
  state.firewall_revision = policy.revision;
  state.firewall_digest = policy.policy_digest;
  return state;
}

// The name inside the XML is the key under which FirewallHost stores the filter, so a lookup by
// name and the definition agree.
std::string PlatformFilter() {
  return BuildPlatformFilterXML(NetworkFilterName(kUuid), testing::SmtpPolicy(/*base_policy_version=*/2)).value();
}

// The host after some application: `filter_policy` in the filter (none: the
// platform filter alone), `stored` and `marker` in the metadata.
std::function<void(FakeHost&)> FirewallHost(std::optional<FirewallPolicy> filter_policy,
                                            std::optional<FirewallPolicy> stored, std::string marker) {
  // Captures the policies by value because the function outlives the call. Filter, stored policy
  // and marker are set independently, which makes it possible to build a host where an application
  // stopped halfway.
  return [=](FakeHost& h) {
    ManagedMetadata metadata = fixture::GoodMetadata();
    metadata.firewall = stored;
    metadata.firewall_transition_id = marker;
    h.AddDomain(kUuid, "vm-1", DomainWithLinks("u", metadata), VIR_DOMAIN_RUNNING);
    h.filters[NetworkFilterName(kUuid)] =
        filter_policy ? BuildUserFirewallXML(PlatformFilter(), *filter_policy).value() : PlatformFilter();
  };
}

// Three places are compared: the filter, the policy in the metadata and the marker. Success takes
// all three agreeing on the wanted policy. A failure is concluded when filter and metadata both
// still show the earlier condition, be it an older policy or none. Mixed evidence, such as a new
// filter beside old metadata, stays inconclusive.
TEST(ReconcileFirewall, Verdicts) {
  // Differs from the wanted policy in both revision (2 against 3) and port (2222 against 22), so
  // neither its metadata nor its filter can pass for the wanted one.
  const FirewallPolicy previous = SshPolicy(2, 2222);
  const FirewallPolicy wanted = SshPolicy(3);
  const operation::Record apply = RecordOf("apply-firewall", FirewallState(wanted));
  // Keeps revision 3 but changes the default, then renews the digest to fit. The revision number
  // alone therefore cannot expose the foreign filter; its content has to.
  FirewallPolicy foreign = wanted;
  foreign.default_in = "accept";
  foreign.policy_digest = FirewallPolicyDigest(foreign);
  RunCases({
      {"applied", FirewallHost(wanted, wanted, kOperation), apply,
       "succeeded " + json::Encode(wanted).value()},
      {"marker set, filter holds other rules", FirewallHost(foreign, wanted, kOperation), apply, "inconclusive"},
      {"marker set, another revision recorded", FirewallHost(wanted, previous, kOperation), apply, "inconclusive"},
      {"marker set, filter gone",
       [](FakeHost& h) {
         // Builds the policy afresh because this lambda captures nothing; SshPolicy(3) has the
         // same content as the wanted policy. Clearing the filters afterwards removes the platform
         // filter as well.
         FirewallHost(SshPolicy(3), SshPolicy(3), kOperation)(h);
         h.filters.clear();
       },
       apply, "inconclusive"},
      {"never applied, platform filter only", FirewallHost(std::nullopt, std::nullopt, ""), apply,
       "failed firewall_not_committed"},
      {"older policy in force and recorded", FirewallHost(previous, previous, "op-reconcile-0000"), apply,
       "failed firewall_not_committed"},
      {"filter written, metadata not", FirewallHost(wanted, previous, "op-reconcile-0000"), apply, "inconclusive"},
      {"filter written, never recorded before", FirewallHost(wanted, std::nullopt, ""), apply, "inconclusive"},
      {"filter lookup fails",
       [](FakeHost& h) {
         FirewallHost(SshPolicy(3), SshPolicy(3), kOperation)(h);
         // Unlike the missing filter above, which is inconclusive, a lookup that fails for another
         // reason is reported as an error.
         h.FailCall("virNWFilterLookupByName", testing::FakeError(VIR_ERR_INTERNAL_ERROR));
       },
       apply, "error libvirt_error"},
  });
}

// Covers both ways to stay unhandled: a kind no reconciler takes, and a record without an expected
// state. The domain has to exist, since the lookup comes first and would otherwise give "error
// lookup".
TEST(InspectExpectedStateOperation, LeavesKindsWithoutReconcilerUnhandled) {
  FakeHost host;
  host.AddDomain(kUuid, "vm", DomainWithLinks("u"));
  operation::ExpectedState resize;
  resize.kind = "resize-resources";
  EXPECT_EQ(Verdict(host, RecordOf("resize-vm", resize)), "not handled");
  operation::Record without = RecordOf("network-suspend", NetworkState(false));
  without.expected_state.reset();
  EXPECT_EQ(Verdict(host, without), "not handled");
}

}  // namespace
}  // namespace zarn::hypervisor
