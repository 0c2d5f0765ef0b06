// The catalog routes: /v1/templates (the disk images VMs are created from),
// /v1/rescue-templates (bootable rescue images) and /v1/user-isos (ISO
// images uploaded for one user).
//
// Before any path is matched, the template and rescue template catalogs
// refuse every actor that is no administrator, and the user-ISO catalog
// resolves the owner a request concerns (the "owner_id" query value or the
// actor itself) and refuses an owner the actor may not see. Lists are read
// directly; imports run as long background mutations (answered 202 while
// they run), template updates and deletes as ordinary mutations, all under
// the lock keys of the catalog's admission functions.
//
// Resource ids of the journal: "template:<id>", "rescue-template:<id>",
// "user-iso:<owner>:<id>". A rescue template or user ISO import that names
// no id gets the one derived from its operation id (OperationCatalogID), so
// a repeat names the same entry.
//
// The routes themselves are Server methods (catalog_routes.cpp); this
// header holds the pieces that stand on their own.
#pragma once

#include <cstddef>
#include <string_view>

namespace zarn::api {

// The longest template name, in UTF-8 bytes.
inline constexpr size_t kMaxTemplateNameBytes = 120;

// A template name a rename accepts: at most 120 bytes, and something other
// than white space (Unicode white space, as TrimSpace sees it).
bool ValidTemplateName(std::string_view name);

}  // namespace zarn::api
