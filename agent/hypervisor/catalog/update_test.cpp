// Updating a template's entry on the fake libvirt host: the request and
// stored-entry rules, the no-op, the rewrite, and an entry that cannot be
// rewritten once the old one is gone.
#include "agent/hypervisor/catalog/update.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/catalog/catalog_test_support.h"
#include "agent/hypervisor/domain/test_errors.h"
#include "agent/operation/failure.h"

namespace zarn::hypervisor {
namespace {

using catalog_testing::CatalogFakeHost;
using catalog_testing::Json;
using catalog_testing::Template;
using testing::CodeOf;
using testing::FakeError;

const std::string kId = "debian-12";
const std::string kToken = "gen_token-0123456789";
// Built from kId, so it has to stay below it: objects at namespace scope in one source are
// initialized in the order of their definitions.
const std::string kEntry = TemplateMetadataVolumeName(kId);

// The defaults, revision 0 and an empty token, ask for a new name alone. Giving just one of the
// two is refused with invalid_template_snapshot.
UpdateTemplateRequest Request(std::string name, uint64_t revision = 0, std::string token = "") {
  return UpdateTemplateRequest{
      .operation_id = "", .name = std::move(name), .revision = revision, .generation_token = std::move(token)};
}

class UpdateTemplateTest : public ::testing::Test {
 protected:
  // The tests rely on this entry holding revision 3 and kToken: a request with revision 3 matches
  // it, 2 is lower and 5 is newer.
  void SetUp() override { host_.PutTemplate(Template(kId, "Debian 12")); }
  void TearDown() override { EXPECT_EQ(host_.LiveHandles(), 0) << "a libvirt handle was not released"; }

  Result<ImageTemplate> Update(std::string_view id, const UpdateTemplateRequest& request) {
    return UpdateTemplate(Background(), host_.Api(), host_.Connection(), id, request);
  }
  // A missing entry reads as "", so a comparison with bytes saved earlier also fails when the
  // volume is gone.
  std::string StoredEntry() {
    const testing::FakeVolume* entry = host_.FindVolume(std::string(kTemplatePool), kEntry);
    return entry == nullptr ? "" : entry->bytes;
  }
  // A rewrite deletes the old volume and creates a new one, so a call of either function counts as
  // a write. The entry that SetUp puts in place does not count.
  bool Wrote() { return host_.CallCount("virStorageVolDelete") + host_.CallCount("virStorageVolCreateXML") > 0; }

