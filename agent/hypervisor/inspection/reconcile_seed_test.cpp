// The reconcilers of interrupted settings and network changes, on host
// states made by the real mutations on the fake libvirt host and then
// perturbed: the verdict table of the transition markers, the recorded
// values, and torn or missing seeds.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/hypervisor/inspection/inspect.h"
#include "agent/hypervisor/inspection/reconcile.h"
#include "agent/hypervisor/libvirt/handles.h"
#include "agent/hypervisor/reconfigure/network_change.h"
#include "agent/hypervisor/reconfigure/seed_host_fixture.h"
#include "agent/hypervisor/reconfigure/seed_image.h"
#include "agent/hypervisor/reconfigure/seed_mutation.h"
#include "agent/hypervisor/reconfigure/settings_change.h"
#include "base/json/tree.h"

namespace zarn::hypervisor {
namespace {

using seed_testing::kOperation;
using seed_testing::kUuid;

// The mutation and the recorded descriptor are both built from this request, so the host name on
// the host and the one in the record agree unless a case changes one of them.
SettingsRequest HostnameRequest() {
  SettingsRequest request;
  request.operation_id = kOperation;
  request.hostname = "db-2.example.com";
  request.confirm_restart = true;
  return request;
}

// What a verdict says, for table comparisons.
std::string Verdict(const Result<std::optional<OperationEvidence>>& evidence) {
  // Goes from the outside in: the error, then the empty optional, then `concluded`. Testing
  // `succeeded` before `concluded` would turn open evidence into a failure without a code.
  if (!evidence) return "error: " + evidence.error().message();
  if (!*evidence) return "not handled";
  const OperationEvidence& found = **evidence;
  if (!found.concluded) return "inconclusive";
  if (!found.succeeded) return "failed: " + found.error_code;
  return "succeeded";
}

// Replaces the attribute value in a serialized document, either quote form.
void ReplaceAttribute(std::string& xml, const std::string& name, const std::string& from, const std::string& to) {
  for (const char quote : {'"', '\''}) {
    // Both quotes belong to the search text, so the whole value has to match: looking for bridge
    // "br1" does not hit "br10". Only the first match is replaced.
    const std::string old_text = name + "=" + quote + from + quote;
    if (const size_t at = xml.find(old_text); at != std::string::npos) {
      xml.replace(at, old_text.size(), name + "=" + quote + to + quote);
      return;
    }
  }
  // A miss fails the test by name, so a case is not judged on a document that was never changed.
  ADD_FAILURE() << name << "=" << from << " not in " << xml;
}

// The Commit helpers run the real mutations, a case then perturbs the domain, the seed or the
// record, and Inspect returns the evidence. The values `old_xml_` and `old_seed_` hold the state
// before the mutation, so a case can undo one half of a commit and keep the other.
class SeedReconcileTest : public seed_testing::SeedHostTest {
 protected:
  operation::Record SettingsRecord() {
    operation::Record record;
    record.operation_id = kOperation;
    record.resource_id = kUuid;
    record.action = "update-settings";
    record.expected_state = seed_testing::SettingsDescriptor(HostnameRequest());
    return record;
  }
  // Starts from the settings record and keeps its operation and resource ids; only the action and
  // the expected state differ.
  operation::Record NetworkRecord() {
    operation::Record record = SettingsRecord();
    record.action = "change-network";
    record.expected_state = seed_testing::NetworkDescriptor(seed_testing::NetworkRequest());
    return record;
  }

  void CommitSettings() {
    // The mutation runs with the same descriptor that the record carries later, so the reconciler
    // compares the host with what the mutation was told to do.
    const Context ctx = operation::WithExpectedState(Background(), *SettingsRecord().expected_state);
    ASSERT_TRUE(UpdateSettings(ctx, host_.Api(), host_.Connection(), kUuid, HostnameRequest()));
  }
  void CommitNetwork() {
    const Context ctx = operation::WithExpectedState(Background(), *NetworkRecord().expected_state);
    ASSERT_TRUE(ChangeNetwork(ctx, host_.Api(), host_.Connection(), seed_testing::AnyBridge(), kUuid,
                              seed_testing::NetworkRequest()));
  }

  Result<std::optional<OperationEvidence>> Inspect(const operation::Record& record) {
    Domain domain = OwnDomain(host_.Api(), host_.Api().virDomainLookupByUUIDString(host_.Connection(), kUuid));
    EXPECT_TRUE(domain);
    Result<std::optional<OperationEvidence>> evidence =
        InspectExpectedStateOperation(Background(), host_.Api(), host_.Connection(), domain.get(), record);
    // The own handle is released before the count. While it is held the count could not be 0, and
    // a handle left open by the reconciler could not be told from it.
    domain = Domain();
    EXPECT_EQ(host_.LiveHandles(), 0);
    return evidence;
  }

