// Figure (a) of bench_agent: the overhead of running a mutation in a worker
// process. The same storage configuration runs, interleaved, through the
// subprocess executor (a zarn-agent worker process per run) and through the
// request API inside this process (what the worker does once it is set up),
// and the worker's extra cost is broken into its measurable parts: starting
// the executable, opening a new journal file and connecting to libvirt.
//
// Defines the host's fixed storage pools: refuses to run when any of them
// exists already, and removes them afterwards.
#pragma once

#include <string>

namespace zarn::bench {

// Prints the figures; returns the process exit status (0 on success).
int RunIsolationBench(const std::string& agent_binary, int iterations);

}  // namespace zarn::bench
