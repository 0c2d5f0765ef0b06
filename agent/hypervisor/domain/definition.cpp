/*
 * Makes and checks the libvirt names of managed domains and converts two kinds of libvirt-related
 * input, public address prefixes and memory amounts. Making and checking a name share
 * DomainNameSuffix, so the two cannot drift apart. Both match the UUID against the pattern first,
 * because the suffix is cut from it without further checks.
 */
#include "agent/hypervisor/domain/definition.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <charconv>

#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/network_prefix.h"
#include "agent/hypervisor/patterns.h"
#include "base/text/ascii.h"

namespace zarn::hypervisor {
namespace {

Error InvalidUUID() { return NewError(ErrInvalidRequest(), "invalid_uuid", "uuid must be a canonical RFC 4122 value"); }

Error InvalidDomainName(std::optional<Error> cause = std::nullopt) {
  return NewError(ErrInvalidRequest(), "invalid_domain_name",
                  "libvirt domain name must match the authenticated owner and VM UUID", std::move(cause));
}

// "vm-" and the first 12 hex digits of the lower-cased UUID without dashes.
std::string DomainNameSuffix(std::string_view uuid) {
  std::string hex = AsciiLower(uuid);
  std::erase(hex, '-');
  return "vm-" + hex.substr(0, 12);
}

}  // namespace

Result<std::string> LibvirtDomainName(int64_t owner_id, std::string_view uuid) {
  if (owner_id <= 0) {
    return Fail(NewError(ErrInvalidRequest(), "invalid_owner_id", "authenticated owner id must be positive"));
  }
  if (!RE2::FullMatch(uuid, Patterns().uuid)) return Fail(InvalidUUID());
  return fmt::format("{}:{}", owner_id, DomainNameSuffix(uuid));
}

Result<void> ValidateLibvirtDomainName(std::string_view domain_name, std::string_view uuid) {
  if (!RE2::FullMatch(uuid, Patterns().uuid)) return Fail(InvalidUUID());
  // Without a colon the whole name counts as the owner and the rest is empty. "42" therefore
  // passes the number checks and is refused only by the colon test at the end.
  const size_t colon = domain_name.find(':');
  const std::string_view owner_text = domain_name.substr(0, colon);
  const std::string_view rest = colon == std::string_view::npos ? std::string_view() : domain_name.substr(colon + 1);
  int64_t owner_id = 0;
  const char* end = owner_text.data() + owner_text.size();
  // Works on the view's bounds, as a string_view need not end in a null. Overflow shows up in ec;
  // in "42x" parsing stops at the "x", so ptr differs from end.
  const auto [ptr, ec] = std::from_chars(owner_text.data(), end, owner_id);
  if (ec != std::errc() || ptr != end) {
    return Fail(InvalidDomainName(NewError(fmt::format("parse owner id \"{}\": invalid number", owner_text))));
  }
  // Writing the number back catches other spellings: "007" parses as 7, which gives "7" and not
  // "007".
  if (owner_id <= 0 || std::to_string(owner_id) != owner_text) return Fail(InvalidDomainName());
  if (colon == std::string_view::npos || rest != DomainNameSuffix(uuid)) return Fail(InvalidDomainName());
  return {};
}

Result<std::string> PublicIPv4Address(std::string_view public_ip_cidr) {
  Result<NetworkPrefix> prefix = NetworkPrefix::Parse(public_ip_cidr);
  std::optional<Error> cause;
  // Stays empty when the text parses but is IPv6, so that refusal has no cause.
  if (!prefix) cause = prefix.error();
  if (!prefix || !prefix->is_ipv4) {
    return Fail(NewError(ErrInvalidRequest(), "invalid_public_ip",
                         "public_ip_cidr must contain an IPv4 address and prefix", std::move(cause)));
  }
  return prefix->AddressText();
}

uint64_t MemoryToMiB(uint64_t amount, std::string_view unit) {
  const std::string lower = AsciiLower(unit);
  // 2,097,152 KiB give 2048 MiB, while 1535 KiB are cut down to 1.
  if (lower.empty() || lower == "kb" || lower == "kib") return amount / 1024;
  if (lower == "b" || lower == "bytes") return amount / (1024 * 1024);
  if (lower == "mb" || lower == "mib") return amount;
  if (lower == "gb" || lower == "gib") return amount * 1024;
  return 0;
}

}  // namespace zarn::hypervisor
