/*
 * Pins down which specs and expected states pass validation, and the exact error text of those
 * that do not. The two table tests build one value per case, validate it and compare the message,
 * where an empty expected message means success. ValidSpec, State, Resize and ChangeNetwork share
 * kOperationID, so operation id and transition id agree unless a case breaks them on purpose. The
 * remaining tests fix the canonical form of the fingerprint and the JSON text of an expected
 * state.
 */
#include "agent/operation/operation_spec.h"

#include <functional>
#include <string>
#include <vector>

#include "agent/operation/lock_keys.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace zarn::operation {
namespace {

// Eleven characters, inside the 8 to 80 range. State() uses it as transition id too, so changing
// it in one place only would make the expected state cases fail with the mismatch error.
const std::string kOperationID = "op-00000001";

// The baseline that passes every check. It has no lock keys, so validating it also runs the check
// of the derived key.
Spec ValidSpec() {
  Spec spec;
  spec.operation_id = kOperationID;
  spec.resource_id = "0b7a4d5e-1c2f-4a3b-8d9e-0f1a2b3c4d5e";
  spec.action = "create-vm";
  // Any lower-case hex digit would do; only the length of 64 and the alphabet are checked, not
  // that the digest belongs to a request.
  spec.fingerprint = std::string(64, 'f');
  return spec;
}

TEST(FingerprintTest, CanonicalForm) {
  const std::string post = Fingerprint("POST", "/v1/vms", "{\"a\":1}");
  EXPECT_EQ(post.size(), 64u);
  EXPECT_EQ(Fingerprint("post", "/v1/vms", "{\"a\":1}"), post);
  // A trailing newline in the body must count, since the body is hashed byte for byte and not as
  // parsed JSON.
  EXPECT_NE(Fingerprint("POST", "/v1/vms", "{\"a\":1}\n"), post);
  // The query string is part of the target, so it must change the digest as well.
  EXPECT_NE(Fingerprint("POST", "/v1/vms?x=1", "{\"a\":1}"), post);
  // sha256 of "GET\n/\n"
  EXPECT_EQ(Fingerprint("get", "/", ""), "139fb16fdd19069e75f6f3dd0e619a89fb157dab65e8722c66e6b3fd43f7900c");
}

// Length limits are tested on both sides of the edge, such as 80 and 81 for the id, so an
// off-by-one in a pattern or size check shows up.
TEST(ValidateSpecTest, IdentityAndSupersession) {
  struct Case {
    std::string name;
    // Edits a fresh ValidSpec in place, so a case names only what differs from the baseline.
    std::function<void(Spec&)> change;
    std::string error;  // empty: valid
  };
  // The catalog name cases separate two limits. "template:" plus 193 characters is 202 bytes, well
  // within the 255 allowed for a resource id, so the identity check passes and the refusal comes
  // from the derived key, whose name part may have at most 192.
  const std::vector<Case> cases = {
      {"valid", [](Spec&) {}, ""},
      {"id of 7", [](Spec& s) { s.operation_id = "1234567"; }, "operation_id must be 8-80 URL-safe characters"},
      {"id of 80", [](Spec& s) { s.operation_id = std::string(80, 'x'); }, ""},
      {"id of 81", [](Spec& s) { s.operation_id = std::string(81, 'x'); },
       "operation_id must be 8-80 URL-safe characters"},
      {"id with a dot", [](Spec& s) { s.operation_id = "op.00000001"; },
       "operation_id must be 8-80 URL-safe characters"},
      {"action of 128", [](Spec& s) { s.action = std::string(128, 'a'); }, ""},
      {"action of 129", [](Spec& s) { s.action = std::string(129, 'a'); },
       "operation action, resource_id, or request fingerprint is invalid"},
      {"action with qualifiers", [](Spec& s) { s.action = "attach-disk:data:2"; }, ""},
      {"action with upper case", [](Spec& s) { s.action = "Create-vm"; },
       "operation action, resource_id, or request fingerprint is invalid"},
      {"action with a leading digit", [](Spec& s) { s.action = "1create"; },
       "operation action, resource_id, or request fingerprint is invalid"},
      {"action with two hyphens", [](Spec& s) { s.action = "create--vm"; },
       "operation action, resource_id, or request fingerprint is invalid"},
      {"resource id of 255", [](Spec& s) { s.resource_id = std::string(255, 'r'); }, ""},
      {"resource id of 256", [](Spec& s) { s.resource_id = std::string(256, 'r'); },
       "operation action, resource_id, or request fingerprint is invalid"},
      {"empty resource id", [](Spec& s) { s.resource_id = ""; },
       "operation action, resource_id, or request fingerprint is invalid"},
      {"resource id starting with a dot", [](Spec& s) { s.resource_id = ".vm"; },
       "operation action, resource_id, or request fingerprint is invalid"},
      {"fingerprint in upper case", [](Spec& s) { s.fingerprint = std::string(64, 'F'); },
       "operation action, resource_id, or request fingerprint is invalid"},
      {"bad lock key", [](Spec& s) { s.lock_keys = {"storage-config", "pool:x"}; },
       "unsupported operation resource key"},
      // Without given keys the derived key must pass the grammar too.
      {"derived key of a bare template id", [](Spec& s) { s.resource_id = "template:"; },
       "invalid operation resource key"},
      {"derived key of a bare rescue template id", [](Spec& s) { s.resource_id = "rescue-template:"; },
       "invalid operation resource key"},
      {"derived key of a bare user ISO id", [](Spec& s) { s.resource_id = "user-iso:"; },
       "invalid operation resource key"},
      {"derived catalog key with a name of 192", [](Spec& s) { s.resource_id = "template:" + std::string(192, 'n'); },
       ""},
      {"derived catalog key with a name of 193", [](Spec& s) { s.resource_id = "template:" + std::string(193, 'n'); },
       "invalid operation resource key"},
      {"bare template id with given keys",
       [](Spec& s) {
         s.resource_id = "template:";
         // A given key stops the derivation, so the bare "template:" that fails in the case
         // without keys is accepted here as a plain resource id.
         s.lock_keys = {"catalog:template/debian-12"};
       },
       ""},
      {"force deletion superseding another",
       [](Spec& s) {
         s.action = "force-delete-vm";
         // Differs from kOperationID in its last digit only, which is enough for a valid
         // predecessor.
         s.supersedes_operation_id = "op-00000000";
       },
       ""},
      {"superseding itself",
       [](Spec& s) {
         s.action = "force-delete-vm";
         // The same id that ValidSpec sets, so the id is well formed and only the self-reference
         // can be refused.
         s.supersedes_operation_id = kOperationID;
       },
       "operation cannot supersede the requested predecessor"},
      {"superseding an invalid id",
       [](Spec& s) {
         s.action = "force-delete-vm";
         // Five characters, below the minimum of eight. The error is the supersession one, not the
         // operation id one, because the spec's own id is valid.
         s.supersedes_operation_id = "short";
       },
       "operation cannot supersede the requested predecessor"},
      {"another action superseding", [](Spec& s) { s.supersedes_operation_id = "op-00000000"; },
       "operation cannot supersede the requested predecessor"},
  };
  for (const Case& c : cases) {
    Spec spec = ValidSpec();
    c.change(spec);
    Result<void> valid = ValidateSpec(spec);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(valid.has_value()) << c.name << ": " << valid.error().message();
    } else {
      // ASSERT rather than EXPECT: the next line reads error(), which must not happen when the
      // result holds success. A failure here ends the whole test, so later cases do not run.
      ASSERT_FALSE(valid.has_value()) << c.name;
      EXPECT_EQ(valid.error().message(), c.error) << c.name;
    }
  }
  // The table compares message text; this checks with SameAs that the shared error object is what
  // comes back through Result.
  Spec self = ValidSpec();
  self.action = "force-delete-vm";
  self.supersedes_operation_id = kOperationID;
  EXPECT_TRUE(ValidateSpec(self).error().SameAs(InvalidSupersession()));
}

