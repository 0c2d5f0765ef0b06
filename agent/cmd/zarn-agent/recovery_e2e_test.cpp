// The recovery road through the signed request API, end to end: requests
// signed as the panel signs them go through the real gateway to the built
// agent, whose workers run against the libvirt daemon with blank guests.
//
//   a mutation made uncertain: its worker is held in front of the agent's
//   configuration FIFO, the agent binary is killed with SIGKILL (the worker
//   dies with it) and started again; the restart fails the operation
//   "result_unconfirmed" with its effect and execution fenced
//   GET  /v1/operations/{id}/inspect             what the host shows
//   POST /v1/operations/{id}/resolve-fence       lifts the fence
//   GET  /v1/operations/{id}/fence-resolution    the stored resolution
//   a new mutation of the same VM (or the same UUID) goes through again
//
// Everything the tests make is removed with the host, also after a failure.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/auth/actor.h"
#include "agent/hypervisor/records.h"
#include "base/crypto/random.h"
#include "base/encoding/hex.h"
#include "base/json/binding.h"
#include "base/json/tree.h"
#include "base/json/writer.h"
#include "testing/e2e/agent_system.h"
#include "testing/e2e/answers.h"
#include "testing/e2e/fence_resolution.h"
#include "testing/e2e/killed_agent.h"
#include "testing/e2e/vm_host.h"

