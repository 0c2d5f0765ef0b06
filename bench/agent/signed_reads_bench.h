// Figure (b) of bench_agent: signed read requests (GET /v1/health) per
// second, with p50 and p99 latency, through the whole path
//
//   load (this process) --POST /internal/agent/request--> gateway 127.0.0.1:8001
//   gateway --control channel over nginx (TLS)--> zarn-agent --> request API
//
// with 1 and 32 requests in flight, each on its own kept-alive connection.
// The gateway re-checks the agent's credentials with the panel (the Python
// stand-in here) before every dispatch. Baseline, in the same run: the same
// signed request answered by the agent's request API built inside this
// process (authentication with its durable nonce, health), with the same
// number of callers.
//
// Uses the fixed port 8001: nothing else may use it meanwhile.
#pragma once

#include <string>

namespace zarn::bench {

struct SignedReadsOptions {
  std::string agent_binary;
  std::string gateway_binary;
  int seconds_per_figure = 10;
};

// Prints the figures; returns the process exit status (0 on success).
int RunSignedReadsBench(const SignedReadsOptions& options);

}  // namespace zarn::bench
