// VM deletion against the running libvirt daemon ("qemu:///system"): a
// managed blank guest (a qcow2 root volume without an operating system,
// booted by SeaBIOS, so it ignores the ACPI power button) with its seed
// volume, network filter, firmware variables file and traffic entry, in the
// fixed managed and seed pools over temporary directories. Needs the daemon
// and KVM: scripts/setup starts the daemon. The graceful deletion of a guest
// that obeys the power button succeeds: real_guest_live_test.cpp checks it
// with the test guest of scripts/guest-image.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/backend/libvirt_backend.h"
#include "agent/hypervisor/domain/managed_domain.h"
#include "agent/hypervisor/domain/test_domains.h"
#include "agent/hypervisor/domain/test_errors.h"
#include "agent/hypervisor/domain/validators.h"
#include "agent/hypervisor/domain/xml.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/inspection/reconcile.h"
#include "agent/hypervisor/inspection/token.h"
#include "agent/hypervisor/libvirt/error.h"
#include "agent/hypervisor/libvirt/handles.h"
#include "agent/hypervisor/libvirt/live_test_support.h"
#include "agent/hypervisor/libvirt/lookups.h"
#include "agent/hypervisor/libvirt/storage_test_pool.h"
#include "agent/hypervisor/lifecycle/delete.h"
#include "agent/hypervisor/lifecycle/operation_admin.h"
#include "agent/operation/failure.h"
#include "agent/operation/record.h"
#include "base/crypto/sha256.h"
#include "base/text/ascii.h"
#include "base/time/time.h"

namespace zarn::hypervisor {
namespace {

namespace fs = std::filesystem;
using testing::CodeOf;
using testing::FreshUuid;
using testing::MessageOf;
using testing::RunShell;
using testing::ShellQuote;
using testing::SmtpPolicy;
using testing::Virsh;

// True when some node of the error carries failure semantics, those semantics rule out an applied
// effect, and the error is not marked uncertain. An error without semantics gives false, so a
// refusal that says nothing about its effect fails the checks below.
bool NotApplied(const Error& error) {
  std::optional<FailureSemantics> semantics = FindAnswer(error, [](const ErrorNode& node) { return node.Semantics(); });
  return semantics.has_value() && !semantics->effect_may_have_applied && !operation::IsUncertain(error);
}

// Virsh ends its output with line breaks. Trailing line breaks and spaces go, inner ones stay:
// "/a/b c\n\n" becomes "/a/b c". The empty() test comes first because back() on an empty string is
// undefined.
std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The order counts: SetUp pairs index 0 with the "managed" directory and index 1 with "seed".
constexpr const char* kFixedPools[] = {"zarn-cloud-managed", "zarn-cloud-seeds"};

// gtest builds a new fixture object for each test, so each one gets its own directory, UUID and
// VM. The pool names are the same in every test, so two of these tests cannot share a daemon at
// the same time.
class DeleteVMLiveTest : public ::testing::Test {
 protected:
  // A failed ASSERT or a skip leaves SetUp at that line. The test body is then not run but
  // TearDown still is, so each flag or name TearDown relies on is set as soon as its resource
  // exists.
  void SetUp() override {
    if (!RunShell("virsh -c qemu:///system version >/dev/null 2>&1")) GTEST_SKIP() << "libvirt daemon not reachable";
    Result<testing::SystemLibvirt> libvirt = testing::OpenSystemLibvirt();
    ASSERT_TRUE(libvirt) << libvirt.error().message();
    api_ = libvirt->api;
    conn_ = std::move(libvirt->conn);

    Result<std::string> root = testing::MakeReachableTempDir("zarn-delete-live");
    ASSERT_TRUE(root.has_value()) << root.error().message();
    root_ = *root;
    // The fixed pools, transient, over this test's directories. Pools left
    // by an earlier run are replaced (the test holds their resource lock).
    const std::vector<std::string> directories = {MakeDir("managed"), MakeDir("seed")};
    for (size_t i = 0; i < directories.size(); ++i) {
      // The clean-up results are dropped because both commands fail when no such pool exists,
      // which is the normal case. Stopping a pool leaves the files in its directory alone.
      const std::string name = kFixedPools[i];
      (void)Virsh("pool-destroy " + name);
      (void)Virsh("pool-undefine " + name);
      // The target directory already exists, as a pool created without a build step needs. A
      // transient pool vanishes when it is destroyed, so TearDown needs no undefine.
      Result<std::string> created = Virsh("pool-create-as " + name + " dir --target " + ShellQuote(directories[i]));
      ASSERT_TRUE(created.has_value()) << created.error().message();
      // Set inside the loop, so that TearDown also removes the first pool when creating the second
      // one fails.
      pools_created_ = true;
    }

    local_.firmware_loader = testing::kSeaBiosLoader;
    local_.firmware_nvram_template = root_ + "/vars-template.fd";
    // The temporary stream is closed at the end of this statement, so all 262144 bytes (256 *
    // 1024) are written before the mode is changed and before libvirt reads the template.
    std::ofstream(local_.firmware_nvram_template, std::ios::binary) << std::string(256 * 1024, '\0');
    // Replaces the mode the umask left, so that a daemon or QEMU process running as another user
    // can read the template.
    fs::permissions(local_.firmware_nvram_template, fs::perms(0644));
    local_.nvram_directory = MakeDir("nvram");
    local_.traffic_state_path = root_ + "/journal.traffic.json";
    Result<std::unique_ptr<TrafficStore>> traffic = TrafficStore::Open(local_.traffic_state_path);
    ASSERT_TRUE(traffic.has_value()) << traffic.error().message();
    // Shared between the fixture and the backends it builds, so a test sees through traffic_ what
    // a deletion did to the entry.
    traffic_ = std::shared_ptr<TrafficStore>(std::move(*traffic));

    // A transient isolated network for the guest's interface.
    network_ = "zarn-delete-" + std::to_string(getpid());
    const std::string network_xml = root_ + "/network.xml";
    // Linux limits interface names to 15 characters. The remainder keeps the bridge name at nine
    // or fewer: process 4194303 gives "zdl194303". The stream closes with the statement, so virsh
    // reads a complete file.
    std::ofstream(network_xml) << "<network><name>" << network_ << "</name><bridge name='zdl" << getpid() % 1000000
                               << "' stp='on' delay='0'/></network>";
    (void)Virsh("net-destroy " + ShellQuote(network_));
    Result<std::string> network = Virsh("net-create " + ShellQuote(network_xml));
    ASSERT_TRUE(network.has_value()) << network.error().message();
    network_created_ = true;

    // Assigned after the pools and the network are ready. While it is empty, TearDown knows that
    // there is no VM to remove.
    uuid_ = FreshUuid();
    // Last on purpose: an ASSERT inside the helper returns from the helper alone, so any step
    // placed after it would run on a half-made VM. gtest still sees the fatal failure and leaves
    // out the test body.
    MakeManagedVM();
  }

