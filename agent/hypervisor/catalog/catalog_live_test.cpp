// The image catalog against the running libvirt daemon ("qemu:///system"):
// listings over real volumes, deletes with their absence proof, a template
// used by a defined (not started) domain, and the reconciliation's verdicts
// over real pool states. The three catalog pools are made transient over
// this test's directories (an earlier run's pools are replaced: the test
// holds their resource lock) and go again after each test.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/catalog/deletion.h"
#include "agent/hypervisor/catalog/import.h"
#include "agent/hypervisor/catalog/items.h"
#include "agent/hypervisor/catalog/listing.h"
#include "agent/hypervisor/catalog/reconcile.h"
#include "agent/hypervisor/domain/test_domains.h"
#include "agent/hypervisor/domain/test_errors.h"
#include "agent/hypervisor/libvirt/event_loop.h"
#include "agent/hypervisor/libvirt/live_test_support.h"
#include "agent/hypervisor/storage/catalog_entry_store.h"
#include "agent/operation/failure.h"
#include "base/crypto/sha256.h"
#include "base/json/binding.h"
#include "testing/catalog/fake_image_source.h"

namespace zarn::hypervisor {
namespace {

namespace fs = std::filesystem;
using testing::CodeOf;
using testing::ShellQuote;
using testing::Virsh;

// Runs the catalog's list, delete, reconcile and import calls against real volumes and checks the
// outcome from outside the code under test. The fixture opens one connection per test and makes a
// new directory and fresh pools. Its Put helpers place an image with virsh and an entry through
// the entry store, and a test then calls the catalog function and asks virsh which volumes remain.
// This list must hold the names behind kTemplatePool, kRescuePool and kUserISOPool, because the
// tests address those pools and only the ones listed here are created.
constexpr const char* kCatalogPools[] = {"zarn-cloud-templates", "zarn-cloud-rescue-isos", "zarn-cloud-user-isos"};
constexpr uint64_t kTemplateCapacity = 16777216;  // "16M"
// Both sizes must stay equal to the size strings the Put helpers hand to virsh: 16 * 1024 * 1024 =
// 16777216 and 1024 * 1024 = 1048576.
constexpr uint64_t kISOCapacity = 1048576;        // "1M"

// virsh ends its output with newlines, which would otherwise become part of a path built from it.
// Only trailing newlines and spaces go; an empty or all-blank text comes back empty.
std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::string NewId() {
  // A failure is recorded with EXPECT because a fatal ASSERT can't be used in a function that
  // returns a value. The caller then carries on with an empty id.
  Result<std::string> id = NewRandomID();
  EXPECT_TRUE(id) << id.error().message();
  return id ? *id : "";
}

class CatalogLiveTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Result<const LibvirtApi*> loaded = LoadLibvirtApi();
    // When the library can't be loaded, api_ stays null and SetUp skips each test, so a machine
    // without libvirt does not report failures.
    if (!loaded) return;
    api_ = *loaded;
    Result<void> loop = StartLibvirtEventLoop(*api_);  // entry uploads use storage streams
    ASSERT_TRUE(loop) << loop.error().message();
  }

  void SetUp() override {
    // The null check comes first so the shell probe runs only when the library is there. The probe
    // needs both a virsh binary and a daemon that answers.
    if (api_ == nullptr || !testing::RunShell("virsh -c qemu:///system version >/dev/null 2>&1")) {
      GTEST_SKIP() << "libvirt daemon not reachable";
    }
    Result<Connection> conn = OpenLibvirtConnection(*api_, "qemu:///system");
    ASSERT_TRUE(conn) << conn.error().message();
    conn_ = std::move(*conn);
    Result<std::string> root = testing::MakeReachableTempDir("zarn-catalog-live");
    ASSERT_TRUE(root) << root.error().message();
    root_ = *root;
    // Destroy stops a running pool and undefine drops a persistent definition. Either may fail
    // when there is nothing to remove, so both results are ignored; a leftover that really blocks
    // the name shows up as a failed pool-create-as.
    for (const char* pool : kCatalogPools) {
      (void)Virsh(std::string("pool-destroy ") + pool);
      (void)Virsh(std::string("pool-undefine ") + pool);
      const std::string directory = testing::MakeReachableDir(root_ + "/" + pool);
      Result<std::string> created = Virsh(std::string("pool-create-as ") + pool + " dir --target " +
                                          ShellQuote(directory));
      ASSERT_TRUE(created) << created.error().message();
      // Set inside the loop, after the first success, so that TearDown still removes the first
      // pool when creating the second or third one fails.
      pools_created_ = true;
    }
    // A random part of up to 12 characters keeps ids of separate runs apart, and the fixed prefix
    // makes the volumes easy to recognise.
    template_id_ = "live-" + NewId().substr(0, 12);
  }

