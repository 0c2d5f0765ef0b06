// The five storage roles and the fixed libvirt pool of each.
//
//   role        pool                     holds
//   managed     zarn-cloud-managed       virtual machine disks
//   template    zarn-cloud-templates     image templates
//   seed        zarn-cloud-seeds         NoCloud seed images
//   user_iso    zarn-cloud-user-isos     users' ISO images
//   rescue      zarn-cloud-rescue-isos   rescue images
//
// Roles are always handled in this order.
#pragma once

#include <span>
#include <string_view>

namespace zarn::hypervisor {

// "managed", "template", "seed", "user_iso", "rescue".
std::span<const std::string_view> StorageRoles();

// The pool of `role`; the empty name for an unknown role.
std::string_view StoragePoolName(std::string_view role);

}  // namespace zarn::hypervisor