  // Results are ignored because a test may have deleted any of these already. Users go before what
  // they use: libvirt refuses to undefine a filter that a running guest or another filter refers
  // to, and the directories go last, once the pools over them are stopped.
  void TearDown() override {
    for (const std::string& name : extra_domains_) {
      (void)Virsh("destroy " + ShellQuote(name));
      (void)Virsh("undefine " + ShellQuote(name));
    }
    // These filters may include the VM's own filter, so they have to go before it.
    for (const std::string& name : extra_filters_) (void)Virsh("nwfilter-undefine " + ShellQuote(name));
    // The --nvram option is needed once the guest has been started: libvirt refuses to undefine a
    // domain whose firmware variables file exists unless told what to do with it.
    if (!uuid_.empty()) {
      (void)Virsh("destroy " + uuid_);
      (void)Virsh("undefine --nvram " + uuid_);
      (void)Virsh("nwfilter-undefine " + NetworkFilterName(uuid_));
    }
    if (network_created_) (void)Virsh("net-destroy " + ShellQuote(network_));
    if (pools_created_) {
      for (const char* name : kFixedPools) (void)Virsh(std::string("pool-destroy ") + name);
    }
    // The path is empty when the test was skipped before the directory was made.
    if (!root_.empty()) fs::remove_all(root_);
  }

  std::string MakeDir(const std::string& name) { return testing::MakeReachableDir(root_ + "/" + name); }

  // Asks libvirt for the path instead of joining directory and name. A failed lookup gives an
  // empty string, not a test failure, so a missing volume shows up later, where the path is used.
  std::string VolumePath(const std::string& pool, const std::string& volume) {
    return Trimmed(Virsh("vol-path --pool " + pool + " " + ShellQuote(volume)).value_or(""));
  }

  // The path named in the domain definition. libvirt creates the file from the template when the
  // guest first starts, so it does not exist for a VM that was merely defined.
  std::string NVRAMFile() const { return local_.nvram_directory + "/" + uuid_ + "_VARS.fd"; }

  // Root volume, seed volume, filter, domain and traffic entry, as creation
  // leaves them (the domain defined, not started).
  void MakeManagedVM() {
    // 64M is the size the guest sees; a new qcow2 file takes far less on disk. Both volumes must
    // exist before the definition below, which asks libvirt for their paths.
    ASSERT_TRUE(Virsh("vol-create-as zarn-cloud-managed " + RootVolumeName(uuid_) + " 64M --format qcow2"));
    ASSERT_TRUE(Virsh("vol-create-as zarn-cloud-seeds " + SeedVolumeName(uuid_) + " 1M --format raw"));
    Result<std::string> filter = BuildPlatformFilterXML(NetworkFilterName(uuid_), SmtpPolicy());
    ASSERT_TRUE(filter.has_value()) << filter.error().message();
    // The guest's interface names this filter, so it must be defined before the guest can start.
    NetworkFilter defined = OwnNetworkFilter(*api_, api_->virNWFilterDefineXML(conn_.get(), filter->c_str()));
    // libvirt keeps the last error per thread, so it is read right after the failing call. gtest
    // evaluates the streamed message when the check fails and not otherwise.
    ASSERT_TRUE(defined) << CaptureLibvirtError(*api_, "virNWFilterDefineXML").message();

    DomainDefinition definition =
        testing::BlankGuestDefinition({.uuid = uuid_,
                                       .owner_id = 79,
                                       .display_name = "delete-live",
                                       .root_disk_path = VolumePath("zarn-cloud-managed", RootVolumeName(uuid_)),
                                       .nvram_template = local_.firmware_nvram_template,
                                       .nvram_path = NVRAMFile()});
    // The address comes from a block reserved for documentation, so it belongs to no real host.
    definition.public_ip_cidr = "198.51.100.9/24";
    definition.seed_disk_path = VolumePath("zarn-cloud-seeds", SeedVolumeName(uuid_));
    definition.filter_name = NetworkFilterName(uuid_);
    NetworkAttachment attachment;
    attachment.network = network_;
    attachment.mac = VMMACAddress(uuid_);
    definition.networks = {attachment};
    Result<std::string> xml = BuildDomainXML(definition);
    ASSERT_TRUE(xml.has_value()) << xml.error().message();
    Domain domain = OwnDomain(*api_, api_->virDomainDefineXML(conn_.get(), xml->c_str()));
    ASSERT_TRUE(domain) << CaptureLibvirtError(*api_, "virDomainDefineXML").message();

    Result<bool> initialized = traffic_->Initialize(uuid_, SystemClock().Now());
    ASSERT_TRUE(initialized.has_value()) << initialized.error().message();
  }

