// The settings and public network changes against the libvirt daemon with
// the real test guest (real_guest_live_fixture.h): the running guest is
// stopped through ACPI, gets its new seed and definition, starts again and
// reports the change through its guest agent; the seed is read back with
// virsh and isoinfo. The rollback paths run on a shut-off VM with a seam
// in the libvirt table that makes the definition or the upload fail with a
// real libvirt error. The reconciler judges the states the changes leave,
// and one perturbed with virsh.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/hypervisor/backend/real_guest_live_fixture.h"
#include "agent/hypervisor/inspection/reconcile.h"
#include "agent/hypervisor/reconfigure/settings_change.h"
#include "agent/operation/expected_state.h"
#include "agent/operation/failure.h"

namespace zarn::hypervisor {
namespace {

namespace guest = ::zarn::testing;
using real_guest::ReadSeedVolume;
using real_guest::RealGuestLiveTest;
using real_guest::ReportedSeedDigests;
using real_guest::SecondsSince;
using real_guest::SeedReading;
using real_guest::StringMember;
using testing::RunShell;
using testing::ShellQuote;
using testing::Virsh;

// The libvirt table with seams: the first virDomainDefineXML, or the first
// virStorageVolUpload, fails with libvirt's own error (a broken document,
// an upload without a stream).
struct Seams {
  // Must point at the unmodified table before either seam function runs, as both dereference it
  // without a check. It must not point at the seamed copy, or a forwarded call would land in the
  // seam again and never reach libvirt.
  const LibvirtApi* real = nullptr;
  // Counts the coming calls that are to fail, and each failed call takes one off. With 1, the
  // first definition fails and a later one, such as a rollback's, goes through with the caller's
  // document.
  int define_failures = 0;
  int upload_failures = 0;
};
// Global state, because the libvirt table holds plain function pointers and libvirt's signatures
// leave no room for a context argument.
Seams g_seams;

virDomainPtr FailingDefine(virConnectPtr conn, const char* xml) {
  if (g_seams.define_failures > 0) {
    --g_seams.define_failures;
    // The domain element is never closed, so libvirt's parser refuses the document and returns
    // null with its own error recorded. The caller's xml is not used, so the existing definition
    // is not replaced by this call.
    return g_seams.real->virDomainDefineXML(conn, "<domain type='kvm'><name>broken</name>");
  }
  return g_seams.real->virDomainDefineXML(conn, xml);
}

int FailingUpload(virStorageVolPtr volume, virStreamPtr stream, unsigned long long offset,
                  unsigned long long length, unsigned int flags) {
  if (g_seams.upload_failures > 0) {
    --g_seams.upload_failures;
    // The null stream makes libvirt refuse the call when it checks its arguments, so no seed bytes
    // are sent. The other arguments pass through as they came.
    return g_seams.real->virStorageVolUpload(volume, nullptr, offset, length, flags);
  }
  return g_seams.real->virStorageVolUpload(volume, stream, offset, length, flags);
}

class SettingsNetworkLiveTest : public RealGuestLiveTest {
 protected:
  // Runs the network's removal before the base cleanup. A network made with net-create is
  // transient, so net-destroy removes it altogether. The result is dropped because the name is set
  // before the network is created: after a failed creation there is nothing to destroy, and the
  // base cleanup must still run.
  void TearDown() override {
    if (!second_network_.empty()) (void)Virsh("net-destroy " + ShellQuote(second_network_));
    RealGuestLiveTest::TearDown();
  }

  // Mirrors a request as the descriptor the reconciler judges by. The hostname is kept in full,
  // while the password and the SSH key leave just a flag that they change. A request with a
  // hostname and a password gives hostname_changed and root_password_changed true and
  // ssh_key_changed false.
  static operation::ExpectedState SettingsDescriptor(const SettingsRequest& request) {
    operation::ExpectedState state;
    state.kind = "update-settings";
    state.transition_id = request.operation_id;
    state.hostname_changed = request.hostname.has_value();
    state.hostname = request.hostname.value_or("");
    state.root_password_changed = request.root_password.has_value();
    state.ssh_key_changed = request.ssh_public_key.has_value();
    return state;
  }

