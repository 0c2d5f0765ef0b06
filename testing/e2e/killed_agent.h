// An operation interrupted by killing the agent binary while its worker
// is held in front of the configuration (AgentSystem with
// `configuration_fifo`), before it touched anything:
//
//   Result<void> killed = KillAgentHoldingWorkerOf(system, request, 60s);
//   // the restarted agent fails the operation "result_unconfirmed", fenced
//
// The mutation must be answered 202; the worker dies with its agent, and
// the agent is started again once it has.
//
// ExpectKilledUnconfirmed does that and checks, with gtest expectations,
// what the restarted agent then shows: the completion failed
// "result_unconfirmed" and acknowledged, and the stored record (read as
// `reader`) with its effect and execution fenced, which it returns.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <string>

#include "agent/auth/actor.h"
#include "base/error.h"
#include "base/json/tree.h"
#include "testing/agent/worker_processes.h"
#include "testing/e2e/agent_system.h"
#include "testing/e2e/answers.h"

namespace zarn::testing {

inline Result<void> KillAgentHoldingWorkerOf(AgentSystem& system, const AgentRequest& request,
                                             std::chrono::milliseconds hold_wait) {
  system.HoldWorkers(true);
  Result<AgentAnswer> answer = system.Send(request);
  if (!answer || answer->status != 202) {
    system.HoldWorkers(false);
    return Fail(NewError(request.method + " " + request.target + " was not dispatched: " +
                         (answer ? std::to_string(answer->status) + " " + answer->body : answer.error().message())));
  }
  Result<pid_t> worker = system.WaitForHeldWorker(hold_wait);
  if (!worker) {
    system.HoldWorkers(false);
    return Fail(worker.error());
  }
  if (Result<void> killed = system.KillAgent(); !killed) return Fail(killed.error());
  if (!WaitUntilEnded(*worker, std::chrono::seconds(10))) return Fail(NewError("the worker outlived its agent"));
  system.HoldWorkers(false);
  return system.RestartAgent();
}

inline json::Value ExpectKilledUnconfirmed(AgentSystem& system, const AgentRequest& request,
                                           const auth::Actor& reader, std::chrono::milliseconds hold_wait,
                                           std::chrono::milliseconds completion_wait) {
  Result<void> killed = KillAgentHoldingWorkerOf(system, request, hold_wait);
  EXPECT_TRUE(killed.has_value()) << killed.error().message();
  if (!killed) return json::Value();
  const std::string& operation_id = request.actor.operation_id;
  Result<json::Value> completion = system.WaitCompletionAcknowledged(operation_id, completion_wait);
  EXPECT_TRUE(completion.has_value()) << completion.error().message();
  if (!completion) return json::Value();
  EXPECT_EQ(Text(*completion, "status"), "failed") << Show(*completion);
  EXPECT_EQ(Text(*completion, "error_code"), "result_unconfirmed") << Show(*completion);
  Result<AgentAnswer> answer =
      system.Send({.method = "GET", .target = "/v1/operations/" + operation_id, .actor = reader});
  EXPECT_TRUE(answer.has_value()) << answer.error().message();
  if (!answer) return json::Value();
  EXPECT_EQ(answer->status, 200) << answer->body;
  const json::Value record = Parse(answer->body);
  EXPECT_TRUE(Flag(record, "effect_may_have_applied")) << Show(record);
  EXPECT_TRUE(Flag(record, "execution_fenced")) << Show(record);
  return record;
}

}  // namespace zarn::testing
