// Validators of a machine creation: the create request, its public network
// intent, the rendered DomainDefinition, the platform network policy
// snapshot (with its digest), guest credentials, the template snapshot,
// the startup script and absolute paths; and the platform network filter
// rendered from a valid policy.
//
// Validators change nothing and stop at their first failing check. Every
// refusal is a hypervisor error of kind ErrInvalidRequest with a public
// code and message; errors of the validators they call are returned
// unchanged.
//
// Text that ends up in a libvirt XML document (the description, paths, DNS
// zones, the labels and reasons of the platform policy) must be text XML
// 1.0 can carry: a control character other than tab, line feed and
// carriage return, U+FFFE, U+FFFF or invalid UTF-8 is refused here, before
// anything is created, rather than failing half-way through a creation.
//
// The platform policy digest is the lower-case hex SHA-256 of the compact
// JSON of {schema_version, base_policy_version, catalog_revision, rules}
// (each rule with all eight members, in order), written by the agent's
// JSON writer (base/json/writer.h), which the panel reproduces byte for
// byte.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/hypervisor/domain/definition.h"
#include "agent/hypervisor/records.h"
#include "base/error.h"

namespace zarn::hypervisor {

inline constexpr size_t kMaxPlatformPolicyRules = 70;
inline constexpr size_t kMaxStartupScriptBytes = 32768;
inline constexpr int kFirstPlatformDropPriority = -500;
inline constexpr int kPlatformAcceptPriority = 900;

Result<void> ValidateCreateVM(const CreateVMRequest& request);

Result<void> ValidatePublicNetworkIntent(std::string_view network_selector, std::string_view pool_key,
                                         std::string_view pool_cidr, std::string_view public_ip_cidr,
                                         std::string_view gateway,
                                         const std::optional<std::vector<std::string>>& dns_servers);

Result<void> ValidateDomainDefinition(const DomainDefinition& definition);

Result<void> ValidatePlatformNetworkPolicy(const PlatformNetworkPolicySnapshot& policy);

// The digest ValidatePlatformNetworkPolicy compares with the policy's own.
std::string PlatformNetworkPolicyDigest(const PlatformNetworkPolicySnapshot& policy);

// The libvirt network filter of one machine: clean-traffic, one drop rule
// per rule, direction and protocol (priorities from -500 up), then an
// accept-all rule at 900.
Result<std::string> BuildPlatformFilterXML(std::string_view filter_name, const PlatformNetworkPolicySnapshot& policy);

Result<void> ValidateGuestCredentials(std::string_view ssh_public_key, std::string_view root_password);

Result<void> ValidateTemplateSnapshot(std::string_view template_id, uint64_t revision, std::string_view token);

// The script with every CR LF replaced by LF.
Result<std::string> NormalizeStartupScript(std::string_view script);

// Refuses a path that is not a clean absolute path ("invalid_path",
// "<field> must be a clean absolute path").
Result<void> ValidateAbsolutePath(std::string_view path, std::string_view field);

}  // namespace zarn::hypervisor