  // The inspection's reconciler on the VM as the host shows it now.
  std::string Verdict(const operation::ExpectedState& expected, std::string_view action) {
    operation::Record record;
    // The transition id doubles as the operation id, so the record and its descriptor name the
    // same operation.
    record.operation_id = expected.transition_id;
    record.resource_id = uuid_;
    record.action = std::string(action);
    record.expected_state = expected;
    // Looked up afresh on each call, so a verdict follows what virsh changed since the previous
    // one.
    Domain domain = OwnDomain(*api_, api_->virDomainLookupByUUIDString(conn_.get(), uuid_.c_str()));
    if (!domain) return "no domain";
    Result<std::optional<OperationEvidence>> evidence =
        InspectExpectedStateOperation(Background(), *api_, conn_.get(), domain.get(), record);
    if (!evidence) return "error: " + evidence.error().message();
    // The order of the checks matters: the Result must hold a value before the optional inside is
    // read, and the optional before its fields. No evidence and unconcluded evidence both read as
    // "inconclusive"; a concluded failure gives its code, as in "failed: settings_not_committed".
    if (!*evidence || !(*evidence)->concluded) return "inconclusive";
    return (*evidence)->succeeded ? "succeeded" : "failed: " + (*evidence)->error_code;
  }

  // The seed volume's bytes, downloaded by virsh into `file`.
  std::string DownloadSeed(const std::string& file) {
    // A later download under the same name replaces the file, so a caller that wants to keep a
    // seed picks a name of its own.
    const std::string path = root_ + "/" + file;
    EXPECT_TRUE(Virsh("vol-download --pool " + std::string(kSeedPool) + " " + SeedVolumeName(uuid_) + " " +
                      ShellQuote(path)));
    // A failed read gives an empty string rather than an error, so a caller comparing two seeds
    // needs to know that at least one is not empty.
    return RunShell("cat " + ShellQuote(path)).value_or("");
  }

  // The guest's report after its boot, read through its agent.
  guest::GuestReport Report() {
    // Goes through the guest agent, so after a restart WaitForAgent has to come first.
    Result<std::string> text = guest::ReadGuestFile(uuid_, real_guest::kGuestReport);
    EXPECT_TRUE(text) << text.error().message();
    return guest::ParseGuestReport(text.value_or(""));
  }

  // Returns void because the ASSERT macros need it. A fatal failure leaves just this function,
  // which is why callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the test as well.
  void WaitForAgent() {
    Result<double> answered = guest::WaitForGuestAgent(uuid_, 3 * real_guest::kAgentTargetSeconds);
    ASSERT_TRUE(answered) << answered.error().message();
  }

  // Creates the VM without booting it under emulation and leaves it off.
  void CreateStoppedVM() {
    ASSERT_NO_FATAL_FAILURE(CreateGuest());
    // virsh destroy cuts the power without asking the guest, so this works for a guest that would
    // not react to the ACPI button. The persistent definition stays.
    ASSERT_TRUE(Virsh("destroy " + uuid_));
  }

