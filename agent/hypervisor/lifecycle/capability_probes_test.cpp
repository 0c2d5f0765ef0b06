/*
 * Checks the capability probes in three layers: feature derivation, file-system probes and XML
 * predicates on plain inputs, then the libvirt probes against a FakeHost, then the whole report on
 * a host where each check passes. Many cases start from a fully good input and spoil one thing, so
 * a wrong answer points at one condition. Checks are compared as text through Describe, which
 * covers availability and reason together. The libvirt fixtures also require that no handle is
 * left open at the end of a test; loops that replace the host have to check this themselves before
 * each replacement.
 */
#include "agent/hypervisor/lifecycle/capability_probes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/binding.h"
#include "testing/libvirt/fake_host.h"

namespace zarn::hypervisor {
namespace {

using testing::FakeError;
using testing::FakeHost;
using testing::FakePool;

// The "clean-traffic" filter as libvirt ships it (shortened).
std::string CleanTrafficXml(const std::string& name = "clean-traffic") {
  // The name goes into the root's attribute, so the same helper makes the valid document and one
  // that names a different filter.
  return "<filter name='" + name +
         "' chain='root'><uuid>4a4a2f4e-0000-4000-8000-000000000001</uuid>"
         "<filterref filter='no-mac-spoofing'/><filterref filter='no-ip-spoofing'/></filter>";
}

// The feature flags as their JSON text, for whole-set comparisons.
std::string Json(const FeatureSet& features) { return json::Encode(features).value_or("encode failed"); }

// An available check prints no reason, so a reason left behind on it would go unnoticed here.
std::string Describe(const CapabilityCheck& check) {
  return check.available ? "available" : "not available: " + check.reason;
}

// A fresh directory under the system temporary directory, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zarn-probes-XXXXXX").string();
    // mkdtemp overwrites the XXXXXX in place, which is why it gets the writable buffer of a local
    // string. The result is copied into path_ before that string goes away.
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The temporary stream is closed at the end of the statement, so the content is on file before a
// probe opens it. Empty content still creates the file, with 0 bytes.
void WriteFile(const std::string& path, const std::string& content) { std::ofstream(path) << content; }

// ---- features ----

CapabilityPrerequisites AllPrerequisites() {
  // Positional: one true for each of the 14 flags in their declared order. A flag added to the
  // struct without another true here would silently stay false.
  return CapabilityPrerequisites{true, true, true, true, true, true, true, true, true, true, true, true, true, true};
}

TEST(CapabilityPrerequisitesTest, EverythingAvailableOffersAllButSecureBoot) {
  // The 15 flags joined below are the whole set apart from secure_boot, which stays off even with
  // all prerequisites met.
  const FeatureSet features = AllPrerequisites().Features();
  EXPECT_TRUE(features.create_vm && features.delete_vm && features.power && features.resources &&
              features.settings && features.network && features.reinstall && features.snapshots &&
              features.firewall && features.rescue && features.metrics && features.console && features.templates &&
              features.user_iso && features.uefi);
  EXPECT_FALSE(features.secure_boot);
}

TEST(CapabilityPrerequisitesTest, NothingAvailableLeavesPowerMetricsAndConsole) {
  const FeatureSet features = CapabilityPrerequisites{}.Features();
  // Starts from a default set and turns on three flags. Comparing the JSON of both sides also
  // catches a feature that is on without being named here.
  FeatureSet expected;
  expected.power = expected.metrics = expected.console = true;
  EXPECT_EQ(Json(features), Json(expected));
}

TEST(CapabilityPrerequisitesTest, MissingPrerequisitesTurnOffTheirFeatures) {
  struct Case {
    const char* name;
    // A pointer to member, so that the table can name the flag the loop clears.
    bool CapabilityPrerequisites::*missing;
    std::vector<bool FeatureSet::*> off;  // every other feature stays on
  };
  using P = CapabilityPrerequisites;
  using F = FeatureSet;
  // One row for each of the 14 prerequisites. Indirect losses are listed too: without the firmware
  // loader uefi goes off, and creation and reinstall go with it because they need uefi.
  const std::vector<Case> cases = {
      {"firmware loader", &P::firmware_loader, {&F::uefi, &F::create_vm, &F::reinstall}},
      {"variables template", &P::firmware_nvram_template, {&F::uefi, &F::create_vm, &F::reinstall}},
      {"variables directory", &P::nvram_directory, {&F::uefi, &F::create_vm, &F::reinstall}},
      {"q35 uefi", &P::q35_uefi, {&F::uefi, &F::create_vm, &F::reinstall}},
      {"nwfilter", &P::nwfilter_api, {&F::create_vm, &F::reinstall, &F::network, &F::firewall}},
      {"seed pool",
       &P::seed_pool,
       {&F::create_vm, &F::reinstall, &F::delete_vm, &F::settings, &F::network, &F::rescue}},
      {"managed pool", &P::managed_pool, {&F::create_vm, &F::reinstall, &F::delete_vm, &F::resources, &F::snapshots}},
      {"template pool", &P::template_pool, {&F::create_vm, &F::reinstall, &F::templates}},
      {"user iso pool", &P::user_iso_pool, {&F::user_iso}},
      {"rescue pool", &P::rescue_pool, {&F::rescue}},
      {"snapshot pool", &P::snapshot_pool, {&F::snapshots}},
      {"live backup", &P::live_backup, {&F::snapshots}},
      {"network selectors", &P::network_selectors, {&F::create_vm, &F::reinstall, &F::network}},
      {"storage configuration",
       &P::storage_configuration,
       {&F::create_vm, &F::reinstall, &F::delete_vm, &F::resources, &F::settings, &F::network, &F::snapshots,
        &F::rescue, &F::templates, &F::user_iso}},
  };
  // The 15 features that can be on; secure_boot is checked apart. A new feature has to be added
  // here, or the loop below will not look at it.
  const std::vector<bool F::*> all = {&F::create_vm, &F::delete_vm, &F::power,     &F::resources, &F::settings,
                                      &F::network,   &F::reinstall, &F::snapshots, &F::firewall,  &F::rescue,
                                      &F::metrics,   &F::console,   &F::templates, &F::user_iso,  &F::uefi};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh full set for each row, so that the flag cleared for one row does not carry over into
    // the next.
    CapabilityPrerequisites prerequisites = AllPrerequisites();
    prerequisites.*c.missing = false;
    const FeatureSet features = prerequisites.Features();
    for (bool F::*flag : all) {
      // Works in both directions: a listed feature must be off and an unlisted one must be on, so
      // a dependency too many fails as well as one too few.
      const bool expected_off = std::find(c.off.begin(), c.off.end(), flag) != c.off.end();
      // Pointers to members have no printable name, so the message gives the position in `all`:
      // index 5 is network.
      EXPECT_EQ(features.*flag, !expected_off) << "flag index " << (std::find(all.begin(), all.end(), flag) - all.begin());
    }
    EXPECT_FALSE(features.secure_boot);
  }
}

// ---- file-system probes ----

TEST(ProbeReadableRegularFileTest, Table) {
  TempDir dir;
  WriteFile(dir.Join("loader.fd"), "firmware");
  WriteFile(dir.Join("empty.fd"), "");
  std::filesystem::create_directory(dir.Join("directory"));
  std::filesystem::create_symlink(dir.Join("loader.fd"), dir.Join("link.fd"));
  std::filesystem::create_symlink(dir.Join("empty.fd"), dir.Join("link-to-empty.fd"));
  // The target need not exist for the link to be made. Opening it then fails, which gives the same
  // code as a missing file.
  std::filesystem::create_symlink(dir.Join("missing.fd"), dir.Join("dangling.fd"));
  struct Case {
    std::string path;
    std::string expected;
  };
  // A directory and /dev/null both open for reading, so it is the file type, looked at after
  // opening, that refuses them. The link to the empty file shows that the size is taken from the
  // target and not from the link.
  const std::vector<Case> cases = {
      {"", "not available: not_configured"},
      {" \t\n", "not available: not_configured"},
      {dir.Join("missing.fd"), "not available: not_readable"},
      {dir.Join("dangling.fd"), "not available: not_readable"},
      {dir.Join("empty.fd"), "not available: invalid_resource"},
      {dir.Join("link-to-empty.fd"), "not available: invalid_resource"},
      {dir.Join("directory"), "not available: invalid_resource"},
      {"/dev/null", "not available: invalid_resource"},
      {dir.Join("loader.fd"), "available"},
      {dir.Join("link.fd"), "available"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Describe(ProbeReadableRegularFile(c.path)), c.expected) << c.path;
  }
}

// Opening a FIFO for reading normally blocks until some process opens it for writing, and here
// none does.
TEST(ProbeReadableRegularFileTest, AFifoIsRefusedWithoutWaitingForAWriter) {
  TempDir dir;
  const std::string fifo = dir.Join("loader.fd");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Runs on its own thread so that a blocked open can be noticed. The lambda refers to `fifo`, so
  // the thread must end before this scope does; the future of std::async waits for it when
  // destroyed.
  std::future<CapabilityCheck> probe = std::async(std::launch::async, [&] { return ProbeReadableRegularFile(fifo); });
  // Five seconds is only the limit for a hanging probe; one that does not block finishes at once.
  if (probe.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    // Unblock the stuck open so the test can end, then fail.
    int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    ADD_FAILURE() << "the probe waited for a writer";
    // The writer stays open until the probe has returned, so that the reader is released before
    // the FIFO loses its other end.
    probe.wait();
    // A non-blocking open for writing fails when no reader is there, for example if the probe
    // finished just after the deadline.
    if (writer >= 0) close(writer);
    // The failure is already recorded, so the late answer is not compared.
    return;
  }
  EXPECT_EQ(Describe(probe.get()), "not available: invalid_resource");
}

TEST(ProbeExistingDirectoryTest, Table) {
  TempDir dir;
  WriteFile(dir.Join("file"), "x");
  std::filesystem::create_directory(dir.Join("nvram"));
  // A link to a directory is accepted here. The role pools are stricter and refuse one, as the
  // RolePool test shows.
  std::filesystem::create_symlink(dir.Join("nvram"), dir.Join("link"));
  struct Case {
    std::string path;
    std::string expected;
  };
  // A missing path is "unavailable" here, where the probe for regular files says "not_readable". A
  // path that exists but is a plain file is "invalid_resource" in place of either.
  const std::vector<Case> cases = {
      {"", "not available: not_configured"},
      {"   ", "not available: not_configured"},
      {dir.Join("missing"), "not available: unavailable"},
      {dir.Join("file"), "not available: invalid_resource"},
      {dir.Join("nvram"), "available"},
      {dir.Join("link"), "available"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Describe(ProbeExistingDirectory(c.path)), c.expected) << c.path;
  }
}

// ---- document predicates ----

TEST(SnapshotStoragePoolXmlSupportedTest, Table) {
  struct Case {
    std::string xml;
    bool supported;
  };
  // The target is judged after trimming and cleaning: "  /srv//managed/ \n" becomes "/srv/managed"
  // and passes, while "/srv/.." becomes "/" and is refused. The volume document has a fitting type
  // and path and fails on its root element alone.
  const std::vector<Case> cases = {
      {testing::PoolXml("p", "/srv/managed"), true},
      {testing::PoolXml("p", "/srv/managed", "fs"), true},
      {testing::PoolXml("p", "/srv/managed", "netfs"), true},
      {testing::PoolXml("p", "  /srv//managed/ \n"), true},
      {testing::PoolXml("p", "/srv/managed", "logical"), false},
      {testing::PoolXml("p", "/srv/managed", "rbd"), false},
      {testing::PoolXml("p", "/"), false},
      {testing::PoolXml("p", "/srv/.."), false},
      {testing::PoolXml("p", "srv/managed"), false},
      {testing::PoolXml("p", "   "), false},
      {"<pool type='dir'><name>p</name></pool>", false},
      {"<volume type='dir'><target><path>/srv</path></target></volume>", false},
      {"<pool type='dir'", false},
  };
  for (const Case& c : cases) EXPECT_EQ(SnapshotStoragePoolXmlSupported(c.xml), c.supported) << c.xml;
}

TEST(CleanTrafficFilterXmlValidTest, Table) {
  EXPECT_TRUE(CleanTrafficFilterXmlValid(CleanTrafficXml()));
  EXPECT_FALSE(CleanTrafficFilterXmlValid(CleanTrafficXml("no-ip-spoofing")));
  // A filter without a name attribute is refused like one with the wrong name.
  EXPECT_FALSE(CleanTrafficFilterXmlValid("<filter chain='root'/>"));
  // The root element has to be "filter" itself; the right name on a different element does not
  // count.
  EXPECT_FALSE(CleanTrafficFilterXmlValid("<filterbinding name='clean-traffic'/>"));
  EXPECT_FALSE(CleanTrafficFilterXmlValid("<filter name='clean-traffic'"));
  EXPECT_FALSE(CleanTrafficFilterXmlValid(""));
}

// The second loader in DomainCaps below, after a similar path ending in ".ms.fd", so finding it
// takes an exact search past the first entry.
constexpr const char* kLoader = "/usr/share/OVMF/OVMF_CODE_4M.fd";

// Domain capabilities as libvirt 9 writes them for q35 on KVM (trimmed).
std::string DomainCaps() {
  // Line breaks and indentation matter: several cases below cut out text that spans lines, and
  // they stop matching if this layout changes.
  return R"(<domainCapabilities>
  <path>/usr/bin/qemu-system-x86_64</path>
  <domain>kvm</domain>
  <machine>pc-q35-7.2</machine>
  <arch>x86_64</arch>
  <vcpu max='255'/>
  <iothreads supported='yes'/>
  <os supported='yes'>
    <enum name='firmware'>
      <value>efi</value>
    </enum>
    <loader supported='yes'>
      <value>/usr/share/OVMF/OVMF_CODE_4M.ms.fd</value>
      <value>/usr/share/OVMF/OVMF_CODE_4M.fd</value>
      <enum name='type'>
        <value>rom</value>
        <value>pflash</value>
      </enum>
      <enum name='readonly'>
        <value>yes</value>
        <value>no</value>
      </enum>
      <enum name='secure'>
        <value>yes</value>
        <value>no</value>
      </enum>
    </loader>
  </os>
  <cpu>
    <mode name='host-passthrough' supported='yes'>
      <enum name='hostPassthroughMigratable'>
        <value>on</value>
        <value>off</value>
      </enum>
    </mode>
    <mode name='maximum' supported='yes'/>
  </cpu>
  <features>
    <gic supported='no'/>
    <vmcoreinfo supported='yes'/>
    <backup supported='yes'/>
    <sev supported='no'/>
  </features>
</domainCapabilities>
)";
}

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  // Finds the first occurrence only, so `from` has to be long enough to pick the intended place.
  const size_t at = text.find(from);
  // Text that is not found fails the test. Otherwise the document would stay unchanged and the
  // case would no longer test what its name says. EXPECT is used because ASSERT cannot return from
  // a function with a result.
  EXPECT_NE(at, std::string::npos) << from;
  // replace throws when given npos as a position, so a failed search skips it and returns the text
  // as it came.
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(DomainCapsSupportQ35UefiTest, NeedsEveryCondition) {
  EXPECT_TRUE(DomainCapsSupportQ35Uefi(DomainCaps(), kLoader));
  // The machine name is expected to match whatever its letter case.
  EXPECT_TRUE(DomainCapsSupportQ35Uefi(Replaced(DomainCaps(), "pc-q35-7.2", "PC-Q35-7.2"), kLoader));
  struct Case {
    const char* name;
    std::string xml;
    std::string loader;
  };
  const std::string caps = DomainCaps();
  // Each case spoils one condition of a document that otherwise passes. The "secure only" text
  // runs on to the closing loader tag, because the same yes and no pair also stands in the
  // readonly list, which comes first. The wrong root replaces both tags, so that the document
  // still parses and is refused for its name.
  const std::vector<Case> cases = {
      {"loader not listed", caps, "/usr/share/seabios/bios-256k.bin"},
      {"loader only as a prefix", caps, "/usr/share/OVMF/OVMF_CODE_4M"},
      {"empty loader", caps, ""},
      {"qemu domain", Replaced(caps, "<domain>kvm</domain>", "<domain>qemu</domain>"), kLoader},
      {"other arch", Replaced(caps, "<arch>x86_64</arch>", "<arch>aarch64</arch>"), kLoader},
      {"i440fx machine", Replaced(caps, "pc-q35-7.2", "pc-i440fx-7.2"), kLoader},
      {"os unsupported", Replaced(caps, "<os supported='yes'>", "<os supported='no'>"), kLoader},
      {"loader unsupported", Replaced(caps, "<loader supported='yes'>", "<loader supported='no'>"), kLoader},
      {"no pflash", Replaced(caps, "<value>pflash</value>", ""), kLoader},
      {"no read-only", Replaced(caps, "<enum name='readonly'>\n        <value>yes</value>", "<enum name='readonly'>"),
       kLoader},
      {"secure only", Replaced(caps, "<value>yes</value>\n        <value>no</value>\n      </enum>\n    </loader>",
                               "<value>yes</value></enum></loader>"),
       kLoader},
      {"no host-passthrough", Replaced(caps, "host-passthrough", "host-model"), kLoader},
      {"host-passthrough unsupported",
       Replaced(caps, "<mode name='host-passthrough' supported='yes'>", "<mode name='host-passthrough' supported='no'>"),
       kLoader},
      {"not a capabilities document", Replaced(Replaced(caps, "<domainCapabilities>", "<capabilities>"),
                                               "</domainCapabilities>", "</capabilities>"),
       kLoader},
      {"not XML", "<domainCapabilities>", kLoader},
  };
  for (const Case& c : cases) EXPECT_FALSE(DomainCapsSupportQ35Uefi(c.xml, c.loader)) << c.name;
}