  CatalogFakeHost host_;
};

TEST_F(UpdateTemplateTest, RefusalsChangeNothingAndAreNotApplied) {
  struct Case {
    std::string name;
    std::string id;
    UpdateTemplateRequest request;
    std::string code;
  };
  // The rows differ from an acceptable request in as little as possible. "another generation" asks
  // for revision 4, which is newer than the stored 3, so the token alone decides; "lower revision"
  // repeats the stored name, so the revision alone decides.
  const Case cases[] = {
      {"id breaks the rule", "bad/id", Request("New"), "invalid_template"},
      {"empty name", kId, Request(""), "invalid_template"},
      {"name with a control character", kId, Request("a\x7f"), "invalid_template"},
      {"token breaks the rule", kId, Request("New", 4, "short"), "invalid_template"},
      {"revision without token", kId, Request("New", 4), "invalid_template_snapshot"},
      {"token without revision", kId, Request("New", 0, kToken), "invalid_template_snapshot"},
      {"no such template", "other", Request("New"), "catalog_entry_not_found"},
      {"another generation", kId, Request("New", 4, "gen_token-9999999999"), "template_generation_changed"},
      {"lower revision", kId, Request("Debian 12", 2, kToken), "template_revision_changed"},
      {"same revision, another name", kId, Request("Debian Twelve", 3, kToken), "template_revision_changed"},
  };
  // Taken once, since no row may change the entry; the comparison after the loop covers all of
  // them together.
  const std::string before = StoredEntry();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ImageTemplate> refused = Update(c.id, c.request);
    ASSERT_FALSE(refused);
    EXPECT_EQ(CodeOf(refused.error()), c.code) << refused.error().message();
    const operation::FailureOutcome outcome = operation::ClassifyFailure(refused.error());
    EXPECT_FALSE(outcome.effect_may_have_applied);
    EXPECT_TRUE(outcome.safe_to_resubmit);
  }
  // Equal bytes alone would not show a delete followed by an identical write, so the calls are
  // counted too.
  EXPECT_FALSE(Wrote());
  EXPECT_EQ(StoredEntry(), before);
}

TEST_F(UpdateTemplateTest, SameRevisionAndNameReturnsTheStoredEntryAndWritesNothing) {
  Result<ImageTemplate> same = Update(kId, Request("Debian 12", 3, kToken));
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(Json(*same), Json(Template(kId, "Debian 12")));
  EXPECT_FALSE(Wrote());
}

TEST_F(UpdateTemplateTest, RewritesNameAndRevisionKeepingTheRest) {
  Result<ImageTemplate> renamed = Update(kId, Request("Debian Bookworm", 5, kToken));
  ASSERT_TRUE(renamed) << renamed.error().message();
  // Built from the original template with only the name and revision changed, so the JSON
  // comparison also catches the loss of another field.
  ImageTemplate expected = Template(kId, "Debian Bookworm");
  expected.revision = 5;
  EXPECT_EQ(Json(*renamed), Json(expected));
  EXPECT_EQ(StoredEntry(), Json(expected));

  // The name alone keeps the revision, even a name another template has.
  host_.PutTemplate(Template("other", "Taken"));
  // This request carries no revision, so the entry must keep the 5 written by the first update.
  Result<ImageTemplate> name_only = Update(kId, Request("Taken"));
  ASSERT_TRUE(name_only) << name_only.error().message();
  expected.name = "Taken";
  EXPECT_EQ(StoredEntry(), Json(expected));
}

// The new entry cannot be written after the old one was deleted: the old
// entry is written back and the update still fails uncertain.
TEST_F(UpdateTemplateTest, AFailedRewriteRestoresTheOldEntry) {
  struct Case {
    std::string name;
    std::string function;
    int first_call;
    int times;
    bool restored;
  };
  const Case cases[] = {
      {"new entry not created", "virStorageVolCreateXML", 1, 1, true},
      {"new entry not uploaded", "virStreamSend", 1, 1, true},
      {"neither the new nor the old entry created", "virStorageVolCreateXML", 1, 2, false},
      {"old entry not deleted", "virStorageVolDelete", 1, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the entry back for the next row, because the row in which both creations fail leaves
    // none behind.
    host_.PutTemplate(Template(kId, "Debian 12"));
    const std::string before = StoredEntry();
    // The number of failures picks the outcome: with one failed creation the second creation,
    // which writes the old entry back, succeeds; with two the restore fails as well.
    host_.FailCall(c.function, FakeError(VIR_ERR_INTERNAL_ERROR, VIR_FROM_STORAGE), c.first_call, c.times);
    Result<ImageTemplate> failed = Update(kId, Request("Debian Bookworm", 5, kToken));
    ASSERT_FALSE(failed);
    // Uncertain is expected in the restored rows too, although the old bytes are back.
    EXPECT_TRUE(operation::IsUncertain(failed.error())) << failed.error().message();
    EXPECT_EQ(operation::ClassifyFailure(failed.error()).error.code, "result_unconfirmed");
    if (c.restored) {
      EXPECT_EQ(StoredEntry(), before) << failed.error().message();
    } else {
      // With no entry left, the message has to name the failed restore, as that is the caller's
      // only hint that the entry is missing.
      EXPECT_FALSE(host_.Has(kTemplatePool, kEntry));
      EXPECT_NE(failed.error().message().find("restore replaced catalog entry"), std::string::npos)
          << failed.error().message();
    }
    // TearDown checks this as well, but here a leak is reported with the name of its row.
    EXPECT_EQ(host_.LiveHandles(), 0);
  }
}

}  // namespace
}  // namespace zarn::hypervisor