  // The seed volume holding these three documents.
  void PlaceSeed(std::string_view user_data, std::string_view meta_data, std::string_view network_config) {
    // The image is built properly around whatever text is passed in, so a damaged document sits in
    // a readable ISO and the fault stays in that one document.
    SeedVolume().bytes = BuildSeedISO(user_data, meta_data, network_config).value();
    // The capacity has to follow the new bytes, since the rebuilt image can differ in size from
    // the one it replaces.
    SeedVolume().capacity = SeedVolume().bytes.size();
  }
};

// A commit needs the marker in both the definition and the seed, and the recorded host name. A
// marker on one side only, or a seed that does not read whole, stays inconclusive. "Not committed"
// is concluded only when neither side has the marker and the seed is intact.
TEST_F(SeedReconcileTest, SettingsVerdicts) {
  // Taken from the untouched seed, so that a case can replace one document and keep the other two
  // as they were.
  const cloudinit::SeedFiles old_files = ReadSeedISO(old_seed_).value();
  struct Case {
    const char* label;
    bool commit;
    std::function<void(operation::Record&)> perturb;
    std::string verdict;
  } cases[] = {
      {"nothing happened", false, [](operation::Record&) {}, "failed: settings_not_committed"},
      {"committed", true, [](operation::Record&) {}, "succeeded"},
      {"only the definition carries the marker", true, [&](operation::Record&) { SeedVolume().bytes = old_seed_; },
       "inconclusive"},
      {"only the seed carries the marker", true, [&](operation::Record&) { VM().xml = old_xml_; }, "inconclusive"},
      {"both markers, another host name recorded", true,
       [](operation::Record& record) { record.expected_state->hostname = "web-9"; }, "inconclusive"},
      {"a marker of another operation in the seed", false,
       [&](operation::Record&) {
         // A well-formed marker of a different operation counts like no marker: the seed is whole
         // and does not belong to this operation, which is enough to conclude that nothing was
         // committed.
         PlaceSeed(old_files.UserData, R"({"instance-id":"i","zarn-cloud-settings-operation":"op-older-0001"})",
                   old_files.NetworkConfig);
       },
       "failed: settings_not_committed"},
      {"seed marker too short", false,
       [&](operation::Record&) {
         // Differs from the case before only in the marker, "op-1" in place of "op-older-0001". A
         // value that is not accepted as a marker says nothing about who wrote the seed, so the
         // verdict stays open.
         PlaceSeed(old_files.UserData, R"({"instance-id":"i","zarn-cloud-settings-operation":"op-1"})",
                   old_files.NetworkConfig);
       },
       "inconclusive"},
      // Old markers everywhere, but the seed is not whole: the new image may
      // have landed in part.
      {"torn seed: user-data does not decode", false,
       [&](operation::Record&) {
         // Keeps the first 40 characters of user-data. The meta-data still carries the old state,
         // which shows that the marker alone is not enough for "not committed".
         PlaceSeed(old_files.UserData.substr(0, 40), old_files.MetaData, old_files.NetworkConfig);
       },
       "inconclusive"},
      {"torn seed: network-config does not decode", false,
       [&](operation::Record&) {
         // The same for network-config, cut to 30 characters: a settings change is judged on this
         // document too, although it is about the host name.
         PlaceSeed(old_files.UserData, old_files.MetaData, old_files.NetworkConfig.substr(0, 30));
       },
       "inconclusive"},
      {"torn seed: the image does not read", false,
       [&](operation::Record&) { SeedVolume().bytes.replace(16 * 2048, 4096, std::string(4096, 'n')); },
       "inconclusive"},
      {"no seed volume", false,
       [&](operation::Record&) { host_.pools.at(std::string(kSeedPool)).volumes.clear(); }, "inconclusive"},
      {"no seed pool: the hypervisor cannot tell", false,
       [&](operation::Record&) { host_.pools.erase(std::string(kSeedPool)); },
       "error: configured storage pool was not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The cases share one test, and the framework runs SetUp once per test. Domains and pools are
    // emptied and SetUp is called by hand, so that no case sees what the one before it left
    // behind.
    host_.domains.clear();
    host_.pools.clear();
    SetUp();
    if (c.commit) CommitSettings();
    // Built anew in each case and after the commit, so a case can change what was recorded, such
    // as the host name "web-9", without touching the host.
    operation::Record record = SettingsRecord();
    c.perturb(record);
    EXPECT_EQ(Verdict(Inspect(record)), c.verdict);
  }
}

TEST_F(SeedReconcileTest, CommittedSettingsCarryTheVMDescription) {
  // Started before the commit so that the "running" expected below has to come from the domain's
  // actual state.
  StartVM();
  CommitSettings();
  Result<std::optional<OperationEvidence>> evidence = Inspect(SettingsRecord());
  ASSERT_EQ(Verdict(evidence), "succeeded");
  Result<json::Value> result = json::ParseValue((*evidence)->result);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result->Find("status")->AsString(), "running");
  EXPECT_EQ(*result->Find("hostname")->AsString(), "db-2.example.com");
  EXPECT_EQ(result->Find("settings_changed")->AsBool(), true);
  // A settings result leaves the network field out altogether, so the lookup gives null and not
  // false.
  EXPECT_EQ(result->Find("network_changed"), nullptr);

  // Not committed: the evidence says what the failure is.
  host_.domains.clear();
  SetUp();
  Result<std::optional<OperationEvidence>> untouched = Inspect(SettingsRecord());
  ASSERT_EQ(Verdict(untouched), "failed: settings_not_committed");
  EXPECT_EQ((*untouched)->message, "host evidence confirms the operation did not commit its transition markers");
}

// The same rules for a network change, with more values to agree: beyond the two markers, the name
// servers, the bridge and the address in the filter are compared. One difference under matching
// markers makes the verdict inconclusive, not failed.
TEST_F(SeedReconcileTest, NetworkVerdicts) {
  struct Case {
    const char* label;
    bool commit;
    std::function<void()> perturb;
    std::string verdict;
  } cases[] = {
      {"nothing happened", false, [] {}, "failed: network_not_committed"},
      {"committed", true, [] {}, "succeeded"},
      {"only the seed carries the marker", true, [&] { VM().xml = old_xml_; }, "inconclusive"},
      {"name servers in another order in the seed", true,
       [&] {
         // The seed is rewritten under the same operation id, so its marker still matches and the
         // order of the name servers is what differs. The verdict shows that the order counts.
         SeedVolume().bytes = MutateSeedNetwork(SeedVolume().bytes, "185.78.0.20/24", "185.78.0.1", kOperation,
                                                {"1.0.0.1", "9.9.9.9"})
                                  .value()
                                  .image;
         SeedVolume().capacity = SeedVolume().bytes.size();
       },
       "inconclusive"},
      {"interface back on the old bridge", true,
       [&] {
         // Seed and both markers stay as committed; only the attachment in the definition goes
         // from br1 back to br0.
         ReplaceAttribute(VM().xml, "bridge", "br1", "br0");
       },
       "inconclusive"},
      {"filter bound to the old address", true,
       [&] {
         // The interface stays on the new bridge while its filter names the old address, so the
         // definition is only half changed.
         ReplaceAttribute(VM().xml, "value", "185.78.0.20", "45.67.89.10");
       },
       "inconclusive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    host_.domains.clear();
    host_.pools.clear();
    SetUp();
    if (c.commit) CommitNetwork();
    c.perturb();
    EXPECT_EQ(Verdict(Inspect(NetworkRecord())), c.verdict);
  }
}

// Through the whole inspection of an interrupted run (failed, effect
// possibly applied): the evidence decides outcome and effect.
TEST_F(SeedReconcileTest, InspectionOfAnInterruptedSettingsChange) {
  operation::Record record = SettingsRecord();
  record.state = operation::kStateFailed;
  record.effect_may_have_applied = true;
  record.error = operation::PublicError{.code = "result_unconfirmed", .message = "operation result is unconfirmed"};
  const LocalConfig local;
  // One host view serves both inspections, because this test changes the fake host in place and
  // does not rebuild it.
  const InspectionHost host{.api = host_.Api(), .conn = host_.Connection(), .local = local, .traffic = nullptr};

  // An intact seed and definition without the marker are proof enough here: the open operation is
  // closed as failed with its effect not applied.
  Result<OperationInspection> untouched = InspectOperation(Background(), host, record, 1700000000);
  ASSERT_TRUE(untouched) << untouched.error().message();
  EXPECT_EQ(untouched->outcome, "failed");
  EXPECT_EQ(untouched->error_code, "settings_not_committed");
  EXPECT_EQ(untouched->effect_resolution, "not_applied");

  CommitSettings();
  // The record is still the failed one from above. Only the host has changed, so the new outcome
  // comes from the evidence and not from the recorded state.
  Result<OperationInspection> committed = InspectOperation(Background(), host, record, 1700000000);
  ASSERT_TRUE(committed) << committed.error().message();
  EXPECT_EQ(committed->outcome, "succeeded");
  EXPECT_EQ(host_.LiveHandles(), 0);
}

TEST_F(SeedReconcileTest, OtherKindsAreNotJudgedHere) {
  operation::Record record = SettingsRecord();
  // The firewall, network state and service state kinds have reconcilers
  // of their own (reconcile_state_test.cpp); the resize has none yet.
  record.expected_state->kind = "resize-resources";
  EXPECT_EQ(Verdict(Inspect(record)), "not handled");
  // A record without an expected state gives an empty optional and not an error, which leaves the
  // caller free to judge it by other means.
  record.expected_state.reset();
  EXPECT_EQ(Verdict(Inspect(record)), "not handled");
}

}  // namespace
}  // namespace zarn::hypervisor
