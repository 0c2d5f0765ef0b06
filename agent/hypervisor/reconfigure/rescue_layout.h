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
// Both functions edit a parsed document in place and never call libvirt;
// on failure the document may be partly changed and must be dropped.
#pragma once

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

}  // namespace zarn::hypervisor