TEST(DomainCapsSupportLiveBackupTest, Table) {
  EXPECT_TRUE(DomainCapsSupportLiveBackup(DomainCaps()));
  EXPECT_FALSE(DomainCapsSupportLiveBackup(Replaced(DomainCaps(), "<backup supported='yes'/>", "<backup supported='no'/>")));
  // A capabilities document that does not mention backup counts as one that says no.
  EXPECT_FALSE(DomainCapsSupportLiveBackup(Replaced(DomainCaps(), "<backup supported='yes'/>", "")));
  // Elements left open make the document unparsable, which must yield false and not an error.
  EXPECT_FALSE(DomainCapsSupportLiveBackup("<domainCapabilities><features>"));
}

// ---- libvirt probes against the fakes ----

class LibvirtProbeTest : public ::testing::Test {
 protected:
  // Every probe releases every handle it took.
  void TearDown() override { EXPECT_EQ(host().LiveHandles(), 0); }

  FakeHost& host() { return *host_; }
  // A new empty host in place of the current one, for the next case.
  FakeHost& ResetHost() {
    // References and handles taken from the previous host are dead after this. TearDown sees only
    // the last host, so a loop has to check LiveHandles for each case before the next reset.
    host_.reset();
    return host_.emplace();
  }
  const LibvirtApi& Api() { return host_->Api(); }
  virConnectPtr Conn() { return host_->Connection(); }

