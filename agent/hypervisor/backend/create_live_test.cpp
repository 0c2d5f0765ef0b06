// VM creation on the real libvirt daemon: the five fixed storage pools over
// a throw-away directory tree, a template made with qemu-img and placed
// with its catalog entry, a transient isolated libvirt network, and guests
// started with SeaBIOS as the firmware loader (UEFI guests cannot run on
// these hosts). Every test removes what it made itself: domains (with
// their firmware variables), volumes, filters, the network and the pools.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/backend/libvirt_backend.h"
#include "agent/hypervisor/domain/definition.h"
#include "agent/hypervisor/domain/managed_domain.h"
#include "agent/hypervisor/domain/test_domains.h"
#include "agent/hypervisor/domain/validators.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/libvirt/error.h"
#include "agent/hypervisor/libvirt/event_loop.h"
#include "agent/hypervisor/libvirt/live_test_support.h"
#include "agent/hypervisor/libvirt/lookups.h"
#include "agent/hypervisor/libvirt/storage_test_pool.h"
#include "agent/hypervisor/lifecycle/create.h"
#include "agent/hypervisor/storage/catalog_entry_store.h"
#include "agent/hypervisor/storage/pool_configuration.h"
#include "agent/hypervisor/storage_pools.h"
#include "agent/operation/failure.h"
#include "base/text/ascii.h"

namespace zarn::hypervisor {
namespace {

using testing::AnyFixedPoolDefined;
using testing::RemoveFixedPools;
using testing::RunShell;
using testing::ShellQuote;
using testing::Virsh;

// Goes into each machine's libvirt domain name together with its UUID, through LibvirtDomainName
// in NewRequest.
constexpr int64_t kOwner = 77;
constexpr const char* kTemplateId = "live-blank";
// PlaceTemplate stores this token in the catalog entry and NewRequest sends it back, so by default
// the two agree. The last test overrides the request's side to make them differ.
constexpr const char* kToken = "live-token-0123456789";
// 1 GiB, or 1073741824 bytes. qemu-img and the catalog entry both take it, so the image and its
// description agree. It must stay below the 2 GiB that NewRequest asks for, or the growth of the
// clone would go untested.
constexpr uint64_t kTemplateBytes = 1ULL << 30;

// Cuts newlines and spaces from the end only; leading ones stay and an empty text comes back
// empty. NewRequest needs this because a newline left on the UUID would end up in every name built
// from it.
std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The text of an error with the causes of its stage error, which the stage
// error's own text leaves out.
std::string Describe(const Error& error) {
  std::string text = error.message();
  if (const CreateVMStageError* stage = FindNode<CreateVMStageError>(error); stage != nullptr) {
    for (const Error& cause : stage->causes()) text += "\n  caused by: " + cause.message();
  }
  // The search covers the error itself, not the stage causes listed above, so a libvirt error
  // found here adds one more line after them.
  if (const LibvirtError* libvirt = FindNode<LibvirtError>(error); libvirt != nullptr) {
    text += "\n  libvirt: " + libvirt->message();
  }
  return text;
}

// SetUp builds the environment in dependency order, and TearDown takes it apart with the domains
// first. gtest calls TearDown even when SetUp failed or skipped, so the flags, the empty root_ and
// the null traffic_ tell it how far SetUp came. The tests get their requests from NewRequest,
// which also registers each UUID for removal.
class CreateVMLiveTest : public ::testing::Test {
 protected:
  // Storage streams need the process's libvirt event loop, started before
  // any connection is opened.
  static void SetUpTestSuite() {
    Result<const LibvirtApi*> loaded = LoadLibvirtApi();
    ASSERT_TRUE(loaded) << loaded.error().message();
    Result<void> loop = StartLibvirtEventLoop(**loaded);
    ASSERT_TRUE(loop) << loop.error().message();
  }

