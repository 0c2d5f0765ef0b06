// An operation interrupted by killing the agent binary while its worker
// is held in front of the configuration (AgentSystem with
// `configuration_fifo`), before it touched anything:
//
//   Result<void> killed = KillAgentHoldingWorkerOf(system, request, 60s);
//   // the restarted agent fails the operation "result_unconfirmed", fenced
//
// The mutation must be answered 202; the worker dies with its agent, and
// the agent is started again once it has.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "base/error.h"
#include "testing/agent/worker_processes.h"
#include "testing/e2e/agent_system.h"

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

}  // namespace zarn::testing
