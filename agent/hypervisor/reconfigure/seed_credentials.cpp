/*
 * Checks root passwords and SSH keys before they are used, and delegates hashing to cloudinit.
 * Password rules live in FindRootPasswordProblem; the code here only turns its verdict into a
 * request error. HashRootPassword does not validate, so callers must run ValidatePasswordValue
 * first.
 */
#include "agent/hypervisor/reconfigure/seed_credentials.h"

#include <optional>

#include "agent/cloudinit/password_hash.h"
#include "agent/cloudinit/root_password.h"
#include "agent/hypervisor/hypervisor_error.h"

namespace zarn::hypervisor {
namespace {

constexpr size_t kMaxSSHKeyBytes = 16384;

Error InvalidPassword(std::string message) {
  return NewError(ErrInvalidRequest(), "invalid_root_password", std::move(message));
}

}  // namespace

Result<void> ValidatePasswordValue(std::string_view password) {
  const std::optional<cloudinit::RootPasswordProblem> problem = cloudinit::FindRootPasswordProblem(password);
  if (!problem) return {};
  switch (*problem) {
    case cloudinit::RootPasswordProblem::kLength:
      return Fail(InvalidPassword("root password must contain 12-128 printable ASCII characters"));
    case cloudinit::RootPasswordProblem::kCharacter:
      return Fail(InvalidPassword("root password must contain printable ASCII without spaces"));
    // Leaves the switch for the shared return below, which also ensures that no reported problem
    // can end as success.
    case cloudinit::RootPasswordProblem::kMissingClass:
      break;
  }
  return Fail(InvalidPassword("root password must contain upper, lower, digit, and symbol characters"));
}

Result<std::string> HashRootPassword(std::string_view password) { return cloudinit::HashPassword(password); }

Result<void> ValidateOptionalSSHKey(std::string_view key) {
  if (key.empty()) return {};
  // The explicit length 3 keeps the NUL in the search set; without it the view would end after
  // "\r\n". Nothing is trimmed, so a key with a trailing newline is refused.
  if (key.size() > kMaxSSHKeyBytes || key.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos ||
      !key.starts_with("ssh-")) {
    return Fail(NewError(ErrInvalidRequest(), "invalid_ssh_public_key",
                         "guest SSH public key must be one bounded OpenSSH line"));
  }
  return {};
}

}  // namespace zarn::hypervisor