  void SetUp() override {
    // The skip leaves SetUp before any member is set. TearDown then finds both flags false and
    // root_ empty, and leaves the host's own pools alone, which matters because RemoveFixedPools
    // works on the fixed names.
    if (AnyFixedPoolDefined()) GTEST_SKIP() << "the host already has fixed storage pools; not touching them";
    Result<testing::SystemLibvirt> libvirt = testing::OpenSystemLibvirt();
    ASSERT_TRUE(libvirt) << libvirt.error().message();
    api_ = libvirt->api;
    // The fixture owns the connection and hands out the raw pointer from get(), so backends and
    // lookups must not be used beyond the life of the fixture.
    conn_ = std::move(libvirt->conn);

    Result<std::string> root = testing::MakeReachableTempDir("zarn-test-create");
    ASSERT_TRUE(root) << root.error().message();
    root_ = *root;
    const StorageConfigurationRequest storage = testing::MakeStorageDirectories(root_);
    const std::vector<std::string> roots = {root_};
    // Must come before PlaceTemplate, which refreshes the template pool and writes the catalog
    // entry through libvirt; both need the pool to exist.
    Result<StorageConfigurationResult> configured =
        ConfigureStoragePools(Background(), *api_, conn_.get(), roots, root_ + "/journal.storage-config.lock", storage);
    ASSERT_TRUE(configured) << configured.error().message();
    // Set only once the configuration has succeeded, and before the template is placed, so a
    // failure in PlaceTemplate still gets the pools removed.
    pools_configured_ = true;
    PlaceTemplate(storage.template_directory);

    // A transient isolated network the guests attach to.
    network_ = "zarn-create-" + std::to_string(getpid());
    // Linux limits an interface name to 15 characters. The remainder keeps at most six digits, so
    // the name has at most nine: pid 4194303 gives "zcr194303".
    const std::string bridge = "zcr" + std::to_string(getpid() % 1000000);
    const std::string network_xml = root_ + "/network.xml";
    // The stream is a temporary that closes at the end of the statement, so the XML is fully on
    // disk before virsh reads it. With no forward element, the network is isolated.
    std::ofstream(network_xml) << "<network><name>" << network_ << "</name><bridge name='" << bridge
                               << "' stp='on' delay='0'/></network>";
    (void)Virsh("net-destroy " + ShellQuote(network_));
    // net-create makes a network without a stored definition, so net-destroy alone removes it in
    // TearDown and no undefine is needed.
    Result<std::string> network = Virsh("net-create " + ShellQuote(network_xml));
    ASSERT_TRUE(network) << network.error().message();
    network_created_ = true;

    local_.firmware_loader = testing::kSeaBiosLoader;
    local_.firmware_nvram_template = root_ + "/vars-template.fd";
    // Writes 256 * 1024 = 262144 zero bytes as the template for each guest's firmware variables
    // file. The first test looks for the resulting file in nvram_directory.
    std::ofstream(local_.firmware_nvram_template, std::ios::binary) << std::string(256 * 1024, '\0');
    // Sets the mode outright, so that the file is readable by other users whatever the umask of
    // the test process.
    std::filesystem::permissions(local_.firmware_nvram_template, std::filesystem::perms(0644));
    local_.nvram_directory = MakeDir("nvram");
    Result<std::unique_ptr<TrafficStore>> traffic = TrafficStore::Open(root_ + "/journal.traffic.json");
    ASSERT_TRUE(traffic) << traffic.error().message();
    traffic_ = std::shared_ptr<TrafficStore>(std::move(*traffic));
  }