// The smallest state whose transition id matches. Callers fill in what the kind needs, and several
// cases use the bare state to show that it is refused.
ExpectedState State(std::string kind) {
  ExpectedState state;
  state.kind = std::move(kind);
  state.transition_id = kOperationID;
  return state;
}

// Memory, disk and bandwidth are equal on both sides, so the vCPU numbers alone decide whether the
// resize grows, shrinks or changes nothing.
ExpectedState Resize(uint64_t from_vcpus, uint64_t target_vcpus) {
  ExpectedState state = State("resize-resources");
  state.from_vcpus = from_vcpus;
  state.target_vcpus = target_vcpus;
  state.from_memory_mib = state.target_memory_mib = 1024;
  state.from_disk_gib = state.target_disk_gib = 10;
  state.from_bandwidth_mbps = state.target_bandwidth_mbps = 100;
  return state;
}

// A complete, valid network change. Cases spoil one field each, so the resulting error can be tied
// to that field.
ExpectedState ChangeNetwork() {
  ExpectedState state = State("change-network");
  state.network_selector = "public";
  state.network_source_type = "bridge";
  state.network_source_name = "br0";
  state.public_pool_key = "pool";
  state.public_pool_cidr = "192.0.2.0/24";
  state.public_ip_cidr = "192.0.2.10/24";
  state.gateway = "192.0.2.1";
  state.dns_servers = {"192.0.2.53"};
  return state;
}

