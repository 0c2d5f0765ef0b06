// The three catalog imports on the fake libvirt host with an in-memory
// image source: the order of their refusals, the uniqueness tests, what a
// successful import stores, and the rollbacks after the download.
#include "agent/hypervisor/catalog/import.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <functional>
#include <string>
#include <vector>

#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/catalog/catalog_test_support.h"
#include "agent/hypervisor/domain/test_errors.h"
#include "agent/operation/failure.h"
#include "base/crypto/sha256.h"
#include "testing/catalog/fake_image_source.h"
#include "testing/catalog/test_images.h"

namespace zarn::hypervisor {
namespace {

using catalog_testing::CatalogFakeHost;
using catalog_testing::ISO;
using catalog_testing::Json;
using catalog_testing::Rescue;
using catalog_testing::Template;
using testing::CodeOf;
using testing::FakeError;
using testing::FakeImageSource;

constexpr uint64_t kMiB = 1ULL << 20;
// Both ids are 32 lowercase hex characters, the form the id rules of rescue images and user ISOs
// accept; "1234" and 32 times 'A' are used below as refused ids.
const std::string kRescueA = "0123456789abcdef0123456789abcdef";
const std::string kRescueB = "fedcba9876543210fedcba9876543210";
const std::string kURL = "https://images.example.com/image";

// Sorts an error into the three outcomes of the import contract. The uncertain test comes first,
// so an error that also carries a not-applied mark counts as "uncertain". "definite" is what
// remains when neither is found.
std::string ClassOf(const Error& error) {
  if (operation::IsUncertain(error)) return "uncertain";
  if (FindNode<operation::NotAppliedError>(error) != nullptr) return "not applied";
  return "definite";
}

// A template request that passes the request rules as it stands; a test then spoils single fields.
// The digest, source token and declared size stay unset, so an import of it also covers their
// optional case.
ImportTemplateRequest TemplateRequest(std::string id = "debian-12", std::string name = "Debian 12") {
  ImportTemplateRequest request;
  request.id = std::move(id);
  request.name = std::move(name);
  request.source_url = kURL;
  request.os_family = "debian";
  request.version = "12";
  request.architecture = "x86_64";
  request.revision = 1;
  request.generation_token = "generation-token-0001";
  return request;
}

// A valid rescue image request. An empty `id` asks the import to make one, which the boot test
// below uses.
ImportRescueTemplateRequest RescueRequest(std::string id = kRescueA, std::string name = "SystemRescue") {
  ImportRescueTemplateRequest request;
  request.id = std::move(id);
  request.name = std::move(name);
  request.source_url = kURL;
  return request;
}

// A valid user ISO request. The owner is a parameter because it is part of the item's identity:
// the same id and name under another owner must import.
ImportUserISORequest ISORequest(int64_t owner = 7, std::string id = kRescueA, std::string name = "my.iso") {
  ImportUserISORequest request;
  request.id = std::move(id);
  request.owner_id = owner;
  request.name = std::move(name);
  request.source_url = kURL;
  return request;
}

class CatalogImportTest : public ::testing::Test {
 protected:
  // Runs after each test body, so the failure paths are held to the same rule as the successes:
  // the libvirt handles are released and no source response stays open. Assigning a new
  // FakeImageSource to source_ starts its count again.
  void TearDown() override {
    EXPECT_EQ(host_.LiveHandles(), 0) << "a libvirt handle was not released";
    EXPECT_EQ(source_.open_responses, 0);
  }

  // The three overloads are chosen by the request type. This lets the fault tables and
  // RefusedBeforeDownload work the same way for each kind of image.
  Result<ImageTemplate> Import(const ImportTemplateRequest& request) {
    return ImportTemplate(Background(), host_.Api(), host_.Connection(), source_, request);
  }
  Result<RescueTemplate> Import(const ImportRescueTemplateRequest& request) {
    return ImportRescueTemplate(Background(), host_.Api(), host_.Connection(), source_, request);
  }
  Result<UserISO> Import(const ImportUserISORequest& request) {
    return ImportUserISO(Background(), host_.Api(), host_.Connection(), source_, request);
  }