  void TearDown() override {
    // Covers every UUID that NewRequest handed out, including machines that were refused or half
    // made. The virsh results are dropped because many of these artifacts may not exist.
    for (const std::string& uuid : uuids_) RemoveVM(uuid);
    // These are domain names, not UUIDs, and such domains have no volumes, filter or traffic entry
    // to delete.
    for (const std::string& name : extra_domains_) {
      (void)Virsh("destroy " + ShellQuote(name));
      (void)Virsh("undefine --nvram " + ShellQuote(name));
    }
    if (pools_configured_) {
      (void)Virsh("vol-delete --pool zarn-cloud-templates " + ShellQuote(TemplateVolumeName(kTemplateId)));
      (void)Virsh("vol-delete --pool zarn-cloud-templates " + ShellQuote(TemplateMetadataVolumeName(kTemplateId)));
      RemoveFixedPools();
    }
    if (network_created_) (void)Virsh("net-destroy " + ShellQuote(network_));
    // Comes last because the pool directories, the firmware files and the traffic state all lie
    // below root_.
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  std::string MakeDir(const std::string& name) { return testing::MakeReachableDir(root_ + "/" + name); }

  // An ASSERT that fails in here returns from this helper only and SetUp goes on, but gtest then
  // leaves out the test body.
  void PlaceTemplate(const std::string& directory) {
    const std::string image = directory + "/" + TemplateVolumeName(kTemplateId);
    ASSERT_TRUE(RunShell("qemu-img create -q -f qcow2 " + ShellQuote(image) + " " + std::to_string(kTemplateBytes)));
    std::filesystem::permissions(image, std::filesystem::perms(0644));
    // qemu-img wrote the file behind libvirt's back. Without the refresh the pool would not list
    // the image as a volume.
    ASSERT_TRUE(Virsh("pool-refresh zarn-cloud-templates"));
    // The id, revision and token must equal those in NewRequest, and the virtual size must equal
    // that of the image made above.
    ImageTemplate entry{.id = kTemplateId,
                        .name = "Blank live template",
                        .os_family = "debian",
                        .version = "12",
                        .architecture = "x86_64",
                        .size_bytes = 1048576,
                        .virtual_size_bytes = kTemplateBytes,
                        .sha256 = std::string(64, 'c'),
                        .revision = 1,
                        .generation_token = kToken,
                        .created_at = "2026-12-17T00:00:00Z"};
    Result<void> written = CatalogEntryStore(*api_, conn_.get())
                               .WriteEntry(Background(), "zarn-cloud-templates",
                                           TemplateMetadataVolumeName(kTemplateId), entry, /*replace=*/false);
    ASSERT_TRUE(written) << written.error().message();
  }

  // A request for a new machine with a fresh UUID (remembered for the
  // clean-up); `upper_case` writes the UUID in upper-case letters.
  CreateVMRequest NewRequest(bool upper_case = false) {
    // The kernel returns a new random UUID in lower case on each read.
    std::string uuid = Trimmed(RunShell("cat /proc/sys/kernel/random/uuid").value_or(""));
    // Recorded before any creation starts, so that a CreateVM that fails halfway is cleaned up
    // too. The lower-case form is kept even when the request carries upper case.
    uuids_.push_back(uuid);
    CreateVMRequest request;
    request.uuid = upper_case ? AsciiUpper(uuid) : uuid;
    // Built from the lower-case UUID in both cases, so the letter case of request.uuid does not
    // change the domain name.
    request.domain_name = LibvirtDomainName(kOwner, uuid).value();
    request.source = "cloud";
    request.name = "live-vm";
    request.vcpu = 1;
    request.memory_mib = 128;
    request.disk_gib = 2;
    request.bandwidth_mbps = 100;
    request.network = "network:" + network_;
    request.template_id = kTemplateId;
    request.template_revision = 1;
    request.template_generation_token = kToken;
    request.root_password = "Live-Secret-1";
    request.public_pool_key = std::string(32, 'd');
    request.public_pool_cidr = "185.77.0.0/24";
    // A different address per machine, so that leftovers never conflict.
    request.public_ip_cidr = "185.77.0." + std::to_string(10 + uuids_.size()) + "/24";
    request.gateway = "185.77.0.1";
    request.dns_servers = std::vector<std::string>{"1.1.1.1"};
    request.platform_network_policy_snapshot = testing::SmtpPolicy(1, "Block SMTP");
    return request;
  }

  LibvirtBackend Backend() {
    return LibvirtBackend(*api_, conn_.get(), local_, traffic_, /*local_version=*/0, /*daemon_version=*/0);
  }

  // Force-destroys and undefines the domain (with its firmware variables)
  // and deletes every other artifact creation makes.
  void RemoveVM(const std::string& uuid) {
    (void)Virsh("destroy " + ShellQuote(uuid));
    (void)Virsh("undefine --nvram " + ShellQuote(uuid));
    (void)Virsh("vol-delete --pool zarn-cloud-managed " + ShellQuote(RootVolumeName(uuid)));
    (void)Virsh("vol-delete --pool zarn-cloud-seeds " + ShellQuote(SeedVolumeName(uuid)));
    (void)Virsh("nwfilter-undefine " + ShellQuote(NetworkFilterName(uuid)));
    // The store is null when SetUp stopped before opening it.
    if (traffic_) (void)traffic_->Remove(uuid);
  }

  bool VolumeExists(std::string_view pool, const std::string& name) {
    // The answer is whether virsh succeeded, so a failure of any kind counts as "not there". The
    // output is not looked at.
    return static_cast<bool>(Virsh("vol-info --pool " + std::string(pool) + " " + ShellQuote(name)));
  }

  bool FilterExists(const std::string& name) {
    return static_cast<bool>(Virsh("nwfilter-dumpxml " + ShellQuote(name)));
  }

  uint64_t VolumeCapacity(std::string_view pool, const std::string& name) {
    Result<StorageVolume> volume = LookupOptionalManagedVolume(*api_, conn_.get(), std::string(pool), name);
    // Two cases end here: the lookup failed, or it succeeded and found no volume. Zero differs
    // from every size the tests expect, so both fail the comparison.
    if (!volume || !*volume) return 0;
    virStorageVolInfo info{};
    if (api_->virStorageVolGetInfo(volume->get(), &info) < 0) return 0;
    // The virtual size in bytes that a guest would see, not the space the file takes up on disk.
    return info.capacity;
  }

  const LibvirtApi* api_ = nullptr;
  Connection conn_;
  std::string root_;
  bool pools_configured_ = false;
  std::string network_;
  bool network_created_ = false;
  LocalConfig local_;
  std::shared_ptr<TrafficStore> traffic_;
  // Lower-case UUIDs in the order of the NewRequest calls. The last one belongs to the newest
  // request, and the count also picks the public address.
  std::vector<std::string> uuids_;
  std::vector<std::string> extra_domains_;
};

// The request carries an upper-case UUID while the lookups use the lower-case one, which shows
// that the artifact names do not depend on letter case. The steps after creation build on one
// machine, so their order matters: autostart is switched off only after the checks that need it
// on.
TEST_F(CreateVMLiveTest, CreatesARunningAutostartedMachineAndVerifiesIt) {
  const CreateVMRequest request = NewRequest(/*upper_case=*/true);
  const std::string uuid = uuids_.back();  // lower case
  LibvirtBackend backend = Backend();
  Result<VMMetadata> created = backend.CreateVM(Background(), request);
  ASSERT_TRUE(created) << Describe(created.error());
  EXPECT_EQ(created->status, "running");
  EXPECT_EQ(created->disk_gib, 2u);
  EXPECT_EQ(created->public_ip_cidr, request.public_ip_cidr);
  EXPECT_EQ(created->template_id, kTemplateId);

  Result<std::string> info = Virsh("dominfo " + ShellQuote(uuid));
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_NE(info->find("running"), std::string::npos) << *info;
  EXPECT_NE(info->find("Autostart:      enable"), std::string::npos) << *info;
  // The clone was brought to the requested size, not the template's.
  EXPECT_EQ(VolumeCapacity(kManagedPool, RootVolumeName(uuid)), 2ULL << 30);
  EXPECT_TRUE(VolumeExists(kSeedPool, SeedVolumeName(uuid)));
  EXPECT_TRUE(FilterExists(NetworkFilterName(uuid)));
  EXPECT_TRUE(traffic_->Contains(uuid));
  // The firmware variables file keeps the UUID's letter case.
  EXPECT_TRUE(std::filesystem::exists(local_.nvram_directory + "/" + request.uuid + "_VARS.fd"));

  // Verification names each mismatch.
  Result<Domain> domain = DomainByUUID(Background(), *api_, conn_.get(), uuid);
  ASSERT_TRUE(domain) << domain.error().message();
  const std::string filter = NetworkFilterName(uuid);
  const std::string mac = VMMACAddress(uuid);
  // The unchanged request must pass first. Each failure below then comes from the single value
  // that was altered.
  EXPECT_TRUE(VerifyCreatedDomain(*api_, conn_.get(), domain->get(), filter, mac, request));
  CreateVMRequest renamed = request;
  renamed.name = "other-name";
  Result<void> mismatch = VerifyCreatedDomain(*api_, conn_.get(), domain->get(), filter, mac, renamed);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(operation::PublicCodeFromError(mismatch.error()), "create_observation_mismatch");
  CreateVMRequest other_policy = request;
  // Only the digest differs while the rules stay the same, so the mismatch comes from the metadata
  // stored with the domain.
  other_policy.platform_network_policy_snapshot.digest = std::string(64, 'e');
  mismatch = VerifyCreatedDomain(*api_, conn_.get(), domain->get(), filter, mac, other_policy);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(operation::PublicMessageFromError(mismatch.error()),
            "new domain platform policy metadata did not match the requested snapshot");
  // The filter name is right here and only the MAC address is wrong, yet the report speaks of the
  // filter, since the filter must be attached to the interface that has the expected MAC.
  mismatch = VerifyCreatedDomain(*api_, conn_.get(), domain->get(), filter, "02:00:00:00:00:01", request);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(operation::PublicMessageFromError(mismatch.error()),
            "new domain did not attach the expected network filter");
  PlatformNetworkPolicySnapshot more_rules = request.platform_network_policy_snapshot;
  // Repeats the first rule under a new id, so the snapshot holds one rule more than the filter was
  // built from.
  more_rules.rules->push_back(more_rules.rules->front());
  more_rules.rules->back().id = "irc";
  mismatch = VerifyManagedFilter(*api_, conn_.get(), filter, more_rules);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(operation::PublicMessageFromError(mismatch.error()), "new VM filter is missing a platform policy rule");
  // Changes the machine instead of the expectation. The request still matches, and the failure has
  // the code "libvirt_error", not "create_observation_mismatch".
  ASSERT_TRUE(Virsh("autostart --disable " + ShellQuote(uuid)));
  mismatch = VerifyCreatedDomain(*api_, conn_.get(), domain->get(), filter, mac, request);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(operation::PublicCodeFromError(mismatch.error()), "libvirt_error");
  EXPECT_EQ(operation::PublicMessageFromError(mismatch.error()), "verify domain autostart failed");

  // A second machine may not take the same public address.
  CreateVMRequest twin = NewRequest();
  twin.public_ip_cidr = request.public_ip_cidr;
  Result<VMMetadata> refused = backend.CreateVM(Background(), twin);
  ASSERT_FALSE(refused);
  EXPECT_EQ(operation::PublicCodeFromError(refused.error()), "network_identity_conflict");
}

TEST_F(CreateVMLiveTest, DefineFailureWithTheDomainProvenAbsentRollsEverythingBack) {
  // Another domain already holds the libvirt name, so the define fails and
  // libvirt has no domain with the new UUID.
  const CreateVMRequest request = NewRequest();
  const std::string uuid = uuids_.back();
  const std::string holder_xml = root_ + "/holder.xml";
  // A bare definition that is not started. It takes the name under a UUID of its own, so a lookup
  // by the new machine's UUID still finds nothing.
  std::ofstream(holder_xml) << "<domain type='kvm'><name>" << request.domain_name
                            << "</name><memory unit='MiB'>64</memory><os><type arch='x86_64'>hvm</type></os>"
                            << "</domain>";
  ASSERT_TRUE(Virsh("define " + ShellQuote(holder_xml)));
  // TearDown must remove this domain by name, because its UUID is not in uuids_.
  extra_domains_.push_back(request.domain_name);

  Result<VMMetadata> created = Backend().CreateVM(Background(), request);
  ASSERT_FALSE(created);
  EXPECT_EQ(operation::PublicCodeFromError(created.error()), "domain_define_failed") << Describe(created.error());
  // A failure counts as certain here because the domain is known not to exist. That is what allows
  // the volumes, the filter and the traffic entry to be removed, as checked next.
  EXPECT_FALSE(operation::IsUncertain(created.error())) << Describe(created.error());
  EXPECT_FALSE(VolumeExists(kManagedPool, RootVolumeName(uuid)));
  EXPECT_FALSE(VolumeExists(kSeedPool, SeedVolumeName(uuid)));
  EXPECT_FALSE(FilterExists(NetworkFilterName(uuid)));
  EXPECT_FALSE(traffic_->Contains(uuid));
}

// The volume placed beforehand has the name the clone needs. TearDown deletes it through RemoveVM,
// since its UUID is registered.
TEST_F(CreateVMLiveTest, ExistingRootVolumeMakesTheCloneUncertainAndIsKept) {
  const CreateVMRequest request = NewRequest();
  const std::string uuid = uuids_.back();
  ASSERT_TRUE(
      Virsh("vol-create-as zarn-cloud-managed " + ShellQuote(RootVolumeName(uuid)) + " 1048576b --format qcow2"));
  Result<VMMetadata> created = Backend().CreateVM(Background(), request);
  ASSERT_FALSE(created);
  EXPECT_TRUE(operation::IsUncertain(created.error()));
  EXPECT_EQ(operation::ClassifyFailure(created.error()).cause_code, "storage_clone_failed");
  // Still 1 MiB, the size given to vol-create-as. A clone in its place would show 2 GiB, so this
  // proves that the volume was neither replaced nor resized.
  EXPECT_EQ(VolumeCapacity(kManagedPool, RootVolumeName(uuid)), 1048576u);
  EXPECT_FALSE(VolumeExists(kSeedPool, SeedVolumeName(uuid)));
  EXPECT_FALSE(FilterExists(NetworkFilterName(uuid)));
}

TEST_F(CreateVMLiveTest, ChangedTemplateGenerationIsRefusedBeforeAnythingIsMade) {
  CreateVMRequest request = NewRequest();
  const std::string uuid = uuids_.back();
  // The template id and revision still match the catalog entry, so the token alone must cause the
  // refusal.
  request.template_generation_token = "another-token-0123456789";
  Result<VMMetadata> created = Backend().CreateVM(Background(), request);
  ASSERT_FALSE(created);
  EXPECT_EQ(operation::PublicCodeFromError(created.error()), "template_generation_changed");
  EXPECT_FALSE(VolumeExists(kManagedPool, RootVolumeName(uuid)));
  EXPECT_FALSE(VolumeExists(kSeedPool, SeedVolumeName(uuid)));
}

}  // namespace
}  // namespace zarn::hypervisor