  // Returns void because gtest's ASSERT macros do not compile in a method that returns a value;
  // the other helpers that assert do the same.
  void Start() { ASSERT_TRUE(Virsh("start " + uuid_)) << "the blank guest must start"; }

  // Asks virsh and not the backend, so the code under test does not vouch for itself. A shut-off
  // domain counts as defined.
  bool DomainDefined() { return Virsh("dominfo " + uuid_).has_value(); }
  // A domain that no longer exists makes virsh fail; the empty fallback then reads as not running.
  bool DomainRunning() { return Virsh("domstate " + uuid_).value_or("").find("running") != std::string::npos; }

  // An unmanaged domain whose CD-ROM is `path`.
  void DefineDomainUsing(const std::string& path) {
    // One call per test: the XML has no UUID, so libvirt would make up a new one for a second call
    // and refuse it because the name is taken.
    const std::string name = "zarn-delete-other-" + std::to_string(getpid());
    const std::string xml = fmt::format(
        "<domain type='kvm'><name>{}</name><memory unit='MiB'>128</memory><os><type arch='x86_64'>hvm</type></os>"
        "<devices><disk type='file' device='cdrom'><source file='{}'/><target dev='sda' bus='sata'/><readonly/>"
        "</disk></devices></domain>",
        name, path);
    // The domain is defined but not started. That is enough for the tests: a reference from an
    // inactive definition already makes the seed volume count as shared.
    Domain domain = OwnDomain(*api_, api_->virDomainDefineXML(conn_.get(), xml.c_str()));
    ASSERT_TRUE(domain) << CaptureLibvirtError(*api_, "virDomainDefineXML").message();
    extra_domains_.push_back(name);
  }

  // The operation id is the same on every call in a process, so a test that deletes twice repeats
  // the id too.
  DeleteVMRequest GracefulRequest() {
    DeleteVMRequest request;
    request.operation_id = "op-delete-" + std::to_string(getpid());
    request.remove_managed_disks = true;
    return request;
  }

  ForceDeleteVMRequest ForceRequest() {
    ForceDeleteVMRequest request;
    request.operation_id = "op-force-" + std::to_string(getpid());
    // Names the operation id of GracefulRequest(). The backend accepts the request even when no
    // such deletion ran: AfterTheForceDeletionAndWithASeedPutBack sends it first and succeeds.
    request.prior_operation_id = "op-delete-" + std::to_string(getpid());
    request.remove_managed_disks = true;
    request.ack_data_loss = true;
    return request;
  }

  // Each call builds a new backend over the fixture's connection and traffic store. It receives
  // the raw connection pointer, so it must not be used after the fixture is gone.
  LibvirtBackend Backend() {
    return LibvirtBackend(*api_, conn_.get(), local_, traffic_, /*local_version=*/0, /*daemon_version=*/0);
  }