  // googletest calls this after a skipped or failed SetUp too, hence the guards on pools_created_
  // and root_. Domains were never started, so undefine is enough. The pools are transient, so
  // destroying them also removes them, and their directories go last.
  void TearDown() override {
    for (const std::string& name : domains_) (void)Virsh("undefine " + ShellQuote(name));
    if (pools_created_) {
      for (const char* pool : kCatalogPools) (void)Virsh(std::string("pool-destroy ") + pool);
    }
    if (!root_.empty()) fs::remove_all(root_);
  }

  // Built anew for each use from the raw connection handle, so it must not outlive conn_.
  CatalogEntryStore Store() const { return CatalogEntryStore(*api_, conn_.get()); }

  // The ASSERT leaves only this helper, not the calling test. A test goes on after a failed
  // creation, and its later checks may then fail as well.
  void CreateVolume(std::string_view pool, const std::string& name, std::string_view size, std::string_view format) {
    Result<std::string> created = Virsh("vol-create-as " + std::string(pool) + " " + ShellQuote(name) + " " +
                                        std::string(size) + " --format " + std::string(format));
    ASSERT_TRUE(created) << created.error().message();
  }
  // Asks virsh instead of the catalog, so a delete or a failed import is judged by something other
  // than the code being tested. The answer is whether vol-info succeeded.
  bool VolumePresent(std::string_view pool, const std::string& name) {
    return static_cast<bool>(Virsh("vol-info --pool " + std::string(pool) + " " + ShellQuote(name)));
  }
  // Removes a single volume behind the catalog's back, which is how the tests turn a complete item
  // into a half one.
  void DeleteVolume(std::string_view pool, const std::string& name) {
    ASSERT_TRUE(Virsh("vol-delete --pool " + std::string(pool) + " " + ShellQuote(name)));
  }

  // Returns the entry as written, so a test can compare a listing or a reconciliation result with
  // it. The recorded virtual size matches the capacity of the volume made here, while size_bytes
  // is a different number (2 MiB against 16 MiB).
  ImageTemplate PutTemplate(const std::string& id) {
    CreateVolume(kTemplatePool, TemplateVolumeName(id), "16M", "qcow2");
    ImageTemplate entry{.id = id,
                        .name = "Template " + id,
                        .os_family = "debian",
                        .version = "12",
                        .architecture = "x86_64",
                        .size_bytes = 2097152,
                        .virtual_size_bytes = kTemplateCapacity,
                        .sha256 = std::string(64, 'a'),
                        .revision = 1,
                        .generation_token = "gen_token-0123456789",
                        .created_at = "2026-12-01T10:00:00Z"};
    Result<void> written =
        Store().WriteEntry(Background(), std::string(kTemplatePool), TemplateMetadataVolumeName(id), entry, false);
    EXPECT_TRUE(written) << written.error().message();
    return entry;
  }
  void PutRescue(const std::string& id) {
    CreateVolume(kRescuePool, RescueImageVolumeName(id), "1M", "raw");
    // size_bytes is 1 although the volume holds 1048576 bytes. The mismatch lets the listing test
    // tell which of the two numbers is reported.
    const RescueTemplate entry{
        .id = id,
        .name = "Rescue",
        .size_bytes = 1,
        .sha256 = std::string(64, 'b'),
        .created_at = "2026-12-01T10:00:00Z"};
    Result<void> written =
        Store().WriteEntry(Background(), std::string(kRescuePool), RescueMetadataVolumeName(id), entry, false);
    EXPECT_TRUE(written) << written.error().message();
  }
  void PutISO(int64_t owner, const std::string& id) {
    // The owner goes into both volume names as well as into the entry, so all three must be given
    // the same owner.
    CreateVolume(kUserISOPool, UserISOImageVolumeName(owner, id), "1M", "raw");
    const UserISO entry{.id = id,
                        .owner_id = owner,
                        .name = "iso",
                        .size_bytes = 1,
                        .sha256 = std::string(64, 'c'),
                        .created_at = "2026-12-01T10:00:00Z"};
    Result<void> written = Store().WriteEntry(Background(), std::string(kUserISOPool),
                                              UserISOMetadataVolumeName(owner, id), entry, false);
    EXPECT_TRUE(written) << written.error().message();
  }

