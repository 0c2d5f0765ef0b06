/*
 * Runs the control channel on its own thread while the caller waits for whichever comes first, the
 * run's result or a finalization failure. Both arrive through mailboxes. Each path cancels the
 * run's context, then joins the thread or, after a missed grace period, detaches it.
 */
#include "agent/cmd/zarn-agent/control_loop.h"

#include <memory>
#include <thread>
#include <utility>

#include "base/log/log.h"
#include "base/sync/thread.h"
#include "base/sync/wait.h"

namespace zarn::agent {

Result<void> RunControlUntilStopped(const Context& stop_ctx, Mailbox<Error>& failures, ControlRunFunction run,
                                    std::chrono::steady_clock::duration grace) {
  auto [run_ctx, cancel_run] = WithCancel(stop_ctx);
  // Shared with the run's thread, which may outlive this call after a
  // missed grace period.
  auto run_result = std::make_shared<Mailbox<Result<void>>>();
  Result<std::thread> started =
      StartOwnedThread([run = std::move(run), run_ctx, run_result] { run_result->TrySend(run(run_ctx)); });
  if (!started) {
    cancel_run();
    return Fail(Wrap("run outbound control channel", started.error()));
  }
  std::thread runner = std::move(*started);

  std::optional<Error> failure;
  while (!failure) {
    WaitFirst({run_result->ValueReady(), failures.ValueReady()});
    // Checked before the failure, so when both are ready the run's result wins and the failure is
    // neither logged nor returned.
    if (std::optional<Result<void>> finished = run_result->TryReceive()) {
      cancel_run();
      runner.join();
      return *finished;
    }
    failure = failures.TryReceive();
  }

  Logf("durable background operation finalization failed; stopping Agent: {}", failure->message());
  cancel_run();
  // Built on Background(), not stop_ctx: a stop signal that has already arrived would otherwise
  // end the grace period at once.
  auto [grace_ctx, cancel_grace] = WithTimeout(Background(), grace);
  if (run_result->Receive(grace_ctx)) {
    runner.join();
  } else {
    LogLine("outbound control channel did not stop within the finalization failure grace period");
    // Destroying a joinable std::thread terminates the process, so the thread must be let go here.
    runner.detach();
  }
  cancel_grace();
  return Fail(Wrap("durable background operation finalization failed", *failure));
}

}  // namespace zarn::agent
