// Deleting catalog items on the fake libvirt host: the refusals before
// anything changes (not applied), the removal with its absence proof, the
// failures from the first removal on (uncertain), and the reference test.
#include "agent/hypervisor/catalog/deletion.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/catalog/catalog_test_support.h"
#include "agent/hypervisor/domain/test_errors.h"
#include "agent/hypervisor/libvirt/handles.h"
#include "agent/hypervisor/libvirt/lookups.h"
#include "agent/operation/failure.h"

namespace zarn::hypervisor {
namespace {

using catalog_testing::CatalogFakeHost;
using catalog_testing::ISO;
using catalog_testing::Rescue;
using catalog_testing::Template;
using testing::CodeOf;
using testing::FakeError;
using testing::MessageOf;

// These ids satisfy the id rules, so the deletes that use them get past validation and reach the
// fake host.
const std::string kTemplateId = "debian-12";
const std::string kRescueId = "0123456789abcdef0123456789abcdef";
const std::string kIsoId = "fedcba9876543210fedcba9876543210";
constexpr int64_t kOwner = 7;

// A defined domain whose one disk has `source` (attributes) as its source.
std::string DomainWithDisk(const std::string& source, const std::string& device = "disk") {
  // The disk type stays 'file' even when `source` holds a dev attribute, so a match depends on the
  // source attributes alone. The target's dev='vda' must not be taken for a source.
  return "<domain type='kvm'><name>user</name><devices><disk type='file' device='" + device + "'><source " +
         source + "/><target dev='vda'/></disk></devices></domain>";
}

enum class Kind { kTemplate, kRescue, kISO };

// Pairs a kind with the item its delete should derive from the ids, so that one loop can check the
// volume names of each kind.
struct Subject {
  Kind kind;
  CatalogItem item;
};

const Subject kSubjects[] = {
    {Kind::kTemplate, TemplateItem(kTemplateId)},
    {Kind::kRescue, RescueTemplateItem(kRescueId)},
    {Kind::kISO, UserISOItem(kOwner, kIsoId)},
};

// Places a complete item, image and entry, under the ids that Delete uses. Tests damage it
// afterwards.
void PutItem(CatalogFakeHost& host, Kind kind) {
  switch (kind) {
    case Kind::kTemplate:
      return host.PutTemplate(Template(kTemplateId));
    case Kind::kRescue:
      return host.PutRescue(Rescue(kRescueId));
    case Kind::kISO:
      return host.PutISO(ISO(kOwner, kIsoId));
  }
}

// `owner` matters only for ISOs. PutItem stores the ISO under kOwner, so passing another value
// asks for an ISO that this owner doesn't have.
Result<void> Delete(CatalogFakeHost& host, Kind kind, int64_t owner = kOwner) {
  switch (kind) {
    case Kind::kTemplate:
      return DeleteTemplate(Background(), host.Api(), host.Connection(), kTemplateId);
    case Kind::kRescue:
      return DeleteRescueTemplate(Background(), host.Api(), host.Connection(), kRescueId);
    case Kind::kISO:
      return DeleteUserISO(Background(), host.Api(), host.Connection(), kIsoId, owner);
  }
  // No enumerator gets here, as each case above returns. The line gives the function a result on
  // every path.
  return {};
}

// Reads the classification of an error, where the helper of the same name in deletion.cpp sets it.
bool NotApplied(const Error& error) { return !operation::ClassifyFailure(error).effect_may_have_applied; }

TEST(CatalogDeletionTest, RemovesImageThenEntryAndProvesBothGone) {
  for (const Subject& subject : kSubjects) {
    SCOPED_TRACE(subject.item.label);
    CatalogFakeHost host;
    PutItem(host, subject.kind);
    // The success already includes the absence check in DeleteItem. The two lookups below confirm
    // it against the fake host's own state.
    ASSERT_TRUE(Delete(host, subject.kind));
    EXPECT_FALSE(host.Has(subject.item.pool, subject.item.image_volume));
    EXPECT_FALSE(host.Has(subject.item.pool, subject.item.entry_volume));
    // Collects the deletes in call order, so the comparison below fails if the entry goes before
    // the image, if one delete is repeated, or if another volume is touched.
    std::vector<std::string> deletes;
    for (const std::string& call : host.Calls()) {
      if (call.starts_with("virStorageVolDelete ")) deletes.push_back(call);
    }
    EXPECT_EQ(deletes, (std::vector<std::string>{"virStorageVolDelete " + subject.item.pool + "/" +
                                                     subject.item.image_volume,
                                                 "virStorageVolDelete " + subject.item.pool + "/" +
                                                     subject.item.entry_volume}));
    // Flags of 0 ask for a plain delete with no extra behaviour such as zeroing the data.
    for (unsigned int flags : host.FlagsOf("virStorageVolDelete")) EXPECT_EQ(flags, 0u);
    EXPECT_EQ(host.LiveHandles(), 0);
  }
}

// Each case starts from a complete item and changes one circumstance, then expects the exact code
// and message, no delete call, and no handle left open.
TEST(CatalogDeletionTest, RefusalsRemoveNothingAndAreNotApplied) {
  struct Case {
    std::string name;
    Kind kind;
    std::function<void(CatalogFakeHost&)> arrange;  // after the complete item was placed
    std::string code;
    std::string message;
    // Comes last with a default so that only the wrong-owner case has to name it.
    int64_t owner = kOwner;
  };
  const CatalogItem tpl = TemplateItem(kTemplateId);
  const CatalogItem rescue = RescueTemplateItem(kRescueId);
  const CatalogItem iso = UserISOItem(kOwner, kIsoId);
  // Builds an arrange step that erases one volume. The item and the name are captured by value
  // because the step runs after this lambda has returned.
  const auto remove = [](const CatalogItem& item, const std::string& volume) {
    // Edits the fake host's map directly, so the erased volume doesn't show up as a
    // virStorageVolDelete call in the count checked below.
    return [item, volume](CatalogFakeHost& h) { h.pools.at(item.pool).volumes.erase(volume); };
  };
  // The entry goes once the presence check has looked both volumes up.
  const auto vanish_after_presence = [](const CatalogItem& item) {
    return [item](CatalogFakeHost& h) {
      // The hook outlives this arrange step, so the counter is shared with it instead of living on
      // the stack.
      auto lookups = std::make_shared<int>(0);
      h.AfterCall("virStorageVolLookupByName", [&h, item, lookups] {
        // Lookup 1 finds the image and lookup 2 the entry, so the presence check reports both.
        // Erasing the entry right after lookup 2 makes the loader fail with not-found, which
        // becomes the "changed during deletion" conflict. A further lookup added before or inside
        // the presence check would shift this count.
        if (++*lookups == 2) h.pools.at(item.pool).volumes.erase(item.entry_volume);
      });
    };
  };
  const Case cases[] = {
      {"neither volume", Kind::kTemplate,
       [&](CatalogFakeHost& h) {
         // With both volumes gone the answer is not-found. The two cases after this one remove a
         // single volume and get the inconsistent code.
         remove(tpl, tpl.image_volume)(h);
         remove(tpl, tpl.entry_volume)(h);
       },
       "template_not_found", "template was not found"},
      {"entry only", Kind::kTemplate, remove(tpl, tpl.image_volume), "template_artifacts_inconsistent",
       "template image and managed metadata are inconsistent"},
      {"image only", Kind::kRescue, remove(rescue, rescue.entry_volume), "rescue_template_artifacts_inconsistent",
       "rescue template image and managed metadata are inconsistent"},
      {"damaged entry", Kind::kTemplate,
       [&](CatalogFakeHost& h) { h.PutEntry(kTemplatePool, tpl.entry_volume, "{\"id\":\"debian-12\"}"); },
       "template_catalog_invalid", "template catalog metadata is invalid"},
      {"template entry vanished since the presence check", Kind::kTemplate, vanish_after_presence(tpl),
       "template_artifacts_inconsistent", "template managed artifacts changed during deletion"},
      {"ISO entry vanished since the presence check", Kind::kISO, vanish_after_presence(iso),
       "user_iso_artifacts_inconsistent", "user ISO managed artifacts changed during deletion"},
      {"ISO of owner 7 through owner 8", Kind::kISO, [](CatalogFakeHost&) {}, "user_iso_not_found",
       "user ISO was not found", 8},
      {"template used by a domain's disk", Kind::kTemplate,
       [&](CatalogFakeHost& h) {
         // The path comes from the fake host, so it equals what virStorageVolGetPath returns for
         // the image, and the comparison can match.
         h.AddDomain("6f1c8a52-3c0e-4a8e-9b8e-2d7a0c1e5f10", "user",
                     DomainWithDisk("file='" + h.VolumePath(tpl.pool, tpl.image_volume) + "'"));
       },
       "template_in_use", "template volume is referenced by a VM"},
      {"rescue ISO attached as a cdrom", Kind::kRescue,
       [&](CatalogFakeHost& h) {
         // A CD-ROM is also a disk element, so it blocks the delete like a hard disk does. The
         // domain is running here, and its definition is still the one that counts.
         h.AddDomain("6f1c8a52-3c0e-4a8e-9b8e-2d7a0c1e5f10", "user",
                     DomainWithDisk("file='" + h.VolumePath(rescue.pool, rescue.image_volume) + "'", "cdrom"),
                     VIR_DOMAIN_RUNNING);
       },
       "rescue_template_in_use", "rescue template is attached to a VM"},
      {"user ISO attached as a block device", Kind::kISO,
       [&](CatalogFakeHost& h) {
         // Uses dev instead of file, which covers the second half of the comparison in
         // VolumeReferenced.
         h.AddDomain("6f1c8a52-3c0e-4a8e-9b8e-2d7a0c1e5f10", "user",
                     DomainWithDisk("dev='" + h.VolumePath(iso.pool, iso.image_volume) + "'", "cdrom"));
       },
       "user_iso_in_use", "user ISO is attached to a VM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CatalogFakeHost host;
    PutItem(host, c.kind);
    // Has to follow PutItem, because the steps erase or overwrite volumes that must already exist.
    c.arrange(host);
    Result<void> refused = Delete(host, c.kind, c.owner);
    ASSERT_FALSE(refused);
    EXPECT_EQ(CodeOf(refused.error()), c.code) << refused.error().message();
    EXPECT_EQ(MessageOf(refused.error()), c.message);
    EXPECT_TRUE(NotApplied(refused.error())) << refused.error().message();
    // The refusal must come before the first removal; an error returned after a delete would fail
    // here even with the right code.
    EXPECT_EQ(host.CallCount("virStorageVolDelete"), 0);
    EXPECT_EQ(host.LiveHandles(), 0);
  }
}

TEST(CatalogDeletionTest, InvalidIdsAreRefusedBeforeLibvirt) {
  CatalogFakeHost host;
  // An ASSERT inside this lambda leaves only the lambda, so the remaining checks still run after
  // one fails.
  const auto check = [&](Result<void> refused, const std::string& code) {
    ASSERT_FALSE(refused);
    EXPECT_EQ(CodeOf(refused.error()), code);
    EXPECT_TRUE(NotApplied(refused.error()));
  };
  check(DeleteTemplate(Background(), host.Api(), host.Connection(), "a/b"), "invalid_template_id");
  check(DeleteRescueTemplate(Background(), host.Api(), host.Connection(), "ABC"), "invalid_rescue_template_id");
  // The id is valid and only the owner is wrong, as 0 is not positive. The next line swaps this: a
  // valid owner with a bad id.
  check(DeleteUserISO(Background(), host.Api(), host.Connection(), kIsoId, 0), "invalid_user_iso");
  check(DeleteUserISO(Background(), host.Api(), host.Connection(), "x", kOwner), "invalid_user_iso");
  // An empty call log shows that the ids are checked before the first lookup.
  EXPECT_TRUE(host.Calls().empty());
}

// From the image's removal on every failure is uncertain, also when
// libvirt refused outright.
TEST(CatalogDeletionTest, FailuresFromTheFirstRemovalOnAreUncertain) {
  struct Case {
    std::string name;
    std::function<void(CatalogFakeHost&)> arrange;
    std::string code;
  };
  const CatalogItem tpl = TemplateItem(kTemplateId);
  // The cases follow the order of the steps: the image delete, the entry delete, the entry already
  // gone, and the final absence check.
  const Case cases[] = {
      {"image delete refused",
       [](CatalogFakeHost& h) {
         // The 1 picks the first virStorageVolDelete, which is the image's. Libvirt refused and
         // nothing was removed, yet the outcome must still be uncertain.
         h.FailCall("virStorageVolDelete", FakeError(VIR_ERR_OPERATION_INVALID, VIR_FROM_STORAGE), 1, 1);
       },
       "libvirt_conflict"},
      {"entry delete failed",
       [](CatalogFakeHost& h) {
         // The 2 lets the image's delete through and fails the entry's, so the item is left half
         // removed.
         h.FailCall("virStorageVolDelete", FakeError(VIR_ERR_INTERNAL_ERROR, VIR_FROM_STORAGE), 2, 1);
       },
       "libvirt_error"},
      {"entry gone before its delete",
       [&](CatalogFakeHost& h) {
         // Runs once the image is deleted, so DeleteEntry finds no entry. The not-found code is
         // kept, but the error must be marked uncertain.
         h.AfterCall("virStorageVolDelete", [&h, tpl] { h.pools.at(tpl.pool).volumes.erase(tpl.entry_volume); });
       },
       "catalog_entry_not_found"},
      {"image back after the deletes",
       [&](CatalogFakeHost& h) {
         auto deletes = std::make_shared<int>(0);
         h.AfterCall("virStorageVolDelete", [&h, tpl, deletes] {
           // Both deletes succeed, and the image returns after the second one. Only the lookup in
           // ConfirmCatalogArtifactsAbsent can notice that.
           if (++*deletes == 2) h.PutImage(tpl.pool, tpl.image_volume, 1);
         });
       },
       "catalog_cleanup_pending"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CatalogFakeHost host;
    // One kind is enough here, because the steps from the first removal on are shared by all three
    // in DeleteItem.
    PutItem(host, Kind::kTemplate);
    c.arrange(host);
    Result<void> failed = Delete(host, Kind::kTemplate);
    ASSERT_FALSE(failed);
    EXPECT_EQ(CodeOf(failed.error()), c.code) << failed.error().message();
    EXPECT_TRUE(operation::IsUncertain(failed.error())) << failed.error().message();
    EXPECT_EQ(host.LiveHandles(), 0);
  }
}

// Calls VolumeReferenced directly, so each form of disk source is judged without the rest of a
// delete around it.
TEST(CatalogDeletionTest, VolumeReferencesAreDiskSourcePathsOfDefinitions) {
  struct Case {
    std::string name;
    std::string source;  // attributes; "%" stands for the volume's path
    bool referenced;
  };
  const Case cases[] = {
      {"file", "file='%'", true},
      {"block device", "dev='%'", true},
      {"another file", "file='%.bak'", false},
      {"pool and volume", "pool='zarn-cloud-templates' volume='template-debian-12.qcow2'", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CatalogFakeHost host;
    host.PutTemplate(Template(kTemplateId));
    const std::string path = host.VolumePath(std::string(kTemplatePool), TemplateVolumeName(kTemplateId));
    std::string source = c.source;
    // Replaces the placeholder with the real path: "file='%.bak'" becomes the path followed by
    // ".bak", which must not match. The pool and volume case has no placeholder and stays as
    // written.
    if (size_t at = source.find('%'); at != std::string::npos) source.replace(at, 1, path);
    host.AddDomain("6f1c8a52-3c0e-4a8e-9b8e-2d7a0c1e5f10", "user", DomainWithDisk(source));
    Result<StorageVolume> volume =
        LookupOptionalManagedVolume(host.Api(), host.Connection(), std::string(kTemplatePool),
                                    TemplateVolumeName(kTemplateId));
    // The first test covers a failed lookup, the second an empty handle for a missing volume.
    ASSERT_TRUE(volume && *volume);
    Result<bool> referenced = VolumeReferenced(host.Api(), host.Connection(), volume->get());
    ASSERT_TRUE(referenced) << referenced.error().message();
    EXPECT_EQ(*referenced, c.referenced);
    // Pins the flag, since asking for the live XML could give a different answer for a running
    // domain.
    EXPECT_EQ(host.LastFlags("virDomainGetXMLDesc"), static_cast<unsigned int>(VIR_DOMAIN_XML_INACTIVE));
  }
}

// Uses one volume handle and one domain throughout, and changes only how reading that domain's XML
// fails.
TEST(CatalogDeletionTest, VolumeReferenceFailures) {
  CatalogFakeHost host;
  host.PutTemplate(Template(kTemplateId));
  Result<StorageVolume> volume = LookupOptionalManagedVolume(
      host.Api(), host.Connection(), std::string(kTemplatePool), TemplateVolumeName(kTemplateId));
  ASSERT_TRUE(volume && *volume);

  // A domain undefined since the listing refers to nothing.
  host.AddDomain("6f1c8a52-3c0e-4a8e-9b8e-2d7a0c1e5f10", "gone", DomainWithDisk("file='/x'"));
  // No-domain is the one read failure that is skipped, so the check goes on to answer false
  // instead of failing.
  host.FailCall("virDomainGetXMLDesc", FakeError(VIR_ERR_NO_DOMAIN, VIR_FROM_DOMAIN), 1, 1);
  Result<bool> skipped = VolumeReferenced(host.Api(), host.Connection(), volume->get());
  ASSERT_TRUE(skipped) << skipped.error().message();
  EXPECT_FALSE(*skipped);

  // The same call with another error code must stop the check, as this domain still exists and
  // might use the volume.
  host.FailCall("virDomainGetXMLDesc", FakeError(VIR_ERR_INTERNAL_ERROR, VIR_FROM_DOMAIN), 1, 1);
  Result<bool> unreadable = VolumeReferenced(host.Api(), host.Connection(), volume->get());
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(MessageOf(unreadable.error()), "read domain XML for volume reference check failed");

  // The elements are never closed, so the XML is fetched without trouble and the failure comes
  // from the parser.
  host.domains.begin()->second.xml = "<domain><devices>";
  Result<bool> unparsable = VolumeReferenced(host.Api(), host.Connection(), volume->get());
  ASSERT_FALSE(unparsable);
  // Only the prefix is compared, because the text after it is the parser's own.
  EXPECT_TRUE(unparsable.error().message().starts_with("parse domain volume references: "))
      << unparsable.error().message();
  // The test itself holds this handle, so it has to be released before the count can reach 0.
  volume->Reset();
  EXPECT_EQ(host.LiveHandles(), 0);
}

}  // namespace
}  // namespace zarn::hypervisor