  // The refusal of `result`: its code, and that it happened before anything
  // was fetched or created.
  template <class T>
  std::string RefusedBeforeDownload(const Result<T>& result) {
    // An import that succeeds by mistake yields a text that equals no refusal code, so the
    // caller's comparison fails and shows it. The two checks below look at all that source_ and
    // host_ have recorded so far, not just at this import. Call this before the test's first
    // download, or after source_ was replaced and while no volume has been created.
    if (result) return "<imported>";
    EXPECT_EQ(ClassOf(result.error()), "not applied") << result.error().message();
    EXPECT_TRUE(source_.requests.empty());
    EXPECT_EQ(host_.CallCount("virStorageVolCreateXML"), 0);
    return CodeOf(result.error());
  }

  // Declared before source_ and therefore destroyed after it, which matters to the on_read
  // callback that keeps a reference to the host.
  CatalogFakeHost host_;
  FakeImageSource source_;
};

// One fault of a request and the refusal it gives. A table of faults is
// in the order of their refusals: each one must win over all the faults
// below it, so the case of fault i has faults i to n (applied from the
// last, so fault i wins over a later one on the same field).
template <class Request>
struct Fault {
  std::string code;
  std::function<void(Request&)> apply;
};

template <class Request>
Request WithFaults(Request request, const std::vector<Fault<Request>>& faults, size_t first) {
  // Counts down to `first`, so the fault at `first` is applied last. With 13 faults and first =
  // 11, fault 12 is applied, then fault 11. Testing i > first before using i - 1 also keeps the
  // unsigned index from wrapping when first is 0. The request is taken by value, so the caller's
  // good request stays unspoiled.
  for (size_t i = faults.size(); i > first; --i) faults[i - 1].apply(request);
  return request;
}

// Two fields are spoiled twice in this table, and the order of application settles which value
// counts. For case 3 the name first becomes "DEBIAN 11" and then the text with the control byte,
// giving "invalid_template". For case 11 the name stays "DEBIAN 11" and the id is "taken", so the
// name refusal has to win over the image volume. Case 12 keeps the good name and leaves only the
// volume to object.
TEST_F(CatalogImportTest, TemplateRequestRefusalsInOrder) {
  using F = Fault<ImportTemplateRequest>;
  const ImportTemplateRequest good = TemplateRequest();
  const std::vector<F> faults = {
      {"invalid_template_id", [](auto& r) { r.id = "bad id"; }},
      {"invalid_template_revision", [](auto& r) { r.revision = 0; }},
      {"invalid_template_generation_token", [](auto& r) { r.generation_token = "short"; }},
      {"invalid_template", [](auto& r) { r.name = std::string("bad\x01", 4); }},
      {"invalid_template", [](auto& r) { r.os_family = ""; }},
      {"invalid_template", [](auto& r) { r.version = std::string(161, 'v'); }},
      {"invalid_template", [](auto& r) { r.architecture = "x86 64"; }},
      {"invalid_template", [](auto& r) { r.sha256 = std::string(64, 'A'); }},
      {"invalid_template", [](auto& r) { r.source_token = std::string(31, 't'); }},
      {"invalid_source_size", [](auto& r) { r.source_size_bytes = (4LL << 30) + 1; }},
      {"invalid_source_url", [](auto& r) { r.source_url = "https://user@images.example.com/x"; }},
      // The host: the name, then the image volume.
      {"template_name_exists", [](auto& r) { r.name = "DEBIAN 11"; }},
      {"template_exists", [](auto& r) { r.id = "taken"; }},
  };
  host_.PutTemplate(Template("debian-11", "Debian 11"));
  // An image volume without an entry. The listing reads entry volumes only and does not see it, so
  // just the separate image volume test can refuse the id "taken".
  host_.PutImage(kTemplatePool, TemplateVolumeName("taken"), 1, "qcow2");
  for (size_t i = 0; i < faults.size(); ++i) {
    SCOPED_TRACE(std::to_string(i) + " " + faults[i].code);
    EXPECT_EQ(RefusedBeforeDownload(Import(WithFaults(good, faults, i))), faults[i].code);
  }
  // The unspoiled request must import on the same host. Without this, a base request that was
  // itself refused could hide behind the expected codes.
  source_.Serve(testing::QCOW2Image(2 * kMiB));
  Result<ImageTemplate> imported = Import(good);
  EXPECT_TRUE(imported) << imported.error().message();
}

TEST_F(CatalogImportTest, TemplateHostRefusals) {
  host_.PutTemplate(Template("debian-12", "Debian 12"));
  // The names start words with non-ASCII capitals. Folding ASCII letters alone would leave Ä and
  // ä, or Ω and ω, different and let the third case below through.
  host_.PutTemplate(Template("grub", "Ärger Ωmega"));
  struct Case {
    std::string name;
    ImportTemplateRequest request;
    std::string code;
  };
  // The first and last case share the listed id "debian-12" and differ in the name. An equal name
  // is reported as "template_name_exists" even though the id is taken too; with a new name the
  // existing image volume gives "template_exists".
  const std::vector<Case> cases = {
      {"same id and name: the name is tested first", TemplateRequest("debian-12", "Debian 12"),
       "template_name_exists"},
      {"name differing in case only", TemplateRequest("other", "dEBIAN 12"), "template_name_exists"},
      {"name under Unicode case folding", TemplateRequest("other", "äRGER ωMEGA"), "template_name_exists"},
      {"existing id under another name", TemplateRequest("debian-12", "Another"), "template_exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RefusedBeforeDownload(Import(c.request)), c.code);
  }
  {
    SCOPED_TRACE("a damaged entry fails the listing and the import");
    // An opening brace alone is not a JSON document, so decoding fails. The import asked for an
    // unrelated id and name: one bad entry stops imports of the whole kind.
    host_.PutEntry(kTemplatePool, TemplateMetadataVolumeName("broken"), "{");
    EXPECT_EQ(RefusedBeforeDownload(Import(TemplateRequest("new", "New"))), "template_catalog_invalid");
    // Takes the damaged entry out again, or the imports of the next block would end in the listing
    // and never reach the download.
    host_.pools[std::string(kTemplatePool)].volumes.erase(TemplateMetadataVolumeName("broken"));
  }
  {
    SCOPED_TRACE("the pool lookup of the download");
    // The listing and the image volume test look the pool up too: count
    // the lookups of an import that ends in the source, the last is the
    // download's.
    source_.get_failure = NewError("unreachable");
    const int before = host_.CallCount("virStoragePoolLookupByName");
    ASSERT_FALSE(Import(TemplateRequest("new", "New")));
    const int lookups = host_.CallCount("virStoragePoolLookupByName") - before;
    // Drops the get_failure and whatever the first import recorded, since RefusedBeforeDownload
    // expects a source that was not asked.
    source_ = FakeImageSource();
    host_.FailCallOn("virStoragePoolLookupByName", std::string(kTemplatePool), FakeError(1), lookups, 1);
    Result<ImageTemplate> refused = Import(TemplateRequest("new", "New"));
    EXPECT_EQ(RefusedBeforeDownload(refused), "libvirt_error");
    // The code alone does not tell which lookup failed: the listing's pool lookup also gives a
    // libvirt error, but with its own step text "lookup template catalog pool". The message proves
    // that the failure hit the download's lookup.
    EXPECT_EQ(testing::MessageOf(refused.error()), "lookup template storage pool failed");
  }
}

TEST_F(CatalogImportTest, ATemplateIsStoredWithTheDownloadsFacts) {
  // File size and virtual size differ on purpose: 3 MiB of bytes describing a 10 GiB disk.
  // Swapping size_bytes and virtual_size_bytes would therefore be noticed below.
  const std::string image = testing::QCOW2Image(3 * kMiB, 10ULL << 30);
  source_.Serve(image);
  ImportTemplateRequest request = TemplateRequest();
  // 40 characters pass the token rule, where 31 are refused above. The repeated letter makes the
  // token easy to search for in the stored entry.
  request.source_token = std::string(40, 'k');
  Result<ImageTemplate> imported = Import(request);
  ASSERT_TRUE(imported) << imported.error().message();
  EXPECT_EQ(imported->size_bytes, image.size());
  EXPECT_EQ(imported->virtual_size_bytes, 10ULL << 30);
  EXPECT_EQ(imported->sha256, Sha256Hex(image));  // computed: the request gave none
  EXPECT_EQ(imported->revision, 1u);
  EXPECT_EQ(imported->created_at.size(), 20u) << imported->created_at;  // "YYYY-MM-DDTHH:MM:SSZ"

  testing::FakeVolume* entry = host_.FindVolume(std::string(kTemplatePool), TemplateMetadataVolumeName("debian-12"));
  ASSERT_NE(entry, nullptr);
  // The stored document and the returned record must be the same, so a caller and a later listing
  // see equal facts.
  EXPECT_EQ(entry->bytes, Json(*imported));
  EXPECT_EQ(entry->bytes.find(std::string(40, 'k')), std::string::npos);  // the token is kept nowhere
  EXPECT_EQ(entry->bytes.find("images.example.com"), std::string::npos);
  testing::FakeVolume* volume = host_.FindVolume(std::string(kTemplatePool), TemplateVolumeName("debian-12"));
  ASSERT_NE(volume, nullptr);
  EXPECT_EQ(volume->format, "qcow2");
  // Compared with == inside EXPECT_TRUE, so a mismatch does not print two images of 3 MiB.
  EXPECT_TRUE(volume->bytes == image);
}

// An entry volume of "debian-12" written while the image downloads (the
// listing before the download saw none).
void PutEntryOnRead(CatalogFakeHost& host, FakeImageSource& source) {
  // The callback keeps a reference to `host`, which must outlive the callback in `source`.
  source.on_read = [&host](size_t) { host.PutEntry(kTemplatePool, TemplateMetadataVolumeName("debian-12"), "{}"); };
}

TEST_F(CatalogImportTest, FailuresAfterTheDownloadDeleteTheImage) {
  struct Case {
    std::string name;
    std::function<void(CatalogFakeHost&, FakeImageSource&)> arrange;
    std::string code;
    std::string klass;
    bool image_left;
  };
  // The second case keeps the code of the entry write, though the delete failed as well; the
  // failed delete shows only in the class and in the image that is left. The third case fails the
  // first virStorageVolGetInfo call. The listing reads info only for entries and the pool is
  // empty, so that first call is the capacity read after the download.
  const std::vector<Case> cases = {
      {"an entry volume appeared during the download", [](auto& host, auto& source) { PutEntryOnRead(host, source); },
       "catalog_entry_exists", "definite", false},
      {"... and the image delete fails",
       [](auto& host, auto& source) {
         PutEntryOnRead(host, source);
         host.FailCall("virStorageVolDelete", FakeError(1), 1, 1);
       },
       "catalog_entry_exists", "uncertain", true},
      {"the image's capacity cannot be read",
       [](auto& host, auto&) { host.FailCall("virStorageVolGetInfo", FakeError(1), 1, 1); }, "libvirt_error",
       "definite", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what the case before left behind. The "{}" entry would fail the next listing, and
    // the image left by the second case would end the third in "template_exists" before any
    // download.
    host_.pools[std::string(kTemplatePool)].volumes.clear();
    // A fresh source also drops the on_read callback of the previous case, which would otherwise
    // write its entry volume again.
    source_ = FakeImageSource();
    source_.Serve(testing::QCOW2Image(2 * kMiB));
    c.arrange(host_, source_);
    Result<ImageTemplate> imported = Import(TemplateRequest());
    ASSERT_FALSE(imported);
    EXPECT_EQ(CodeOf(imported.error()), c.code) << imported.error().message();
    EXPECT_EQ(ClassOf(imported.error()), c.klass);
    EXPECT_EQ(host_.Has(kTemplatePool, TemplateVolumeName("debian-12")), c.image_left);
  }
}

// The last two faults give the same code by different tests. Case 7 has the id kRescueB, found
// among the listed items; case 8 has the id of 32 times 'c', which no entry mentions and only the
// image volume test finds. Case 6 carries the name of the first listed item and the id of the
// second, so the name is met first.
TEST_F(CatalogImportTest, RescueRequestRefusalsInOrder) {
  using F = Fault<ImportRescueTemplateRequest>;
  const ImportRescueTemplateRequest good = RescueRequest(std::string(32, 'd'), "Rescue B");
  const std::vector<F> faults = {
      {"invalid_rescue_template", [](auto& r) { r.name = ""; }},
      {"invalid_rescue_template", [](auto& r) { r.source_token = std::string(513, 't'); }},
      {"invalid_rescue_template_id", [](auto& r) { r.id = std::string(32, 'A'); }},
      {"invalid_sha256", [](auto& r) { r.sha256 = "abc"; }},
      {"invalid_source_size", [](auto& r) { r.source_size_bytes = kMiB - 1; }},
      {"invalid_source_url", [](auto& r) { r.source_url = "http://images.example.com/x"; }},
      // The listing in its order: the first item (kRescueA) has the name,
      // the second (kRescueB) the id.
      {"rescue_template_name_exists", [](auto& r) { r.name = "rescue a"; }},
      {"rescue_template_exists", [](auto& r) { r.id = kRescueB; }},
      {"rescue_template_exists", [](auto& r) { r.id = std::string(32, 'c'); }},
  };
  host_.PutRescue(Rescue(kRescueA, "Rescue A"));
  host_.PutRescue(Rescue(kRescueB, "Other"));
  host_.PutImage(kRescuePool, RescueImageVolumeName(std::string(32, 'c')), kMiB);  // an image without entry
  for (size_t i = 0; i < faults.size(); ++i) {
    SCOPED_TRACE(std::to_string(i) + " " + faults[i].code);
    EXPECT_EQ(RefusedBeforeDownload(Import(WithFaults(good, faults, i))), faults[i].code);
  }
  {
    SCOPED_TRACE("an id seen before a name that comes later");
    // The mirror image of case 6: the first listed item has the id, the second the name. Testing
    // all names before the ids would give "rescue_template_name_exists" here.
    ImportRescueTemplateRequest same_id = RescueRequest(kRescueA, "Other");
    EXPECT_EQ(RefusedBeforeDownload(Import(same_id)), "rescue_template_exists");
  }
}

// VerifyBootableISO runs on the volume after the download, so a refusal has to undo a finished
// image. The first block checks that neither image nor entry remains, the second that a bootable
// image passes and is stored under a made id.
TEST_F(CatalogImportTest, RescueImportsAreCheckedForBooting) {
  {
    SCOPED_TRACE("a 4 MiB image without a boot record is deleted again");
    source_.Serve(testing::ISOImage(4 * kMiB, false));
    Result<RescueTemplate> refused = Import(RescueRequest());
    ASSERT_FALSE(refused);
    EXPECT_EQ(CodeOf(refused.error()), "iso_not_bootable");
    EXPECT_EQ(ClassOf(refused.error()), "definite");
    EXPECT_FALSE(host_.Has(kRescuePool, RescueImageVolumeName(kRescueA)));
    EXPECT_FALSE(host_.Has(kRescuePool, RescueMetadataVolumeName(kRescueA)));
  }
  {
    SCOPED_TRACE("a bootable image without id gets a new one");
    const std::string image = testing::ISOImage(4 * kMiB, true);
    source_ = FakeImageSource();
    source_.Serve(image);
    ImportRescueTemplateRequest request = RescueRequest("", "SystemRescue");
    // Digest and size are declared and agree with the served bytes, which covers the path where
    // the request states both.
    request.sha256 = Sha256Hex(image);
    request.source_size_bytes = static_cast<int64_t>(image.size());
    Result<RescueTemplate> imported = Import(request);
    ASSERT_TRUE(imported) << imported.error().message();
    // The made id must have the form that is asked of given ids, as the volume names are built
    // from it and later listings test it again.
    EXPECT_TRUE(RE2::FullMatch(imported->id, "[0-9a-f]{32}")) << imported->id;
    EXPECT_EQ(imported->size_bytes, image.size());
    EXPECT_EQ(imported->sha256, Sha256Hex(image));
    EXPECT_TRUE(host_.Has(kRescuePool, RescueImageVolumeName(imported->id)));
    testing::FakeVolume* entry = host_.FindVolume(std::string(kRescuePool), RescueMetadataVolumeName(imported->id));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->bytes, Json(*imported));
  }
}

// Case 5 has both the id and the name of the one listed item and must report the id. Case 6 goes
// back to the free id kRescueB, which leaves the name, equal but for its case.
TEST_F(CatalogImportTest, UserISORefusalsAndOwners) {
  using F = Fault<ImportUserISORequest>;
  const ImportUserISORequest good = ISORequest(7, kRescueB, "tools.iso");
  const std::vector<F> faults = {
      {"invalid_user_iso", [](auto& r) { r.owner_id = 0; }},
      {"invalid_user_iso", [](auto& r) { r.name = std::string(161, 'n'); }},
      {"invalid_user_iso_id", [](auto& r) { r.id = "1234"; }},
      {"invalid_sha256", [](auto& r) { r.sha256 = std::string(63, 'a'); }},
      {"invalid_source_url", [](auto& r) { r.source_url = "https://images.example.com/x#frag"; }},
      // One listed item with both: its id is tested first.
      {"user_iso_exists", [](auto& r) { r.id = kRescueA; }},
      {"user_iso_name_exists", [](auto& r) { r.name = "MY.ISO"; }},
  };
  host_.PutISO(ISO(7, kRescueA, "my.iso"));
  for (size_t i = 0; i < faults.size(); ++i) {
    SCOPED_TRACE(std::to_string(i) + " " + faults[i].code);
    EXPECT_EQ(RefusedBeforeDownload(Import(WithFaults(good, faults, i))), faults[i].code);
  }

  // The same name and id for another owner is another item.
  source_.Serve(testing::ISOImage(2 * kMiB, true));
  // Owner 8 lists entries beginning with "zarn-useriso-8-" and so does not see the item of owner
  // 7. The volume names contain the owner too, so the two images do not collide in the shared
  // pool.
  Result<UserISO> imported = Import(ISORequest(8, kRescueA, "my.iso"));
  ASSERT_TRUE(imported) << imported.error().message();
  EXPECT_EQ(imported->owner_id, 8);
  EXPECT_EQ(imported->size_bytes, 2 * kMiB);
  EXPECT_TRUE(host_.Has(kUserISOPool, UserISOImageVolumeName(8, kRescueA)));
  testing::FakeVolume* entry = host_.FindVolume(std::string(kUserISOPool), UserISOMetadataVolumeName(8, kRescueA));
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->bytes, Json(*imported));
}

TEST_F(CatalogImportTest, UserISOWithoutContentLengthHasNoSize) {
  source_.Serve(testing::ISOImage(2 * kMiB, true));
  // User ISO requests declare no size, so the response's length is the only source of one, and -1
  // stands for a missing header. The refusal comes after the source was asked, which is why
  // RefusedBeforeDownload does not fit; what must hold is that no volume was created.
  source_.answer.content_length = -1;
  Result<UserISO> refused = Import(ISORequest());
  ASSERT_FALSE(refused);
  EXPECT_EQ(testing::MessageOf(refused.error()), "source image size is missing or exceeds its limit");
  EXPECT_EQ(ClassOf(refused.error()), "not applied");
  EXPECT_EQ(host_.CallCount("virStorageVolCreateXML"), 0);
}

}  // namespace
}  // namespace zarn::hypervisor