 private:
  // Built in place with the fixture, so host() is valid before any SetUp runs.
  std::optional<FakeHost> host_{std::in_place};
};

TEST_F(LibvirtProbeTest, DomainCapabilitiesAreAskedForQ35OnKvm) {
  host().domain_capabilities = DomainCaps();
  DomainCapabilityChecks checks = ProbeDomainCapabilities(Api(), Conn(), kLoader);
  EXPECT_EQ(Describe(checks.q35_uefi), "available");
  EXPECT_EQ(Describe(checks.live_backup), "available");
  // The arguments of the call as text: a null emulator path, which asks for the default one, then
  // architecture, machine, virtualisation type and flags 0.
  EXPECT_EQ(host().domain_capabilities_arguments, "(null)|x86_64|q35|kvm|0");

  // The SeaBIOS loader the test guests use is not among the loaders.
  checks = ProbeDomainCapabilities(Api(), Conn(), "/usr/share/seabios/bios-256k.bin");
  EXPECT_EQ(Describe(checks.q35_uefi), "not available: unsupported");
  // The two checks are judged apart: an unlisted loader does not affect backup, though both come
  // from the same document.
  EXPECT_EQ(Describe(checks.live_backup), "available");

  // With no document to read, both checks say "unsupported" where other probes say "unavailable"
  // for a failed call.
  host().domain_capabilities.reset();
  checks = ProbeDomainCapabilities(Api(), Conn(), kLoader);
  EXPECT_EQ(Describe(checks.q35_uefi), "not available: unsupported");
  EXPECT_EQ(Describe(checks.live_backup), "not available: unsupported");
}

