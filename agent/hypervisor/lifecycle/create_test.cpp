/*
 * Drives CreateVM and its helpers against a fake libvirt host and checks both the returned error
 * and what is left on that host afterwards. The fixture builds the pools and a template, a test
 * plans failures or edits state, runs the creation, and then reads volumes, filters, domains and
 * the traffic store directly. Failure tests turn on one distinction: a definite failure must leave
 * nothing behind, while an uncertain one may keep artifacts and carries its stage in cause_code.
 * The fake host is replaced between table cases, but the traffic store, the network switch and the
 * probe log last for the whole test. Handle counts and call flags are checked whenever a host is
 * retired.
 */
#include "agent/hypervisor/lifecycle/create.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/cloudinit/seed.h"
#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/domain/validators.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/libvirt/error.h"
#include "agent/hypervisor/libvirt/error_translation.h"
#include "agent/hypervisor/domain/managed_domain_test_support.h"
#include "agent/hypervisor/domain/test_domains.h"
#include "agent/operation/failure.h"
#include "base/json/binding.h"
#include "base/text/ascii.h"
#include "testing/libvirt/fake_host.h"

namespace zarn::hypervisor {
namespace {

using testing::FakeDomain;
using testing::FakeError;
using testing::FakeHost;
using testing::FakeVolume;

// Returns the text between the first `open` and the next `close` after it, or "" when `open` is
// missing. Without a `close`, npos - from is a huge count that substr clamps, so the rest of the
// text is returned.
std::string Between(const std::string& text, const std::string& open, const std::string& close) {
  const size_t start = text.find(open);
  if (start == std::string::npos) return "";
  const size_t from = start + open.size();
  return text.substr(from, text.find(close, from) - from);
}

// A failure of a libvirt call, as the daemon reports one.
FakeError Failure(int code) { return FakeError(code); }

// ---- fixtures ----

std::string CodeOf(const Error& error) { return operation::PublicCodeFromError(error); }

std::string MessageOf(const Error& error) { return operation::PublicMessageFromError(error); }

// The code of the first hypervisor error below the first stage error.
std::string StageCauseCode(const Error& error) {
  // An empty result means either that the chain has no stage error or that no hypervisor error
  // lies below it. Looking at causes()[0] alone is enough because a stage error has exactly one
  // cause.
  const CreateVMStageError* stage = FindNode<CreateVMStageError>(error);
  if (stage == nullptr || stage->causes().empty()) return "";
  const HypervisorError* cause = FindHypervisorError(stage->causes()[0]);
  return cause == nullptr ? "" : cause->code();
}

// The lower-case spelling is also the key under which the fake host stores the domain, so lookups
// such as domains.at(kUuid) work even for a request made with kUpperUuid.
constexpr const char* kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kUpperUuid = "0F8FAD5B-D9CB-469F-A165-70867728950E";
// Stands in both the request and the catalog entry. Creation compares the two texts, so a test
// that changes just one of them gets "template_generation_changed".
constexpr const char* kToken = "gen_token-0123456789";
constexpr const char* kTemplateId = "debian-12";
// 10 GiB, half of the 20 GiB the sample request asks for. The gap matters: a clone that keeps its
// template's size is then visibly wrong until it is resized.
constexpr uint64_t kTemplateCapacity = 10ULL << 30;

PlatformNetworkPolicyRule PlatformRule(std::string id) { return testing::SmtpBlockRule(std::move(id), "Block SMTP"); }

PlatformNetworkPolicySnapshot Policy(std::vector<std::string> rule_ids) {
  std::vector<PlatformNetworkPolicyRule> rules;
  for (std::string& id : rule_ids) rules.push_back(PlatformRule(std::move(id)));
  return testing::SealedPolicy(std::move(rules), /*base_policy_version=*/3);
}

CreateVMRequest ValidRequest(std::string uuid = kUuid) {
  CreateVMRequest request = testing::SampleCreation();
  request.operation_id = "op-create-0001";
  request.uuid = std::move(uuid);
  request.domain_name = "42:vm-0f8fad5bd9cb";
  request.template_id = kTemplateId;
  request.template_generation_token = kToken;
  request.public_pool_cidr = "185.10.20.0/24";
  request.public_ip_cidr = "185.10.20.10/24";
  request.gateway = "185.10.20.1";
  request.dns_servers = std::vector<std::string>{"1.1.1.1", "9.9.9.9"};
  request.platform_network_policy_snapshot = Policy({"smtp", "dns-out", "irc"});
  return request;
}

// Just the revision can be chosen, so two entries can differ in revision while sharing a
// generation token. The spaces and the capital in " Debian " mean a creation from this entry takes
// the Debian 12 path only if os_family is trimmed and compared ignoring case.
ImageTemplate TemplateEntry(uint64_t revision = 4) {
  return ImageTemplate{.id = kTemplateId,
                       .name = "Debian 12",
                       .os_family = " Debian ",
                       .version = "12",
                       .architecture = "x86_64",
                       .size_bytes = 1048576,
                       .virtual_size_bytes = kTemplateCapacity,
                       .sha256 = std::string(64, 'a'),
                       .revision = revision,
                       .generation_token = kToken,
                       .created_at = "2026-12-01T10:00:00Z"};
}

// A managed domain of another machine, as the identity check reads it.
std::string PeerDomain(std::string_view uuid, std::string_view public_ip_cidr, std::string_view mac) {
  ManagedMetadata metadata = managed_domain_testing::GoodMetadata();
  metadata.public_ip_cidr = std::string(public_ip_cidr);
  // The root volume has to be named after the peer's own UUID. With a foreign name the managed
  // element does not validate, and the identity scan would stop with that error before comparing
  // any address or MAC; NetworkIdentityFailures relies on exactly that.
  metadata.root_volume = RootVolumeName(uuid);
  const std::string devices =
      managed_domain_testing::RootDisk("qcow2", "/var/lib/zarn/managed/" + RootVolumeName(uuid)) +
      "<interface type='bridge'><mac address='" + std::string(mac) + "'/><source bridge='br0'/></interface>";
  return managed_domain_testing::DomainXml(metadata, devices.c_str(), uuid);
}

// Owns one fake host at a time and the state that outlives it. Tests that loop over cases call
// NewHost for a fresh host, and must themselves reset whatever the previous case changed in
// network_available_ or traffic_.
class CreateVMTest : public ::testing::Test {
 public:  // the case tables below change the fixture
  void SetUp() override {
    // The process id and the test name keep concurrent runs and neighbouring tests from sharing a
    // directory, and so from sharing a traffic file.
    root_ = ::testing::TempDir() + "zarn-create-test-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directories(root_);
    NewHost();
    local_.firmware_loader = "/usr/share/seabios/bios-256k.bin";
    local_.firmware_nvram_template = "/var/lib/zarn/vars-template.fd";
    local_.nvram_directory = "/var/lib/zarn/nvram/";
    // Opened once per test and not by NewHost, so an entry recorded in one table case is still
    // there in the next unless a rollback or an explicit Remove takes it away.
    // FailedTrafficRemovalMakesTheOutcomeUncertain overwrites this same path, so the two names
    // must stay equal.
    Result<std::unique_ptr<TrafficStore>> traffic = TrafficStore::Open(root_ + "/journal.traffic.json");
    ASSERT_TRUE(traffic) << traffic.error().message();
    traffic_ = std::move(*traffic);
  }

