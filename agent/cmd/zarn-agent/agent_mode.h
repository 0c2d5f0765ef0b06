// RunAgent: the long-running agent, from loading its configuration to the
// end of its shutdown.
//
// Start-up builds, in order: the configuration, the journal, the worker
// executor (over this executable and the absolute --config path), restart
// recovery of isolated mutations, request authentication, the libvirt
// backend, the console broker, the request API, the completion outbox and
// the control client. Each failure is logged as one line and ends the
// process with status 1. Then the agent runs the control channel until
// SIGINT or SIGTERM (or a failed background finalization), and shuts down:
// the request API and the journal's runs drain under one 30 s deadline (a
// miss ends the process with status 1 at once), then the backend and the
// journal are closed. Status 0 after a stop signal, 1 after a background
// finalization failure.
//
// SIGINT and SIGTERM have their default action until the control channel is
// about to start and again once it has stopped.
#pragma once

#include <chrono>
#include <string_view>

#include "agent/cmd/zarn-agent/command_line.h"
#include "agent/cmd/zarn-agent/process_parts.h"
#include "agent/config/config.h"
#include "agent/hypervisor/backend/libvirt_backend.h"

namespace zarn::agent {

inline constexpr std::string_view kAgentVersion = "0.1.0";
inline constexpr std::chrono::seconds kShutdownBudget{30};
inline constexpr std::chrono::seconds kConsoleDialTimeout{5};

// Returns the exit status; `parts` keeps what was built.
int RunAgent(const CommandLine& options, ProcessParts& parts);

// The backend settings of a configuration (shared with worker mode).
hypervisor::LocalConfig LocalConfigFor(const config::Config& config);

}  // namespace zarn::agent