TEST_F(LibvirtProbeTest, SnapshotStoragePool) {
  // A blank name has its own code, "not_configured", and is not treated as a pool that could not
  // be found.
  EXPECT_EQ(Describe(ProbeSnapshotStoragePool(Api(), Conn(), " ")), "not available: not_configured");
  EXPECT_EQ(Describe(ProbeSnapshotStoragePool(Api(), Conn(), "zarn-cloud-managed")),
            "not available: unavailable");

  host().AddPool("zarn-cloud-managed", "/srv/managed");
  EXPECT_EQ(Describe(ProbeSnapshotStoragePool(Api(), Conn(), "zarn-cloud-managed")), "available");

  // The target is an absolute path other than "/", so the pool type alone causes the refusal.
  host().AddPool("zarn-cloud-managed", "/dev/vg").type = "logical";
  EXPECT_EQ(Describe(ProbeSnapshotStoragePool(Api(), Conn(), "zarn-cloud-managed")),
            "not available: unsupported");

  // The pool is still of the unsupported type. The code changes to "unavailable" because the type
  // cannot be judged without the document.
  host().FailCall("virStoragePoolGetXMLDesc", FakeError(VIR_ERR_INTERNAL_ERROR));
  EXPECT_EQ(Describe(ProbeSnapshotStoragePool(Api(), Conn(), "zarn-cloud-managed")),
            "not available: unavailable");
}