  void TearDown() override {
    // Runs after the test body has returned, when its local Domain handles are already destroyed;
    // any handle still counted is therefore a real leak.
    CheckCalls();
    std::filesystem::remove_all(root_);
  }

  // A new host with the three pools and the template; the old one's calls
  // are checked first.
  void NewHost() {
    // The first call comes from SetUp, when there is no host yet to check. The emplace below
    // destroys the old host together with its volumes, domains, filters, hooks and planned
    // failures, so no handle, reference or VMCreationHost taken from it may be used afterwards.
    if (libvirt_) CheckCalls();
    libvirt_.emplace();
    for (std::string_view pool : {kManagedPool, kSeedPool, kTemplatePool}) {
      const std::string directory = root_ + "/" + std::string(pool);
      std::filesystem::create_directories(directory);
      libvirt_->AddPool(std::string(pool), directory);
    }
    PlaceTemplate(TemplateEntry());
    // The hooks live in the FakeHost, so they have to be installed again on each new one.
    CloneKeepsTheSourceCapacity();
  }

  // As some libvirt versions do, a new clone keeps the capacity of its
  // source, whatever its definition asks for.
  void CloneKeepsTheSourceCapacity() {
    // Shared between the two hooks, which run long after this function has returned; a plain local
    // captured by reference would dangle by then.
    auto root_existed = std::make_shared<bool>(false);
    libvirt_->BeforeCall("virStorageVolCreateXMLFrom", [this, root_existed] {
      *root_existed = Root() != nullptr;
    });
    libvirt_->AfterCall("virStorageVolCreateXMLFrom", [this, root_existed] {
      // Leaves the capacity alone in two cases: the root volume was there before the call, so it
      // is not a clone, or the call failed and there is no volume. Otherwise a clone defined with
      // 20 GiB drops to the template's 10 GiB here, and only a later resize can bring it back.
      if (*root_existed || Root() == nullptr) return;
      Root()->capacity = libvirt_->FindVolume(std::string(kTemplatePool), TemplateVolumeName(kTemplateId))->capacity;
    });
  }

  // Gives nullptr while the volume does not exist, which the clone hooks use as their test for
  // presence. The pointer belongs to the current host.
  FakeVolume* Root() { return libvirt_->FindVolume(std::string(kManagedPool), RootVolumeName(kUuid)); }

  // Every handle was released and every call passed the flags libvirt
  // expects of it.
  void CheckCalls() {
    // A function that was not called has no recorded flags, so its loop checks nothing and the
    // same check suits every test, whichever calls it made.
    EXPECT_EQ(libvirt_->LiveHandles(), 0) << "a libvirt handle was not released";
    for (const char* function : {"virStorageVolDelete", "virStorageVolCreateXML", "virStorageVolCreateXMLFrom",
                                 "virStorageVolResize", "virConnectListAllDomains"}) {
      for (unsigned int flags : libvirt_->FlagsOf(function)) EXPECT_EQ(flags, 0u) << function;
    }
    // Creation gives the domain a firmware variables file, and libvirt refuses to undefine such a
    // domain unless the flags say what to do with that file. This flag has it removed with the
    // definition.
    for (unsigned int flags : libvirt_->FlagsOf("virDomainUndefineFlags")) {
      EXPECT_EQ(flags, static_cast<unsigned int>(VIR_DOMAIN_UNDEFINE_NVRAM));
    }
  }

  // Writes the catalog entry and the image volume together, so the size the catalog states and the
  // size libvirt reports agree. Indexing the map creates or overwrites, so a test may call this
  // again to replace the template on the same host.
  void PlaceTemplate(const ImageTemplate& entry) {
    const std::string document = json::Encode(entry).value();
    auto& volumes = libvirt_->pools.at(std::string(kTemplatePool)).volumes;
    FakeVolume& metadata = volumes[TemplateMetadataVolumeName(kTemplateId)];
    metadata.bytes = document;
    // The reported size is exactly the length of the JSON text, so a reader that goes by the
    // volume's size gets the document without padding or a cut.
    metadata.capacity = document.size();
    metadata.allocation = document.size();
    FakeVolume& image = volumes[TemplateVolumeName(kTemplateId)];
    image.capacity = entry.virtual_size_bytes;
    image.format = "qcow2";
  }

  // Places the domain `xml` describes on the host, listed after the others.
  void PlaceDomain(const std::string& xml) {
    // The domain map is keyed by lower-case UUID while the document keeps its own spelling. A peer
    // described with kUpperUuid is therefore stored under kUuid but still shows upper case to the
    // code that reads its XML.
    const std::string uuid = AsciiLower(Between(xml, "<uuid>", "</uuid>"));
    libvirt_->AddDomain(uuid, Between(xml, "<name>", "</name>"), xml);
    libvirt_->domain_order.push_back(uuid);
  }

  // Makes calls of `function` fail with libvirt error `code` after
  // `successes` that succeed.
  void Fail(const std::string& function, int code, int successes = 0) {
    // FailCall takes the ordinal of the first failing call, hence the added one: 4 successes make
    // the fifth call fail, and the default of 0 fails the first.
    libvirt_->FailCall(function, Failure(code), successes + 1);
  }

  const LibvirtApi& api() const { return libvirt_->Api(); }
  virConnectPtr conn() const { return libvirt_->Connection(); }
  FakeDomain& domain() { return libvirt_->domains.at(kUuid); }
  std::map<std::string, std::string>& filters() { return libvirt_->filters; }

  // Built afresh for each creation because it holds the current host's API and connection, which
  // NewHost invalidates. The probe records each selector as "kind:name" and answers with
  // network_available_ as it stands when the probe runs, not when the struct was built.
  VMCreationHost Host() {
    return VMCreationHost{.api = api(),
                          .conn = conn(),
                          .local = local_,
                          .traffic = *traffic_,
                          .network_probe =
                              [this](const NetworkSelector& selector) {
                                probed_.push_back(selector.kind + ":" + selector.name);
                                return CapabilityCheck{.available = network_available_, .reason = {}};
                              },
                          .clock = clock_};
  }

  Result<VMMetadata> Create(const CreateVMRequest& request) { return CreateVM(Background(), Host(), request); }

  std::map<std::string, FakeVolume>& Volumes(std::string_view pool) {
    return libvirt_->pools.at(std::string(pool)).volumes;
  }

  // True when nothing creation makes is on the host.
  void ExpectNothingLeft(std::string_view uuid = kUuid) {
    EXPECT_EQ(Volumes(kManagedPool).count(RootVolumeName(uuid)), 0u);
    EXPECT_EQ(Volumes(kSeedPool).count(SeedVolumeName(uuid)), 0u);
    EXPECT_EQ(filters().count(NetworkFilterName(uuid)), 0u);
    // The other lines go through helpers that lower-case the UUID for names, but the domain map is
    // indexed directly and needs it done here.
    EXPECT_EQ(libvirt_->domains.count(AsciiLower(std::string(uuid))), 0u);
    EXPECT_FALSE(traffic_->Contains(uuid));
  }

