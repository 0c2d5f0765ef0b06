/*
 * Carries one decoded request from standard input through an in-process request API and turns the
 * outcome into a receipt. Each stage stores what it opens in the caller's ProcessParts, and later
 * stages borrow from there: the authenticator uses the journal, and the server takes plain
 * pointers to all four parts before it. The API answers into a bounded response, which the final
 * wait reads together with the journal. Each early return hands an error to the caller; a
 * published receipt ends the process instead.
 */
#include "agent/cmd/zarn-agent/worker_mode.h"

#include <unistd.h>

#include <memory>
#include <string>

#include "agent/api/http.h"
#include "agent/cmd/zarn-agent/agent_mode.h"
#include "agent/config/config.h"
#include "agent/control/net.h"
#include "agent/hypervisor/backend/open.h"
#include "agent/worker/operation_worker.h"
#include "base/time/time.h"

namespace zarn::agent {
namespace {

// The request API's writer over the worker's bounded response.
class BoundedResponseWriter : public api::ResponseWriter {
 public:
  explicit BoundedResponseWriter(worker::BoundedWorkerResponse& response) : response_(response) {}

  api::ResponseHeaders& Header() override { return headers_; }
  void WriteHeader(int status) override { response_.WriteHeader(status); }
  // Reports success whatever the bounded response does with the bytes, so the API gets no write
  // error from this writer.
  Result<void> Write(std::string_view bytes) override {
    response_.Write(bytes);
    return {};
  }

 private:
  // Held by reference: the response must outlive the writer, and RunOperationWorker reads it again
  // after serving.
  worker::BoundedWorkerResponse& response_;
  api::ResponseHeaders headers_;
};

}  // namespace

Result<void> RunOperationWorker(const CommandLine& options, ProcessParts& parts) {
  const std::string& journal_path = options.worker_journal;
  const std::string& receipt_path = options.worker_receipt;
  if (Result<void> checked = worker::CheckWorkerPaths(journal_path, receipt_path); !checked) return checked;

  // Read before the configuration, so a bad request fails with nothing loaded and no journal
  // opened.
  Result<worker::Request> request = worker::ReadWorkerRequest(STDIN_FILENO, journal_path);
  if (!request) return Fail(request.error());

  Result<config::Config> loaded = config::Load(options.config_path);
  if (!loaded) return Fail(Wrap("load worker configuration", loaded.error()));
  const config::Config& config = *loaded;

  Result<std::unique_ptr<operation::Journal>> journal =
      operation::Journal::OpenWithHeavyIOConcurrency(journal_path, static_cast<int>(config.heavy_io_concurrency));
  if (!journal) return Fail(Wrap("open worker journal", journal.error()));
  // Moved into parts first, because the authenticator below is built on *parts.journal as its
  // nonce store.
  parts.journal = std::move(*journal);

  Result<std::unique_ptr<auth::Authenticator>> authenticator = auth::Authenticator::NewWithNonceStore(
      config.agent_secret, std::chrono::seconds(config.clock_skew_seconds),
      std::chrono::seconds(config.nonce_ttl_seconds), *parts.journal, SystemClock());
  if (!authenticator) return Fail(Wrap("initialize worker authentication", authenticator.error()));
  parts.authenticator = std::move(*authenticator);

  // The storage configuration lock and the traffic state come from the
  // configured journal path: the agent and every worker share them.
  Result<std::unique_ptr<hypervisor::ManagedLibvirt>> backend =
      hypervisor::OpenLibvirt(config.libvirt_uri, LocalConfigFor(config));
  if (!backend) return Fail(Wrap("connect worker to libvirt", backend.error()));
  parts.backend = std::move(*backend);

  parts.broker = std::make_shared<console::Broker>(SystemClock(), net::ConsoleDialer(kConsoleDialTimeout),
                                                   console::kTicketLifetime);

  Result<std::unique_ptr<api::Server>> server =
      api::NewServer(parts.authenticator.get(), parts.journal.get(), parts.backend.get(), parts.broker.get(),
                     config.max_body_bytes, std::chrono::seconds(config.operation_timeout_sec));
  if (!server) return Fail(Wrap("initialize worker dispatcher", server.error()));
  parts.server = std::move(*server);

  Result<wire::RequestUrl> url = wire::ParseRequestUri(request->request_target);
  // The parser's own error is dropped for a fixed text, unlike the wrapped errors above.
  if (!url) return Fail(NewError("parse isolated worker request target"));

  // One deadline covers both serving and waiting: the same context goes into the request and into
  // WaitForWorkerTerminal, so time spent serving shortens the wait.
  auto [worker_ctx, release_worker_ctx] = WithTimeout(Background(), worker::kWorkerTerminalTimeout);
  api::HttpRequest http_request;
  http_request.method = request->method;
  http_request.url = *url;
  http_request.body = std::make_shared<api::StringBody>(request->body);
  http_request.context = worker_ctx;

  worker::BoundedWorkerResponse response;
  BoundedResponseWriter writer(response);
  parts.server->ServeTrustedWorkerRequest(writer, http_request, request->body, request->actor);

  // The response status is not examined here. A refused request takes this path too and ends as a
  // failed receipt, not as an error of the mode.
  const worker::Response receipt = worker::WaitForWorkerTerminal(worker_ctx, *parts.journal, response, *request);
  if (Result<void> published = worker::PublishWorkerReceipt(receipt_path, receipt, STDOUT_FILENO); !published) {
    release_worker_ctx();
    return published;
  }
  // Reached only once the receipt is published, so status 0 means that a receipt exists, not that
  // the operation succeeded.
  ExitProcess(0);
}

}  // namespace zarn::agent
