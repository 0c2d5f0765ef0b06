/*
 * Answers both lookups from constant tables: one fixes the order of the roles, the other is
 * searched for a role's pool. The returned views refer to static data and stay valid throughout
 * the program.
 */
#include "agent/hypervisor/storage_pools.h"

#include <array>

namespace zarn::hypervisor {
namespace {

struct RolePool {
  std::string_view role;
  std::string_view pool;
};

constexpr std::array<std::string_view, 5> kRoles{"managed", "template", "seed", "user_iso", "rescue"};

// Each role in kRoles needs an entry here, or its pool name comes back empty.
constexpr std::array<RolePool, 5> kRolePools{{
    {"managed", "zarn-cloud-managed"},
    {"template", "zarn-cloud-templates"},
    {"seed", "zarn-cloud-seeds"},
    {"user_iso", "zarn-cloud-user-isos"},
    {"rescue", "zarn-cloud-rescue-isos"},
}};

}  // namespace

std::span<const std::string_view> StorageRoles() { return kRoles; }

std::string_view StoragePoolName(std::string_view role) {
  for (const RolePool& entry : kRolePools) {
    if (entry.role == role) return entry.pool;
  }
  return {};
}

}  // namespace zarn::hypervisor