  // True when every artifact of a creation is on the host.
  void ExpectEverythingLeft(std::string_view uuid = kUuid) {
    // The domain is left out, because a failed define whose lookup also fails keeps these four
    // artifacts without any domain having been stored. Tests that expect a domain check it
    // themselves.
    EXPECT_EQ(Volumes(kManagedPool).count(RootVolumeName(uuid)), 1u);
    EXPECT_EQ(Volumes(kSeedPool).count(SeedVolumeName(uuid)), 1u);
    EXPECT_EQ(filters().count(NetworkFilterName(uuid)), 1u);
    EXPECT_TRUE(traffic_->Contains(uuid));
  }

  std::string root_;
  std::optional<FakeHost> libvirt_;
  LocalConfig local_;
  std::unique_ptr<TrafficStore> traffic_;
  // A fixed time, so traffic baselines do not depend on when the tests run.
  FakeClock clock_{FromUnixSeconds(1800000000)};
  bool network_available_ = true;
  // Grows with each probe and is not cleared by NewHost. Tests compare it after a single creation.
  std::vector<std::string> probed_;
};

// ---- stages and small rules ----

TEST(CreateVMStageTest, StageErrorShowsTheStageAndKeepsItsCause) {
  Error cause = NewError(ErrConflict(), "template_catalog_invalid", "template catalog metadata is invalid");
  Error staged = WrapInStage(kStageTemplateLookup, cause);
  EXPECT_EQ(staged.message(), "template metadata or volume could not be located");
  EXPECT_EQ(CodeOf(staged), "template_lookup_failed");
  EXPECT_EQ(MessageOf(staged), "template metadata or volume could not be located");
  // The cause stays reachable through the chain although CodeOf shows the stage's code rather than
  // "template_catalog_invalid".
  EXPECT_TRUE(Is(staged, cause));
  EXPECT_TRUE(Is(staged, ErrConflict()));
  // Uncertainty around a stage keeps the stage's code as the cause code.
  operation::FailureOutcome outcome = operation::ClassifyFailure(operation::MarkUncertain(staged));
  // Uncertainty is read in two ways in these tests. ClassifyFailure reports "result_unconfirmed"
  // and moves the stage's code to cause_code, whereas CodeOf passes over the uncertain mark and
  // returns the first public code of the chain, which is the stage's.
  EXPECT_EQ(outcome.error.code, "result_unconfirmed");
  EXPECT_EQ(outcome.cause_code, "template_lookup_failed");
}

TEST(CreateVMStageTest, IsDebian12Template) {
  // The version is compared as text after trimming, not as a number: " 12\t" matches, while "12.4"
  // and "012" do not.
  struct Case {
    const char* os_family;
    const char* version;
    bool expected;
  } cases[] = {{" Debian ", "12", true}, {"DEBIAN", " 12\t", true}, {"debian", "12.4", false},
               {"ubuntu", "12", false},  {"debian", "", false},     {"debian", "012", false}};
  for (const Case& c : cases) {
    ImageTemplate entry;
    entry.os_family = c.os_family;
    entry.version = c.version;
    EXPECT_EQ(IsDebian12Template(entry), c.expected) << c.os_family << "/" << c.version;
  }
}

TEST(CreateVMStageTest, DomainMayExistAfterDefineOnlyUnlessNoDomain) {
  EXPECT_TRUE(DomainMayExistAfterDefine(std::nullopt));
  // Only libvirt's own statement that there is no such domain counts as proof of absence, and it
  // is found through wrapping errors too. An RPC failure, or an error that holds no libvirt code,
  // proves nothing, so the answer stays true and rollback is held back.
  EXPECT_FALSE(DomainMayExistAfterDefine(MakeLibvirtError("lookup", kLibvirtNoDomain, 0, "no domain")));
  EXPECT_FALSE(DomainMayExistAfterDefine(Wrap("wrapped", MakeLibvirtError("lookup", kLibvirtNoDomain, 0, ""))));
  EXPECT_TRUE(DomainMayExistAfterDefine(MakeLibvirtError("lookup", kLibvirtRpc, 0, "rpc")));
  EXPECT_TRUE(DomainMayExistAfterDefine(NewError("no libvirt error at all")));
}

TEST(CreateVMStageTest, TrafficCleanupFailureIsUncertainAndKeepsBoth) {
  Error result = WrapInStage(kStageDomainDefine, NewError("define failed"));
  Error removal = NewError("disk full");
  Error marked = MarkTrafficCleanupUncertain(result, removal);
  EXPECT_TRUE(operation::IsUncertain(marked));
  EXPECT_TRUE(Is(marked, result));
  EXPECT_TRUE(Is(marked, removal));
  // The creation's result comes first in the join, so its stage code wins over
  // "traffic_state_unavailable".
  EXPECT_EQ(CodeOf(marked), "domain_define_failed");
  // Finds the cleanup error because the other side of the join holds none of this type: a stage
  // error is not a HypervisorError, and "define failed" is a plain error.
  const HypervisorError* cleanup = FindNode<HypervisorError>(marked);
  ASSERT_NE(cleanup, nullptr);
  EXPECT_EQ(cleanup->code(), "traffic_state_unavailable");
  EXPECT_EQ(cleanup->public_message(), "unused VM traffic baseline could not be removed");
}

// ---- the whole creation ----

TEST_F(CreateVMTest, CreatesEveryArtifactAndReturnsTheRequestedValues) {
  Result<VMMetadata> created = Create(ValidRequest());
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->status, "running");
  EXPECT_EQ(created->disk_gib, 20u);
  EXPECT_EQ(created->bandwidth_mbps, 100u);
  EXPECT_EQ(created->hostname, "web-1.example.com");
  EXPECT_EQ(created->public_ip_cidr, "185.10.20.10/24");
  EXPECT_EQ(created->template_id, kTemplateId);
  EXPECT_EQ(created->name, "web-1");

  // The root disk has the requested size, not the template's, even though
  // the clone kept the template's.
  const FakeVolume& root = Volumes(kManagedPool).at(RootVolumeName(kUuid));
  // 20 GiB is 21474836480 bytes. The clone hook had set 10737418240, so this value can come only
  // from the resize that the check on the call log confirms.
  EXPECT_EQ(root.capacity, 20ULL << 30);
  EXPECT_EQ(root.format, "qcow2");
  EXPECT_TRUE(libvirt_->Called("virStorageVolResize " + std::string(kManagedPool) + "/" + RootVolumeName(kUuid)));
  // The seed volume holds the image, raw, at its exact size; its network
  // configuration is for systemd-networkd (a Debian 12 template).
  const FakeVolume& seed = Volumes(kSeedPool).at(SeedVolumeName(kUuid));
  EXPECT_EQ(seed.format, "raw");
  EXPECT_EQ(seed.capacity, seed.bytes.size());
  // Reads the image back from the volume's bytes, which shows that the upload was complete and
  // that the seed carries this machine's UUID and the MAC derived from it.
  Result<cloudinit::SeedFiles> files = cloudinit::ReadSeedISO(seed.bytes);
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_NE(files->MetaData.find(kUuid), std::string::npos);
  EXPECT_NE(files->NetworkConfig.find(VMMACAddress(kUuid)), std::string::npos);