TEST_F(LibvirtProbeTest, NetworkFilterInterface) {
  struct Case {
    const char* name;
    bool list_fails;
    bool present;
    bool xml_fails;
    // Stored under the key "clean-traffic" whatever name it contains, so the lookup can succeed
    // and return a document that names another filter.
    std::string xml;
    std::string expected;
  };
  // The failing calls are paired with a valid document, so nothing but the failure can explain the
  // result. A filter that cannot be had is "unavailable"; one that was read but is wrong is
  // "invalid_resource".
  const std::vector<Case> cases = {
      {"listing fails", true, true, false, CleanTrafficXml(), "not available: unavailable"},
      {"clean-traffic missing", false, false, false, "", "not available: unavailable"},
      {"document unreadable", false, true, true, CleanTrafficXml(), "not available: unavailable"},
      {"document names another filter", false, true, false, CleanTrafficXml("allow-all"),
       "not available: invalid_resource"},
      {"document does not parse", false, true, false, "<filter name='clean-traffic'", "not available: invalid_resource"},
      {"valid", false, true, false, CleanTrafficXml(), "available"},
  };
  for (const Case& c : cases) {
    FakeHost& fake = ResetHost();
    // Another filter is present in each case, so "clean-traffic missing" is not merely an empty
    // list: the probe has to look for the name.
    fake.filters["no-ip-spoofing"] = CleanTrafficXml("no-ip-spoofing");
    if (c.present) fake.filters["clean-traffic"] = c.xml;
    if (c.list_fails) fake.FailCall("virConnectListAllNWFilters", FakeError(VIR_ERR_INTERNAL_ERROR));
    if (c.xml_fails) fake.FailCall("virNWFilterGetXMLDesc", FakeError(VIR_ERR_INTERNAL_ERROR));
    EXPECT_EQ(Describe(ProbeNWFilterApi(Api(), Conn())), c.expected) << c.name;
    // Checked inside the loop because the next ResetHost discards this host and its count.
    EXPECT_EQ(fake.LiveHandles(), 0) << c.name;
  }
}

