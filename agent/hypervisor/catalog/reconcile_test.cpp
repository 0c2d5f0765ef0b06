// The catalog reconciliation on the fake libvirt host: which records it
// judges, the resource ids it refuses, and its verdict for each state of
// an item's two volumes.
#include "agent/hypervisor/catalog/reconcile.h"

#include <gtest/gtest.h>

#include <string>

#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/catalog/catalog_test_support.h"
#include "agent/hypervisor/catalog/items.h"
#include "agent/hypervisor/domain/test_errors.h"

namespace zarn::hypervisor {
namespace {

using catalog_testing::CatalogFakeHost;
using catalog_testing::ISO;
using catalog_testing::Json;
using catalog_testing::Rescue;
using catalog_testing::Template;
using testing::CodeOf;

// Valid as a template id but not as a catalog key, which takes 32 hex digits like the two ids
// below.
const std::string kTemplateId = "debian-12";
const std::string kRescueId = "0123456789abcdef0123456789abcdef";
const std::string kIsoId = "fedcba9876543210fedcba9876543210";

CatalogReconciliation Reconcile(CatalogFakeHost& host, std::string_view action, std::string_view resource_id) {
  return ReconcileCatalogOperation(Background(), host.Api(), host.Connection(), action, resource_id);
}

TEST(CatalogReconcileTest, OtherActionsAreNotHandled) {
  CatalogFakeHost host;
  // "delete-templates" begins with a handled action, so the action must be compared whole and not
  // by prefix. The resource id is well formed throughout, which leaves the action as the only
  // reason for not being handled.
  for (const char* action : {"delete-vm", "configure-storage", "create-vm", "delete-templates", ""}) {
    CatalogReconciliation found = Reconcile(host, action, "template:" + kTemplateId);
    EXPECT_FALSE(found.handled) << action;
    EXPECT_FALSE(found.evidence.concluded);
    EXPECT_FALSE(found.evidence.error.has_value());
  }
  EXPECT_TRUE(host.Calls().empty());
}

TEST(CatalogReconcileTest, MalformedResourceIdsAreTheInspectionsError) {
  struct Case {
    std::string action;
    std::string resource_id;
    std::string message;
  };
  // Each id breaks one part of the form: an empty id, a slash, another kind's prefix, a missing
  // second colon, an owner that is zero, negative or no number. The twenty nines exceed the 64-bit
  // maximum of 9,223,372,036,854,775,807, and the ":x" at the end becomes part of the id. The
  // update row shows that an update's id is checked as well.
  const Case cases[] = {
      {"delete-template", "template:", "template operation resource is invalid"},
      {"import-template", "template:a/b", "template operation resource is invalid"},
      {"update-template", "rescue-template:" + kRescueId, "template operation resource is invalid"},
      {"import-rescue-template", "rescue-template:ABC", "rescue template operation resource is invalid"},
      {"delete-rescue-template", "template:" + kRescueId, "rescue template operation resource is invalid"},
      {"delete-user-iso", "user-iso:7", "user ISO operation resource is invalid"},
      {"delete-user-iso", "user-iso:0:" + kIsoId, "user ISO operation resource is invalid"},
      {"import-user-iso", "user-iso:-7:" + kIsoId, "user ISO operation resource is invalid"},
      {"import-user-iso", "user-iso:seven:" + kIsoId, "user ISO operation resource is invalid"},
      {"import-user-iso", "user-iso:99999999999999999999:" + kIsoId, "user ISO operation resource is invalid"},
      {"import-user-iso", "user-iso:7:" + kIsoId + ":x", "user ISO operation resource is invalid"},
  };
  CatalogFakeHost host;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action + " " + c.resource_id);
    CatalogReconciliation found = Reconcile(host, c.action, c.resource_id);
    // A malformed id still belongs to a catalog action; otherwise the caller would go on to treat
    // the record as a domain operation.
    EXPECT_TRUE(found.handled);
    ASSERT_TRUE(found.evidence.error.has_value());
    EXPECT_EQ(CodeOf(*found.evidence.error), "invalid_operation_resource");
    EXPECT_EQ(testing::MessageOf(*found.evidence.error), c.message);
    EXPECT_TRUE(Is(*found.evidence.error, ErrInvalidRequest()));
  }
  // The ids are refused by their form alone, before the host is asked.
  EXPECT_TRUE(host.Calls().empty());
}