// Besides the rules of each kind, the cases fix which check wins when several would fail, and that
// a kind is accepted only with a fitting action.
TEST(ValidateExpectedStateTest, KindsAndChecks) {
  const std::string hex(64, 'c');
  struct Case {
    std::string name;
    std::string action;
    // Builds the state when the loop reaches the case. The firewall and storage cases capture the
    // digest by value for it.
    std::function<ExpectedState()> make;
    std::string error;  // empty: valid
  };
  const std::vector<Case> cases = {
      {"settings", "update-settings",
       [] {
         ExpectedState s = State("update-settings");
         // One changed flag is enough; the next case leaves all flags unset and is refused.
         s.ssh_key_changed = true;
         return s;
       },
       ""},
      {"settings changing nothing", "update-settings", [] { return State("update-settings"); },
       "invalid update-settings expected state"},
      {"transition id first", "update-settings",
       [] {
         // Three faults at once: an unknown kind, a foreign transition id and a hostname of 300
         // bytes. The expected message shows that the transition id is checked before the other
         // two.
         ExpectedState s = State("nonsense");
         s.transition_id = "op-00000002";
         s.hostname = std::string(300, 'h');
         return s;
       },
       "expected state transition_id must match operation_id"},
      {"hostname of 254", "update-settings",
       [] {
         ExpectedState s = State("update-settings");
         // The flag is set so that the state does change something and the length of the hostname
         // is the only fault.
         s.hostname_changed = true;
         s.hostname = std::string(254, 'h');
         return s;
       },
       "expected state contains an oversized value"},
      {"NUL in a gateway", "change-network",
       [] {
         ExpectedState s = ChangeNetwork();
         // The explicit length of 10 keeps the NUL after the nine address characters; built from
         // the literal alone, the string would end before it and the case would test a valid
         // gateway.
         s.gateway = std::string("192.0.2.1\0", 10);
         return s;
       },
       "expected state contains NUL"},
      {"NUL in a DNS server", "change-network",
       [] {
         ExpectedState s = ChangeNetwork();
         // Again an explicit length, here 2, to carry the NUL into a list element. The check has
         // to look inside the list and not only at the single strings.
         s.dns_servers = {std::string("a\0", 2)};
         return s;
       },
       "expected state contains NUL"},
      {"network", "change-network", ChangeNetwork, ""},
      {"five DNS servers", "change-network",
       [] {
         ExpectedState s = ChangeNetwork();
         // The entries are not addresses, yet the size error is expected: the number of servers is
         // what gets refused.
         s.dns_servers = {"1", "2", "3", "4", "5"};
         return s;
       },
       "expected state contains an oversized value"},
      {"no DNS server", "change-network",
       [] {
         ExpectedState s = ChangeNetwork();
         s.dns_servers.clear();
         return s;
       },
       "invalid change-network expected state"},
      {"unknown source type", "change-network",
       [] {
         ExpectedState s = ChangeNetwork();
         // A well-formed word that is not an accepted source type, so the refusal comes from the
         // value and not from its form.
         s.network_source_type = "direct";
         return s;
       },
       "invalid change-network expected state"},
      {"suspend enabled", "network-suspend",
       [] {
         ExpectedState s = State("network-state");
         // Suspending has to carry enabled as false; the same state passes with the resume action
         // in the next case.
         s.enabled = true;
         return s;
       },
       "invalid network-state expected state"},
      {"network resume", "network-resume",
       [] {
         ExpectedState s = State("network-state");
         s.enabled = true;
         return s;
       },
       ""},
      {"service suspend starting", "service-suspend",
       [] {
         ExpectedState s = State("service-state");
         // Starting makes sense only on resume, so the flag is refused here with enabled left
         // false.
         s.start_if_suspended = true;
         return s;
       },
       "invalid service-state expected state"},
      {"service resume starting", "service-resume",
       [] {
         ExpectedState s = State("service-state");
         s.enabled = true;
         s.start_if_suspended = true;
         return s;
       },
       ""},
      {"service resume not starting", "service-resume",
       [] {
         ExpectedState s = State("service-state");
         // Leaving start_if_suspended unset is valid too: on resume the flag is optional.
         s.enabled = true;
         return s;
       },
       ""},
      {"resize up", "resize-vm", [] { return Resize(2, 4); }, ""},
      {"resize changing nothing", "resize-vm", [] { return Resize(2, 2); },
       "invalid resize-resources expected state"},
      {"resize down", "resize-vm", [] { return Resize(4, 2); }, "invalid resize-resources expected state"},
      {"resize of bandwidth only", "resize-vm",
       [] {
         ExpectedState s = Resize(2, 2);
         // The vCPUs stay at 2, so this shows that growth in a single resource is enough,
         // whichever it is not being limited to vCPUs.
         s.target_bandwidth_mbps = 200;
         return s;
       },
       ""},
      {"memory from 127 MiB", "resize-vm",
       [] {
         ExpectedState s = Resize(2, 4);
         // Both sides get 127, so memory neither grows nor shrinks, and the vCPUs grow from 2 to
         // 4. What remains to refuse is the memory value itself.
         s.from_memory_mib = s.target_memory_mib = 127;
         return s;
       },
       "invalid resize-resources expected state"},
      {"513 vCPUs", "resize-vm", [] { return Resize(2, 513); }, "invalid resize-resources expected state"},
      {"firewall", "apply-firewall",
       [hex] {
         ExpectedState s = State("firewall");
         s.firewall_revision = 3;
         s.firewall_digest = hex;
         return s;
       },
       ""},
      {"firewall revision 0", "apply-firewall",
       [hex] {
         ExpectedState s = State("firewall");
         // The revision is left unset: a proper digest alone does not make the state valid.
         s.firewall_digest = hex;
         return s;
       },
       "invalid firewall expected state"},
      {"firewall on another action", "update-settings",
       [hex] {
         ExpectedState s = State("firewall");
         // The same values as in the valid firewall case; only the action differs, so the pairing
         // of kind and action is what fails.
         s.firewall_revision = 3;
         s.firewall_digest = hex;
         return s;
       },
       "invalid firewall expected state"},
      {"storage", "configure-storage",
       [hex] {
         ExpectedState s = State("storage-configuration");
         s.managed_path_digest = s.template_path_digest = s.seed_path_digest = s.user_iso_path_digest =
             s.rescue_path_digest = hex;
         return s;
       },
       ""},
      {"storage missing a digest", "configure-storage",
       [hex] {
         ExpectedState s = State("storage-configuration");
         // Four of the five digests are set and rescue_path_digest stays empty, which shows that a
         // partial set is refused.
         s.managed_path_digest = s.template_path_digest = s.seed_path_digest = s.user_iso_path_digest = hex;
         return s;
       },
       "invalid storage-configuration expected state"},
      {"kind in capitals", "update-settings", [] { return State("UPDATE-SETTINGS"); },
       "unsupported expected state kind"},
      {"empty kind", "update-settings", [] { return State(""); }, "unsupported expected state kind"},
  };
  for (const Case& c : cases) {
    // The operation id passed here is the one State() puts into transition_id, so a mismatch
    // arises only where a case overwrites it.
    Result<void> valid = ValidateExpectedState(c.action, kOperationID, c.make());
    if (c.error.empty()) {
      EXPECT_TRUE(valid.has_value()) << c.name << ": " << valid.error().message();
    } else {
      ASSERT_FALSE(valid.has_value()) << c.name;
      EXPECT_EQ(valid.error().message(), c.error) << c.name;
    }
  }
}

TEST(ExpectedStateJsonTest, LeavesOutEmptyValues) {
  ExpectedState state = ChangeNetwork();
  // The comparison is on the exact text, so it fixes the member order as well as the names. Flags
  // and numbers left at their defaults do not appear.
  EXPECT_EQ(json::Encode(state).value(),
            R"({"kind":"change-network","transition_id":"op-00000001","network":"public",)"
            R"("network_source_type":"bridge","network_source_name":"br0","public_pool_key":"pool",)"
            R"("public_pool_cidr":"192.0.2.0/24","public_ip_cidr":"192.0.2.10/24","gateway":"192.0.2.1",)"
            R"("dns_servers":["192.0.2.53"]})");
  // The kind and transition id are written even when empty, unlike the other members.
  EXPECT_EQ(json::Encode(ExpectedState{}).value(), R"({"kind":"","transition_id":""})");
}

}  // namespace
}  // namespace zarn::operation