TEST_F(LibvirtProbeTest, RolePool) {
  TempDir dir;
  const std::string directory = dir.Join("seeds");
  std::filesystem::create_directory(directory);
  // Points at a good directory, so the case that uses it can fail only because the target is a
  // link.
  std::filesystem::create_symlink(directory, dir.Join("seeds-link"));
  // Each case changes a ready pool over `directory` on a fresh host.
  struct Case {
    const char* name;
    // Gets both the host, to make a libvirt call fail, and the pool, to change its state.
    std::function<void(FakeHost&, FakePool&)> arrange;
    std::string expected;
  };
  // Makes an arrange step that lets one libvirt function fail. The returned lambda keeps only the
  // pointer, so the name has to outlive the table, as a string literal does.
  auto fail = [](const char* function) {
    return [function](FakeHost& host, FakePool&) { host.FailCall(function, FakeError(VIR_ERR_INTERNAL_ERROR)); };
  };
  // The "invalid_resource" rows fail while the pool is being bound, the later ones once it is
  // open. Binding is strict: a trailing slash on the target is refused, though the snapshot check
  // cleans it away, and an unreadable document is "invalid_resource" where that check says
  // "unavailable".
  const std::vector<Case> cases = {
      {"ready", [](FakeHost&, FakePool&) {}, "available"},
      {"transient", [](FakeHost&, FakePool& p) { p.persistent = false; }, "not available: invalid_resource"},
      {"not a dir pool", [](FakeHost&, FakePool& p) { p.type = "logical"; }, "not available: invalid_resource"},
      {"unclean target", [&](FakeHost&, FakePool& p) { p.target_path = directory + "/"; },
       "not available: invalid_resource"},
      {"document unreadable", fail("virStoragePoolGetXMLDesc"), "not available: invalid_resource"},
      {"directory missing", [&](FakeHost&, FakePool& p) { p.target_path = dir.Join("gone"); },
       "not available: inactive"},
      {"directory is a link", [&](FakeHost&, FakePool& p) { p.target_path = dir.Join("seeds-link"); },
       "not available: inactive"},
      {"stopped", [](FakeHost&, FakePool& p) { p.active = false; }, "not available: inactive"},
      {"no autostart", [](FakeHost&, FakePool& p) { p.autostart = false; }, "not available: inactive"},
      {"activity unreadable", fail("virStoragePoolIsActive"), "not available: unavailable"},
      {"information unreadable", fail("virStoragePoolGetInfo"), "not available: unavailable"},
      {"degraded", [](FakeHost&, FakePool& p) { p.state = VIR_STORAGE_POOL_DEGRADED; }, "not available: unavailable"},
      {"full", [](FakeHost&, FakePool& p) { p.available = 0; }, "not available: no_available_capacity"},
  };
  for (const Case& c : cases) {
    FakeHost& fake = ResetHost();
    // The pool starts out ready and is changed through the reference AddPool returns, so the probe
    // sees just the one difference.
    c.arrange(fake, fake.AddPool("zarn-cloud-seeds", directory));
    RolePoolCheck check = ProbeConfiguredStoragePool(Api(), Conn(), "seed");
    EXPECT_EQ(Describe(check.check), c.expected) << c.name;
    EXPECT_EQ(fake.LiveHandles(), 0) << c.name;
  }

  // An empty host: the pool is not defined at all, which has a code of its own, and no directory
  // is reported.
  ResetHost();
  RolePoolCheck missing = ProbeConfiguredStoragePool(Api(), Conn(), "seed");
  EXPECT_EQ(Describe(missing.check), "not available: not_configured");
  EXPECT_EQ(missing.directory, "");

  host().AddPool("zarn-cloud-seeds", directory);
  // The directory comes back exactly as the pool's target gives it; the storage policy of the full
  // report is checked against such directories.
  EXPECT_EQ(ProbeConfiguredStoragePool(Api(), Conn(), "seed").directory, directory);
}

