// The managed root context: what every operation that reads or replaces a
// managed domain's root disk opens first (snapshots, restore, reinstall,
// resize, reconciliation).
//
//   Result<ManagedRootContext> root = OpenManagedRootContext(api, conn, domain.get());
//   if (!root) return Fail(root.error());   // "persistent_vm_required", "managed_disk_invalid", ...
//   // root->xml, root->document, root->metadata, root->pool, root->root_volume
//
// Contract:
//   - Opening checks, in this order: the domain is managed, persistent,
//     without libvirt snapshots or managed save image
//     (RequirePersistentWithoutSnapshots); its persistent definition parses
//     as a managed domain; it has exactly one qcow2 "vda" disk
//     (ManagedRootDisk); the managed pool and the metadata's root volume
//     exist; the root disk's file source is that volume's path (compared
//     after lexical cleaning); the volume is a qcow2 image.
//   - Errors: RequirePersistentWithoutSnapshots', RequireManagedDomain's and
//     ValidateQCOW2Volume's unchanged; the lookups translated with "lookup
//     managed storage pool" and "lookup managed root volume"; ErrConflict
//     "managed_disk_invalid" for a root disk that is not the managed volume.
//   - The context owns both storage handles; they are released with it, and
//     a failure leaves none open. The domain handle stays the caller's.
#pragma once

#include <string>

#include "agent/hypervisor/domain/managed_metadata.h"
#include "agent/hypervisor/domain/xml_document.h"
#include "agent/hypervisor/libvirt/api.h"
#include "agent/hypervisor/libvirt/handles.h"
#include "base/error.h"

namespace zarn::hypervisor {

struct ManagedRootContext {
  std::string xml;           // the persistent (inactive) domain XML, as libvirt returned it
  xml::Document document;    // that text parsed
  ManagedMetadata metadata;  // its managed element
  StoragePool pool;          // the managed pool "zarn-cloud-managed"
  StorageVolume root_volume;  // the volume named by metadata.root_volume
};

// Opens the managed root context of `domain` on `conn` (see above).
Result<ManagedRootContext> OpenManagedRootContext(const LibvirtApi& api, virConnectPtr conn, virDomainPtr domain);

// The domain's root disk: the one <disk device="disk"> whose target dev is
// "vda" (disks without a target are skipped), whose driver type is
// "qcow2". ErrConflict "managed_disk_invalid" with "managed domain devices
// are missing" (no <devices>), "managed domain has multiple vda disks" or
// "managed domain must have one qcow2 vda disk" (none, or its driver is
// absent or not qcow2).
Result<xml::Element> ManagedRootDisk(const xml::Document& document);

}  // namespace zarn::hypervisor
