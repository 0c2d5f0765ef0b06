/*
 * Changes the name, and on request the revision, of a stored template entry. UpdateTemplate runs
 * two sets of checks, first on the request alone and then against the entry it loads, builds the
 * new entry from a copy of the loaded one, and hands that to the store as the replacement. How an
 * error is marked depends on whether it arose before that write or in it.
 */
#include "agent/hypervisor/catalog/update.h"

#include <re2/re2.h>

#include <string>

#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/patterns.h"
#include "agent/hypervisor/storage/catalog_entry_store.h"
#include "agent/operation/failure.h"

namespace zarn::hypervisor {
namespace {

bool Matches(std::string_view text, const RE2& pattern) { return RE2::FullMatch(text, pattern); }

// The checks that need no host: std::nullopt when the request may go on.
std::optional<Error> RequestRefusal(std::string_view template_id, const UpdateTemplateRequest& request) {
  const BackendPatterns& patterns = Patterns();
  const bool token_given = !request.generation_token.empty();
  // An empty token counts as absent and skips its pattern; id and name are matched even when
  // empty.
  if (!Matches(template_id, patterns.template_id) || !Matches(request.name, patterns.display_text) ||
      (token_given && !Matches(request.generation_token, patterns.template_generation_token))) {
    return NewError(ErrInvalidRequest(), "invalid_template", "template id or name is invalid");
  }
  // Revision 0 means not given. The two sides differ when just one is present: revision 7 without
  // a token is refused, 0 without a token passes.
  if ((request.revision != 0) != token_given) {
    return NewError(ErrInvalidRequest(), "invalid_template_snapshot",
                    "revision and generation_token must be provided together");
  }
  return std::nullopt;
}

// The checks against the stored entry.
std::optional<Error> StoredEntryRefusal(const ImageTemplate& stored, const UpdateTemplateRequest& request) {
  if (!request.generation_token.empty() && request.generation_token != stored.generation_token) {
    return NewError(ErrConflict(), "template_generation_changed", "template generation token no longer matches");
  }
  // With revision 5 named "A" stored, 4 is refused, 5 passes only with the name "A", and 6 passes
  // with any valid name.
  if (request.revision != 0 &&
      (request.revision < stored.revision || (request.revision == stored.revision && request.name != stored.name))) {
    return NewError(ErrConflict(), "template_revision_changed", "template revision no longer matches");
  }
  return std::nullopt;
}

Error NotApplied(const Error& error) { return *operation::MarkNotApplied(error); }

}  // namespace

Result<ImageTemplate> UpdateTemplate(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                     std::string_view template_id, const UpdateTemplateRequest& request) {
  // Returned without the not-applied mark that the refusals below get.
  if (std::optional<Error> ended = ctx.Err()) return Fail(*ended);
  if (std::optional<Error> refusal = RequestRefusal(template_id, request)) return Fail(NotApplied(*refusal));

  const CatalogEntryStore store(api, conn);
  Result<ImageTemplate> stored = store.LoadImageTemplate(ctx, template_id);
  if (!stored) return Fail(NotApplied(stored.error()));
  if (std::optional<Error> refusal = StoredEntryRefusal(*stored, request)) return Fail(NotApplied(*refusal));
  // Lets a repeat of an update that already went through succeed without a second write.
  if (request.revision != 0 && request.revision == stored->revision) return *stored;

  ImageTemplate updated = *stored;
  updated.name = request.name;
  if (request.revision != 0) updated.revision = request.revision;
  // Started: from here the entry may change.
  Result<void> written =
      store.ReplaceEntry(ctx, std::string(kTemplatePool), TemplateMetadataVolumeName(template_id), updated);
  if (!written) {
    // An error that is already uncertain passes as it is, without a second mark.
    if (operation::IsUncertain(written.error())) return Fail(written.error());
    return Fail(operation::MarkUncertain(written.error()));
  }
  return updated;
}

}  // namespace zarn::hypervisor
