// The agent's request API built inside the benchmark process the way the
// agent and its workers build it: a journal, the request authenticator over
// it, the libvirt backend, a console broker and the API server, from one
// agent configuration. With no mutation executor installed, a trusted
// request's mutation runs here, as it does inside a worker.
#pragma once

#include <memory>

#include "agent/api/server.h"
#include "agent/auth/authenticator.h"
#include "agent/config/config.h"
#include "agent/console/broker.h"
#include "agent/hypervisor/libvirt/connection.h"
#include "agent/operation/journal.h"
#include "base/error.h"

namespace zarn::bench {

class InProcessAgent {
 public:
  // Opens the journal at `config.journal_path` and the rest over it.
  static Result<std::unique_ptr<InProcessAgent>> Open(const config::Config& config);
  // Drains the server, then closes the backend and the journal.
  ~InProcessAgent();

  InProcessAgent(const InProcessAgent&) = delete;
  InProcessAgent& operator=(const InProcessAgent&) = delete;

  api::Server& server() { return *server_; }
  operation::Journal& journal() { return *journal_; }

 private:
  InProcessAgent() = default;

  std::unique_ptr<operation::Journal> journal_;
  std::unique_ptr<auth::Authenticator> authenticator_;
  std::unique_ptr<hypervisor::ManagedLibvirt> backend_;
  std::unique_ptr<console::Broker> broker_;
  std::unique_ptr<api::Server> server_;
};

}  // namespace zarn::bench