namespace zarn::agent {
namespace {

using namespace std::chrono_literals;
using zarn::testing::Text;
using zarn::testing::ErrorCode;
using zarn::testing::Flag;
using zarn::testing::Member;
using zarn::testing::Parse;
using zarn::testing::Show;
using zarn::testing::AgentAnswer;
using zarn::testing::AgentRequest;
using zarn::testing::AgentSystem;
using zarn::testing::Virsh;
using zarn::testing::CitingInspection;
using zarn::testing::Integer;
using zarn::testing::ResolutionBody;

// Credentials of this test only (port 8001 is shared with other tests).
const std::string kPanelSecret = "recovery-e2e-panel-secret-5d0b7c1e93a4f268";
const std::string kAgentSecret = "recovery-e2e-agent-secret-b81f04c6d2e7a935";
const std::string kAgentId = "48";
constexpr int64_t kOwner = 9;
constexpr int64_t kSuperAdminId = 2;
constexpr auto kCompletionWait = 5min;
constexpr auto kHoldWait = 60s;
constexpr uint64_t kDiskGib = 1;

std::string Quote(std::string_view text) {
  std::string out;
  json::AppendQuoted(out, text);
  return out;
}

// A fresh suffix for operation ids and names, so repeated runs never meet
// an earlier run's journal entries or libvirt objects.
std::string FreshSuffix() { return HexLower(RandomBytes(5).value()); }

auth::Actor Manager(std::string operation_id) {
  return {.user_id = kOwner, .can_manage = true, .operation_id = std::move(operation_id)};
}

auth::Actor SuperAdmin(std::string operation_id, int64_t user_id = kSuperAdminId) {
  return {.user_id = user_id,
          .is_admin = true,
          .is_super_admin = true,
          .can_manage = true,
          .operation_id = std::move(operation_id)};
}

// The panel acting for itself on one fenced operation.
auth::Actor SystemRecovery(std::string operation_id) {
  return {.user_id = 0, .system_recovery = true, .operation_id = std::move(operation_id)};
}

class RecoveryEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = zarn::testing::BlankGuestHostUnavailable(); !why.empty()) GTEST_SKIP() << why;
    suffix_ = FreshSuffix();
    Result<std::unique_ptr<zarn::testing::BlankGuestHost>> host =
        zarn::testing::BlankGuestHost::Start({.agent_binary = ZARN_AGENT_BINARY,
                                              .gateway_binary = ZARN_GATEWAY_BINARY,
                                              .agent_id = kAgentId,
                                              .agent_secret = kAgentSecret,
                                              .panel_secret = kPanelSecret,
                                              .directory_prefix = "zarn-recovery-e2e",
                                              .configuration_fifo = true},
                                             suffix_);
    ASSERT_TRUE(host.has_value()) << host.error().message();
    host_ = std::move(*host);
    system_ = &host_->system();
  }

  void TearDown() override {
    if (host_ == nullptr) return;
    const std::string log = system_->AgentLog();
    EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
    host_.reset();
  }

  hypervisor::CreateVMRequest CreationRequest(const std::string& name, const std::string& public_ip_cidr) const {
    return zarn::testing::BlankGuestCreation(host_->blank_template(), host_->network().selector(), name, kDiskGib,
                                             public_ip_cidr);
  }
  static std::string Encode(const hypervisor::CreateVMRequest& request) {
    Result<std::string> body = json::Encode(request);
    EXPECT_TRUE(body.has_value()) << body.error().message();
    return body ? *body : "";
  }

  AgentAnswer Send(const AgentRequest& request) {
    Result<AgentAnswer> answer = system_->Send(request);
    EXPECT_TRUE(answer.has_value()) << answer.error().message();
    return answer ? *answer : AgentAnswer{};
  }

  // A mutation answered 202; its completion once the panel has received it
  // and the agent has its acknowledgement.
  json::Value Dispatch(const AgentRequest& request) {
    const AgentAnswer answer = Send(request);
    EXPECT_EQ(answer.status, 202) << request.method << " " << request.target << ": " << answer.body;
    Result<json::Value> completion = system_->WaitCompletionAcknowledged(request.actor.operation_id, kCompletionWait);
    EXPECT_TRUE(completion.has_value()) << completion.error().message();
    return completion ? *completion : json::Value();
  }

  // Sends the mutation `request`, holds its worker before it touches
  // anything, kills the agent binary and starts it again. The record that
  // the restarted agent keeps of the operation; an error when any step
  // failed.
  Result<json::Value> MakeUncertain(const AgentRequest& request) {
    if (Result<void> killed = zarn::testing::KillAgentHoldingWorkerOf(*system_, request, kHoldWait); !killed) {
      return Fail(killed.error());
    }
    Result<json::Value> completion = system_->WaitCompletionAcknowledged(request.actor.operation_id, kCompletionWait);
    if (!completion) return Fail(completion.error());
    EXPECT_EQ(Text(*completion, "status"), "failed") << Show(*completion);
    EXPECT_EQ(Text(*completion, "error_code"), "result_unconfirmed") << Show(*completion);
    return Record(request.actor.operation_id);
  }

  json::Value Record(const std::string& operation_id) {
    const AgentAnswer answer = Send({.method = "GET", .target = "/v1/operations/" + operation_id, .actor = Manager("")});
    EXPECT_EQ(answer.status, 200) << answer.body;
    return Parse(answer.body);
  }

  AgentAnswer Inspect(const std::string& operation_id, const auth::Actor& actor) {
    return Send({.method = "GET", .target = "/v1/operations/" + operation_id + "/inspect", .actor = actor});
  }
  // The inspection, which must be answered 200.
  json::Value Inspection(const std::string& operation_id, const auth::Actor& actor) {
    const AgentAnswer answer = Inspect(operation_id, actor);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return Parse(answer.body);
  }

  AgentAnswer Resolve(const std::string& operation_id, const auth::Actor& actor, const ResolutionBody& body) {
    return Send({.method = "POST",
                 .target = "/v1/operations/" + operation_id + "/resolve-fence",
                 .body = body.Encode(),
                 .actor = actor});
  }

  AgentAnswer StoredResolution(const std::string& operation_id, const auth::Actor& actor) {
    return Send({.method = "GET", .target = "/v1/operations/" + operation_id + "/fence-resolution", .actor = actor});
  }

  std::unique_ptr<zarn::testing::BlankGuestHost> host_;
  AgentSystem* system_ = nullptr;
  std::string suffix_;
};

void ExpectFencedRecord(const json::Value& record) {
  EXPECT_EQ(Text(record, "status"), "failed") << Show(record);
  EXPECT_EQ(Text(Member(record, "error"), "code"), "result_unconfirmed") << Show(record);
  EXPECT_TRUE(Flag(record, "effect_may_have_applied")) << Show(record);
  EXPECT_TRUE(Flag(record, "execution_fenced")) << Show(record);
}

