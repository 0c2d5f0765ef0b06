/*
 * Judges a stored catalog operation by what is left on the host. The action and resource id are
 * first parsed into a catalog item, so a foreign action, a malformed id or an update is answered
 * without asking libvirt. Then the presence of the item's image and entry volumes decides: both or
 * neither gives a verdict that depends on whether the action was an import or a delete, and one
 * alone gives none. Two kinds of failure stay apart: evidence.error means the inspection could not
 * be done, while a Failed verdict means the operation itself did not complete.
 */
#include "agent/hypervisor/catalog/reconcile.h"

#include <re2/re2.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

#include "agent/hypervisor/catalog/deletion.h"
#include "agent/hypervisor/catalog/items.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/patterns.h"
#include "agent/hypervisor/storage/catalog_entry_store.h"
#include "base/json/binding.h"

namespace zarn::hypervisor {
namespace {

// A full match: the pattern must cover the whole text, so trailing characters after a valid id are
// refused.
bool Matches(std::string_view text, const RE2& pattern) { return RE2::FullMatch(text, pattern); }

// `label` opens the message, as in "user ISO operation resource is invalid"; `cause` carries the
// detail where there is one.
Error InvalidResource(std::string_view label, std::optional<Error> cause = std::nullopt) {
  return NewError(ErrInvalidRequest(), "invalid_operation_resource",
                  std::string(label) + " operation resource is invalid", std::move(cause));
}

// The rest of `text` after `prefix`, or std::nullopt.
std::optional<std::string_view> After(std::string_view text, std::string_view prefix) {
  // The prefix must stand at the start: "rescue-template:x" contains "template:" but is no
  // template id. The result is a view into `text`, which must outlive it.
  if (!text.starts_with(prefix)) return std::nullopt;
  return text.substr(prefix.size());
}

// Splits "user-iso:7:<id>" at the first colon after the prefix, into "7" and everything behind it.
// A further colon stays in the id and fails the key pattern.
Result<CatalogItem> UserISOResource(std::string_view resource_id) {
  std::optional<std::string_view> rest = After(resource_id, "user-iso:");
  // A missing prefix and a missing colon both end as npos, so `rest` is dereferenced below only
  // when it holds a value.
  const size_t colon = rest ? rest->find(':') : std::string_view::npos;
  if (colon == std::string_view::npos) return Fail(InvalidResource("user ISO"));
  const std::string_view owner_text = rest->substr(0, colon);
  const std::string_view id = rest->substr(colon + 1);
  int64_t owner = 0;
  // from_chars stops at the first character that is no digit: "7x" yields 7 without an error code,
  // and only the comparison of `end` refuses it. A number beyond 64 bits is reported in the error
  // code.
  const auto [end, parsed] = std::from_chars(owner_text.data(), owner_text.data() + owner_text.size(), owner);
  if (parsed != std::errc() || end != owner_text.data() + owner_text.size()) {
    return Fail(InvalidResource(
        "user ISO", NewError("owner id \"" + std::string(owner_text) + "\" is not a decimal 64-bit integer")));
  }
  // "-7" parses as a number, so the sign is refused here and not above.
  if (owner <= 0 || !Matches(id, Patterns().catalog_key)) return Fail(InvalidResource("user ISO"));
  return UserISOItem(owner, id);
}

// The item of a catalog action's resource id; std::nullopt for an action
// that is not a catalog action.
std::optional<Result<CatalogItem>> ItemOf(std::string_view action, std::string_view resource_id) {
  if (action == "import-template" || action == "update-template" || action == "delete-template") {
    std::optional<std::string_view> id = After(resource_id, "template:");
    if (!id || !Matches(*id, Patterns().template_id)) return Result<CatalogItem>(Fail(InvalidResource("template")));
    return Result<CatalogItem>(TemplateItem(*id));
  }
  if (action == "import-rescue-template" || action == "delete-rescue-template") {
    std::optional<std::string_view> id = After(resource_id, "rescue-template:");
    if (!id || !Matches(*id, Patterns().catalog_key)) {
      return Result<CatalogItem>(Fail(InvalidResource("rescue template")));
    }
    return Result<CatalogItem>(RescueTemplateItem(*id));
  }
  if (action == "import-user-iso" || action == "delete-user-iso") return UserISOResource(resource_id);
  return std::nullopt;
}

// A failure to load or encode becomes the inspection's error and leaves the evidence without a
// verdict; it does not count as a failed operation.
template <class Record>
OperationEvidence SucceededWith(const Result<Record>& loaded) {
  OperationEvidence evidence;
  if (!loaded) {
    evidence.error = loaded.error();
    return evidence;
  }
  Result<std::string> document = json::Encode(*loaded);
  if (!document) {
    evidence.error = document.error();
    return evidence;
  }
  return OperationEvidence::Succeeded(std::move(*document));
}

// Both volumes present after an import: the item as its loader reads it.
OperationEvidence ImportedItem(const Context& ctx, const LibvirtApi& api, virConnectPtr conn, const CatalogItem& item) {
  const CatalogEntryStore store(api, conn);
  switch (item.kind) {
    case CatalogKind::kTemplate:
      return SucceededWith(store.LoadImageTemplate(ctx, item.id));
    case CatalogKind::kRescueTemplate:
      return SucceededWith(store.LoadRescueTemplate(ctx, item.id));
    case CatalogKind::kUserISO:
      return SucceededWith(store.LoadUserISO(ctx, item.owner_id, item.id));
  }
  return {};
}

}  // namespace

CatalogReconciliation ReconcileCatalogOperation(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                                std::string_view action, std::string_view resource_id) {
  std::optional<Result<CatalogItem>> item = ItemOf(action, resource_id);
  if (!item) return {};
  // Set before the id is looked at, so that a malformed id is still reported as a catalog
  // operation and the caller does not go on with the domain.
  CatalogReconciliation found{.handled = true, .evidence = {}};
  if (!*item) {
    found.evidence.error = item->error();
    return found;
  }
  // Stands after the id check, so an update with a malformed id still gets its error, and before
  // the first libvirt call.
  if (action == "update-template") return found;

  Result<CatalogArtifacts> present = CatalogArtifactPresence(api, conn, **item);
  if (!present) {
    found.evidence.error = present.error();
    return found;
  }
  // Only imports and deletes get this far, so the prefix is enough to tell them apart.
  const bool deletion = action.starts_with("delete-");
  if (present->image_present && present->entry_present) {
    found.evidence = deletion ? OperationEvidence::Failed("delete_not_completed",
                                                          "catalog entry and image are still present")
                              : ImportedItem(ctx, api, conn, **item);
  } else if (!present->image_present && !present->entry_present) {
    found.evidence = deletion ? SucceededWith(Result<CatalogDeleteResult>(DeletedCatalogItemResult(**item)))
                              : OperationEvidence::Failed("import_not_completed",
                                                          "catalog import left no host artifacts");
  }
  // With one volume present neither branch above ran, and the evidence is still the empty one.
  return found;
}

}  // namespace zarn::hypervisor
