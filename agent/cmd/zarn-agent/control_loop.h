// RunControlUntilStopped: runs the control channel until the stop signal,
// or until the journal reports a failed background finalization.
//
//   Result<void> ran = RunControlUntilStopped(stop_ctx, journal.BackgroundFailures(),
//       [&](const Context& ctx) { client->Run(ctx); return Result<void>(); });
//
// Contract:
//   - `run` gets a child of `stop_ctx` on a thread of its own and must
//     return soon after that context ends.
//   - When `run` returns first, its result is returned (after the stop
//     signal the control client reports no failure).
//   - When a failure arrives from `failures` first, it is logged as
//     "durable background operation finalization failed; stopping Agent: %v",
//     the run is cancelled and awaited for at most `grace` (5 s); if it has
//     not returned by then "outbound control channel did not stop within the
//     finalization failure grace period" is logged and the run is left to
//     wind down on its own. The failure is returned wrapped as
//     "durable background operation finalization failed: %w".
#pragma once

#include <chrono>
#include <functional>

#include "base/context/context.h"
#include "base/error.h"
#include "base/sync/mailbox.h"

namespace zarn::agent {

inline constexpr std::chrono::seconds kFinalizationFailureGrace{5};

using ControlRunFunction = std::function<Result<void>(const Context&)>;

Result<void> RunControlUntilStopped(const Context& stop_ctx, Mailbox<Error>& failures, ControlRunFunction run,
                                    std::chrono::steady_clock::duration grace = kFinalizationFailureGrace);

}  // namespace zarn::agent