// A creation killed before its worker touched the host: only a
// super-administrator may lift its fence (the worker might have been
// running when the agent died), after which the UUID creates a VM again.
TEST_F(RecoveryEndToEndTest, KilledCreationIsInspectedAndResolvedAndItsUuidCreatesAgain) {
  const std::string create_id = "recovery-create-" + suffix_;
  const hypervisor::CreateVMRequest request = CreationRequest("recovery-" + suffix_, "45.67.89.21/24");
  Result<json::Value> uncertain =
      MakeUncertain({.method = "POST", .target = "/v1/vms", .body = Encode(request), .actor = Manager(create_id)});
  ASSERT_TRUE(uncertain.has_value()) << uncertain.error().message();
  const json::Value record = *uncertain;
  ExpectFencedRecord(record);
  const std::string uuid = Text(record, "resource_id");
  ASSERT_EQ(uuid.size(), 36u) << Show(record);
  host_->RemoveGuestAtEnd(uuid);
  EXPECT_FALSE(Virsh("dominfo " + uuid).has_value()) << "the held worker defined the domain";

  // The UUID stays blocked until the fence is resolved.
  hypervisor::CreateVMRequest again = CreationRequest("recovery-again-" + suffix_, "45.67.89.22/24");
  again.uuid = uuid;
  const std::string again_id = "recovery-create-again-" + suffix_;
  const AgentRequest create_again{
      .method = "POST", .target = "/v1/vms", .body = Encode(again), .actor = Manager(again_id)};
  const AgentAnswer blocked = Send({.method = "POST", .target = "/v1/vms", .body = Encode(again),
                                    .actor = Manager("recovery-create-blocked-" + suffix_)});
  EXPECT_NE(blocked.status, 202) << blocked.body;

  // Whatever the host shows, a creation whose worker may still run is
  // inconclusive, and the system cannot resolve it.
  const json::Value inspection = Inspection(create_id, SuperAdmin(""));
  EXPECT_EQ(Text(inspection, "operation_id"), create_id) << Show(inspection);
  EXPECT_EQ(Text(inspection, "action"), "create-vm");
  EXPECT_EQ(Text(inspection, "resource_id"), uuid);
  EXPECT_EQ(Text(inspection, "request_fingerprint"), Text(record, "fingerprint"));
  EXPECT_EQ(Text(inspection, "outcome"), "uncertain") << Show(inspection);
  EXPECT_EQ(Text(inspection, "effect_resolution"), "inconclusive");
  EXPECT_EQ(Text(inspection, "fence_state"), "active");
  EXPECT_TRUE(Flag(inspection, "fence_resolution_required"));
  EXPECT_GT(Integer(inspection, "checked_at"), 0);

  const json::Value by_system = Inspection(create_id, SystemRecovery(create_id));
  EXPECT_EQ(Text(by_system, "effect_resolution"), "inconclusive") << Show(by_system);
  const AgentAnswer system_not_applied =
      Resolve(create_id, SystemRecovery(create_id), CitingInspection(by_system, "not_applied"));
  EXPECT_EQ(system_not_applied.status, 409) << system_not_applied.body;
  EXPECT_EQ(ErrorCode(system_not_applied), "create_absence_not_confirmed") << system_not_applied.body;
  const AgentAnswer system_applied =
      Resolve(create_id, SystemRecovery(create_id), CitingInspection(by_system, "applied"));
  EXPECT_EQ(system_applied.status, 409) << system_applied.body;
  EXPECT_EQ(ErrorCode(system_applied), "operation_fence_not_resolvable") << system_applied.body;

  // A super-administrator who checked the host resolves it.
  const AgentAnswer resolved =
      Resolve(create_id, SuperAdmin(create_id), CitingInspection(inspection, "not_applied"));
  ASSERT_EQ(resolved.status, 200) << resolved.body;
  const json::Value resolution = Parse(resolved.body);
  EXPECT_EQ(Text(resolution, "resolution"), "not_applied");
  EXPECT_EQ(Integer(resolution, "resolved_by"), kSuperAdminId);
  EXPECT_FALSE(Flag(resolution, "replayed"));
  EXPECT_EQ(Text(Inspection(create_id, SuperAdmin("")), "fence_state"), "resolved");

  const json::Value created = Dispatch(create_again);
  EXPECT_EQ(Text(created, "status"), "succeeded") << Show(created) << "\n" << system_->AgentLog();
  EXPECT_EQ(Text(created, "resource_id"), uuid);
  EXPECT_TRUE(Virsh("dominfo " + uuid).has_value());
}

