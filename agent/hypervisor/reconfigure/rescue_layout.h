// The boot layouts of a managed domain definition around rescue mode: the
// rescue layout, where the guest boots a rescue ISO first and its root disk
// second, and the normal layout, where it boots its root disk alone.
//
//   Result<void> staged = StageRescueBoot(document, "/var/lib/.../rescue-<id>.iso");
//   Result<void> normal = RestoreNormalBootLayout(document, metadata);
//
// The rescue layout:
//   - <os> holds no <boot>; the boot order is given per device.
//   - The root disk (the one disk with device "disk" on target "vda")
//     carries <boot order="2"/>.
//   - The rescue disk, appended as the last disk: a file-backed cdrom with
//     driver qemu/raw, the ISO as source, target sdb on the sata bus,
//     <readonly/> and <boot order="1"/>.
//   - No other disk carries a <boot>.
// The normal layout: <os> holds exactly <boot dev="hd"/>, every cdrom on
// target sdb is gone, no disk carries a <boot>, and the managed metadata
// holds none of the three rescue markers. Interface link states are not
// part of either layout.
//
// The legacy rescue layout, still accepted by the validation: <os> holds
// exactly <boot dev="cdrom"/> then <boot dev="hd"/>, and no disk carries a
// <boot>; the rescue and root disks are otherwise the same.
//
// StageRescueBoot and RestoreNormalBootLayout edit a parsed document in
// place and never call libvirt; on failure the document may be partly
// changed and must be dropped.
#pragma once

#include <string>
#include <string_view>

#include "agent/hypervisor/domain/managed_metadata.h"
#include "agent/hypervisor/domain/xml_document.h"
#include "base/error.h"

namespace zarn::hypervisor {

// The target devices of the root and of the rescue disk.
inline constexpr std::string_view kRootDiskTarget = "vda";
inline constexpr std::string_view kRescueDiskTarget = "sdb";

// Rewrites the domain document into the rescue layout booting the ISO at
// `rescue_iso_path`. Refusals are ErrConflict "invalid_domain": "managed
// domain XML is incomplete" (no <os> or <devices>), "managed domain
// contains multiple root disks", "managed rescue disk target is already in
// use" (a cdrom on sdb), "managed root disk is missing".
Result<void> StageRescueBoot(xml::Document& document, std::string_view rescue_iso_path);

// Rewrites the domain document into the normal layout and clears the
// rescue markers of `metadata`. Refuses a document without <os> or
// <devices> (ErrConflict "invalid_domain", "managed domain XML is
// incomplete"). A document already in the normal layout stays as it is.
Result<void> RestoreNormalBootLayout(xml::Document& document, ManagedMetadata& metadata);

// True for a rescue template id: 32 lower-case hexadecimal digits.
bool IsRescueTemplateId(std::string_view id);

// Checks that `domain_xml` is a managed domain (ParseManagedDomain, whose
// errors are returned unchanged) whose rescue marker names `template_id`
// and whose boot layout is a rescue layout, per-device or legacy, booting
// the ISO at `rescue_iso_path` (paths compared after lexical cleaning).
// The first refusal ends the check; all are ErrConflict
// "rescue_definition_invalid":
//   "rescue boot metadata or order is invalid"  (marker, <os>, <devices>,
//                                                 or the <os> boot devices)
//   "managed root disk is not the rescue fallback boot device"
//   "legacy rescue boot mixes global and per-device order"
//   "managed rescue disk is not the first boot device"
//   "rescue boot disk does not match the managed template"
//   "an unmanaged disk participates in rescue boot order"
//   "rescue boot must contain exactly one rescue disk and one managed root fallback"
Result<void> ValidateRescueDefinition(std::string_view domain_xml, std::string_view template_id,
                                      std::string_view rescue_iso_path);

}  // namespace zarn::hypervisor