TEST(CatalogReconcileTest, UpdateNeverConcludesFromTheHost) {
  CatalogFakeHost host;
  // The template is complete on the host, the state in which an import counts as succeeded, and
  // the update must still get no verdict.
  host.PutTemplate(Template(kTemplateId));
  CatalogReconciliation found = Reconcile(host, "update-template", "template:" + kTemplateId);
  EXPECT_TRUE(found.handled);
  EXPECT_FALSE(found.evidence.concluded);
  EXPECT_FALSE(found.evidence.error.has_value());
  EXPECT_TRUE(host.Calls().empty());
}

// The test's trace prints these as numbers, from 0 for kBoth to 3 for kNone.
enum class Volumes { kBoth, kImageOnly, kEntryOnly, kNone };

// Runs three kinds, four volume states and both actions, 24 combinations in all. Import and delete
// mirror each other: the state that proves one refutes the other, and a half-present item decides
// neither.
TEST(CatalogReconcileTest, VerdictsByTheVolumesPresent) {
  struct Item {
    std::string import_action;
    std::string delete_action;
    std::string resource_id;
    CatalogItem item;
    std::string entry_json;
    std::string deleted_json;
  };
  // An empty entry_json marks the rescue template, whose expected result is `loaded_rescue`, built
  // below. The delete results are compared as exact text, so the order of the fields counts, and
  // only the ISO's carries an owner_id.
  const Item items[] = {
      {"import-template", "delete-template", "template:" + kTemplateId, TemplateItem(kTemplateId),
       Json(Template(kTemplateId)),
       "{\"resource_type\":\"template\",\"id\":\"debian-12\",\"deleted\":true,\"managed_image_absent\":true,"
       "\"managed_metadata_absent\":true,\"managed_artifacts_absent\":true}"},
      {"import-rescue-template", "delete-rescue-template", "rescue-template:" + kRescueId,
       RescueTemplateItem(kRescueId), "",
       "{\"resource_type\":\"rescue_template\",\"id\":\"" + kRescueId +
           "\",\"deleted\":true,\"managed_image_absent\":true,\"managed_metadata_absent\":true,"
           "\"managed_artifacts_absent\":true}"},
      {"import-user-iso", "delete-user-iso", "user-iso:7:" + kIsoId, UserISOItem(7, kIsoId), Json(ISO(7, kIsoId)),
       "{\"resource_type\":\"user_iso\",\"id\":\"" + kIsoId +
           "\",\"owner_id\":7,\"deleted\":true,\"managed_image_absent\":true,\"managed_metadata_absent\":true,"
           "\"managed_artifacts_absent\":true}"},
  };
  // The rescue entry is read with the image's capacity as its size.
  RescueTemplate loaded_rescue = Rescue(kRescueId);
  loaded_rescue.size_bytes = catalog_testing::kISOCapacity;

  for (const Item& item : items) {
    for (Volumes volumes : {Volumes::kBoth, Volumes::kImageOnly, Volumes::kEntryOnly, Volumes::kNone}) {
      for (bool deletion : {false, true}) {
        const std::string& action = deletion ? item.delete_action : item.import_action;
        SCOPED_TRACE(action + " with volumes " + std::to_string(static_cast<int>(volumes)));
        // A new host for each combination, because the erasures below change its pools.
        CatalogFakeHost host;
        // All three kinds are stored whichever is under test, so the host is never bare and the
        // verdict has to come from the right item's volumes.
        host.PutTemplate(Template(kTemplateId));
        host.PutRescue(Rescue(kRescueId));
        host.PutISO(ISO(7, kIsoId));
        // Pool and volume names come from the CatalogItem itself, so the test removes the volumes
        // by the names the item carries.
        auto& pool = host.pools.at(item.item.pool).volumes;
        // Each line removes one volume in the two states that lack it: the image for kNone and
        // kEntryOnly, the entry for kNone and kImageOnly. kBoth removes nothing.
        if (volumes == Volumes::kNone || volumes == Volumes::kEntryOnly) pool.erase(item.item.image_volume);
        if (volumes == Volumes::kNone || volumes == Volumes::kImageOnly) pool.erase(item.item.entry_volume);

        CatalogReconciliation found = Reconcile(host, action, item.resource_id);
        EXPECT_TRUE(found.handled);
        // No volume state is an error by itself; an absent volume is an answer.
        ASSERT_FALSE(found.evidence.error.has_value()) << found.evidence.error->message();
        const OperationEvidence& evidence = found.evidence;
        switch (volumes) {
          case Volumes::kImageOnly:
          case Volumes::kEntryOnly:
            EXPECT_FALSE(evidence.concluded);
            break;
          case Volumes::kBoth:
            EXPECT_TRUE(evidence.concluded);
            // With both volumes present the import succeeded and the delete did not; with none it
            // is the other way round.
            EXPECT_EQ(evidence.succeeded, !deletion);
            if (deletion) {
              EXPECT_EQ(evidence.error_code, "delete_not_completed");
              EXPECT_EQ(evidence.message, "catalog entry and image are still present");
            } else {
              // The import's result is the record as its loader returns it, so the rescue template
              // is compared with the image's capacity as its size.
              EXPECT_EQ(evidence.result,
                        item.entry_json.empty() ? Json(loaded_rescue) : item.entry_json);
            }
            break;
          case Volumes::kNone:
            EXPECT_TRUE(evidence.concluded);
            EXPECT_EQ(evidence.succeeded, deletion);
            if (deletion) {
              EXPECT_EQ(evidence.result, item.deleted_json);
            } else {
              EXPECT_EQ(evidence.error_code, "import_not_completed");
              EXPECT_EQ(evidence.message, "catalog import left no host artifacts");
            }
            break;
        }
        EXPECT_EQ(host.LiveHandles(), 0);
      }
    }
  }
}

