// bench_agent [isolation|reads|all] [runs for isolation, default 20]
//             [seconds per read figure, default 10]
//
// (a) isolation: the per-mutation overhead of running a storage
//     configuration in a worker process against running it in-process, as a
//     ratio, with the spawn, journal-open and libvirt-connect parts shown
//     separately (isolation_bench.h). Needs the libvirt daemon and a host
//     without the fixed storage pools.
// (b) reads: signed GET /v1/health per second and p50/p99 latency through
//     the real gateway and the agent binary, 1 and 32 in flight, against
//     the agent's request API in-process (signed_reads_bench.h). Uses port
//     8001 and nginx.
// Every figure is printed beside a baseline measured in the same run.
// Report figures from an optimised build.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/agent/isolation_bench.h"
#include "bench/agent/signed_reads_bench.h"

int main(int argc, char** argv) {
  const std::string which = argc > 1 ? argv[1] : "all";
  const int runs = argc > 2 ? std::atoi(argv[2]) : 20;
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 10;
  if ((which != "isolation" && which != "reads" && which != "all") || runs < 1 || seconds < 1) {
    std::fprintf(stderr, "usage: bench_agent [isolation|reads|all] [runs] [seconds per figure]\n");
    return 2;
  }
  int status = 0;
  if (which != "reads") status |= zarn::bench::RunIsolationBench(ZARN_AGENT_BINARY, runs);
  if (which != "isolation") {
    status |= zarn::bench::RunSignedReadsBench(
        {.agent_binary = ZARN_AGENT_BINARY, .gateway_binary = ZARN_GATEWAY_BINARY, .seconds_per_figure = seconds});
  }
  return status;
}