  // Defines (never starts) a domain whose one disk is the file at `path`.
  void DefineDomainUsing(const std::string& path) {
    const std::string uuid = testing::FreshUuid();
    const std::string name = "zarn-catalog-live-" + uuid.substr(0, 8);
    const std::string file = root_ + "/" + name + ".xml";
    // The stream is a temporary that closes at the end of this statement, so the XML is fully on
    // disk before virsh reads it. Type qemu needs no hardware virtualization. The path goes into a
    // single-quoted attribute unescaped, so it must hold no XML special characters.
    std::ofstream(file) << "<domain type='qemu'><name>" << name << "</name><uuid>" << uuid
                        << "</uuid><memory unit='MiB'>64</memory><vcpu>1</vcpu><os><type>hvm</type></os>"
                           "<devices><disk type='file' device='disk'><driver name='qemu' type='qcow2'/><source file='"
                        << path << "'/><target dev='vda' bus='virtio'/></disk></devices></domain>";
    Result<std::string> defined = Virsh("define " + ShellQuote(file));
    ASSERT_TRUE(defined) << defined.error().message();
    // Reached only when the define succeeded, so TearDown undefines just the domains that exist.
    domains_.push_back(name);
  }

  // Shared by the whole suite and set once before the first test; the members below belong to a
  // single test.
  static inline const LibvirtApi* api_ = nullptr;
  Connection conn_;
  std::string root_;
  bool pools_created_ = false;
  std::string template_id_;
  std::vector<std::string> domains_;
};

TEST_F(CatalogLiveTest, ListsRealVolumes) {
  const std::string second = template_id_ + "-b";
  // The id that sorts later is stored first. The checks below expect id order, "live-x" before
  // "live-x-b", which creation order would not give.
  PutTemplate(second);
  const ImageTemplate first = PutTemplate(template_id_);
  CreateVolume(kTemplatePool, TemplateVolumeName("orphan-" + template_id_), "1M", "qcow2");  // no entry: unseen
  const std::string rescue = NewId();
  PutRescue(rescue);
  const std::string iso = NewId();
  PutISO(7, iso);
  // A second owner's ISO in the same pool. The listing for owner 7 must still return exactly one
  // item.
  PutISO(8, NewId());

  Result<std::vector<ImageTemplate>> templates = ListTemplates(Background(), *api_, conn_.get());
  ASSERT_TRUE(templates) << templates.error().message();
  ASSERT_EQ(templates->size(), 2u);
  EXPECT_EQ((*templates)[0].id, template_id_);
  EXPECT_EQ((*templates)[1].id, second);
  // Comparing the encoded text covers all encoded fields at once. The two fallbacks differ, so two
  // failed encodings do not count as equal.
  EXPECT_EQ(json::Encode((*templates)[0]).value_or(""), json::Encode(first).value_or("-"));

  Result<std::vector<RescueTemplate>> rescues = ListRescueTemplates(Background(), *api_, conn_.get());
  ASSERT_TRUE(rescues) << rescues.error().message();
  ASSERT_EQ(rescues->size(), 1u);
  EXPECT_EQ((*rescues)[0].id, rescue);
  // The entry says 1 and the volume 1048576, so this passes only if the listing takes the size
  // from the volume.
  EXPECT_EQ((*rescues)[0].size_bytes, kISOCapacity);

  Result<std::vector<UserISO>> isos = ListUserISOs(Background(), *api_, conn_.get(), 7);
  ASSERT_TRUE(isos) << isos.error().message();
  ASSERT_EQ(isos->size(), 1u);
  EXPECT_EQ((*isos)[0].id, iso);
  EXPECT_EQ((*isos)[0].size_bytes, kISOCapacity);

  // An entry whose image is gone fails the whole listing.
  DeleteVolume(kTemplatePool, TemplateVolumeName(second));
  // The other template is still complete, so a listing that merely skipped the broken entry would
  // succeed with one item. The test requires an error instead.
  Result<std::vector<ImageTemplate>> broken = ListTemplates(Background(), *api_, conn_.get());
  ASSERT_FALSE(broken);
  EXPECT_EQ(CodeOf(broken.error()), "template_volume_missing");
}

