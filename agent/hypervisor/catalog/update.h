// Updating a template's catalog entry: its display name, and its revision
// when the caller names the revision and generation it last saw.
//
//   Result<ImageTemplate> updated = UpdateTemplate(ctx, api, conn, "debian-12", request);
//   if (!updated) ...   // operation::IsUncertain: the entry may have changed
//
// The request is checked in this order, all before anything changes:
//   - the id (template id rule), the name (display text) and a given
//     generation token (token rule): ErrInvalidRequest "invalid_template";
//   - revision and generation token both given or both absent:
//     ErrInvalidRequest "invalid_template_snapshot";
//   - the stored template loads (CatalogEntryStore::LoadImageTemplate, its
//     failures unchanged);
//   - a given token equals the stored one: ErrConflict
//     "template_generation_changed";
//   - a given revision is not below the stored one, and when equal comes
//     with the stored name: ErrConflict "template_revision_changed".
// A revision equal to the stored one (with the stored name) returns the
// stored entry and writes nothing. Otherwise the name, and the revision
// when given, are set (every other member stays as stored) and the entry
// is replaced (CatalogEntryStore::ReplaceEntry, which writes the old entry
// back when the new one cannot be written). The new name is not compared
// with other templates' names.
//
// Contract:
//   - Every failure before the write is marked not applied
//     (operation::MarkNotApplied; an ended context stays uncertain); every
//     failure of the write is uncertain, also when the old entry was
//     restored.
//   - Takes no lock: the journal's admission keys keep writers of one
//     entry apart.
#pragma once

#include <string_view>

#include "agent/hypervisor/libvirt/api.h"
#include "agent/hypervisor/records.h"
#include "base/context/context.h"
#include "base/error.h"

namespace zarn::hypervisor {

Result<ImageTemplate> UpdateTemplate(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                     std::string_view template_id, const UpdateTemplateRequest& request);

}  // namespace zarn::hypervisor
