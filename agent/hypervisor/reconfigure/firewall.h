// The user firewall of a managed machine: reading the applied policy back
// (GetFirewall) and applying a new one (ApplyFirewall, action
// "apply-firewall").
//
// The policy is enforced inside the machine's own network filter
// ("zarn-<uuid>"): applying replaces the user and default rules there and
// keeps the platform's rules (domain/firewall_policy.h). The applied policy
// is also recorded in the managed metadata (its `firewall` element, beside
// `firewall-transition-id` holding the operation id), which is what
// GetFirewall reads and what the reconciliation compares.
//
//   Result<FirewallPolicy> applied = ApplyFirewall(ctx, api, conn, uuid, policy);
//
// Contract:
//   - The filter is always written before the metadata. A failure between
//     the two leaves the new filter with the old metadata; the
//     reconciliation tells them apart by the marker and the filter.
//   - Until the filter write every failure is not applied; from it on every
//     failure is uncertain.
//   - The revision is not compared with the recorded one: a lower revision
//     replaces a higher one like any other.
#pragma once

#include <string_view>

#include "agent/hypervisor/domain_records.h"
#include "agent/hypervisor/libvirt/api.h"
#include "base/context/context.h"
#include "base/error.h"

namespace zarn::hypervisor {

// The policy recorded in the managed metadata of domain `uuid`, without
// operation_id; a machine never given one has revision 0, "accept" both
// ways, an empty rule list and no digest. The filter is not read. Errors:
// DomainByUUID's, the translated "read domain firewall metadata",
// ParseManagedDomain's.
Result<FirewallPolicy> GetFirewall(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                   std::string_view uuid);

// Validates `policy`, checks it against the run's expected state (kind
// "firewall": same revision and digest), rewrites the machine's filter and
// records the policy and the operation id in the managed metadata. Gives
// the normalised policy (computed digest, no operation_id). Errors before
// the filter write (not applied): ValidateFirewallPolicy's, the expected
// state's, DomainByUUID's, "firewall_filter_missing", the lookup's, the
// translated "read VM network filter", "invalid_firewall_filter". After it
// (uncertain): "define VM firewall filter", "read domain firewall
// metadata", the metadata edit's, "persist domain firewall metadata".
Result<FirewallPolicy> ApplyFirewall(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                     std::string_view uuid, const FirewallPolicy& policy);

// The default policy of a machine never given one.
FirewallPolicy DefaultFirewallPolicy();

}  // namespace zarn::hypervisor
