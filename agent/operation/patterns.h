// The journal's identifier patterns, compiled once on first use and only
// read afterwards (RE2 objects are safe to share between threads).
//
// All but `secret_member_name` are anchored at both ends; use them with
// RE2::FullMatch. `secret_member_name` is searched for anywhere in a name,
// without regard to case (RE2::PartialMatch); only its last alternative,
// "^token$", is anchored.
//
// Length limits that a pattern does not carry itself (actions at most 128
// bytes, resource ids at most 255, cause codes at most 64) are checked by
// the functions below.
#pragma once

#include <re2/re2.h>

#include <string_view>

namespace zarn::operation {

struct JournalPatterns {
  RE2 operation_id{"^[A-Za-z0-9_-]{8,80}$"};
  RE2 action{"^[a-z][a-z0-9]*(?:[-:][a-z0-9]+)*$"};
  RE2 resource_id{"^[A-Za-z0-9][A-Za-z0-9_.:-]*$"};
  // Request fingerprints and other SHA-256 digests in lower-case hex.
  RE2 sha256_hex{"^[0-9a-f]{64}$"};
  RE2 nonce{"^[A-Za-z0-9_-]{16,128}$"};
  // Network source names in expected states.
  RE2 network_source_name{"^[A-Za-z0-9_.:-]{1,128}$"};
  // Cause codes, and public error codes.
  RE2 cause_code{"^[a-z][a-z0-9]*(_[a-z0-9]+)*$"};
  RE2 lowercase_uuid{"^[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"};
  // Object names in volume, catalog and network-filter lock keys.
  RE2 lock_object_name{"^[A-Za-z0-9_.:-]{1,192}$"};
  // Pool and catalog kind names in volume and catalog lock keys.
  RE2 lock_kind_name{"^[a-z][a-z0-9_-]{0,63}$"};
  RE2 fence_resolution_id{"^[a-f0-9]{32}$"};
  RE2 secret_member_name{
      "(?i)password|secret|(?:public|private).?key|ssh.?key|passphrase|credential|"
      "(?:(?:access|refresh|auth|api|bearer|session|source).?token)|^token$"};
  RE2 recovery_contract_kind{"^[a-z][a-z0-9_]{0,63}$"};
};

// The process-wide patterns.
const JournalPatterns& Patterns();

inline constexpr size_t kMaxActionBytes = 128;
inline constexpr size_t kMaxResourceIDBytes = 255;
inline constexpr size_t kMaxCauseCodeBytes = 64;

bool ValidOperationID(std::string_view id);
// Lower snake case of at most 64 bytes.
bool ValidCauseCode(std::string_view code);

}  // namespace zarn::operation
