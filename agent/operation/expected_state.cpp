/*
 * Binds an expected state to JSON, checks it against the action and id of its operation, and
 * carries it in a run's context. ValidateExpectedState goes from the transition id to sizes, NUL
 * bytes, the name of the kind and last the fields that kind needs, and stops at the first failure.
 * That order matters, because ValidKindForAction takes a kind it does not recognise for
 * storage-configuration. Apart from the size and NUL checks, fields that belong to other kinds are
 * not looked at.
 */
#include "agent/operation/expected_state.h"

#include <iterator>
#include <vector>

#include "agent/operation/patterns.h"

namespace zarn::operation {

const json::Table<ExpectedState>& ExpectedState::JsonTable() {
  using S = ExpectedState;
  // Three keys differ from their members: "from_vcpu", "target_vcpu" and "network" stand for
  // from_vcpus, target_vcpus and network_selector. False and 0 count as empty, so a
  // network-suspend state is written without "enabled".
  static const json::Table<S> table{
      json::Field("kind", &S::kind),
      json::Field("transition_id", &S::transition_id),
      json::Field("hostname_changed", &S::hostname_changed, json::kOmitEmpty),
      json::Field("hostname", &S::hostname, json::kOmitEmpty),
      json::Field("root_password_changed", &S::root_password_changed, json::kOmitEmpty),
      json::Field("ssh_key_changed", &S::ssh_key_changed, json::kOmitEmpty),
      json::Field("from_vcpu", &S::from_vcpus, json::kOmitEmpty),
      json::Field("target_vcpu", &S::target_vcpus, json::kOmitEmpty),
      json::Field("from_memory_mib", &S::from_memory_mib, json::kOmitEmpty),
      json::Field("target_memory_mib", &S::target_memory_mib, json::kOmitEmpty),
      json::Field("from_disk_gib", &S::from_disk_gib, json::kOmitEmpty),
      json::Field("target_disk_gib", &S::target_disk_gib, json::kOmitEmpty),
      json::Field("from_bandwidth_mbps", &S::from_bandwidth_mbps, json::kOmitEmpty),
      json::Field("target_bandwidth_mbps", &S::target_bandwidth_mbps, json::kOmitEmpty),
      json::Field("network", &S::network_selector, json::kOmitEmpty),
      json::Field("network_source_type", &S::network_source_type, json::kOmitEmpty),
      json::Field("network_source_name", &S::network_source_name, json::kOmitEmpty),
      json::Field("public_pool_key", &S::public_pool_key, json::kOmitEmpty),
      json::Field("public_pool_cidr", &S::public_pool_cidr, json::kOmitEmpty),
      json::Field("public_ip_cidr", &S::public_ip_cidr, json::kOmitEmpty),
      json::Field("gateway", &S::gateway, json::kOmitEmpty),
      json::Field("dns_servers", &S::dns_servers, json::kOmitEmpty),
      json::Field("enabled", &S::enabled, json::kOmitEmpty),
      json::Field("start_if_suspended", &S::start_if_suspended, json::kOmitEmpty),
      json::Field("firewall_revision", &S::firewall_revision, json::kOmitEmpty),
      json::Field("firewall_digest", &S::firewall_digest, json::kOmitEmpty),
      json::Field("managed_path_digest", &S::managed_path_digest, json::kOmitEmpty),
      json::Field("template_path_digest", &S::template_path_digest, json::kOmitEmpty),
      json::Field("seed_path_digest", &S::seed_path_digest, json::kOmitEmpty),
      json::Field("user_iso_path_digest", &S::user_iso_path_digest, json::kOmitEmpty),
      json::Field("rescue_path_digest", &S::rescue_path_digest, json::kOmitEmpty),
  };
  return table;
}

namespace {

// KindError pairs this list with its errors by index, and KnownKind accepts exactly these names. A
// new kind needs an entry here and a branch in ValidKindForAction.
constexpr std::string_view kKinds[] = {"update-settings", "resize-resources", "change-network", "network-state",
                                       "service-state",   "firewall",         "storage-configuration"};

// "invalid <kind> expected state", one fixed error per known kind.
const Error& KindError(std::string_view kind) {
  // Static because the function returns a reference into the vector; it is filled once, in the
  // order of kKinds.
  static const std::vector<Error> errors = [] {
    std::vector<Error> made;
    for (std::string_view known : kKinds) made.push_back(NewError("invalid " + std::string(known) + " expected state"));
    return made;
  }();
  for (size_t i = 0; i < std::size(kKinds); ++i) {
    if (kKinds[i] == kind) return errors[i];
  }
  // Not reached from ValidateExpectedState, which refuses unknown kinds before it asks for a
  // kind's error.
  return errors.back();
}

// Both ends are included. When low is above high, no value passes.
bool InRange(uint64_t value, uint64_t low, uint64_t high) { return value >= low && value <= high; }

// The whole text must match, so a digest with anything before or after it is refused.
bool IsSha256Hex(std::string_view text) { return RE2::FullMatch(text, Patterns().sha256_hex); }

bool ValidKindForAction(const ExpectedState& state, std::string_view action) {
  const std::string_view kind = state.kind;
  // At least one flag must be set, or the operation would change nothing. For the password and the
  // SSH key the state holds just the flag, never the value.
  if (kind == "update-settings") {
    return action == "update-settings" &&
           (state.hostname_changed || state.root_password_changed || state.ssh_key_changed);
  }
  if (kind == "resize-resources") return action == "resize-vm" && ValidExpectedResizeResources(state);
  // The address fields are tested for presence here, not for syntax. The source name must match
  // its pattern in full, and there must be one to four DNS servers.
  if (kind == "change-network") {
    return action == "change-network" && !state.network_selector.empty() && !state.public_pool_key.empty() &&
           !state.public_pool_cidr.empty() && !state.public_ip_cidr.empty() && !state.gateway.empty() &&
           !state.dns_servers.empty() && state.dns_servers.size() <= 4 &&
           (state.network_source_type == "bridge" || state.network_source_type == "network") &&
           RE2::FullMatch(state.network_source_name, Patterns().network_source_name);
  }
  // The flag must agree with the action: a suspend ends with enabled false, a resume with enabled
  // true.
  if (kind == "network-state") {
    return (action == "network-suspend" && !state.enabled) || (action == "network-resume" && state.enabled);
  }
  // A suspend must not ask for a start, while a resume may carry start_if_suspended either way.
  if (kind == "service-state") {
    return (action == "service-suspend" && !state.enabled && !state.start_if_suspended) ||
           (action == "service-resume" && state.enabled);
  }
  // Revision 0 is the field's default and so counts as not set.
  if (kind == "firewall") {
    return action == "apply-firewall" && state.firewall_revision != 0 && IsSha256Hex(state.firewall_digest);
  }
  // storage-configuration
  return action == "configure-storage" && IsSha256Hex(state.managed_path_digest) &&
         IsSha256Hex(state.template_path_digest) && IsSha256Hex(state.seed_path_digest) &&
         IsSha256Hex(state.user_iso_path_digest) && IsSha256Hex(state.rescue_path_digest);
}

bool KnownKind(std::string_view kind) {
  for (std::string_view known : kKinds) {
    if (kind == known) return true;
  }
  return false;
}

}  // namespace

bool ValidExpectedResizeResources(const ExpectedState& state) {
  constexpr uint64_t kMaxVCPUs = 512;
  constexpr uint64_t kMaxMemoryMiB = 16'777'216;
  constexpr uint64_t kMaxDiskGiB = 4096;
  constexpr uint64_t kMaxBandwidthMbps = 100'000;
  // The from value is the lower bound of the target, which is what rules out shrinking: from 4 to
  // 2 vCPUs asks for 2 in the range 4 to 512 and fails. The three pairs below work the same way.
  if (!InRange(state.from_vcpus, 1, kMaxVCPUs) || !InRange(state.target_vcpus, state.from_vcpus, kMaxVCPUs)) {
    return false;
  }
  if (!InRange(state.from_memory_mib, 128, kMaxMemoryMiB) ||
      !InRange(state.target_memory_mib, state.from_memory_mib, kMaxMemoryMiB)) {
    return false;
  }
  if (!InRange(state.from_disk_gib, 1, kMaxDiskGiB) ||
      !InRange(state.target_disk_gib, state.from_disk_gib, kMaxDiskGiB)) {
    return false;
  }
  if (!InRange(state.from_bandwidth_mbps, 1, kMaxBandwidthMbps) ||
      !InRange(state.target_bandwidth_mbps, state.from_bandwidth_mbps, kMaxBandwidthMbps)) {
    return false;
  }
  // True when vCPUs, memory and disk all stay as they are; then the bandwidth has to differ. With
  // those three equal, 100 to 100 Mbps is refused as no change and 100 to 200 passes.
  const bool only_bandwidth_can_change = state.target_vcpus == state.from_vcpus &&
                                         state.target_memory_mib == state.from_memory_mib &&
                                         state.target_disk_gib == state.from_disk_gib;
  return !only_bandwidth_can_change || state.target_bandwidth_mbps != state.from_bandwidth_mbps;
}

Result<void> ValidateExpectedState(std::string_view action, std::string_view operation_id,
                                   const ExpectedState& state) {
  static const Error kTransitionMismatch = NewError("expected state transition_id must match operation_id");
  static const Error kOversized = NewError("expected state contains an oversized value");
  static const Error kContainsNul = NewError("expected state contains NUL");
  static const Error kUnsupportedKind = NewError("unsupported expected state kind");

  if (state.transition_id != operation_id) return Fail(kTransitionMismatch);

  // The entries refer to the strings in `state` without copying them, so the table must not
  // outlive this call.
  const struct {
    const std::string& text;
    size_t limit;
  } sized[] = {
      {state.hostname, kMaxExpectedHostnameBytes},
      {state.network_selector, 128},
      {state.network_source_type, 16},
      {state.network_source_name, 128},
      {state.public_pool_key, 128},
      {state.public_pool_cidr, 64},
      {state.public_ip_cidr, 64},
      {state.gateway, 64},
  };
  for (const auto& value : sized) {
    if (value.text.size() > value.limit) return Fail(kOversized);
  }
  // Five servers give the oversized error whatever the kind is. That at least one is present is
  // asked later, for change-network alone.
  if (state.dns_servers.size() > 4) return Fail(kOversized);

  // A second pass, so that a size error comes before a NUL error across all fields: a hostname
  // with a NUL next to a 65-byte gateway is reported as oversized.
  for (const auto& value : sized) {
    if (value.text.find('\0') != std::string::npos) return Fail(kContainsNul);
  }
  for (const std::string& server : state.dns_servers) {
    if (server.find('\0') != std::string::npos) return Fail(kContainsNul);
  }

  // This must stay ahead of ValidKindForAction. Otherwise an unknown kind with the action
  // configure-storage and five good digests would pass as storage-configuration.
  if (!KnownKind(state.kind)) return Fail(kUnsupportedKind);
  if (!ValidKindForAction(state, action)) return Fail(KindError(state.kind));
  return {};
}

namespace {

// Other files cannot name this key, so they go through the two functions below.
const ContextKey<std::optional<ExpectedState>> kExpectedStateKey("operation expected state");

}  // namespace

Context WithExpectedState(const Context& parent, const std::optional<ExpectedState>& state) {
  return WithValue(parent, kExpectedStateKey, state);
}

std::optional<ExpectedState> ExpectedStateFromContext(const Context& ctx) {
  // There are two ways to have no state: no value under the key gives a null pointer, and a stored
  // empty optional is copied out as it is. Callers see std::nullopt for both.
  const std::optional<ExpectedState>* state = ctx.Value(kExpectedStateKey);
  if (state == nullptr) return std::nullopt;
  return *state;
}

}  // namespace zarn::operation