// ---- the whole report ----

// A host where every probe passes: five ready pools below one storage
// root, firmware files, the clean-traffic filter and one active network.
class RuntimeCapabilitiesTest : public LibvirtProbeTest {
 protected:
  void SetUp() override {
    LibvirtProbeTest::SetUp();
    root_ = dir_.Join("storage");
    std::filesystem::create_directory(root_);
    // The pool names are fixed by role, so they have to be spelled exactly like this to be found.
    // The subdirectory names are free, as long as they lie below the storage root.
    const std::vector<std::pair<std::string, std::string>> pools = {{"zarn-cloud-managed", "managed"},
                                                                    {"zarn-cloud-templates", "templates"},
                                                                    {"zarn-cloud-seeds", "seeds"},
                                                                    {"zarn-cloud-user-isos", "isos"},
                                                                    {"zarn-cloud-rescue-isos", "rescue"}};
    for (const auto& [pool, subdirectory] : pools) {
      std::filesystem::create_directory(root_ + "/" + subdirectory);
      host().AddPool(pool, root_ + "/" + subdirectory);
    }
    WriteFile(dir_.Join("loader.fd"), "code");
    WriteFile(dir_.Join("vars.fd"), "vars");
    std::filesystem::create_directory(dir_.Join("nvram"));
    host().filters["clean-traffic"] = CleanTrafficXml();
    // True marks the network as active; the test without selectors sets it to false.
    host().networks["default"] = true;
    // The loader has to exist as a file and also be listed in the domain capabilities, so the
    // listed path is swapped for the temporary file. Only the second loader entry contains kLoader
    // in full, so the first one stays as it is.
    host().domain_capabilities = Replaced(DomainCaps(), kLoader, dir_.Join("loader.fd"));

    // The five pool directories lie directly below this root, which is what lets
    // storage_configuration pass.
    local_.storage_path_roots = {root_};
    local_.firmware_loader = dir_.Join("loader.fd");
    local_.firmware_nvram_template = dir_.Join("vars.fd");
    local_.nvram_directory = dir_.Join("nvram");
  }

  // Builds the network probe anew on each call, so changes a test makes to the host or to local_
  // beforehand are seen.
  RuntimeCapabilities Probe() {
    // The "sys" directory is never created, which keeps the real interfaces of the machine running
    // the test out of the result.
    HostNetworkProbe networks(Api(), Conn(), no_interfaces_, dir_.Join("sys"));
    return ProbeRuntimeCapabilities(Api(), Conn(), local_, networks);
  }

  // No host interfaces: the libvirt network is the only selector.
  struct NoInterfaces : HostInterfaces {
    Result<std::vector<HostInterface>> List() const override { return std::vector<HostInterface>{}; }
    Result<HostInterface> Lookup(const std::string&) const override { return Fail(NewError("no such interface")); }
  } no_interfaces_;
  TempDir dir_;
  std::string root_;
  LocalConfig local_;
};

TEST_F(RuntimeCapabilitiesTest, AHealthyHostOffersEveryFeature) {
  RuntimeCapabilities report = Probe();
  std::vector<std::string> names;
  for (const auto& [name, check] : report.checks) {
    names.push_back(name);
    EXPECT_EQ(Describe(check), "available") << name;
  }
  // The map iterates in name order, so the list is alphabetical. Comparing it whole catches a
  // check that is missing, added or renamed.
  EXPECT_EQ(names, (std::vector<std::string>{"firmware_loader", "firmware_nvram_template", "live_backup",
                                             "managed_storage_pool", "network_selectors", "nvram_directory",
                                             "nwfilter_api", "q35_uefi", "rescue_storage_pool", "seed_storage_pool",
                                             "snapshot_storage_pool", "storage_configuration",
                                             "template_storage_pool", "user_iso_storage_pool"}));
  EXPECT_EQ(report.network_selectors, std::vector<std::string>{"network:default"});
  // The report must derive its features just as a full set of prerequisites does.
  EXPECT_EQ(Json(report.features), Json(AllPrerequisites().Features()));
}

TEST_F(RuntimeCapabilitiesTest, ABlankFirmwareLoaderTurnsOffCreationButNotDeletion) {
  // Spaces and not an empty string, so the trimming is tested through the full report too.
  local_.firmware_loader = "  ";
  RuntimeCapabilities report = Probe();
  EXPECT_EQ(Describe(report.checks["firmware_loader"]), "not available: not_configured");
  // The loader is not among the domain capabilities' loaders either.
  EXPECT_EQ(Describe(report.checks["q35_uefi"]), "not available: unsupported");
  EXPECT_FALSE(report.features.uefi);
  EXPECT_FALSE(report.features.create_vm);
  EXPECT_FALSE(report.features.reinstall);
  // Deletion needs storage with the managed and seed pools but no firmware, so virtual machines
  // can still be removed on such a host.
  EXPECT_TRUE(report.features.delete_vm);
  EXPECT_TRUE(report.features.resources);
  EXPECT_TRUE(report.features.settings);
}

