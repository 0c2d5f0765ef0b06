// The backend's regular expressions, compiled once on first use and only
// read afterwards (RE2 objects are safe to share between threads).
//
// Every pattern is anchored and is used with RE2::FullMatch, so a match
// means the whole text matches:
//
//   if (!RE2::FullMatch(uuid, Patterns().uuid)) return Fail(...);
//
// The two 32-digit and two 64-digit lower-case hexadecimal patterns are
// kept as separate values because their users are unrelated.
#pragma once

#include <re2/re2.h>

namespace zarn::hypervisor {

struct BackendPatterns {
  // Canonical UUID, versions 1 to 5, RFC 4122 variant (either case).
  RE2 uuid{"^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[1-5][0-9a-fA-F]{3}-[89abAB][0-9a-fA-F]{3}-[0-9a-fA-F]{12}$"};
  // VM name, display name, template architecture, network filter name.
  RE2 vm_name{"^[A-Za-z0-9_.-]{1,80}$"};
  // Bridge or libvirt network name of an interface.
  RE2 interface_source{"^[A-Za-z0-9_.:-]{1,64}$"};
  RE2 template_id{"^[A-Za-z0-9_.-]{1,128}$"};
  RE2 template_generation_token{"^[A-Za-z0-9_-]{16,128}$"};
  RE2 public_pool_key{"^[0-9a-f]{32}$"};
  RE2 platform_policy_digest{"^[0-9a-f]{64}$"};
  RE2 guest_hostname{"^[a-z0-9](?:[a-z0-9.-]{0,251}[a-z0-9])?$"};
  RE2 platform_rule_id{"^[a-z0-9][a-z0-9_-]{0,63}$"};
  // Suffix of a reinstall or restore root volume name.
  RE2 root_volume_suffix{"^[0-9a-f]{16}$"};
  // Rescue image id, user ISO id, snapshot key, snapshot volume suffix.
  RE2 catalog_key{"^[0-9a-f]{32}$"};
  // Display texts: names of templates, images, ISOs and snapshots.
  RE2 display_text{"^[^\\x00-\\x1f\\x7f]{1,160}$"};
  // Lower-case hexadecimal SHA-256 of an image.
  RE2 image_sha256{"^[0-9a-f]{64}$"};
  RE2 source_token{"^[A-Za-z0-9._~-]{32,512}$"};
  // Operation id and transition id.
  RE2 operation_id{"^[A-Za-z0-9_-]{8,80}$"};
  // A lower snake case error code.
  RE2 error_code{"^[a-z][a-z0-9]*(_[a-z0-9]+)*$"};
  RE2 network_selector_name{"^[A-Za-z0-9][A-Za-z0-9_.-]{0,63}$"};
};

// The process-wide patterns.
const BackendPatterns& Patterns();

}  // namespace zarn::hypervisor
