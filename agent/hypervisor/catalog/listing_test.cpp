// The catalog listings on the fake libvirt host: which volumes are read,
// the order, the refusals that fail a whole list, and the bounded listing.
#include "agent/hypervisor/catalog/listing.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/catalog/catalog_test_support.h"
#include "agent/hypervisor/domain/test_errors.h"

namespace zarn::hypervisor {
namespace {

using catalog_testing::CatalogFakeHost;
using catalog_testing::ISO;
using catalog_testing::Json;
using catalog_testing::Rescue;
using catalog_testing::Template;
using testing::CodeOf;
using testing::FakeError;

// The sample keys are 32 lowercase hex digits, the form of a rescue or ISO id, and the A key sorts
// before the B key by bytes, so a sorted result reads A, B.
const std::string kRescueA = "0123456789abcdef0123456789abcdef";
const std::string kRescueB = "fedcba9876543210fedcba9876543210";
const std::string kIsoA = "11111111111111111111111111111111";
const std::string kIsoB = "22222222222222222222222222222222";

// Keeps the order of the list, so comparing its result with a literal vector checks the order, the
// missing ids and the extra ids at once. It takes the record type as `auto` and needs only an `id`
// member, which lets it serve all three kinds.
std::vector<std::string> IdsOf(const auto& items) {
  std::vector<std::string> ids;
  for (const auto& item : items) ids.push_back(item.id);
  return ids;
}

// For tests that arrange one host: GoogleTest builds a new fixture, and so a new `host_`, for each
// test. Tests that loop over cases build their own host inside the loop instead and check the
// handles there.
class CatalogListingTest : public ::testing::Test {
 protected:
  // Runs even after an ASSERT has left the test body early, so a leaked handle is reported on that
  // way out too.
  void TearDown() override { EXPECT_EQ(host_.LiveHandles(), 0) << "a libvirt handle was not released"; }

  // The background context never ends, so a failure from these wrappers comes from the host or the
  // arguments, not from cancellation.
  Result<std::vector<ImageTemplate>> Templates() {
    return ListTemplates(Background(), host_.Api(), host_.Connection());
  }
  Result<std::vector<RescueTemplate>> RescueTemplates() {
    return ListRescueTemplates(Background(), host_.Api(), host_.Connection());
  }
  // Hands `owner` on unchecked, so that the refusal of 0 or -1 seen in a test is the listing's
  // own.
  Result<std::vector<UserISO>> ISOs(int64_t owner) {
    return ListUserISOs(Background(), host_.Api(), host_.Connection(), owner);
  }