  // Empty unless the network test has named its network; TearDown goes by that.
  std::string second_network_;
};

TEST_F(SettingsNetworkLiveTest, SettingsChangeOfARunningGuestTakesEffectAtItsRestart) {
  ASSERT_NO_FATAL_FAILURE(CreateAndBootGuest());
  SettingsRequest request;
  request.operation_id = fmt::format("op-settings-live-{}", getpid());
  request.hostname = fmt::format("renamed-{}.example.com", getpid());
  request.root_password = "Renamed-Secret-2";
  request.confirm_restart = true;
  const operation::ExpectedState expected = SettingsDescriptor(request);
  // With nothing changed yet the reconciler already concludes: a change that left no trace is a
  // failure, not an open question.
  EXPECT_EQ(Verdict(expected, "update-settings"), "failed: settings_not_committed");
  // Has to be taken before the change, since the file is uploaded again at the end of the test to
  // bring the old seed back.
  const std::string old_seed = DownloadSeed("old-seed.iso");

  const auto started = std::chrono::steady_clock::now();
  // The descriptor travels in the context beside the request, so both must describe the same
  // change.
  const Context ctx = operation::WithExpectedState(Background(), expected);
  Result<VMMetadata> changed = Backend().UpdateSettings(ctx, uuid_, request);
  ASSERT_TRUE(changed) << changed.error().message();
  fmt::print("settings change of the running guest took {:.2f} s\n", SecondsSince(started));
  EXPECT_EQ(changed->status, "running");
  EXPECT_TRUE(changed->settings_changed);
  EXPECT_EQ(changed->hostname, *request.hostname);
  EXPECT_EQ(real_guest::Trimmed(Virsh("domstate " + uuid_).value_or("")), "running");

  // The seed, read without the system, and the guest's own view of it.
  Result<SeedReading> seed = ReadSeedVolume(uuid_, root_);
  ASSERT_TRUE(seed) << seed.error().message();
  EXPECT_EQ(seed->hostname, *request.hostname);
  // "running" says just that the VM was started. The agent's answer shows that the guest has
  // booted, and both readings below go through that agent.
  ASSERT_NO_FATAL_FAILURE(WaitForAgent());
  Result<json::Value> host = guest::GuestAgentCommand(uuid_, R"({"execute":"guest-get-host-name"})");
  ASSERT_TRUE(host) << host.error().message();
  EXPECT_EQ(StringMember(*host, "host-name"), *request.hostname);
  const guest::GuestReport report = Report();
  EXPECT_EQ(report.Value("hostname"), *request.hostname);
  // The digests the guest computed are held against those of the volume on the host, so a guest
  // still using its former seed would show here even if its hostname matched.
  EXPECT_EQ(ReportedSeedDigests(report), seed->digests);
  EXPECT_EQ(report.Values("address"), seed->addresses);

  EXPECT_EQ(Verdict(expected, "update-settings"), "succeeded");
  // The old seed put back with virsh: only the definition keeps the marker.
  ASSERT_TRUE(Virsh("vol-upload --pool " + std::string(kSeedPool) + " " + SeedVolumeName(uuid_) + " " +
                    ShellQuote(root_ + "/old-seed.iso")));
  // The seed and the definition now disagree, so the reconciler can conclude neither success nor
  // failure.
  EXPECT_EQ(Verdict(expected, "update-settings"), "inconclusive");
  EXPECT_FALSE(old_seed.empty());
}

TEST_F(SettingsNetworkLiveTest, NetworkMoveToAnotherBridgeTakesEffectAtTheRestart) {
  ASSERT_NO_FATAL_FAILURE(CreateAndBootGuest());
  // A second isolated network; the VM moves to its bridge.
  second_network_ = fmt::format("zarn-move-{}", getpid());
  // Linux allows 15 characters for an interface name. The remainder keeps this to nine: process id
  // 4194303 gives zrm194303.
  const std::string bridge = fmt::format("zrm{}", getpid() % 1000000);
  const std::string network_xml = root_ + "/second-network.xml";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // virsh reads it. Without a forward element libvirt keeps the network isolated.
  std::ofstream(network_xml) << "<network><name>" << second_network_ << "</name><bridge name='" << bridge
                             << "' stp='on' delay='0'/></network>";
  ASSERT_TRUE(Virsh("net-create " + ShellQuote(network_xml)));

  ChangeNetworkRequest request;
  request.operation_id = fmt::format("op-network-live-{}", getpid());
  request.network = "bridge:" + bridge;
  request.public_pool_key = std::string(32, 'f');
  request.public_pool_cidr = "185.79.0.0/24";
  request.public_ip_cidr = fmt::format("185.79.0.{}/24", 10 + getpid() % 200);
  request.gateway = "185.79.0.1";
  request.dns_servers = std::vector<std::string>{"9.9.9.9", "1.0.0.1"};
  request.confirm_restart = true;
  operation::ExpectedState expected;
  expected.kind = "change-network";
  expected.transition_id = request.operation_id;
  // The descriptor holds the selector whole and also split into type and name, so these three
  // fields must stay in step with request.network.
  expected.network_selector = request.network;
  expected.network_source_type = "bridge";
  expected.network_source_name = bridge;
  expected.public_pool_key = request.public_pool_key;
  expected.public_pool_cidr = request.public_pool_cidr;
  expected.public_ip_cidr = request.public_ip_cidr;
  expected.gateway = request.gateway;
  expected.dns_servers = *request.dns_servers;
  EXPECT_EQ(Verdict(expected, "change-network"), "failed: network_not_committed");

  const auto started = std::chrono::steady_clock::now();
  Result<VMMetadata> changed =
      Backend().ChangeNetwork(operation::WithExpectedState(Background(), expected), uuid_, request);
  ASSERT_TRUE(changed) << changed.error().message();
  fmt::print("network change of the running guest took {:.2f} s\n", SecondsSince(started));
  EXPECT_EQ(changed->status, "running");
  EXPECT_TRUE(changed->network_changed);

  // libvirt's view: the interface on the new bridge, the filter bound to
  // the new address.
  Result<std::string> interfaces = Virsh("domiflist " + uuid_);
  ASSERT_TRUE(interfaces);
  // For a running domain domiflist shows the live interface, while the --inactive dump below shows
  // the persistent definition; the move has to be in both.
  EXPECT_NE(interfaces->find(bridge), std::string::npos) << *interfaces;
  Result<std::string> xml = Virsh("dumpxml --inactive " + uuid_);
  ASSERT_TRUE(xml);
  const std::string address = request.public_ip_cidr.substr(0, request.public_ip_cidr.find('/'));
  EXPECT_NE(xml->find("<parameter name='IP' value='" + address + "'/>"), std::string::npos) << *xml;

  Result<SeedReading> seed = ReadSeedVolume(uuid_, root_);
  ASSERT_TRUE(seed) << seed.error().message();
  // Comparing the whole list also proves that the former address is gone from the seed.
  EXPECT_EQ(seed->addresses, std::vector<std::string>{request.public_ip_cidr});
  ASSERT_NO_FATAL_FAILURE(WaitForAgent());
  const guest::GuestReport report = Report();
  EXPECT_EQ(report.Values("address"), seed->addresses);
  EXPECT_EQ(ReportedSeedDigests(report), seed->digests);
  EXPECT_EQ(Verdict(expected, "change-network"), "succeeded");
}

TEST_F(SettingsNetworkLiveTest, RefusedDefinitionOrFailedUploadLeavesTheOldSeedAndDefinition) {
  ASSERT_NO_FATAL_FAILURE(CreateStoppedVM());
  // A copy, so the fixture's own table stays as it is and Verdict never passes through the seams.
  LibvirtApi seamed = *api_;
  g_seams.real = api_;
  seamed.virDomainDefineXML = &FailingDefine;
  seamed.virStorageVolUpload = &FailingUpload;
  const std::string old_definition = Virsh("dumpxml --inactive " + uuid_).value_or("");
  const std::string old_seed = DownloadSeed("before.iso");

  struct Case {
    const char* label;
    int define_failures;
    int upload_failures;
    // Whether the error must count as uncertain. The failed upload does, although the test finds
    // the old seed and definition in place afterwards.
    bool uncertain;
  } cases[] = {
      {"definition refused", 1, 0, false},
      {"upload of the new seed failed", 0, 1, true},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Both counters are set anew for each case, so nothing left from the previous one can fail a
    // call here.
    g_seams.define_failures = c.define_failures;
    g_seams.upload_failures = c.upload_failures;
    SettingsRequest request;
    // run goes up here, so the first case has an id ending in 0 but downloads to after-1.iso, and
    // the second ends in 1 and uses after-2.iso.
    request.operation_id = fmt::format("op-settings-seam-{}-{}", getpid(), run++);
    request.hostname = "seamed";
    request.confirm_restart = true;
    const Context ctx = operation::WithExpectedState(Background(), SettingsDescriptor(request));
    // Calls the function directly instead of going through Backend(), because the seamed table has
    // to be passed in.
    Result<VMMetadata> changed = UpdateSettings(ctx, seamed, conn_.get(), uuid_, request);
    ASSERT_FALSE(changed);
    EXPECT_EQ(operation::IsUncertain(changed.error()), c.uncertain) << changed.error().message();
    EXPECT_EQ(Virsh("dumpxml --inactive " + uuid_).value_or(""), old_definition);
    EXPECT_EQ(DownloadSeed(fmt::format("after-{}.iso", run)), old_seed);
    EXPECT_EQ(real_guest::Trimmed(Virsh("domstate " + uuid_).value_or("")), "shut off");
    // A change that was undone must look to the reconciler like one that never began.
    EXPECT_EQ(Verdict(SettingsDescriptor(request), "update-settings"), "failed: settings_not_committed");
  }
}

}  // namespace
}  // namespace zarn::hypervisor
