// Changes to an existing NoCloud seed image, made in memory from the image
// alone (the creation request is long gone): the settings mutator (host
// name, root password, SSH key), the network mutator (the single
// interface's address, default route and name servers) and the read-only
// network reader.
//
//   Result<SettingsSeed> seed = MutateSeedSettings(old_image, request, operation_id);
//   Result<NetworkSeed> moved = MutateSeedNetwork(old_image, "203.0.113.7/24", "203.0.113.1", operation_id, dns);
//   Result<SeedNetworkValues> values = SeedNetwork(image);
//
// Contract:
//   - A mutator reads the three documents (ReadSeedISO), edits exactly the
//     keys it owns, keeps every other key and value, re-encodes only the
//     documents it edits and packs a new image; the document it does not
//     edit goes into the new image byte for byte.
//   - Each mutator stamps its transition marker into meta-data:
//     "zarn-cloud-settings-operation" or "zarn-cloud-network-operation",
//     the operation id; a settings change also writes a fresh instance id
//     ("zarn-cloud-settings-" + 32 hex digits), a network change keeps it.
//   - Failures are hypervisor errors (ErrConflict "invalid_seed" for a seed
//     that is not what the builder writes, ErrInvalidRequest for a bad
//     request value, ErrUnavailable for the hash or the random source) or
//     the image writer's plain errors; a failure returns no image.
//   - Nothing outside memory is touched; safe to call concurrently.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/hypervisor/records.h"
#include "base/error.h"

namespace zarn::hypervisor {

// The meta-data keys of the transition markers.
inline constexpr std::string_view kSeedSettingsMarker = "zarn-cloud-settings-operation";
inline constexpr std::string_view kSeedNetworkMarker = "zarn-cloud-network-operation";

struct SettingsSeed {
  std::string image;
  std::string hostname;  // the requested host name; empty when none was requested
};

// Applies the present members of `request` (hostname, root_password,
// ssh_public_key; an empty password or key removes it) to the seed. At
// least one root login method must remain ("guest_credentials_required").
Result<SettingsSeed> MutateSeedSettings(std::string_view image, const SettingsRequest& request,
                                        std::string_view transition_id);

struct NetworkSeed {
  std::string image;
  std::string mac;  // the seed interface's MAC text, lower-cased
};

// Sets the single interface's addresses, default route and name servers.
// The values must have been validated by the caller.
Result<NetworkSeed> MutateSeedNetwork(std::string_view image, std::string_view public_ip_cidr,
                                      std::string_view gateway, std::string_view transition_id,
                                      const std::vector<std::string>& dns_servers);

// The network values of the seed's single interface, read only.
struct SeedNetworkValues {
  std::string mac;      // lower-cased, not parsed
  std::string address;  // the first of "addresses"
  std::string gateway;  // "via" of the first route; empty when there is none
  std::vector<std::string> dns_servers;
};

// Errors: ReadSeedISO's, the JSON parser's, and the plain "expected one
// NoCloud interface", "invalid NoCloud network", "NoCloud interface has no
// address".
Result<SeedNetworkValues> SeedNetwork(std::string_view image);

// True when `text` is a hardware address: 6, 8 or 20 octets written as
// two-digit groups separated by ":" or "-", or as four-digit groups
// separated by ".".
bool IsHardwareAddress(std::string_view text);

}  // namespace zarn::hypervisor