  // Starts with its pools in place and no volumes in them; the empty-list test depends on both.
  CatalogFakeHost host_;
};

TEST_F(CatalogListingTest, EmptyPoolsListEmpty) {
  Result<std::vector<ImageTemplate>> templates = Templates();
  ASSERT_TRUE(templates) << templates.error().message();
  EXPECT_TRUE(templates->empty());
  Result<std::vector<RescueTemplate>> rescue = RescueTemplates();
  ASSERT_TRUE(rescue) << rescue.error().message();
  EXPECT_TRUE(rescue->empty());
  Result<std::vector<UserISO>> isos = ISOs(7);
  ASSERT_TRUE(isos) << isos.error().message();
  EXPECT_TRUE(isos->empty());
  // Shows that the empty list came from asking libvirt for the pool's volumes, not from a
  // shortcut.
  EXPECT_TRUE(host_.Called("virStoragePoolListVolumes zarn-cloud-templates"));
}

// Each skipped volume would do damage if it were read: its content is no JSON, and one undecodable
// entry fails the whole list. That the listing succeeds at all is therefore part of the proof.
TEST_F(CatalogListingTest, ReadsOnlyEntryVolumesAndSortsByIdBytes) {
  for (const char* id : {"b", "Z", "a"}) host_.PutTemplate(Template(id, std::string("name ") + id));
  // Neither entries nor anything the listing reads: images alone, other
  // suffixes, other prefixes, the bare prefix.
  host_.PutImage(kTemplatePool, "template-orphan.qcow2", 1);
  // Has the template entry prefix but not the ".json" suffix; the next volume has the suffix but
  // not the prefix. Both conditions must hold for a volume to count as an entry.
  host_.PutEntry(kTemplatePool, "zarn-template-x.txt", "not json");
  host_.PutEntry(kTemplatePool, "other.json", "not json");
  // A well-formed entry name of another kind: the prefix is tested per kind, even inside the
  // template pool.
  host_.PutEntry(kTemplatePool, "zarn-rescue-x.json", "not json");

  Result<std::vector<ImageTemplate>> templates = Templates();
  ASSERT_TRUE(templates) << templates.error().message();
  // Byte order puts capitals first ('Z' is 0x5A, 'a' is 0x61). An order that ignores case would
  // give a, b, Z.
  EXPECT_EQ(IdsOf(*templates), (std::vector<std::string>{"Z", "a", "b"}));
  // Comparing the encoded records covers every encoded field, so a template must come back as it
  // was stored, its size included.
  EXPECT_EQ(Json((*templates)[1]), Json(Template("a", "name a")));
}

TEST_F(CatalogListingTest, RescueAndISOSizesAreTheImageCapacities) {
  host_.PutRescue(Rescue(kRescueB));
  host_.PutRescue(Rescue(kRescueA));
  host_.PutISO(ISO(7, kIsoB));
  host_.PutISO(ISO(7, kIsoA));
  host_.PutISO(ISO(70, kIsoA));  // "zarn-useriso-70-" is not owner 7's prefix

  Result<std::vector<RescueTemplate>> rescue = RescueTemplates();
  ASSERT_TRUE(rescue) << rescue.error().message();
  EXPECT_EQ(IdsOf(*rescue), (std::vector<std::string>{kRescueA, kRescueB}));
  // The size is looked up on the image volume beside the entry, so an entry without its image
  // cannot be listed.
  EXPECT_EQ((*rescue)[0].size_bytes, catalog_testing::kISOCapacity);

  Result<std::vector<UserISO>> isos = ISOs(7);
  ASSERT_TRUE(isos) << isos.error().message();
  // Owner 70 has an ISO with the same id as one of owner 7's. Matching on "zarn-useriso-7" without
  // the closing dash would pick that entry up, and its foreign owner would then fail this list.
  EXPECT_EQ(IdsOf(*isos), (std::vector<std::string>{kIsoA, kIsoB}));
  EXPECT_EQ((*isos)[0].size_bytes, catalog_testing::kISOCapacity);
  EXPECT_EQ((*isos)[0].owner_id, 7);
}

// Every case also stores a usable template "good". Its entry name sorts before that of "t", so the
// failure comes after a good entry has been read, and a listing that skipped bad entries or
// returned what it had would not fail here.
TEST(CatalogListingFailureTest, OneUnusableEntryFailsTheWholeList) {
  struct Case {
    std::string name;
    std::function<void(CatalogFakeHost&)> arrange;
    std::string code;
  };
  // Writes the entry under the fixed name of "t", whatever id the record holds, and gives it an
  // image of the expected capacity under the record's own id. The image is thus in place and only
  // the altered field can be the cause. The lambda captures `entry` by value because the parameter
  // is gone by the time the case runs.
  const auto put_template = [](ImageTemplate entry) {
    return [entry](CatalogFakeHost& host) {
      host.PutEntry(kTemplatePool, TemplateMetadataVolumeName("t"), Json(entry));
      host.PutImage(kTemplatePool, TemplateVolumeName(entry.id), catalog_testing::kVirtualSize);
    };
  };
  ImageTemplate small = Template("t");
  // 1 MiB is 1,048,576 bytes, so this is the largest size that is still refused.
  small.size_bytes = 1048575;
  ImageTemplate no_virtual_size = Template("t");
  no_virtual_size.virtual_size_bytes = 0;
  // The code in each case tells at which step the entry was refused. The oversized entry is 65,537
  // spaces, one byte over 64 KiB: decoding it would give "template_catalog_invalid", so
  // "invalid_volume_size" shows that the size is checked before the content.
  const Case cases[] = {
      {"undecodable", [](CatalogFakeHost& h) { h.PutEntry(kTemplatePool, "zarn-template-t.json", "{\"id\":"); },
       "template_catalog_invalid"},
      {"id breaks the rule", put_template(Template("bad/id")), "template_catalog_invalid"},
      {"image below 1 MiB", put_template(small), "template_catalog_invalid"},
      {"no virtual size", put_template(no_virtual_size), "template_catalog_invalid"},
      {"image missing",
       [](CatalogFakeHost& h) { h.PutEntry(kTemplatePool, "zarn-template-t.json", Json(Template("t"))); },
       "template_volume_missing"},
      {"capacity changed",
       [](CatalogFakeHost& h) {
         // A stored template is consistent at first; one byte more on the image is the smallest
         // change that breaks the equality with virtual_size_bytes.
         h.PutTemplate(Template("t"));
         h.FindVolume(std::string(kTemplatePool), "template-t.qcow2")->capacity += 1;
       },
       "template_capacity_changed"},
      {"oversized entry",
       [](CatalogFakeHost& h) { h.PutEntry(kTemplatePool, "zarn-template-t.json", std::string(65537, ' ')); },
       "invalid_volume_size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CatalogFakeHost host;
    host.PutTemplate(Template("good"));
    c.arrange(host);
    Result<std::vector<ImageTemplate>> listed = ListTemplates(Background(), host.Api(), host.Connection());
    ASSERT_FALSE(listed);
    EXPECT_EQ(CodeOf(listed.error()), c.code) << listed.error().message();
    // These cases run outside the fixture, so each one checks for itself that the failing path
    // released its handles.
    EXPECT_EQ(host.LiveHandles(), 0);
  }
}

TEST(CatalogListingFailureTest, RescueAndISOEntryRefusals) {
  struct Case {
    std::string name;
    std::function<void(CatalogFakeHost&)> arrange;
    bool rescue;  // else the ISOs of owner 7
    std::string code;
  };
  RescueTemplate bad_sha = Rescue(kRescueA);
  // Right length and all hex digits, so only the capitals can break the sha256 rule.
  bad_sha.sha256 = std::string(64, 'A');
  RescueTemplate bad_name = Rescue(kRescueA, "tab\there");
  UserISO other_owner = ISO(8, kIsoA);
  UserISO bad_iso_id = ISO(7, "not-hex");
  // The lambdas that capture by reference use the records above and run before this function
  // returns. "[]" is valid JSON but not an object, so it is refused by the decoder's idea of a
  // record, not by the JSON syntax.
  const Case cases[] = {
      {"rescue entry undecodable",
       [](CatalogFakeHost& h) { h.PutEntry(kRescuePool, "zarn-rescue-x.json", "[]"); }, true,
       "rescue_catalog_invalid"},
      {"rescue sha256 in capitals", [&](CatalogFakeHost& h) { h.PutRescue(bad_sha); }, true,
       "rescue_catalog_invalid"},
      {"rescue name with a control character", [&](CatalogFakeHost& h) { h.PutRescue(bad_name); }, true,
       "rescue_catalog_invalid"},
      {"rescue image missing",
       [](CatalogFakeHost& h) { h.PutEntry(kRescuePool, RescueMetadataVolumeName(kRescueA), Json(Rescue(kRescueA))); },
       true, "rescue_volume_missing"},
      {"ISO entry naming another owner",
       [&](CatalogFakeHost& h) {
         // The volume name says owner 7 and the record says owner 8. The name alone decides that
         // the entry is read, so the listing has to compare the owner in the content as well.
         h.PutEntry(kUserISOPool, UserISOMetadataVolumeName(7, kIsoA), Json(other_owner));
       },
       false, "user_iso_catalog_invalid"},
      {"ISO id breaks the rule", [&](CatalogFakeHost& h) { h.PutISO(bad_iso_id); }, false,
       "user_iso_catalog_invalid"},
      {"ISO image missing",
       [](CatalogFakeHost& h) { h.PutEntry(kUserISOPool, UserISOMetadataVolumeName(7, kIsoA), Json(ISO(7, kIsoA))); },
       false, "user_iso_volume_missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CatalogFakeHost host;
    c.arrange(host);
    // The two listings return different Result types; copying the error out lets one set of checks
    // serve both.
    std::optional<Error> failure;
    if (c.rescue) {
      Result<std::vector<RescueTemplate>> listed = ListRescueTemplates(Background(), host.Api(), host.Connection());
      if (!listed) failure = listed.error();
    } else {
      Result<std::vector<UserISO>> listed = ListUserISOs(Background(), host.Api(), host.Connection(), 7);
      if (!listed) failure = listed.error();
    }
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(CodeOf(*failure), c.code) << failure->message();
    EXPECT_EQ(host.LiveHandles(), 0);
  }
}

TEST_F(CatalogListingTest, ADamagedISOEntryOfOneOwnerLeavesAnotherOwnersList) {
  host_.PutISO(ISO(7, kIsoA));
  // The damage must stay with its owner: entries are chosen by the owner's name prefix before any
  // content is read.
  host_.PutEntry(kUserISOPool, UserISOMetadataVolumeName(8, kIsoA), "garbage");
  Result<std::vector<UserISO>> seven = ISOs(7);
  ASSERT_TRUE(seven) << seven.error().message();
  EXPECT_EQ(IdsOf(*seven), (std::vector<std::string>{kIsoA}));
  Result<std::vector<UserISO>> eight = ISOs(8);
  ASSERT_FALSE(eight);
  EXPECT_EQ(CodeOf(eight.error()), "user_iso_catalog_invalid");

  // 0 is the largest refused owner id, -1 stands for the negatives.
  for (int64_t owner : {0, -1}) {
    Result<std::vector<UserISO>> refused = ISOs(owner);
    ASSERT_FALSE(refused);
    EXPECT_EQ(CodeOf(refused.error()), "invalid_owner_id");
    EXPECT_EQ(testing::MessageOf(refused.error()), "owner_id must be positive");
  }
}

// Only the first 1,024 names libvirt lists are read (the fake lists by
// name): an entry at place 1,024 is seen, one at place 1,025 is not.
TEST_F(CatalogListingTest, ReadsTheFirst1024VolumeNames) {
  // Makes "a-0000" to "a-1021", which sort before the template's two volumes and are not entries
  // themselves. They still use up places, since the limit counts names and not entries.
  for (int i = 0; i < 1022; ++i) host_.PutImage(kTemplatePool, fmt::format("a-{:04}", i), 1);
  host_.PutTemplate(Template("x"));  // "template-x.qcow2" and "zarn-template-x.json": places 1,023 and 1,024
  Result<std::vector<ImageTemplate>> seen = Templates();
  ASSERT_TRUE(seen) << seen.error().message();
  EXPECT_EQ(IdsOf(*seen), (std::vector<std::string>{"x"}));

  // Sorts after "a-1021" but before "template-x.qcow2", which moves the image to place 1,024 and
  // the entry to 1,025. The list then comes back empty and without an error, although the template
  // is still in the pool.
  host_.PutImage(kTemplatePool, "a-9999", 1);
  Result<std::vector<ImageTemplate>> cut = Templates();
  ASSERT_TRUE(cut) << cut.error().message();
  EXPECT_TRUE(cut->empty());
}

// Breaks one libvirt call per case and checks which step's text the error carries.
TEST(CatalogListingFailureTest, HostFailures) {
  struct Case {
    std::string name;
    std::string function;
    std::string subject;  // empty: any
    std::string code;
    std::string step;
  };
  const Case cases[] = {
      {"pool lookup", "virStoragePoolLookupByName", "", "storage_pool_unavailable", ""},
      {"listing", "virStoragePoolListVolumes", "", "libvirt_error", "list template catalog failed"},
      {"entry lookup", "virStorageVolLookupByName", "", "libvirt_error", "lookup template catalog entry failed"},
      {"entry size", "virStorageVolGetInfo", "zarn-cloud-templates/zarn-template-t.json", "libvirt_error",
       "read storage volume size failed"},
      {"image capacity", "virStorageVolGetInfo", "zarn-cloud-templates/template-t.qcow2", "libvirt_error",
       "read template volume info failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CatalogFakeHost host;
    host.PutTemplate(Template("t"));
    // A missing pool has its own libvirt code and its own translated error; the other cases use an
    // internal error, which becomes the general "libvirt_error".
    const int code = c.code == "storage_pool_unavailable" ? VIR_ERR_NO_STORAGE_POOL : VIR_ERR_INTERNAL_ERROR;
    // virStorageVolGetInfo is called for the entry and again for its image, so those cases name
    // the volume to tell the two steps apart.
    if (c.subject.empty()) {
      host.FailCall(c.function, FakeError(code, VIR_FROM_STORAGE), 1, 1);
    } else {
      host.FailCallOn(c.function, c.subject, FakeError(code, VIR_FROM_STORAGE), 1, 1);
    }
    Result<std::vector<ImageTemplate>> listed = ListTemplates(Background(), host.Api(), host.Connection());
    ASSERT_FALSE(listed);
    EXPECT_EQ(CodeOf(listed.error()), c.code) << listed.error().message();
    if (!c.step.empty()) {
      EXPECT_EQ(testing::MessageOf(listed.error()), c.step);
    }
    EXPECT_EQ(host.LiveHandles(), 0);
  }

  CatalogFakeHost host;
  // The context is ended before the call. The empty call log below shows that it is checked before
  // the pool lookup, not just before the first entry.
  auto [ended, cancel] = WithCancel(Background());
  cancel();
  Result<std::vector<ImageTemplate>> cancelled = ListTemplates(ended, host.Api(), host.Connection());
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(Is(cancelled.error(), Canceled()));
  EXPECT_TRUE(host.Calls().empty());
}

}  // namespace
}  // namespace zarn::hypervisor
