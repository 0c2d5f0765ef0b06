// RunOperationWorker: the isolated mutation worker (--operation-worker).
// The agent's subprocess executor starts one per mutation; it runs exactly
// that mutation and ends.
//
// In order: checks the two worker paths; reads, decodes and validates the
// worker request from standard input (its operation id must name the
// directory of both paths); loads the configuration; opens its own journal
// at the worker journal path; builds authentication, the libvirt backend, a
// console broker and the request API (with no mutation executor, so the
// mutation runs in this process); replays the request into the API as an
// already authenticated, trusted one; waits until its journal holds the
// operation's final state (at most 7230 s); publishes the receipt at the
// receipt path and writes it as one JSON line to standard output; then ends
// the process with status 0 at once.
//
// Returns only on a failure of the mode itself; the entry point logs it as
// "isolated mutation worker failed: %v" and ends with status 1. The
// operation's own failure is a failed receipt, never a failure here.
#pragma once

#include "agent/cmd/zarn-agent/command_line.h"
#include "agent/cmd/zarn-agent/process_parts.h"
#include "base/error.h"

namespace zarn::agent {

Result<void> RunOperationWorker(const CommandLine& options, ProcessParts& parts);

}  // namespace zarn::agent