  const LibvirtApi* api_ = nullptr;
  // Closed with the fixture object, after TearDown. The domain and filter handles in the tests are
  // locals and are released before that.
  Connection conn_;
  std::string root_;
  bool pools_created_ = false;
  std::string network_;
  bool network_created_ = false;
  LocalConfig local_;
  std::shared_ptr<TrafficStore> traffic_;
  std::string uuid_;
  // Names a test adds once it has defined something beyond the VM; TearDown removes them even if
  // the test stops early.
  std::vector<std::string> extra_domains_;
  std::vector<std::string> extra_filters_;
};

TEST_F(DeleteVMLiveTest, EvidenceOfAStoppedManagedDomain) {
  Domain domain = OwnDomain(*api_, api_->virDomainLookupByUUIDString(conn_.get(), uuid_.c_str()));
  ASSERT_TRUE(domain);
  // The evidence below holds a hash of this text, so it must be the same view of the domain: the
  // stored configuration, not the live one.
  const std::string inactive_xml = *TakeLibvirtString(api_->virDomainGetXMLDesc(domain.get(), VIR_DOMAIN_XML_INACTIVE));
  Result<std::vector<std::string>> evidence =
      InspectDeleteDomainEvidence(Background(), *api_, conn_.get(), local_.nvram_directory, uuid_, domain.get());
  ASSERT_TRUE(evidence.has_value()) << evidence.error().message();
  // The whole list is compared, so the wording and the order of the entries both count. The
  // firmware file is absent because this guest has not been started.
  EXPECT_EQ(*evidence, (std::vector<std::string>{
                           "delete-domain-xml:" + Sha256Hex(inactive_xml),
                           "domain-nvram:" + NVRAMFile() + ":absent",
                           "managed-save:false",
                           "domain-snapshot-count:0",
                           "domain-checkpoint-count:0",
                           "network-filter-exclusive:" + NetworkFilterName(uuid_),
                       }));

  // The filter libvirt returns is the one the system defines.
  NetworkFilter filter =
      OwnNetworkFilter(*api_, api_->virNWFilterLookupByName(conn_.get(), NetworkFilterName(uuid_).c_str()));
  ASSERT_TRUE(filter);
  // A plain text comparison with the XML sent would not do: libvirt's dump carries additions such
  // as the filter's <uuid>.
  EXPECT_TRUE(ManagedFilterDocument(*TakeLibvirtString(api_->virNWFilterGetXMLDesc(filter.get(), 0)),
                                    NetworkFilterName(uuid_)));

  // A stopped domain has no job to wait for.
  LibvirtCleanupJobDomain jobs(*api_, domain.get());
  std::optional<std::vector<std::string>> job_evidence = InspectCleanupJobEvidence(jobs);
  ASSERT_TRUE(job_evidence.has_value());
  // The runtime state opens the list and a disk target closes it. Entries in between are not
  // checked.
  EXPECT_EQ(job_evidence->front(), "domain-runtime:inactive");
  EXPECT_EQ(job_evidence->back(), "disk-target:vda");

  // An upper-case UUID finds the same (absent) domain state.
  EXPECT_EQ(DeleteDomainAbsent(Background(), *api_, conn_.get(), uuid_).value_or(true), false);
  // A fresh UUID that no domain has, so this shows that the upper-case form is accepted and
  // answered instead of being refused as malformed.
  const std::string upper = AsciiUpper(FreshUuid());
  EXPECT_EQ(DeleteDomainAbsent(Background(), *api_, conn_.get(), upper).value_or(false), true);
}

TEST_F(DeleteVMLiveTest, GracefulDeleteOfAGuestIgnoringACPIThenForceDeleteThenRepeat) {
  Start();
  LibvirtBackend backend = Backend();

  // The blank guest ignores the power button: after the 30 s wait the
  // deletion needs force and has changed nothing else.
  Result<DeleteVMResult> graceful = backend.DeleteVM(Background(), uuid_, GracefulRequest());
  ASSERT_FALSE(graceful.has_value());
  EXPECT_EQ(CodeOf(graceful.error()), "force_required");
  // Not uncertain and yet not NotApplied: the result is known, while the error does not claim that
  // nothing was done.
  EXPECT_FALSE(operation::IsUncertain(graceful.error()));
  EXPECT_FALSE(NotApplied(graceful.error()));  // the ACPI request was sent
  EXPECT_TRUE(DomainRunning());
  EXPECT_TRUE(DeleteArtifactsAbsent(*api_, conn_.get(), local_, uuid_).value_or(true) == false);
  // libvirt made this file when the guest started; the forced deletion has to remove it.
  EXPECT_TRUE(fs::exists(NVRAMFile()));

  Result<DeleteVMResult> forced = backend.ForceDeleteVM(Background(), uuid_, ForceRequest());
  ASSERT_TRUE(forced.has_value()) << forced.error().message();
  EXPECT_TRUE(forced->deleted);
  EXPECT_TRUE(forced->managed_artifacts_absent);
  EXPECT_TRUE(forced->forced);

  // Every artifact is gone, by libvirt's word and on disk.
  EXPECT_FALSE(DomainDefined());
  EXPECT_FALSE(Virsh("vol-info --pool zarn-cloud-managed " + RootVolumeName(uuid_)).has_value());
  EXPECT_FALSE(Virsh("vol-info --pool zarn-cloud-seeds " + SeedVolumeName(uuid_)).has_value());
  EXPECT_FALSE(fs::exists(root_ + "/managed/" + RootVolumeName(uuid_)));
  EXPECT_FALSE(fs::exists(root_ + "/seed/" + SeedVolumeName(uuid_)));
  EXPECT_FALSE(Virsh("nwfilter-dumpxml " + NetworkFilterName(uuid_)).has_value());
  EXPECT_FALSE(fs::exists(NVRAMFile()));
  EXPECT_FALSE(traffic_->Contains(uuid_));
  EXPECT_EQ(DeleteArtifactsAbsent(*api_, conn_.get(), local_, uuid_).value_or(false), true);
  EXPECT_EQ(DeleteDomainAbsent(Background(), *api_, conn_.get(), uuid_).value_or(false), true);

  // A new deletion of the deleted VM succeeds again.
  Result<DeleteVMResult> repeated = backend.DeleteVM(Background(), uuid_, GracefulRequest());
  ASSERT_TRUE(repeated.has_value()) << repeated.error().message();
  EXPECT_TRUE(repeated->deleted);
  EXPECT_TRUE(repeated->managed_artifacts_absent);
  // The flag tells which kind of request was made: the VM was removed by force earlier, but this
  // deletion was not forced.
  EXPECT_FALSE(repeated->forced);
}

TEST_F(DeleteVMLiveTest, ARunningBlockJobBlocksTheDeletion) {
  Start();
  const std::string copy = root_ + "/copy.qcow2";
  // A block copy keeps mirroring after it has caught up, until it is aborted or pivoted, so the
  // job is still active for both deletions below. With --transient-job libvirt accepts the copy
  // for a persistent domain. The copy lies under root_, so TearDown removes it.
  Result<std::string> started = Virsh("blockcopy " + uuid_ + " vda " + ShellQuote(copy) + " --transient-job");
  ASSERT_TRUE(started.has_value()) << started.error().message();

  LibvirtBackend backend = Backend();
  Result<DeleteVMResult> graceful = backend.DeleteVM(Background(), uuid_, GracefulRequest());
  ASSERT_FALSE(graceful.has_value());
  EXPECT_EQ(CodeOf(graceful.error()), "cleanup_job_not_idle");
  EXPECT_EQ(MessageOf(graceful.error()), "domain cleanup is blocked by active or unreadable job state");
  // Unlike the force_required case, the refusal comes before the power button request, so nothing
  // at all has been applied.
  EXPECT_TRUE(NotApplied(graceful.error()));
  Result<DeleteVMResult> forced = backend.ForceDeleteVM(Background(), uuid_, ForceRequest());
  ASSERT_FALSE(forced.has_value());
  EXPECT_EQ(CodeOf(forced.error()), "cleanup_job_not_idle");
  EXPECT_TRUE(NotApplied(forced.error()));
  // The forced attempt was refused as well, so it must not have stopped the guest.
  EXPECT_TRUE(DomainRunning());
  EXPECT_TRUE(traffic_->Contains(uuid_));

  // Once the job is gone the forced deletion goes through.
  Result<std::string> aborted = Virsh("blockjob " + uuid_ + " vda --abort");
  ASSERT_TRUE(aborted.has_value()) << aborted.error().message();
  Result<DeleteVMResult> after = backend.ForceDeleteVM(Background(), uuid_, ForceRequest());
  ASSERT_TRUE(after.has_value()) << after.error().message();
  EXPECT_FALSE(DomainDefined());
}

TEST_F(DeleteVMLiveTest, SharedArtifactsRefuseTheDeletionBeforeAnyChange) {
  // Another filter that includes the VM's filter.
  const std::string referring = "zarn-delete-ref-" + std::to_string(getpid());
  const std::string filter_xml =
      "<filter name='" + referring + "' chain='root'><filterref filter='" + NetworkFilterName(uuid_) + "'/></filter>";
  NetworkFilter defined = OwnNetworkFilter(*api_, api_->virNWFilterDefineXML(conn_.get(), filter_xml.c_str()));
  ASSERT_TRUE(defined) << CaptureLibvirtError(*api_, "virNWFilterDefineXML").message();
  // Registered at once, so that TearDown removes this filter before the VM's filter, which libvirt
  // would otherwise refuse to undefine.
  extra_filters_.push_back(referring);

  LibvirtBackend backend = Backend();
  Result<DeleteVMResult> refused = backend.DeleteVM(Background(), uuid_, GracefulRequest());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(CodeOf(refused.error()), "managed_filter_shared");
  EXPECT_TRUE(NotApplied(refused.error()));
  EXPECT_EQ(OtherFilterReferencesFilter(*api_, conn_.get(), NetworkFilterName(uuid_)).value_or(false), true);
  (void)Virsh("nwfilter-undefine " + referring);
  // The referring filter has to be gone before the next part; otherwise the later deletions could
  // be refused for the filter and not for the seed volume.
  extra_filters_.clear();

  // The VM's own interface does not count unless nothing is excluded (its
  // UUID matched in any case); another domain's CD-ROM on the seed image does.
  const std::string upper = AsciiUpper(uuid_);
  EXPECT_EQ(OtherDomainUsesFilter(*api_, conn_.get(), NetworkFilterName(uuid_), uuid_).value_or(true), false);
  EXPECT_EQ(OtherDomainUsesFilter(*api_, conn_.get(), NetworkFilterName(uuid_), upper).value_or(true), false);
  EXPECT_EQ(OtherDomainUsesFilter(*api_, conn_.get(), NetworkFilterName(uuid_), "").value_or(false), true);
  // From here on the extra domain stays defined, so it blocks both forced deletions below.
  DefineDomainUsing(VolumePath("zarn-cloud-seeds", SeedVolumeName(uuid_)));
  refused = backend.ForceDeleteVM(Background(), uuid_, ForceRequest());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(CodeOf(refused.error()), "managed_disk_shared");
  EXPECT_EQ(MessageOf(refused.error()), "managed NoCloud seed volume is referenced by another domain");
  EXPECT_TRUE(NotApplied(refused.error()));
  EXPECT_TRUE(DomainDefined());

  // With the VM's domain gone, the clean-up itself refuses the shared seed
  // and leaves the later artifacts in place.
  ASSERT_TRUE(Virsh("undefine --nvram " + uuid_));
  Result<DeleteVMResult> cleanup = backend.ForceDeleteVM(Background(), uuid_, ForceRequest());
  ASSERT_FALSE(cleanup.has_value());
  EXPECT_EQ(CodeOf(cleanup.error()), "managed_disk_shared");
  EXPECT_EQ(MessageOf(cleanup.error()), "managed NoCloud cleanup volume is referenced by a domain");
  // Uncertain, in contrast to the refusals above: the root volume was already deleted when the
  // seed volume was refused, as the next check shows.
  EXPECT_TRUE(operation::IsUncertain(cleanup.error()));
  EXPECT_FALSE(Virsh("vol-info --pool zarn-cloud-managed " + RootVolumeName(uuid_)).has_value());
  // The filter and the traffic entry come after the seed volume in the clean-up order, the same
  // order as the step list in StoppedVMDeletionPlanFollowsTheHost.
  EXPECT_TRUE(Virsh("nwfilter-dumpxml " + NetworkFilterName(uuid_)).has_value());
  EXPECT_TRUE(traffic_->Contains(uuid_));
}

TEST_F(DeleteVMLiveTest, ArtifactEdgesAndAnUpperCaseUuid) {
  std::string hex = uuid_;
  // Without its four dashes the 36-character UUID becomes 32 hex digits, the form the volume name
  // needs for the deletion to count the volume as this VM's.
  std::erase(hex, '-');
  const std::string snapshot = "vsnap-" + hex + "-" + std::string(32, 'a') + ".qcow2";
  LibvirtBackend backend = Backend();
  Domain domain = OwnDomain(*api_, api_->virDomainLookupByUUIDString(conn_.get(), uuid_.c_str()));
  ASSERT_TRUE(domain);
  // The metadata is read while the domain is defined, because the validation below takes it as an
  // argument.
  Result<ManagedDomain> managed = RequireManagedDomain(*api_, domain.get());
  ASSERT_TRUE(managed.has_value()) << managed.error().message();

  // A root volume the metadata names but the pool no longer holds is
  // skipped.
  ASSERT_TRUE(Virsh("vol-delete --pool zarn-cloud-managed " + RootVolumeName(uuid_)));
  // Called directly, since a whole deletion that passed this check would go on to remove the VM
  // that the rest of the test needs.
  Result<void> checked = ValidateDeleteVMArtifacts(Background(), *api_, conn_.get(), uuid_, managed->metadata);
  EXPECT_TRUE(checked.has_value()) << checked.error().message();

  // A VM-owned volume that is not qcow2 refuses the deletion.
  ASSERT_TRUE(Virsh("vol-create-as zarn-cloud-managed " + snapshot + " 1M --format raw"));
  Result<DeleteVMResult> refused = backend.DeleteVM(Background(), uuid_, GracefulRequest());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(CodeOf(refused.error()), "invalid_qcow2_volume");
  EXPECT_TRUE(NotApplied(refused.error()));
  // The raw volume has to go first because its name is taken. The qcow2 one that replaces it no
  // longer blocks the deletion, and the end of the test checks that it was removed.
  ASSERT_TRUE(Virsh("vol-delete --pool zarn-cloud-managed " + snapshot));
  ASSERT_TRUE(Virsh("vol-create-as zarn-cloud-managed " + snapshot + " 1M --format qcow2"));

  // A filter that is not the system's document is never touched. (A filter
  // is redefined under its libvirt UUID.)
  const std::string current = Virsh("nwfilter-dumpxml " + NetworkFilterName(uuid_)).value_or("");
  const size_t uuid_at = current.find("<uuid>");
  ASSERT_NE(uuid_at, std::string::npos) << current;
  // The 7 is the length of "</uuid>", so the cut includes the closing tag. With the opening tag at
  // 30 and a 36-character UUID, the closing tag is at 72 and the length is 72 + 7 - 30 = 49.
  const std::string filter_uuid = current.substr(uuid_at, current.find("</uuid>") + 7 - uuid_at);
  // Puts the <uuid> element right after the first '>', so the text must begin with the <filter>
  // tag. libvirt refuses to define an existing filter name under another UUID.
  auto with_uuid = [&](const std::string& xml) {
    return xml.substr(0, xml.find('>') + 1) + filter_uuid + xml.substr(xml.find('>') + 1);
  };
  // The name is right and libvirt accepts the document, so the refusal below must come from the
  // filter's contents.
  const std::string foreign = with_uuid("<filter name='" + NetworkFilterName(uuid_) +
                                        "' chain='root'><filterref filter='clean-traffic'/>"
                                        "<filterref filter='clean-traffic'/></filter>");
  NetworkFilter redefined = OwnNetworkFilter(*api_, api_->virNWFilterDefineXML(conn_.get(), foreign.c_str()));
  ASSERT_TRUE(redefined) << CaptureLibvirtError(*api_, "virNWFilterDefineXML").message();
  refused = backend.DeleteVM(Background(), uuid_, GracefulRequest());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(CodeOf(refused.error()), "managed_filter_invalid");
  EXPECT_TRUE(NotApplied(refused.error()));
  Result<std::string> filter = BuildPlatformFilterXML(NetworkFilterName(uuid_), SmtpPolicy());
  ASSERT_TRUE(filter.has_value());
  // Puts the system's document back; with the foreign one in place the forced deletion at the end
  // would be refused too.
  redefined = OwnNetworkFilter(*api_, api_->virNWFilterDefineXML(conn_.get(), with_uuid(*filter).c_str()));
  ASSERT_TRUE(redefined) << CaptureLibvirtError(*api_, "virNWFilterDefineXML").message();

  // A directory where the firmware variables file belongs.
  fs::create_directory(NVRAMFile());
  Result<std::vector<std::string>> evidence =
      InspectDeleteDomainEvidence(Background(), *api_, conn_.get(), local_.nvram_directory, uuid_, domain.get());
  ASSERT_FALSE(evidence.has_value());
  EXPECT_EQ(CodeOf(evidence.error()), "managed_nvram_invalid");
  EXPECT_EQ(MessageOf(evidence.error()), "managed firmware cleanup target is invalid");
  // Removes the directory, which is empty, so that a regular file can take the name below.
  fs::remove(NVRAMFile());

  // An upper-case UUID deletes the snapshot volume and both firmware
  // variables names.
  const std::string upper = AsciiUpper(uuid_);
  const std::string upper_nvram = local_.nvram_directory + "/" + upper + "_VARS.fd";
  // Written by hand because no start has created them. Linux file names are case-sensitive, so the
  // two spellings are two files and both have to go.
  std::ofstream(NVRAMFile()) << "vars";
  std::ofstream(upper_nvram) << "vars";
  Result<DeleteVMResult> forced = backend.ForceDeleteVM(Background(), upper, ForceRequest());
  ASSERT_TRUE(forced.has_value()) << forced.error().message();
  EXPECT_FALSE(DomainDefined());
  EXPECT_FALSE(Virsh("vol-info --pool zarn-cloud-managed " + snapshot).has_value());
  EXPECT_FALSE(fs::exists(NVRAMFile()));
  EXPECT_FALSE(fs::exists(upper_nvram));
  // The entry was stored under the lower-case UUID, so the deletion must find it from the
  // upper-case one.
  EXPECT_FALSE(traffic_->Contains(uuid_));
}

}  // namespace
}  // namespace zarn::hypervisor