TEST_F(CatalogLiveTest, DeletesProveBothVolumesGone) {
  PutTemplate(template_id_);
  ASSERT_TRUE(DeleteTemplate(Background(), *api_, conn_.get(), template_id_));
  EXPECT_FALSE(VolumePresent(kTemplatePool, TemplateVolumeName(template_id_)));
  EXPECT_FALSE(VolumePresent(kTemplatePool, TemplateMetadataVolumeName(template_id_)));

  const std::string rescue = NewId();
  PutRescue(rescue);
  ASSERT_TRUE(DeleteRescueTemplate(Background(), *api_, conn_.get(), rescue));
  EXPECT_FALSE(VolumePresent(kRescuePool, RescueImageVolumeName(rescue)));
  EXPECT_FALSE(VolumePresent(kRescuePool, RescueMetadataVolumeName(rescue)));

  // Owner 8 does not reach owner 7's ISO; owner 7 deletes it.
  const std::string iso = NewId();
  PutISO(7, iso);
  // The wrong owner goes first on purpose: the successful delete by owner 7 afterwards shows that
  // the refused call left the ISO in place. Note the argument order, id before owner, the reverse
  // of PutISO.
  Result<void> other_owner = DeleteUserISO(Background(), *api_, conn_.get(), iso, 8);
  ASSERT_FALSE(other_owner);
  EXPECT_EQ(CodeOf(other_owner.error()), "user_iso_not_found");
  ASSERT_TRUE(DeleteUserISO(Background(), *api_, conn_.get(), iso, 7));
  EXPECT_FALSE(VolumePresent(kUserISOPool, UserISOImageVolumeName(7, iso)));
  EXPECT_FALSE(VolumePresent(kUserISOPool, UserISOMetadataVolumeName(7, iso)));

  // Deleted once, the template is not found.
  Result<void> again = DeleteTemplate(Background(), *api_, conn_.get(), template_id_);
  ASSERT_FALSE(again);
  EXPECT_EQ(CodeOf(again.error()), "template_not_found");
}