// A power action killed while its worker ran: a super-administrator reads
// the inspection and resolves the fence; the answers of the resolution to a
// stale inspection, a mismatched identity, a repeat and another resolver;
// then the VM takes power actions again.
TEST_F(RecoveryEndToEndTest, KilledPowerActionIsResolvedAndTheVmTakesPowerActionsAgain) {
  Result<std::string> created =
      host_->CreateRunningGuest(CreationRequest("recovery-power-" + suffix_, "45.67.89.23/24"),
                                Manager("recovery-power-create-" + suffix_));
  ASSERT_TRUE(created.has_value()) << created.error().message();
  const std::string uuid = *created;
  const std::string actions = "/v1/vms/" + uuid + "/actions";

  const std::string power_id = "recovery-power-destroy-" + suffix_;
  Result<json::Value> uncertain =
      MakeUncertain({.method = "POST", .target = actions, .body = R"({"action":"destroy"})", .actor = Manager(power_id)});
  ASSERT_TRUE(uncertain.has_value()) << uncertain.error().message();
  const json::Value record = *uncertain;
  ExpectFencedRecord(record);
  EXPECT_EQ(Text(record, "resource_id"), uuid);

  // The VM is fenced: a power action is not dispatched.
  const AgentAnswer blocked = Send({.method = "POST", .target = actions, .body = R"({"action":"destroy"})",
                                    .actor = Manager("recovery-power-blocked-" + suffix_)});
  EXPECT_NE(blocked.status, 202) << blocked.body;

  const AgentAnswer no_resolution = StoredResolution(power_id, SuperAdmin(""));
  EXPECT_EQ(no_resolution.status, 404) << no_resolution.body;
  EXPECT_EQ(ErrorCode(no_resolution), "fence_resolution_not_found");
  // An ordinary user may read the record, not inspect it.
  EXPECT_EQ(Inspect(power_id, Manager(power_id)).status, 403);

  // The worker died before it reached libvirt: the guest still runs.
  const json::Value inspection = Inspection(power_id, SuperAdmin(""));
  EXPECT_EQ(Text(inspection, "action"), "power-destroy") << Show(inspection);
  EXPECT_EQ(Text(inspection, "resource_id"), uuid);
  EXPECT_EQ(Text(inspection, "operation_status"), "failed");
  EXPECT_EQ(Text(inspection, "fence_state"), "active");
  EXPECT_TRUE(Flag(inspection, "fence_resolution_required"));
  // A running domain is no evidence about a destroy that may not have
  // reached it: the inspection leaves the verdict to the administrator.
  EXPECT_EQ(Text(inspection, "outcome"), "uncertain") << Show(inspection);
  EXPECT_EQ(Text(inspection, "summary_code"), "evidence_incomplete");
  EXPECT_EQ(Text(inspection, "effect_resolution"), "inconclusive");
  EXPECT_TRUE(Virsh("domstate " + uuid).value_or("").find("running") != std::string::npos);

  const ResolutionBody accepted = CitingInspection(inspection, "not_applied");
  ResolutionBody stale = accepted;
  stale.inspection_checked_at -= 121;
  ResolutionBody ahead = accepted;
  ahead.inspection_checked_at += 60;
  ResolutionBody other_fingerprint = accepted;
  other_fingerprint.request_fingerprint = std::string(64, 'a');
  ResolutionBody other_action = accepted;
  other_action.action = "power-start";
  struct Case {
    const char* name;
    auth::Actor actor;
    ResolutionBody body;
    int status;
    const char* code;
  };
  for (const Case& refused : {
           Case{"no operation id in the actor", SuperAdmin(""), accepted, 400, "operation_id_mismatch"},
           Case{"another operation id", SuperAdmin("recovery-other-" + suffix_), accepted, 400,
                "operation_id_mismatch"},
           Case{"not a super-administrator", Manager(power_id), accepted, 403, "forbidden"},
           Case{"stale inspection", SuperAdmin(power_id), stale, 409, "fence_inspection_stale"},
           Case{"inspection from the future", SuperAdmin(power_id), ahead, 409, "fence_inspection_stale"},
           Case{"another fingerprint", SuperAdmin(power_id), other_fingerprint, 409, "operation_identity_conflict"},
           Case{"another action", SuperAdmin(power_id), other_action, 409, "operation_identity_conflict"},
       }) {
    SCOPED_TRACE(refused.name);
    const AgentAnswer answer = Resolve(power_id, refused.actor, refused.body);
    EXPECT_EQ(answer.status, refused.status) << answer.body;
    EXPECT_EQ(ErrorCode(answer), refused.code) << answer.body;
  }
  // Refusals leave the fence as it was.
  EXPECT_EQ(Text(Inspection(power_id, SuperAdmin("")), "fence_state"), "active");

  const AgentAnswer resolved = Resolve(power_id, SuperAdmin(power_id), accepted);
  ASSERT_EQ(resolved.status, 200) << resolved.body;
  const json::Value resolution = Parse(resolved.body);
  EXPECT_EQ(Text(resolution, "operation_id"), power_id);
  EXPECT_EQ(Text(resolution, "resolution_id"), accepted.resolution_id);
  EXPECT_EQ(Text(resolution, "resolution"), "not_applied");
  EXPECT_EQ(Integer(resolution, "inspection_checked_at"), accepted.inspection_checked_at);
  EXPECT_EQ(Text(resolution, "reason_sha256"), accepted.reason_sha256);
  EXPECT_EQ(Integer(resolution, "resolved_by"), kSuperAdminId);
  EXPECT_FALSE(Flag(resolution, "replayed"));

  // The same resolution again is a replay; another resolver's is not.
  const AgentAnswer replayed = Resolve(power_id, SuperAdmin(power_id), accepted);
  EXPECT_EQ(replayed.status, 200) << replayed.body;
  EXPECT_TRUE(Flag(Parse(replayed.body), "replayed")) << replayed.body;
  const AgentAnswer other_resolver = Resolve(power_id, SuperAdmin(power_id, kSuperAdminId + 1), accepted);
  EXPECT_EQ(other_resolver.status, 409) << other_resolver.body;
  EXPECT_EQ(ErrorCode(other_resolver), "operation_fence_resolution_conflict") << other_resolver.body;

  const AgentAnswer stored = StoredResolution(power_id, SystemRecovery(power_id));
  EXPECT_EQ(stored.status, 200) << stored.body;
  EXPECT_EQ(Text(Parse(stored.body), "resolution_id"), accepted.resolution_id);
  EXPECT_FALSE(Flag(Parse(stored.body), "replayed"));
  const json::Value after = Inspection(power_id, SuperAdmin(""));
  EXPECT_EQ(Text(after, "fence_state"), "resolved");
  EXPECT_FALSE(Flag(after, "fence_resolution_required"));

  const json::Value destroyed = Dispatch({.method = "POST", .target = actions, .body = R"({"action":"destroy"})",
                                          .actor = Manager("recovery-power-destroy-again-" + suffix_)});
  EXPECT_EQ(Text(destroyed, "status"), "succeeded") << Show(destroyed);
  EXPECT_EQ(Text(Member(destroyed, "result"), "state"), "shutoff") << Show(destroyed);
}

