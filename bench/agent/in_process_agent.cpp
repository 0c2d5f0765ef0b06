/*
 * Builds an agent's request API in this process in dependency order: the journal first, then the
 * authenticator that uses it as nonce store, the libvirt backend and the console broker, and the
 * server last. The server receives raw pointers to the other four, so this object owns them all
 * and has to outlive the requests it serves. Teardown goes the other way, from the server down to
 * the journal.
 */
#include "bench/agent/in_process_agent.h"

#include <chrono>

#include "agent/control/net.h"
#include "agent/hypervisor/backend/open.h"
#include "base/time/time.h"
#include "bench/agent/bench_support.h"

namespace zarn::bench {

Result<std::unique_ptr<InProcessAgent>> InProcessAgent::Open(const config::Config& config) {
  // An early return below destroys this partly filled object; the destructor tests the pointers it
  // uses, so it closes just what was opened before the failure.
  std::unique_ptr<InProcessAgent> agent(new InProcessAgent());
  Result<std::unique_ptr<operation::Journal>> journal = operation::Journal::OpenWithHeavyIOConcurrency(
      config.journal_path, static_cast<int>(config.heavy_io_concurrency));
  if (!journal) return Fail(Wrap("open journal", journal.error()));
  agent->journal_ = std::move(*journal);

  Result<std::unique_ptr<auth::Authenticator>> authenticator = auth::Authenticator::NewWithNonceStore(
      config.agent_secret, std::chrono::seconds(config.clock_skew_seconds),
      std::chrono::seconds(config.nonce_ttl_seconds), *agent->journal_, SystemClock());
  if (!authenticator) return Fail(Wrap("authenticator", authenticator.error()));
  agent->authenticator_ = std::move(*authenticator);

  Result<std::unique_ptr<hypervisor::ManagedLibvirt>> backend =
      hypervisor::OpenLibvirt(config.libvirt_uri, LocalConfigFor(config));
  if (!backend) return Fail(Wrap("connect to libvirt", backend.error()));
  agent->backend_ = std::move(*backend);

  agent->broker_ = std::make_unique<console::Broker>(SystemClock(), net::ConsoleDialer(std::chrono::seconds(5)),
                                                     console::kTicketLifetime);
  Result<std::unique_ptr<api::Server>> server =
      api::NewServer(agent->authenticator_.get(), agent->journal_.get(), agent->backend_.get(), agent->broker_.get(),
                     config.max_body_bytes, std::chrono::seconds(config.operation_timeout_sec));
  if (!server) return Fail(Wrap("request API", server.error()));
  agent->server_ = std::move(*server);
  return agent;
}

InProcessAgent::~InProcessAgent() {
  // Requests still running reach the backend and the journal through raw pointers, so the server
  // has to be gone before either is closed. The context bounds the drain at 30 s.
  if (server_) {
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(30));
    (void)server_->Shutdown(ctx);
    server_.reset();
  }
  if (backend_) (void)backend_->Close();
  if (journal_) (void)journal_->Close();
}

}  // namespace zarn::bench
