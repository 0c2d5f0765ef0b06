// The pieces that each mode of zarn-agent builds at start-up. The entry
// point owns them for the life of the process and never tears them down:
// the process ends with ExitProcess, after the shutdown order has closed
// what must be closed, while they are still in place.
#pragma once

#include <memory>

#include "agent/api/server.h"
#include "agent/auth/authenticator.h"
#include "agent/console/broker.h"
#include "agent/control/client.h"
#include "agent/hypervisor/libvirt/connection.h"
#include "agent/operation/journal.h"
#include "agent/worker/executor.h"
#include "agent/worker/recovery.h"

namespace zarn::agent {

struct ProcessParts {
  std::unique_ptr<operation::Journal> journal;
  std::unique_ptr<worker::SubprocessExecutor> executor;  // agent mode only
  std::unique_ptr<auth::Authenticator> authenticator;
  std::unique_ptr<hypervisor::ManagedLibvirt> backend;
  std::shared_ptr<console::Broker> broker;
  std::shared_ptr<api::Server> server;
  std::shared_ptr<worker::WorkerCompletionOutbox> outbox;  // agent mode only
  std::shared_ptr<control::Client> client;                 // agent mode only
};

// Ends the process with `status` at once, without running destructors or
// exit handlers.
[[noreturn]] void ExitProcess(int status);

}  // namespace zarn::agent