namespace zarn::hypervisor {
namespace {

// ---- the operation inspection of the same VM ----

class InspectOperationLiveTest : public DeleteVMLiveTest {
 protected:
  // Describes a failed operation that may have taken effect, the case in which an inspection has
  // to look at the host. Tests vary the action and the error code and change other fields on the
  // returned copy.
  operation::Record RecordOf(std::string action, std::string code = "boom") {
    operation::Record record;
    record.operation_id = "op-inspect-" + std::to_string(getpid());
    record.resource_id = uuid_;
    record.action = std::move(action);
    record.fingerprint = "fingerprint";
    record.state = "failed";
    record.effect_may_have_applied = true;
    record.error = operation::PublicError{std::move(code), "it failed"};
    return record;
  }

  // Uses EXPECT because ASSERT cannot be used in a method that returns a value. After a failure
  // the caller gets a default inspection, and its own checks then run on that.
  OperationInspection Inspect(const operation::Record& record) {
    Result<OperationInspection> inspection = Backend().InspectOperation(Background(), record);
    EXPECT_TRUE(inspection.has_value()) << record.action << ": " << inspection.error().message();
    return inspection.value_or(OperationInspection{});
  }
};

TEST_F(InspectOperationLiveTest, RunningVMCreationPowerAndDeletion) {
  // Autostart has to be on before the first reconciliation: a VM without it does not count as
  // completely created, as the second one shows.
  ASSERT_TRUE(Virsh("autostart " + uuid_));
  Start();
  // The created VM reads back complete and running.
  Domain domain = OwnDomain(*api_, api_->virDomainLookupByUUIDString(conn_.get(), uuid_.c_str()));
  ASSERT_TRUE(domain);
  Result<OperationEvidence> created = ReconcileCreatedVM(*api_, conn_.get(), domain.get());
  ASSERT_TRUE(created.has_value()) << created.error().message();
  EXPECT_TRUE(created->concluded && created->succeeded);
  EXPECT_NE(created->result.find("\"uuid\":\"" + uuid_ + "\""), std::string::npos) << created->result;
  EXPECT_NE(created->result.find("\"status\":\"running\""), std::string::npos) << created->result;
  // Autostart off (with virsh): not complete, never a failure.
  ASSERT_TRUE(Virsh("autostart --disable " + uuid_));
  Result<OperationEvidence> incomplete = ReconcileCreatedVM(*api_, conn_.get(), domain.get());
  ASSERT_TRUE(incomplete.has_value());
  EXPECT_FALSE(incomplete->concluded);

  // A creation or power action that may have applied stays inconclusive:
  // only the record's status may call it applied.
  for (const char* action : {"create-vm", "power-start", "power-shutdown"}) {
    const OperationInspection inspection = Inspect(RecordOf(action));
    EXPECT_EQ(inspection.outcome, "uncertain") << action;
    EXPECT_EQ(inspection.effect_resolution, "inconclusive") << action;
    // No clean-up is offered although the VM's volumes and filter exist, since these actions may
    // well have succeeded.
    EXPECT_FALSE(inspection.cleanup.available) << action;
  }

  // Deletions of a running domain are settled by the record.
  EXPECT_EQ(Inspect(RecordOf("delete-vm", "force_required")).error_code, "force_required");
  // The domain is still running, so the code follows from the record: "force_required" is passed
  // on, the ambiguous shutdown becomes unconfirmed, and a forced deletion reports the domain as
  // still active whatever its recorded code.
  EXPECT_EQ(Inspect(RecordOf("delete-vm", "graceful_shutdown_ambiguous")).error_code, "graceful_shutdown_unconfirmed");
  EXPECT_EQ(Inspect(RecordOf("force-delete-vm")).error_code, "force_delete_unconfirmed_active");
}

TEST_F(InspectOperationLiveTest, StoppedVMDeletionPlanFollowsTheHost) {
  Start();
  ASSERT_TRUE(Virsh("destroy " + uuid_));  // the firmware variables file now exists
  // A power-off that may have applied, with the domain now shut off, stays
  // inconclusive; so does a start still dispatching.
  operation::Record dispatching = RecordOf("power-start");
  // An operation still under way has neither an effect flag nor an error yet, so both are reset
  // from what RecordOf() filled in.
  dispatching.state = "dispatching";
  dispatching.effect_may_have_applied = false;
  dispatching.error.reset();
  for (const operation::Record& power : {RecordOf("power-destroy"), dispatching}) {
    const OperationInspection inspection = Inspect(power);
    EXPECT_EQ(inspection.summary_code, "evidence_incomplete") << power.action;
    EXPECT_EQ(inspection.effect_resolution, "inconclusive") << power.action;
  }
  const operation::Record record = RecordOf("delete-vm");
  const OperationInspection first = Inspect(record);
  EXPECT_EQ(first.summary_code, "cleanup_required");
  EXPECT_EQ(first.effect_resolution, "partial");
  ASSERT_TRUE(first.cleanup.available);
  // All six steps appear because every artifact exists, the firmware file thanks to the earlier
  // start. If the list were missing, the empty fallback would fail the comparison.
  EXPECT_EQ(first.cleanup.steps.value_or(std::vector<std::string>{}),
            (std::vector<std::string>{"undefine_domain", "delete_managed_volumes", "delete_seed_volume",
                                      "undefine_network_filter", "delete_nvram", "remove_traffic_state"}));
  EXPECT_EQ(first.cleanup.plan_id.size(), 64u);
  // With nothing changed on the host, a second inspection gives the same id, so the difference
  // found after the resize can be put down to the resize.
  EXPECT_EQ(Inspect(record).cleanup.plan_id, first.cleanup.plan_id);

  // A grown seed volume changes its XML, so the plan id.
  ASSERT_TRUE(Virsh("vol-resize --pool zarn-cloud-seeds " + SeedVolumeName(uuid_) + " 2M"));
  const std::string resized = Inspect(record).cleanup.plan_id;
  EXPECT_NE(resized, first.cleanup.plan_id);
  // An empty id, as from a failed inspection, would also differ from the first one.
  EXPECT_NE(resized, "");

  // Another domain using the seed refuses the plan.
  DefineDomainUsing(VolumePath("zarn-cloud-seeds", SeedVolumeName(uuid_)));
  // Calls the backend directly because Inspect() treats an error as a test failure, and here the
  // error is expected.
  Result<OperationInspection> shared = Backend().InspectOperation(Background(), record);
  ASSERT_FALSE(shared.has_value());
  EXPECT_EQ(CodeOf(shared.error()), "managed_disk_shared");
}

TEST_F(InspectOperationLiveTest, AfterTheForceDeletionAndWithASeedPutBack) {
  // This guest has not been started, so the forced deletion starts from a shut-off domain.
  Result<DeleteVMResult> forced = Backend().ForceDeleteVM(Background(), uuid_, ForceRequest());
  ASSERT_TRUE(forced.has_value()) << forced.error().message();

  // Deletion done: nothing to clean up.
  const OperationInspection deleted = Inspect(RecordOf("force-delete-vm"));
  EXPECT_FALSE(deleted.cleanup.available);
  // The record's own "boom" does not come through: with everything gone, the deletion counts as
  // done.
  EXPECT_EQ(deleted.error_code, "");
  // A creation of the same UUID is proven absent.
  const OperationInspection absent = Inspect(RecordOf("create-vm"));
  EXPECT_EQ(absent.outcome, "failed");
  EXPECT_EQ(absent.summary_code, "operation_failed");
  EXPECT_EQ(absent.effect_resolution, "not_applied");
  EXPECT_EQ(absent.error_code, "creation_absent");
  // Compared as text, so the order of the keys and the lack of spaces count as well.
  EXPECT_EQ(absent.effect_projection.text, R"({"creation_absent":true,"managed_artifacts_absent":true})");

  // A seed volume put back with virsh: a plan again, and the creation is no
  // longer proven absent.
  ASSERT_TRUE(Virsh("vol-create-as zarn-cloud-seeds " + SeedVolumeName(uuid_) + " 1M --format raw"));
  const OperationInspection leftover = Inspect(RecordOf("delete-vm"));
  ASSERT_TRUE(leftover.cleanup.available);
  // The steps for the domain, the root volume, the filter and the firmware file drop out because
  // those are gone. The traffic step stays in the plan even though the forced deletion has already
  // been through.
  EXPECT_EQ(leftover.cleanup.steps.value_or(std::vector<std::string>{}),
            (std::vector<std::string>{"delete_seed_volume", "remove_traffic_state"}));
  const OperationInspection creation = Inspect(RecordOf("create-vm"));
  // One leftover artifact is enough to turn the proven absence back into an open question.
  EXPECT_EQ(creation.outcome, "uncertain");
  EXPECT_EQ(creation.error_code, "");
}

}  // namespace
}  // namespace zarn::hypervisor