TEST(CatalogReconcileTest, UnreadableHostStateIsTheInspectionsError) {
  CatalogFakeHost host;
  host.PutTemplate(Template(kTemplateId));
  // Replaces the entry with valid JSON that has an id but no sizes. Both volumes are still
  // present, so the failure comes from loading the entry, after the presence check has passed.
  host.PutEntry(kTemplatePool, TemplateMetadataVolumeName(kTemplateId), "{\"id\":\"debian-12\"}");
  CatalogReconciliation damaged = Reconcile(host, "import-template", "template:" + kTemplateId);
  EXPECT_TRUE(damaged.handled);
  ASSERT_TRUE(damaged.evidence.error.has_value());
  EXPECT_EQ(CodeOf(*damaged.evidence.error), "template_catalog_invalid");

  // Without the pool neither volume can be found, yet this must not pass for "both absent", which
  // would report the delete as succeeded. It has to end as an error with no verdict.
  host.pools.erase(std::string(kUserISOPool));
  CatalogReconciliation no_pool = Reconcile(host, "delete-user-iso", "user-iso:7:" + kIsoId);
  EXPECT_TRUE(no_pool.handled);
  ASSERT_TRUE(no_pool.evidence.error.has_value());
  EXPECT_EQ(CodeOf(*no_pool.evidence.error), "storage_pool_unavailable");
  EXPECT_FALSE(no_pool.evidence.concluded);
  EXPECT_EQ(host.LiveHandles(), 0);
}

}  // namespace
}  // namespace zarn::hypervisor