// A force deletion whose worker dies with its agent is fenced; a
// super-administrator inspects it (the guest still runs: the worker never
// reached libvirt), resolves the fence, and the force deletion goes through.
TEST_F(RecoveryEndToEndTest, KilledForceDeletionIsResolvedAndTheVmIsDeletedAfterAll) {
  Result<std::string> created =
      host_->CreateRunningGuest(CreationRequest("recovery-delete-" + suffix_, "45.67.89.24/24"),
                                Manager("recovery-delete-create-" + suffix_));
  ASSERT_TRUE(created.has_value()) << created.error().message();
  const std::string uuid = *created;
  const std::string vm = "/v1/vms/" + uuid;

  // The blank guest ignores the power button: its graceful deletion ends
  // "force_required", which the force deletion then cites.
  const std::string graceful_id = "recovery-delete-graceful-" + suffix_;
  const json::Value graceful = Dispatch(
      {.method = "DELETE", .target = vm, .body = R"({"remove_managed_disks":true})", .actor = Manager(graceful_id)});
  ASSERT_EQ(Text(graceful, "error_code"), "force_required") << Show(graceful);
  auto force = [&](const std::string& operation_id) {
    return AgentRequest{.method = "POST",
                        .target = vm + "/force-delete",
                        .body = R"({"prior_operation_id":)" + Quote(graceful_id) +
                                R"(,"remove_managed_disks":true,"ack_data_loss":true})",
                        .actor = SuperAdmin(operation_id)};
  };

  const std::string force_id = "recovery-delete-force-" + suffix_;
  Result<json::Value> uncertain = MakeUncertain(force(force_id));
  ASSERT_TRUE(uncertain.has_value()) << uncertain.error().message();
  ExpectFencedRecord(*uncertain);
  EXPECT_EQ(Text(*uncertain, "resource_id"), uuid);
  EXPECT_NE(Send(force("recovery-delete-blocked-" + suffix_)).status, 202);

  const json::Value inspection = Inspection(force_id, SuperAdmin(""));
  EXPECT_EQ(Text(inspection, "resource_id"), uuid) << Show(inspection);
  EXPECT_EQ(Text(inspection, "operation_status"), "failed");
  EXPECT_EQ(Text(inspection, "fence_state"), "active");
  EXPECT_TRUE(Flag(inspection, "fence_resolution_required"));
  EXPECT_TRUE(Virsh("domstate " + uuid).value_or("").find("running") != std::string::npos);

  const AgentAnswer resolved = Resolve(force_id, SuperAdmin(force_id), CitingInspection(inspection, "not_applied"));
  ASSERT_EQ(resolved.status, 200) << resolved.body;
  EXPECT_EQ(Text(Inspection(force_id, SuperAdmin("")), "fence_state"), "resolved");

  const json::Value forced = Dispatch(force("recovery-delete-force-again-" + suffix_));
  EXPECT_EQ(Text(forced, "status"), "succeeded") << Show(forced);
  EXPECT_TRUE(Flag(Member(forced, "result"), "managed_artifacts_absent")) << Show(forced);
  EXPECT_FALSE(Virsh("dominfo " + uuid).has_value());
}