TEST_F(RuntimeCapabilitiesTest, ALoaderThatExistsButIsNotListedIsNotQ35Uefi) {
  host().domain_capabilities = DomainCaps();  // lists only the OVMF paths
  RuntimeCapabilities report = Probe();
  // The file itself is fine. This check and the next are independent, and uefi needs both.
  EXPECT_EQ(Describe(report.checks["firmware_loader"]), "available");
  EXPECT_EQ(Describe(report.checks["q35_uefi"]), "not available: unsupported");
  EXPECT_FALSE(report.features.uefi);
  EXPECT_FALSE(report.features.create_vm);
}

TEST_F(RuntimeCapabilitiesTest, AMissingCleanTrafficFilterTurnsOffFirewallNetworkAndCreation) {
  host().filters.clear();
  RuntimeCapabilities report = Probe();
  // Listing filters still works on this host; it is the lookup of "clean-traffic" that fails.
  EXPECT_EQ(Describe(report.checks["nwfilter_api"]), "not available: unavailable");
  EXPECT_FALSE(report.features.firewall);
  EXPECT_FALSE(report.features.network);
  EXPECT_FALSE(report.features.create_vm);
  // Deleting does not depend on network filters, so it stays on.
  EXPECT_TRUE(report.features.delete_vm);
}

TEST_F(RuntimeCapabilitiesTest, OneMissingRolePoolLeavesStorageUnconfigured) {
  host().pools.erase("zarn-cloud-user-isos");
  RuntimeCapabilities report = Probe();
  EXPECT_EQ(Describe(report.checks["user_iso_storage_pool"]), "not available: not_configured");
  // One missing pool is enough to fail the combined check, although the other four pass on their
  // own, as the loop below shows.
  EXPECT_EQ(Describe(report.checks["storage_configuration"]), "not available: not_configured");
  for (const char* other : {"managed_storage_pool", "template_storage_pool", "seed_storage_pool",
                            "rescue_storage_pool"}) {
    EXPECT_EQ(Describe(report.checks[other]), "available") << other;
  }
  // Without storage nothing that needs it is offered.
  EXPECT_FALSE(report.features.delete_vm);
  // The firewall rests on the nwfilter check alone, so losing storage does not touch it.
  EXPECT_TRUE(report.features.firewall);
}

TEST_F(RuntimeCapabilitiesTest, DirectoriesOutsideTheStorageRootsLeaveStorageUnconfigured) {
  // The directory exists but lies beside the pools and not above them: the pool directories are
  // under "storage", and this root is "nvram".
  local_.storage_path_roots = {dir_.Join("nvram")};
  RuntimeCapabilities report = Probe();
  // A pool's own check ignores the allowed roots. Only the combined check applies the directory
  // policy.
  EXPECT_EQ(Describe(report.checks["managed_storage_pool"]), "available");
  EXPECT_EQ(Describe(report.checks["storage_configuration"]), "not available: not_configured");
}

TEST_F(RuntimeCapabilitiesTest, NoNetworksMeansNoSelectors) {
  // The network stays defined but is no longer active. As the fixture offers no interfaces either,
  // not a single selector is left.
  host().networks["default"] = false;
  RuntimeCapabilities report = Probe();
  EXPECT_EQ(Describe(report.checks["network_selectors"]), "not available: no_network_selectors");
  EXPECT_TRUE(report.network_selectors.empty());
  EXPECT_FALSE(report.features.network);
}

TEST_F(RuntimeCapabilitiesTest, AnUnreadableManagedPoolTurnsOffItsFeatures) {
  // Read for both the binding and the snapshot check.
  host().FailCallOn("virStoragePoolGetXMLDesc", "zarn-cloud-managed", FakeError(VIR_ERR_INTERNAL_ERROR));
  RuntimeCapabilities report = Probe();
  // The same failed read gives two codes: the snapshot check reports the document as unavailable,
  // and the role check reports a pool it could not bind.
  EXPECT_EQ(Describe(report.checks["snapshot_storage_pool"]), "not available: unavailable");
  EXPECT_EQ(Describe(report.checks["managed_storage_pool"]), "not available: invalid_resource");
  EXPECT_FALSE(report.features.snapshots);
  // Snapshots need both of the failed checks, while resources are lost through the managed pool
  // and the storage configuration.
  EXPECT_FALSE(report.features.resources);
}

}  // namespace
}  // namespace zarn::hypervisor
