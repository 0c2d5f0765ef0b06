// Importing catalog items from HTTPS sources: image templates (QCOW2),
// rescue images and user ISOs (bootable ISO 9660 images).
//
//   RemoteImageSource source;
//   Result<ImageTemplate> imported = ImportTemplate(ctx, api, conn, source, request);
//   if (!imported) ...   // operation::IsUncertain: an image volume may be left
//
// Each import, in this order:
//   1. the request rules (below), the declared size (template and rescue
//      image: ValidateExpectedImportSourceSize) and the source URL rule;
//   2. rescue image and user ISO: a missing id is made (NewRandomID;
//      "entropy_unavailable");
//   3. the kind's listing (its failures are the import's), then the
//      uniqueness tests: a template name equal under case folding is
//      "template_name_exists"; for rescue images and user ISOs each listed
//      item is tested for the same id ("..._exists") before an equal name
//      ("..._name_exists");
//   4. an image volume of the item's name already in the pool: "..._exists";
//   5. the pool's lookup; then the download (catalog/download.h) into the
//      item's image volume;
//   6. template: the new volume's capacity becomes virtual_size_bytes;
//      rescue image and user ISO: VerifyBootableISO, rolled back on failure;
//   7. the entry written beside the image (never replacing one); when that
//      fails the image is deleted again.
//
//   kind            request refusals (ErrInvalidRequest)                               limit
//   template        ValidateTemplateSnapshot; "invalid_template" (name, os_family,     4 GiB
//                   version, architecture, sha256, source token)
//   rescue image    "invalid_rescue_template" (name, source token),                   8 GiB
//                   "invalid_rescue_template_id", "invalid_sha256"
//   user ISO        "invalid_user_iso" (owner, name, source token),                   32 GiB
//                   "invalid_user_iso_id", "invalid_sha256"            (no declared size)
//
// Contract:
//   - Steps 1 to 5 up to the download change nothing: their failures are
//     marked not applied (an ended context stays uncertain). The download
//     classifies its own failures. After it, a failure is definite once the
//     image volume is deleted again and uncertain when it is left (an
//     uncertain failure, or a failed delete).
//   - The entry holds no source URL or token; its sha256 is the digest the
//     download computed, also when the request gave none.
//   - Takes no lock: the journal's admission keys keep imports of one item
//     or one name apart.
#pragma once

#include "agent/hypervisor/catalog/image_source.h"
#include "agent/hypervisor/libvirt/api.h"
#include "agent/hypervisor/records.h"
#include "base/context/context.h"
#include "base/error.h"

namespace zarn::hypervisor {

// The largest image of each kind, in bytes.
inline constexpr int64_t kTemplateImageLimit = 4LL << 30;
inline constexpr int64_t kRescueImageLimit = 8LL << 30;
inline constexpr int64_t kUserISOLimit = 32LL << 30;

Result<ImageTemplate> ImportTemplate(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                     ImageSource& source, const ImportTemplateRequest& request);

Result<RescueTemplate> ImportRescueTemplate(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                            ImageSource& source, const ImportRescueTemplateRequest& request);

Result<UserISO> ImportUserISO(const Context& ctx, const LibvirtApi& api, virConnectPtr conn, ImageSource& source,
                              const ImportUserISORequest& request);

}  // namespace zarn::hypervisor