// A creation that names a template generation the catalog no longer holds
// is refused; its failure fences the template's creations until the system
// inspects the operation, finds that nothing of the VM exists and resolves
// the fence. Then the template creates VMs again.
TEST_F(RecoveryEndToEndTest, StaleTemplateGenerationFenceIsResolvedByTheSystem) {
  hypervisor::CreateVMRequest stale_request = CreationRequest("recovery-stale-" + suffix_, "45.67.89.24/24");
  stale_request.template_generation_token = "stale-generation-token-0001";
  const std::string stale_id = "recovery-create-stale-" + suffix_;
  const json::Value refused =
      Dispatch({.method = "POST", .target = "/v1/vms", .body = Encode(stale_request), .actor = Manager(stale_id)});
  EXPECT_EQ(Text(refused, "status"), "failed") << Show(refused);
  EXPECT_EQ(Text(refused, "error_code"), "template_generation_changed") << Show(refused);
  const json::Value record = Record(stale_id);
  const std::string uuid = Text(record, "resource_id");
  ASSERT_EQ(uuid.size(), 36u) << Show(record);
  host_->RemoveGuestAtEnd(uuid);
  // Nothing was made, yet the refusal counts as a failure that may have
  // applied; no worker runs on.
  EXPECT_TRUE(Flag(record, "effect_may_have_applied")) << Show(record);
  EXPECT_FALSE(Flag(record, "execution_fenced")) << Show(record);

  const hypervisor::CreateVMRequest fresh_request = CreationRequest("recovery-fresh-" + suffix_, "45.67.89.25/24");
  const AgentAnswer blocked = Send({.method = "POST", .target = "/v1/vms", .body = Encode(fresh_request),
                                    .actor = Manager("recovery-create-blocked-" + suffix_)});
  EXPECT_NE(blocked.status, 202) << blocked.body << "\n--- the refused record\n" << Show(record);

  const json::Value inspection = Inspection(stale_id, SystemRecovery(stale_id));
  EXPECT_EQ(Text(inspection, "outcome"), "failed") << Show(inspection);
  EXPECT_EQ(Text(inspection, "summary_code"), "operation_failed");
  EXPECT_EQ(Text(inspection, "error_code"), "creation_absent");
  EXPECT_EQ(Text(inspection, "effect_resolution"), "not_applied");
  EXPECT_EQ(Text(inspection, "fence_state"), "active");
  EXPECT_EQ(Show(Member(inspection, "effect_projection")), R"({"creation_absent":true,"managed_artifacts_absent":true})");
  EXPECT_FALSE(Flag(Member(inspection, "cleanup"), "available"));
  EXPECT_FALSE(Flag(Member(inspection, "abort_job"), "available"));

  const AgentAnswer resolved =
      Resolve(stale_id, SystemRecovery(stale_id), CitingInspection(inspection, "not_applied"));
  ASSERT_EQ(resolved.status, 200) << resolved.body;
  EXPECT_EQ(Integer(Parse(resolved.body), "resolved_by"), 0);
  EXPECT_EQ(Text(Inspection(stale_id, SystemRecovery(stale_id)), "fence_state"), "resolved");

  const json::Value created = Dispatch({.method = "POST", .target = "/v1/vms", .body = Encode(fresh_request),
                                        .actor = Manager("recovery-create-fresh-" + suffix_)});
  EXPECT_EQ(Text(created, "status"), "succeeded") << Show(created) << "\n" << system_->AgentLog();
  host_->RemoveGuestAtEnd(Text(created, "resource_id"));
}

}  // namespace
}  // namespace zarn::agent