TEST_F(CatalogLiveTest, ATemplateUsedByADefinedDomainIsInUse) {
  PutTemplate(template_id_);
  const std::string path = Trimmed(
      Virsh("vol-path --pool " + std::string(kTemplatePool) + " " + TemplateVolumeName(template_id_)).value_or(""));
  // value_or turns a failed vol-path into an empty string, so this check stops the test before a
  // domain is defined without a disk path.
  ASSERT_FALSE(path.empty());
  DefineDomainUsing(path);

  Result<void> refused = DeleteTemplate(Background(), *api_, conn_.get(), template_id_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(CodeOf(refused.error()), "template_in_use") << refused.error().message();
  // The refusal must be classed as certain to have changed nothing; the two volume checks below
  // confirm that on the real pool.
  EXPECT_FALSE(operation::ClassifyFailure(refused.error()).effect_may_have_applied);
  EXPECT_TRUE(VolumePresent(kTemplatePool, TemplateVolumeName(template_id_)));
  EXPECT_TRUE(VolumePresent(kTemplatePool, TemplateMetadataVolumeName(template_id_)));
}

TEST_F(CatalogLiveTest, ReconciliationVerdictsOverRealPoolStates) {
  const ImageTemplate stored = PutTemplate(template_id_);
  const std::string resource = "template:" + template_id_;
  // Each verdict here must be handled and free of errors. Being unable to decide is not an error:
  // it shows as concluded being false. The message is evaluated only when the check fails, so the
  // empty optional is not dereferenced.
  const auto reconcile = [&](std::string_view action) {
    CatalogReconciliation found = ReconcileCatalogOperation(Background(), *api_, conn_.get(), action, resource);
    EXPECT_TRUE(found.handled);
    EXPECT_FALSE(found.evidence.error.has_value()) << found.evidence.error->message();
    return found.evidence;
  };

  // Both volumes: the import took effect, the delete did not.
  OperationEvidence imported = reconcile("import-template");
  // concluded says whether the pool state settles the question, succeeded says which way. The same
  // state gives opposite answers for the two actions, so the states are walked from two volumes to
  // one to none.
  EXPECT_TRUE(imported.concluded && imported.succeeded);
  EXPECT_EQ(imported.result, json::Encode(stored).value_or("-"));
  OperationEvidence not_deleted = reconcile("delete-template");
  EXPECT_TRUE(not_deleted.concluded && !not_deleted.succeeded);
  EXPECT_EQ(not_deleted.error_code, "delete_not_completed");

  // One volume: nothing can be told.
  DeleteVolume(kTemplatePool, TemplateVolumeName(template_id_));
  EXPECT_FALSE(reconcile("import-template").concluded);
  EXPECT_FALSE(reconcile("delete-template").concluded);

  // Neither: the import left nothing, the delete took effect.
  DeleteVolume(kTemplatePool, TemplateMetadataVolumeName(template_id_));
  OperationEvidence not_imported = reconcile("import-template");
  EXPECT_TRUE(not_imported.concluded && !not_imported.succeeded);
  EXPECT_EQ(not_imported.error_code, "import_not_completed");
  OperationEvidence deleted = reconcile("delete-template");
  EXPECT_TRUE(deleted.concluded && deleted.succeeded);
  // An exact text match, so the order of the keys and the absence of spaces count too.
  EXPECT_EQ(deleted.result, "{\"resource_type\":\"template\",\"id\":\"" + template_id_ +
                                "\",\"deleted\":true,\"managed_image_absent\":true,"
                                "\"managed_metadata_absent\":true,\"managed_artifacts_absent\":true}");
}

// Imports through an in-memory source of images made by qemu-img and
// genisoimage: what the listings then see, and a refused ISO that leaves
// nothing behind.
TEST_F(CatalogLiveTest, ImportsLandInTheCatalog) {
  // Binary mode keeps the bytes unchanged for the hash and size checks. A file that can't be
  // opened yields an empty string.
  auto read = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  const std::string qcow2 = root_ + "/source.qcow2";
  ASSERT_TRUE(testing::RunShell("qemu-img create -q -f qcow2 " + qcow2 + " 64M"));
  // Puts 2 MiB of real data into the 64 MiB disk, so the served file carries data clusters and yet
  // stays far smaller than its virtual size.
  ASSERT_TRUE(testing::RunShell("qemu-io -f qcow2 -c 'write -P 0x5a 0 2M' " + qcow2 + " >/dev/null"));
  auto make_iso = [&](const std::string& name, bool bootable) {
    const std::string tree = testing::MakeReachableDir(root_ + "/" + name);
    std::ofstream(tree + "/payload.bin", std::ios::binary) << std::string(4 << 20, 'p');
    std::string options;
    if (bootable) {
      std::ofstream(tree + "/boot.img", std::ios::binary) << std::string(2048, '\xeb');
      // The load size counts 512-byte sectors: 4 * 512 = 2048, the length of boot.img. Its path is
      // relative to the tree, and genisoimage writes boot.cat itself.
      options = "-b boot.img -c boot.cat -no-emul-boot -boot-load-size 4 ";
    }
    // The image is written beside the tree, not inside it, so it can't become part of its own
    // input.
    EXPECT_TRUE(testing::RunShell("genisoimage -quiet -o " + tree + ".iso " + options + tree + " 2>&1"));
    return read(tree + ".iso");
  };

  testing::FakeImageSource source;
  const std::string image = read(qcow2);
  source.Serve(image);
  ImportTemplateRequest template_request;
  template_request.id = template_id_;
  template_request.name = "Imported " + template_id_;
  template_request.source_url = "https://images.example.com/t.qcow2";
  template_request.os_family = "debian";
  template_request.version = "12";
  template_request.architecture = "x86_64";
  template_request.revision = 1;
  template_request.generation_token = "gen_token-0123456789";
  Result<ImageTemplate> imported = ImportTemplate(Background(), *api_, conn_.get(), source, template_request);
  ASSERT_TRUE(imported) << imported.error().message();
  // The virtual size has to come from the image itself, since the request doesn't state one: 64 <<
  // 20 = 67108864. The hash below covers the served qcow2 file, not the guest disk's contents.
  EXPECT_EQ(imported->virtual_size_bytes, 64u << 20);
  EXPECT_EQ(imported->sha256, Sha256Hex(image));
  Result<std::vector<ImageTemplate>> templates = ListTemplates(Background(), *api_, conn_.get());
  ASSERT_TRUE(templates) << templates.error().message();
  ASSERT_EQ(templates->size(), 1u);
  EXPECT_EQ(json::Encode((*templates)[0]).value_or(""), json::Encode(*imported).value_or("-"));

  const std::string bootable = make_iso("bootable", true);
  // A fresh source for each import, so nothing served or recorded for the one before carries over.
  source = testing::FakeImageSource();
  source.Serve(bootable);
  ImportRescueTemplateRequest rescue_request;
  rescue_request.name = "Rescue";
  rescue_request.source_url = "https://images.example.com/rescue.iso";
  Result<RescueTemplate> rescue = ImportRescueTemplate(Background(), *api_, conn_.get(), source, rescue_request);
  ASSERT_TRUE(rescue) << rescue.error().message();
  Result<std::vector<RescueTemplate>> rescues = ListRescueTemplates(Background(), *api_, conn_.get());
  ASSERT_TRUE(rescues) << rescues.error().message();
  ASSERT_EQ(rescues->size(), 1u);
  // The request sets no id, so the listing is compared with the id the import returned.
  EXPECT_EQ((*rescues)[0].id, rescue->id);
  EXPECT_EQ((*rescues)[0].size_bytes, bootable.size());

  source = testing::FakeImageSource();
  // The same payload as the bootable image but without the boot options, so the missing boot
  // record is what the refusal rests on.
  source.Serve(make_iso("plain", false));
  ImportUserISORequest iso_request;
  iso_request.owner_id = 7;
  // Chosen by the caller, so the volume names are known and can be checked even though the import
  // returns no record.
  iso_request.id = NewId();
  iso_request.name = "plain.iso";
  iso_request.source_url = "https://images.example.com/plain.iso";
  Result<UserISO> refused = ImportUserISO(Background(), *api_, conn_.get(), source, iso_request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(CodeOf(refused.error()), "iso_not_bootable");
  // The failure must count as definite, which the absence of both volumes then bears out.
  EXPECT_FALSE(operation::IsUncertain(refused.error()));
  EXPECT_FALSE(VolumePresent(kUserISOPool, UserISOImageVolumeName(7, iso_request.id)));
  EXPECT_FALSE(VolumePresent(kUserISOPool, UserISOMetadataVolumeName(7, iso_request.id)));
}

}  // namespace
}  // namespace zarn::hypervisor