  const FakeDomain& domain = libvirt_->domains.at(kUuid);
  EXPECT_TRUE(domain.autostart);
  EXPECT_EQ(domain.state, VIR_DOMAIN_RUNNING);
  EXPECT_NE(domain.xml.find(local_.nvram_directory + std::string(kUuid) + "_VARS.fd"), std::string::npos);
  EXPECT_NE(domain.xml.find(libvirt_->pools.at(std::string(kSeedPool)).target_path + "/" + SeedVolumeName(kUuid)),
            std::string::npos);
  EXPECT_EQ(filters().count(NetworkFilterName(kUuid)), 1u);
  EXPECT_TRUE(traffic_->Contains(kUuid));
  // Exactly one entry: the source is probed once per creation, and with the selector taken from
  // the request.
  EXPECT_EQ(probed_, std::vector<std::string>{"bridge:br0"});
}

TEST_F(CreateVMTest, UpperCaseUUIDNamesArtifactsLowerCaseButKeepsTheVariablesFileCase) {
  Result<VMMetadata> created = Create(ValidRequest(kUpperUuid));
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(Volumes(kManagedPool).count(std::string(kUuid) + "-root.qcow2"), 1u);
  EXPECT_EQ(Volumes(kSeedPool).count(std::string(kUuid) + "-seed.iso"), 1u);
  EXPECT_EQ(filters().count("zarn-" + std::string(kUuid)), 1u);
  // Both spellings occur in one document here: volume names start with 0f8fad5b, while the
  // variables file starts with 0F8FAD5B. Lower-casing the UUID once for everything would break
  // this path.
  EXPECT_NE(domain().xml.find("/var/lib/zarn/nvram/" + std::string(kUpperUuid) + "_VARS.fd"),
            std::string::npos);
}

TEST_F(CreateVMTest, EndedContextMakesNoLibvirtCall) {
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  Result<VMMetadata> created = CreateVM(ctx, Host(), ValidRequest());
  ASSERT_FALSE(created);
  EXPECT_TRUE(Is(created.error(), Canceled()));
  // The context is looked at before any other work, so neither libvirt nor the network probe sees
  // a call. Filling the fake host in SetUp does not count, as it changes the fake's state
  // directly.
  EXPECT_TRUE(libvirt_->Calls().empty());
  EXPECT_TRUE(probed_.empty());
}

// Each case changes either the request or the host and must be refused while creation is still
// only reading. The change receives the fixture as well, because some refusals depend on host
// state.
TEST_F(CreateVMTest, RefusalsBeforeAnythingIsMade) {
  struct Case {
    const char* name;
    std::function<void(CreateVMTest&, CreateVMRequest&)> change;
    const char* code;
  };
  const Case cases[] = {
      {"invalid request", [](CreateVMTest&, CreateVMRequest& r) { r.vcpu = 0; }, "invalid_vcpus"},
      {"network inactive", [](CreateVMTest& t, CreateVMRequest&) { t.network_available_ = false; },
       "network_unavailable"},
      {"generation token changed",
       [](CreateVMTest&, CreateVMRequest& r) { r.template_generation_token = "another-token-0123"; },
       "template_generation_changed"},
      {"template entry missing",
       [](CreateVMTest& t, CreateVMRequest&) {
         // Only the catalog entry goes and the image volume stays, so the failure comes from the
         // entry alone.
         t.Volumes(kTemplatePool).erase(TemplateMetadataVolumeName(kTemplateId));
       },
       "template_lookup_failed"},
      {"seed refused",
       [](CreateVMTest&, CreateVMRequest& r) {
         r.dns_servers = std::vector<std::string>{"1.1.1.1", "2606:4700:4700::1111"};
       },
       "invalid_cloud_init"},
      {"public address in use",
       [](CreateVMTest& t, CreateVMRequest&) {
         // The peer has the requested address under /28 instead of /24. It still conflicts,
         // because prefix lengths play no part in the comparison.
         t.PlaceDomain(PeerDomain("1b4e28ba-2fa1-41d2-883f-0016d3cca427", "185.10.20.10/28", "52:54:00:00:00:01"));
       },
       "network_identity_conflict"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewHost();
    // The "network inactive" case clears this switch, and NewHost does not restore it.
    network_available_ = true;
    CreateVMRequest request = ValidRequest();
    c.change(*this, request);
    Result<VMMetadata> created = Create(request);
    ASSERT_FALSE(created);
    EXPECT_EQ(CodeOf(created.error()), c.code) << created.error().message();
    EXPECT_FALSE(operation::IsUncertain(created.error()));
    // Shows that no making call was even tried, which the empty host below cannot show, since an
    // artifact might have been made and removed again. "Create" matches volume creation, cloning
    // and domain start, and "Define" matches filter and domain definition.
    for (const std::string& call : libvirt_->Calls()) {
      EXPECT_EQ(call.find("Create"), std::string::npos) << call;
      EXPECT_EQ(call.find("Define"), std::string::npos) << call;
    }
    ExpectNothingLeft();
  }
}

TEST_F(CreateVMTest, OtherRevisionWithTheSameTokenIsAccepted) {
  // The entry differs from the usual one in its revision, 9 instead of 4. Creation must compare
  // the token alone, or a mere catalog revision would refuse a valid request.
  PlaceTemplate(TemplateEntry(/*revision=*/9));
  Result<VMMetadata> created = Create(ValidRequest());
  EXPECT_TRUE(created) << created.error().message();
}

// A definite failure at each stage after the first artifact: the stage's
// code, not uncertain, and nothing that creation made is left.
TEST_F(CreateVMTest, DefiniteFailuresRollEverythingBack) {
  struct Case {
    const char* function;
    int code;
    int successes;
    const char* stage;
  };
  // The success counts pick the step among repeated calls. virStorageVolGetPath is first used for
  // the root volume, so 0 fails the clone stage and 1 fails the seed stage; the fifth
  // virStorageVolGetInfo is the one that reads the template's capacity. Adding or removing such a
  // call earlier in the creation shifts these numbers.
  const Case cases[] = {
      {"virStorageVolGetInfo", VIR_ERR_INTERNAL_ERROR, 4, "template_capacity_failed"},
      {"virStorageVolCreateXMLFrom", VIR_ERR_INTERNAL_ERROR, 0, "storage_clone_failed"},
      {"virStorageVolResize", VIR_ERR_INTERNAL_ERROR, 0, "storage_clone_failed"},
      {"virStorageVolGetPath", VIR_ERR_INTERNAL_ERROR, 0, "storage_clone_failed"},
      {"virStorageVolCreateXML", VIR_ERR_INTERNAL_ERROR, 0, "seed_create_failed"},
      {"virStreamSend", VIR_ERR_INTERNAL_ERROR, 0, "seed_upload_failed"},
      {"virStorageVolGetPath", VIR_ERR_INTERNAL_ERROR, 1, "seed_create_failed"},
      {"virNWFilterDefineXML", VIR_ERR_INTERNAL_ERROR, 0, "nwfilter_define_failed"},
      {"virDomainDefineXML", VIR_ERR_INTERNAL_ERROR, 0, "domain_define_failed"},
      {"virDomainSetAutostart", VIR_ERR_INTERNAL_ERROR, 0, "domain_autostart_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.function) + " " + std::to_string(c.successes));
    // Also drops the failure planned by the previous case, so each case has one cause.
    NewHost();
    Fail(c.function, c.code, c.successes);
    Result<VMMetadata> created = Create(ValidRequest());
    ASSERT_FALSE(created);
    EXPECT_EQ(CodeOf(created.error()), c.stage) << created.error().message();
    EXPECT_FALSE(operation::IsUncertain(created.error())) << created.error().message();
    ExpectNothingLeft();
  }
}

TEST_F(CreateVMTest, TemplateOneByteLargerThanTheDiskIsRefused) {
  ImageTemplate entry = TemplateEntry();
  // 21474836481 bytes against a disk of 21474836480: the smallest template that no longer fits.
  entry.virtual_size_bytes = (20ULL << 30) + 1;
  PlaceTemplate(entry);
  Result<VMMetadata> created = Create(ValidRequest());
  ASSERT_FALSE(created);
  EXPECT_EQ(CodeOf(created.error()), "template_capacity_failed");
  EXPECT_EQ(StageCauseCode(created.error()), "disk_smaller_than_template");

  entry.virtual_size_bytes = 20ULL << 30;  // equal is fine
  // Runs on the same host as the refused attempt, so the second creation also relies on the first
  // having left no root volume behind.
  PlaceTemplate(entry);
  Result<VMMetadata> equal = Create(ValidRequest());
  EXPECT_TRUE(equal) << equal.error().message();
}

TEST_F(CreateVMTest, CloneThatKeepsTheWrongSizeAfterResizeIsDeleted) {
  // The resize succeeds without changing the capacity the clone kept.
  libvirt_->AfterCall("virStorageVolResize", [this] { Root()->capacity = kTemplateCapacity; });
  // The resize reports success, so nothing but the capacity check after it can notice 10 GiB where
  // 20 GiB was asked for.
  Result<VMMetadata> created = Create(ValidRequest());
  ASSERT_FALSE(created);
  EXPECT_EQ(CodeOf(created.error()), "storage_clone_failed");
  EXPECT_EQ(StageCauseCode(created.error()), "invalid_qcow2_volume");
  // Deleting the bad clone succeeded, so the outcome is known and stays definite.
  EXPECT_FALSE(operation::IsUncertain(created.error()));
  ExpectNothingLeft();
}

TEST_F(CreateVMTest, ExistingRootVolumeMakesTheCloneUncertainAndIsLeftAlone) {
  // The name is already taken, so the clone fails, and the lookup afterwards finds a volume.
  // Creation cannot tell whether its own call made it, so it reports uncertainty and does not
  // delete. The clone hook sees that the volume existed before and keeps its capacity of 5.
  FakeVolume& precious = Volumes(kManagedPool)[RootVolumeName(kUuid)];
  precious.bytes = "precious";
  precious.capacity = 5;
  precious.format = "qcow2";
  Result<VMMetadata> created = Create(ValidRequest());
  ASSERT_FALSE(created);
  EXPECT_TRUE(operation::IsUncertain(created.error()));
  EXPECT_EQ(CodeOf(created.error()), "storage_clone_failed");
  EXPECT_EQ(Volumes(kManagedPool).at(RootVolumeName(kUuid)).bytes, "precious");
  EXPECT_FALSE(libvirt_->Called("virStorageVolDelete " + std::string(kManagedPool) + "/" + RootVolumeName(kUuid)));
}

TEST_F(CreateVMTest, SeedCreateFailureProvenAbsentIsDefinite) {
  Fail("virStorageVolCreateXML", VIR_ERR_INTERNAL_ERROR);
  Result<VMMetadata> created = Create(ValidRequest());
  ASSERT_FALSE(created);
  EXPECT_EQ(CodeOf(created.error()), "seed_create_failed");
  EXPECT_FALSE(operation::IsUncertain(created.error()));
  // libvirt answers volume lookups from its stored view of a pool, so a missing volume counts as
  // proven absent only after the pool has been refreshed. Without that step the failure would have
  // to be uncertain.
  EXPECT_TRUE(libvirt_->Called("virStoragePoolRefresh " + std::string(kSeedPool)));
}

TEST_F(CreateVMTest, UploadStoppedByTheContextLeavesTheSeedVolume) {
  // A definite send failure deletes the volume again; an ended context
  // (cancelled or past its deadline) is uncertain and leaves it.
  auto [ctx, cancel] = WithCancel(Background());
  Fail("virStreamSend", VIR_ERR_INTERNAL_ERROR);
  Result<StorageVolume> seed = CreateSeedVolume(ctx, api(), conn(), kUuid, "image");
  ASSERT_FALSE(seed);
  EXPECT_FALSE(operation::IsUncertain(seed.error()));
  EXPECT_EQ(Volumes(kSeedPool).count(SeedVolumeName(kUuid)), 0u);

  // Removes the planned send failure, so the second attempt can fail only because of the ended
  // context.
  NewHost();
  cancel();
  seed = CreateSeedVolume(ctx, api(), conn(), kUuid, "image");
  ASSERT_FALSE(seed);
  EXPECT_TRUE(operation::IsUncertain(seed.error()));
  EXPECT_EQ(operation::ClassifyFailure(seed.error()).error.code, "result_unconfirmed");
  EXPECT_EQ(operation::ClassifyFailure(seed.error()).cause_code, "seed_upload_failed");
  // The volume exists although the context had ended before the call: the libvirt create does not
  // watch the context, and the upload is the first step that does.
  EXPECT_EQ(Volumes(kSeedPool).count(SeedVolumeName(kUuid)), 1u);
  EXPECT_FALSE(libvirt_->Called("virStorageVolDelete " + std::string(kSeedPool) + "/" + SeedVolumeName(kUuid)));
}

TEST_F(CreateVMTest, UploadRollbackThatFailsIsUncertain) {
  Fail("virStreamSend", VIR_ERR_INTERNAL_ERROR);
  // The failed send alone would be definite. It is the failed delete that leaves a volume behind
  // and turns the outcome uncertain, with the upload still named as the stage.
  Fail("virStorageVolDelete", VIR_ERR_INTERNAL_ERROR);
  Result<StorageVolume> seed = CreateSeedVolume(Background(), api(), conn(), kUuid, "image");
  ASSERT_FALSE(seed);
  EXPECT_TRUE(operation::IsUncertain(seed.error()));
  EXPECT_EQ(operation::ClassifyFailure(seed.error()).cause_code, "seed_upload_failed");
  EXPECT_EQ(Volumes(kSeedPool).count(SeedVolumeName(kUuid)), 1u);
}

TEST_F(CreateVMTest, FilterDefineFailureWithTheFilterPresentIsUncertain) {
  // Only the name matters here, not the content. After the failed define a filter is found under
  // that name, so the call may have stored it; the same failure without a filter present is
  // definite, as DefiniteFailuresRollEverythingBack shows.
  filters()[NetworkFilterName(kUuid)] = "<filter name='zarn-x'/>";
  Fail("virNWFilterDefineXML", VIR_ERR_INTERNAL_ERROR);
  Result<VMMetadata> created = Create(ValidRequest());
  ASSERT_FALSE(created);
  EXPECT_TRUE(operation::IsUncertain(created.error()));
  EXPECT_EQ(operation::ClassifyFailure(created.error()).cause_code, "nwfilter_define_failed");
  // The volumes made before are still rolled back; the filter that may be
  // someone else's is not touched.
  EXPECT_EQ(Volumes(kManagedPool).count(RootVolumeName(kUuid)), 0u);
  EXPECT_EQ(Volumes(kSeedPool).count(SeedVolumeName(kUuid)), 0u);
  EXPECT_EQ(filters().count(NetworkFilterName(kUuid)), 1u);
}

TEST_F(CreateVMTest, DefineFailureWhileTheDomainMayExistKeepsEverything) {
  for (bool lookup_fails : {false, true}) {
    SCOPED_TRACE(lookup_fails ? "lookup fails" : "domain found");
    // The first round ends with its traffic entry kept, and the store outlives the host. The entry
    // is removed before the second round, so that finding one afterwards shows that this round
    // recorded it.
    NewHost();
    (void)traffic_->Remove(kUuid);
    Fail("virDomainDefineXML", VIR_ERR_INTERNAL_ERROR);
    if (lookup_fails) {
      // An RPC failure leaves open whether the domain was stored, so it has the same effect as
      // finding the domain: the volumes, the filter and the traffic entry all stay, since a
      // defined domain could refer to them.
      Fail("virDomainLookupByUUIDString", VIR_ERR_RPC);
    } else {
      // The define fails, yet the domain was stored.
      libvirt_->AfterCall("virDomainDefineXML", [this] {
        PlaceDomain("<domain type='kvm'><name>42:vm-0f8fad5bd9cb</name><uuid>" + std::string(kUuid) +
                    "</uuid></domain>");
      });
    }
    Result<VMMetadata> created = Create(ValidRequest());
    ASSERT_FALSE(created);
    EXPECT_TRUE(operation::IsUncertain(created.error()));
    EXPECT_EQ(operation::ClassifyFailure(created.error()).cause_code, "domain_define_failed");
    ExpectEverythingLeft();
  }
}

TEST_F(CreateVMTest, AutostartFailureWhoseAbsenceCannotBeProvenKeepsEverything) {
  Fail("virDomainSetAutostart", VIR_ERR_INTERNAL_ERROR);
  // This lookup follows the undefine in the rollback. As it does not answer with
  // VIR_ERR_NO_DOMAIN, the domain may still exist and the remaining artifacts must not be removed.
  Fail("virDomainLookupByUUIDString", VIR_ERR_RPC);
  Result<VMMetadata> created = Create(ValidRequest());
  ASSERT_FALSE(created);
  EXPECT_TRUE(operation::IsUncertain(created.error()));
  EXPECT_EQ(operation::ClassifyFailure(created.error()).cause_code, "domain_autostart_failed");
  ExpectEverythingLeft();
}

TEST_F(CreateVMTest, AutostartFailureWithAFailedUndefineIsUncertainButRollsBack) {
  Fail("virDomainSetAutostart", VIR_ERR_INTERNAL_ERROR);
  Fail("virDomainUndefineFlags", VIR_ERR_INTERNAL_ERROR);
  // The undefine reports a failure, yet libvirt says the domain is gone.
  Fail("virDomainLookupByUUIDString", VIR_ERR_NO_DOMAIN);
  // Two separate decisions meet here. The lookup's answer that there is no domain allows the other
  // artifacts to be removed, while the failed undefine is still a failed rollback step and makes
  // the outcome uncertain.
  Result<VMMetadata> created = Create(ValidRequest());
  ASSERT_FALSE(created);
  EXPECT_TRUE(operation::IsUncertain(created.error()));
  EXPECT_EQ(operation::ClassifyFailure(created.error()).cause_code, "domain_autostart_failed");
  EXPECT_EQ(Volumes(kManagedPool).count(RootVolumeName(kUuid)), 0u);
  EXPECT_EQ(Volumes(kSeedPool).count(SeedVolumeName(kUuid)), 0u);
  EXPECT_EQ(filters().count(NetworkFilterName(kUuid)), 0u);
  EXPECT_FALSE(traffic_->Contains(kUuid));
}

TEST_F(CreateVMTest, StartAndVerificationFailuresAreUncertainAndKeepEverything) {
  struct Case {
    const char* function;
    int successes;
    const char* cause_code;
  };
  // The start has a stage of its own, but verification has none, so its failures show the plain
  // "libvirt_error". The last two cases lie at opposite ends of verification: the autostart check
  // comes first and the filter's content last.
  const Case cases[] = {
      {"virDomainCreate", 0, "domain_start_failed"},
      {"virDomainGetAutostart", 0, "libvirt_error"},
      {"virNWFilterGetXMLDesc", 0, "libvirt_error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    NewHost();
    Fail(c.function, VIR_ERR_INTERNAL_ERROR, c.successes);
    Result<VMMetadata> created = Create(ValidRequest());
    ASSERT_FALSE(created);
    EXPECT_TRUE(operation::IsUncertain(created.error()));
    EXPECT_EQ(operation::ClassifyFailure(created.error()).cause_code, c.cause_code) << created.error().message();
    // The domain has been defined by now, so it must remain along with everything it refers to.
    EXPECT_EQ(libvirt_->domains.count(kUuid), 1u);
    ExpectEverythingLeft();
  }
}

TEST_F(CreateVMTest, FailedFilterRollbackIsUncertainWithTheStageCodeAndVolumesStillGo) {
  Fail("virDomainDefineXML", VIR_ERR_INTERNAL_ERROR);
  Fail("virNWFilterUndefine", VIR_ERR_INTERNAL_ERROR);
  Result<VMMetadata> created = Create(ValidRequest());
  ASSERT_FALSE(created);
  EXPECT_TRUE(operation::IsUncertain(created.error()));
  EXPECT_EQ(operation::ClassifyFailure(created.error()).cause_code, "domain_define_failed");
  EXPECT_EQ(filters().count(NetworkFilterName(kUuid)), 1u);
  // A rollback step that fails must not stop the ones after it: the filter stays, yet both volumes
  // and the traffic entry are gone.
  EXPECT_EQ(Volumes(kManagedPool).count(RootVolumeName(kUuid)), 0u);
  EXPECT_EQ(Volumes(kSeedPool).count(SeedVolumeName(kUuid)), 0u);
  EXPECT_FALSE(traffic_->Contains(kUuid));
}

TEST_F(CreateVMTest, TrafficEntryThatExistedBeforeIsKept) {
  // Rollback may remove only an entry this creation added. One that was there before holds an
  // earlier baseline, so it has to survive the failed define.
  ASSERT_TRUE(traffic_->Initialize(kUuid, clock_.Now()));
  Fail("virDomainDefineXML", VIR_ERR_INTERNAL_ERROR);
  Result<VMMetadata> created = Create(ValidRequest());
  ASSERT_FALSE(created);
  EXPECT_EQ(CodeOf(created.error()), "domain_define_failed");
  EXPECT_TRUE(traffic_->Contains(kUuid));
}

TEST_F(CreateVMTest, FailedTrafficRemovalMakesTheOutcomeUncertain) {
  // The traffic file turns unreadable after the baseline was recorded, so
  // the rollback cannot remove the new entry.
  libvirt_->BeforeCall("virDomainDefineXML", [this] { std::ofstream(root_ + "/journal.traffic.json") << "not json"; });
  Fail("virDomainDefineXML", VIR_ERR_INTERNAL_ERROR);
  Result<VMMetadata> created = Create(ValidRequest());
  ASSERT_FALSE(created);
  EXPECT_TRUE(operation::IsUncertain(created.error()));
  EXPECT_EQ(operation::ClassifyFailure(created.error()).cause_code, "domain_define_failed");
  // cause_code still names the define stage, so the message text is where the traffic failure can
  // be seen to have been kept beside it.
  EXPECT_NE(created.error().message().find("unused VM traffic baseline could not be removed"), std::string::npos)
      << created.error().message();
  // The other rollbacks still ran.
  EXPECT_EQ(filters().count(NetworkFilterName(kUuid)), 0u);
  EXPECT_EQ(Volumes(kSeedPool).count(SeedVolumeName(kUuid)), 0u);
  EXPECT_EQ(Volumes(kManagedPool).count(RootVolumeName(kUuid)), 0u);
}

// ---- the network identity check ----

TEST_F(CreateVMTest, NetworkIdentityConflicts) {
  // Has to differ from kUuid, because the check skips the domain that carries the UUID being
  // created.
  const std::string other = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
  const std::string mac = VMMACAddress(kUuid);
  const std::string upper_mac = AsciiUpper(mac);
  struct Case {
    const char* name;
    std::string domain_xml;
    bool conflict;
  } cases[] = {
      {"same address, other prefix", PeerDomain(other, "185.10.20.10/28", "52:54:00:00:00:01"), true},
      {"other address", PeerDomain(other, "185.10.20.11/24", "52:54:00:00:00:01"), false},
      {"same MAC in upper case", PeerDomain(other, "185.10.20.11/24", upper_mac), true},
      {"own domain in upper case", PeerDomain(kUpperUuid, "185.10.20.10/24", mac), false},
      {"unmanaged domain with the MAC",
       "<domain type='kvm'><name>x</name><uuid>" + other + "</uuid><devices><interface type='bridge'><mac address='" +
           mac + "'/></interface></devices></domain>",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewHost();
    PlaceDomain(c.domain_xml);
    Result<bool> conflict = NetworkIdentityConflict(Background(), api(), conn(), kUuid, mac, "185.10.20.10/24");
    ASSERT_TRUE(conflict) << conflict.error().message();
    EXPECT_EQ(*conflict, c.conflict);
  }
}

// A domain removed between the listing and its read (another deletion
// finished meanwhile) holds no identity: the check goes on with the rest.
TEST_F(CreateVMTest, NetworkIdentityCheckSkipsADomainGoneSinceTheListing) {
  const std::string gone = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
  const std::string peer = "6fa459ea-ee8a-4ca4-894e-db77e160355e";
  const std::string mac = VMMACAddress(kUuid);
  // Both outcomes are needed: a false result alone could also come from a scan that stopped at the
  // vanished domain, while a true one shows that the peer listed after it was read.
  for (bool peer_conflicts : {false, true}) {
    SCOPED_TRACE(peer_conflicts ? "conflicting peer after it" : "unrelated peer after it");
    NewHost();
    PlaceDomain(PeerDomain(gone, "185.10.20.20/24", "52:54:00:00:00:02"));
    PlaceDomain(PeerDomain(peer, peer_conflicts ? "185.10.20.10/24" : "185.10.20.11/24", "52:54:00:00:00:03"));
    // Runs after the listing has handed out its handles and just before the first document is
    // read, so the read meets a domain that no longer exists.
    libvirt_->BeforeCall("virDomainGetXMLDesc", [this, gone] { libvirt_->domains.erase(gone); });
    Result<bool> conflict = NetworkIdentityConflict(Background(), api(), conn(), kUuid, mac, "185.10.20.10/24");
    ASSERT_TRUE(conflict) << conflict.error().message();
    EXPECT_EQ(*conflict, peer_conflicts);
    // Confirms that the hook ran, so the scan really did meet the vanished domain.
    EXPECT_FALSE(libvirt_->domains.contains(gone));
  }
}

TEST_F(CreateVMTest, NetworkIdentityFailures) {
  // 300 does not fit in an IPv4 octet. The requested address itself must parse, whereas a peer's
  // unparsable one is passed over.
  Result<bool> bad =
      NetworkIdentityConflict(Background(), api(), conn(), kUuid, "02:00:00:00:00:01", "185.10.20.300/24");
  ASSERT_FALSE(bad);
  EXPECT_EQ(CodeOf(bad.error()), "invalid_public_ip");

  // A managed domain whose element does not validate stops the check.
  ManagedMetadata broken = managed_domain_testing::GoodMetadata();
  broken.root_volume = "someone-else.qcow2";
  PlaceDomain(managed_domain_testing::DomainXml(broken, "", "1b4e28ba-2fa1-41d2-883f-0016d3cca427"));
  Result<bool> stopped =
      NetworkIdentityConflict(Background(), api(), conn(), kUuid, "02:00:00:00:00:01", "185.10.20.10/24");
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(Is(stopped.error(), ErrConflict())) << stopped.error().message();

  // The broken domain is still on the host, but a failed listing ends the check before any domain
  // is inspected, so the error is now the listing's.
  Fail("virConnectListAllDomains", VIR_ERR_INTERNAL_ERROR);
  Result<bool> unlisted =
      NetworkIdentityConflict(Background(), api(), conn(), kUuid, "02:00:00:00:00:01", "185.10.20.10/24");
  ASSERT_FALSE(unlisted);
  EXPECT_EQ(MessageOf(unlisted.error()), "list domains for network identity validation failed");
}

// ---- verification ----

class VerifyCreatedDomainTest : public CreateVMTest {
 protected:
  // Defines the domain that creation would, started and autostarted, and
  // the filter; returns its handle.
  Domain Created(const std::function<void(std::string&)>& edit_xml = nullptr) {
    // Runs a whole creation, including its own verification, and only then applies edit_xml to the
    // stored document, so the edit is seen by the test's Verify alone. The returned handle must be
    // gone before the next NewHost.
    Result<VMMetadata> created = Create(ValidRequest());
    // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void.
    EXPECT_TRUE(created) << created.error().message();
    if (edit_xml) edit_xml(domain().xml);
    return OwnDomain(api(), api().virDomainLookupByUUIDString(conn(), kUuid));
  }

  Result<void> Verify(const Domain& domain, const CreateVMRequest& request = ValidRequest()) {
    // The filter name and MAC come from kUuid, not from the request, so a case that changes
    // request.uuid tests just the comparison with the document.
    return VerifyCreatedDomain(api(), conn(), domain.get(), NetworkFilterName(kUuid), VMMACAddress(kUuid), request);
  }
};

void ReplaceFirst(std::string& text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  // Fails the test when the text to replace is missing; otherwise Verify would run on an unedited
  // document and the case would not test its mismatch.
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
}

TEST_F(VerifyCreatedDomainTest, NamesEachMismatch) {
  {
    // The inner scope releases the handle, while the domain stays on the host for the cases below
    // to look up again.
    Domain domain = Created();
    EXPECT_TRUE(Verify(domain));
    // Autostart is checked before the state, so each is broken with the other one good and then
    // restored, which leaves a valid domain for the table.
    libvirt_->domains.at(kUuid).autostart = false;
    Result<void> verified = Verify(domain);
    ASSERT_FALSE(verified);
    EXPECT_EQ(CodeOf(verified.error()), "libvirt_error");
    EXPECT_EQ(MessageOf(verified.error()), "verify domain autostart failed");
    libvirt_->domains.at(kUuid).autostart = true;
    libvirt_->domains.at(kUuid).state = VIR_DOMAIN_SHUTOFF;
    verified = Verify(domain);
    ASSERT_FALSE(verified);
    EXPECT_EQ(MessageOf(verified.error()), "verify newly created domain state failed");
    libvirt_->domains.at(kUuid).state = VIR_DOMAIN_RUNNING;
  }
  // The request is changed rather than the domain, which gives the same disagreement without a new
  // creation per case. /25 against /24 fails because the CIDR is compared as exact text, while the
  // upper-case UUID passes because it is compared ignoring case; a null code marks that passing
  // case.
  struct Case {
    const char* name;
    std::function<void(CreateVMRequest&)> change_request;
    const char* code;
    const char* message;
  } cases[] = {
      {"display name", [](CreateVMRequest& r) { r.name = "web-2"; }, "create_observation_mismatch",
       "new domain identity or network metadata did not match the requested intent"},
      {"domain name", [](CreateVMRequest& r) { r.domain_name = "43:vm-0f8fad5bd9cb"; }, "create_observation_mismatch",
       "new domain identity or network metadata did not match the requested intent"},
      {"prefix length", [](CreateVMRequest& r) { r.public_ip_cidr = "185.10.20.10/25"; }, "create_observation_mismatch",
       "new domain identity or network metadata did not match the requested intent"},
      {"pool key", [](CreateVMRequest& r) { r.public_pool_key = std::string(32, 'b'); }, "create_observation_mismatch",
       "new domain identity or network metadata did not match the requested intent"},
      {"policy digest", [](CreateVMRequest& r) { r.platform_network_policy_snapshot.digest = std::string(64, 'f'); },
       "firewall_observation_mismatch", "new domain platform policy metadata did not match the requested snapshot"},
      {"upper-case UUID", [](CreateVMRequest& r) { r.uuid = kUpperUuid; }, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Domain domain = OwnDomain(api(), api().virDomainLookupByUUIDString(conn(), kUuid));
    CreateVMRequest request = ValidRequest();
    c.change_request(request);
    Result<void> verified = Verify(domain, request);
    if (c.code == nullptr) {
      EXPECT_TRUE(verified) << verified.error().message();
      continue;
    }
    ASSERT_FALSE(verified);
    EXPECT_EQ(CodeOf(verified.error()), c.code);
    EXPECT_EQ(MessageOf(verified.error()), c.message);
  }
}

TEST_F(VerifyCreatedDomainTest, InterfaceAndFilterBinding) {
  const std::string filter_ref = "<filterref filter=\"" + NetworkFilterName(kUuid) + "\">";
  // The order of the checks decides the codes: the number of interfaces is judged with the
  // identity, so a second interface is a "create_observation_mismatch", and only a document with a
  // single interface gets as far as the MAC and filter binding.
  struct Case {
    const char* name;
    std::function<void(std::string&)> edit;
    const char* code;
    const char* message;
  } cases[] = {
      {"two interfaces",
       [](std::string& xml) {
         ReplaceFirst(xml, "</devices>", "<interface type='network'><source network='default'/></interface></devices>");
       },
       "create_observation_mismatch", "new domain identity or network metadata did not match the requested intent"},
      {"other MAC", [](std::string& xml) { ReplaceFirst(xml, VMMACAddress(kUuid), "02:00:00:00:00:99"); },
       "firewall_observation_mismatch", "new domain did not attach the expected network filter"},
      {"other filter", [&](std::string& xml) { ReplaceFirst(xml, filter_ref, "<filterref filter=\"clean-traffic\">"); },
       "firewall_observation_mismatch", "new domain did not attach the expected network filter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits the stored document and creates the same UUID again, so it needs a host
    // without the previous machine.
    NewHost();
    (void)traffic_->Remove(kUuid);
    Domain domain = Created(c.edit);
    Result<void> verified = Verify(domain);
    ASSERT_FALSE(verified);
    EXPECT_EQ(CodeOf(verified.error()), c.code);
    EXPECT_EQ(MessageOf(verified.error()), c.message);
  }
}

TEST_F(CreateVMTest, ManagedFilterContent) {
  const std::string name = NetworkFilterName(kUuid);
  // The documents are put straight into the fake's filter map, with no creation involved. Leaving
  // out "b" between "a" and "c" shows that each id is searched for, not just the first or last,
  // and the case without rules shows that the clean-traffic reference alone is enough then.
  struct Case {
    const char* name;
    std::string document;
    std::vector<std::string> rules;
    const char* message;  // null: passes
  } cases[] = {
      {"single quotes",
       "<filter><filterref filter='clean-traffic'/><rule comment='a'/><rule comment='b'/></filter>",
       {"a", "b"},
       nullptr},
      {"double quotes", "<filter><filterref filter=\"clean-traffic\"/><rule comment=\"a\"/></filter>", {"a"}, nullptr},
      {"no rules", "<filter><filterref filter='clean-traffic'/></filter>", {}, nullptr},
      {"no baseline",
       "<filter><rule comment='a'/></filter>",
       {"a"},
       "new VM filter is missing the platform clean-traffic baseline"},
      {"second of three missing",
       "<filter><filterref filter='clean-traffic'/><rule comment='a'/><rule comment='c'/></filter>",
       {"a", "b", "c"},
       "new VM filter is missing a platform policy rule"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    filters()[name] = c.document;
    // Only the rules are filled in, since this check goes by their ids and does not compare the
    // policy digest.
    PlatformNetworkPolicySnapshot snapshot;
    std::vector<PlatformNetworkPolicyRule> rules;
    for (const std::string& id : c.rules) rules.push_back(PlatformRule(id));
    snapshot.rules = rules;
    Result<void> verified = VerifyManagedFilter(api(), conn(), name, snapshot);
    if (c.message == nullptr) {
      EXPECT_TRUE(verified) << verified.error().message();
      continue;
    }
    ASSERT_FALSE(verified);
    EXPECT_EQ(CodeOf(verified.error()), "firewall_observation_mismatch");
    EXPECT_EQ(MessageOf(verified.error()), c.message);
  }
  // A filter that does not exist has a code of its own, distinct from one whose content is wrong.
  // The empty snapshot is enough because the lookup fails before any rule is searched for.
  filters().clear();
  Result<void> missing = VerifyManagedFilter(api(), conn(), name, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(CodeOf(missing.error()), "firewall_filter_not_found");
}

// ---- network resolution ----

TEST_F(CreateVMTest, ResolvePublicNetworkFillsOnlyTheMatchingSource) {
  CreateVMRequest request = ValidRequest();
  Result<NetworkAttachment> bridge = ResolvePublicNetwork(Background(), Host(), request);
  ASSERT_TRUE(bridge) << bridge.error().message();
  EXPECT_EQ(bridge->bridge, "br0");
  EXPECT_EQ(bridge->network, "");
  // The MAC stays empty because this step settles only where the interface attaches; creation
  // derives the address from the UUID.
  EXPECT_EQ(bridge->mac, "");

  request.network = "network:default";
  Result<NetworkAttachment> network = ResolvePublicNetwork(Background(), Host(), request);
  ASSERT_TRUE(network) << network.error().message();
  EXPECT_EQ(network->network, "default");
  EXPECT_EQ(network->bridge, "");

  request.public_ip_cidr = "198.51.100.10/24";  // outside the pool
  Result<NetworkAttachment> outside = ResolvePublicNetwork(Background(), Host(), request);
  ASSERT_FALSE(outside);
  EXPECT_EQ(CodeOf(outside.error()), "public_ip_outside_pool");
}

}  // namespace
}  // namespace zarn::hypervisor
