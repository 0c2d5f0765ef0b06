// Request dispatch and console opening: each `request` and `console_open`
// runs on a thread of its own, holding one of the client's 32 in-flight
// tokens, under a deadline of the operation time-out plus 15 s.

#include "agent/control/client.h"
#include "agent/control/client_session.h"
#include "agent/control/request_checks.h"
#include "base/sync/mailbox.h"
#include "base/sync/release.h"
#include "base/sync/thread.h"
#include "base/sync/wait.h"
#include "wire/request.h"

namespace zarn::control {
namespace {

constexpr std::string_view kInternalHost = "zarn-agent.internal";

// The answer of the request API as it goes back over the channel.
struct HandlerResult {
  int status = 200;
  std::string body;
};

HandlerResult ResultOf(const std::string& id, ApiResponse response) {
  if (response.body.size() > kMaxHandlerOutputBytes) {
    return HandlerResult{502, ErrorResponse(id, 502, "agent_response_too_large").body};
  }
  return HandlerResult{response.status == 0 ? 200 : response.status, std::move(response.body)};
}

ApiRequest RebuildRequest(const Message& message) {
  ApiRequest request;
  request.method = message.method;
  request.request_uri = message.request_target;
  // validated before: the target parses.
  request.url = wire::ParseRequestUri(message.request_target).value_or(wire::RequestUrl{});
  for (const auto& [name, value] : message.headers) request.headers.emplace_back(CanonicalHeaderKey(name), value);
  request.body = message.body;
  request.host = std::string(kInternalHost);
  return request;
}

bool DeadlinePassed(const Context& ctx) {
  std::optional<Error> ended = ctx.Err();
  if (ended && Is(*ended, DeadlineExceeded())) return true;
  std::optional<SteadyTime> deadline = ctx.Deadline();
  return deadline && std::chrono::steady_clock::now() >= *deadline;
}

}  // namespace

void Client::Dispatch(const std::shared_ptr<Session>& session, MessageHandler handler, Message message) {
  std::optional<ReleaseFunc> token = in_flight_.TryTake();
  if (!token) {
    (void)session->writer.Respond(session->ctx, NotDispatchedErrorResponse(message.id, 503, "agent_busy"));
    return;
  }
  const std::string id = message.id;
  auto in_flight = std::make_shared<ReleaseFunc>(std::move(*token));
  Result<void> started = StartThread(BackgroundThreads(), [self = shared_from_this(), session, handler,
                                                           message = std::move(message), in_flight] {
    ScopedRelease release(std::move(*in_flight));
    auto [message_ctx, cancel_message] = WithTimeout(session->ctx, self->request_timeout_);
    ((*self).*handler)(session, message_ctx, message);
    cancel_message();
  });
  if (!started) {
    (*in_flight)();
    (void)session->writer.Respond(session->ctx, NotDispatchedErrorResponse(id, 500, "agent_internal_error"));
  }
}

void Client::HandleRequest(const std::shared_ptr<Session>& session, const Context& message_ctx,
                           const Message& message) {
  if (!ValidateRequest(message, max_body_bytes_)) {
    (void)session->writer.Respond(session->ctx,
                                  NotDispatchedErrorResponse(message.id, 400, "invalid_control_request"));
    return;
  }

  // The handler runs on a thread of its own that never blocks on its result:
  // when the deadline passes first, its late answer is dropped.
  auto result_slot = std::make_shared<Mailbox<HandlerResult>>();
  Result<void> started = StartThread(BackgroundThreads(), [handler = handler_, request = RebuildRequest(message),
                                                           message_ctx, result_slot, id = message.id] {
    HandlerResult result;
    try {
      result = ResultOf(id, handler->Serve(message_ctx, request));
    } catch (...) {
      result = HandlerResult{500, std::string(kInternalErrorBody)};
    }
    result_slot->TrySend(std::move(result));
  });
  if (!started) {
    (void)session->writer.Respond(session->ctx, Response{message.id, 500, std::string(kInternalErrorBody)});
    return;
  }

  WaitFirst({result_slot->ValueReady(), ContextDone(message_ctx)});
  std::optional<HandlerResult> result = result_slot->TryReceive();
  if (DeadlinePassed(message_ctx)) {
    (void)session->writer.Respond(session->ctx, ErrorResponse(message.id, 504, "agent_request_timeout"));
    return;
  }
  if (!result) return;  // the session ended: nobody to answer
  (void)session->writer.Respond(session->ctx, Response{message.id, result->status, std::move(result->body)});
}

void Client::HandleConsoleOpen(const std::shared_ptr<Session>& session, const Context& message_ctx,
                               const Message& message) {
  auto answer = [&](const Response& response) { return session->writer.Respond(session->ctx, response); };
  if (!ValidConsoleOpen(message)) {
    (void)answer(ErrorResponse(message.id, 400, "invalid_console_request"));
    return;
  }
  std::optional<ReleaseFunc> console_token = active_consoles_.TryTake();
  if (!console_token) {
    (void)answer(ErrorResponse(message.id, 503, "console_capacity_exhausted"));
    return;
  }
  ScopedRelease release_console(std::move(*console_token));

  Result<std::shared_ptr<console::LocalConnection>> local = console_->Open(message_ctx, message.ticket);
  if (!local) {
    bool invalid = Is(local.error(), console::InvalidTicket());
    (void)answer(invalid ? ErrorResponse(message.id, 401, "invalid_console_ticket")
                         : ErrorResponse(message.id, 502, "console_unavailable"));
    return;
  }

  std::string subprotocol = std::string(kConsoleSubprotocolPrefix) + message.session_token;
  net::WebSocketDialOptions dial{
      .url = WebSocketUrl(kConsolePath),
      .headers = {{"X-Zarn-Agent-Id", agent_id_}, {"X-Zarn-Session-Id", message.session_id}},
      .subprotocol = subprotocol,
      .read_limit = console::kMaxConsoleMessageBytes,
  };
  Result<std::shared_ptr<net::WebSocket>> reverse = dialer_->Dial(message_ctx, dial);
  if (!reverse || (*reverse)->subprotocol() != subprotocol) {
    (*local)->Close();
    if (reverse) (*reverse)->Drop();
    (void)answer(ErrorResponse(message.id, 502, "console_gateway_unavailable"));
    return;
  }

  std::string body = R"({"session_id":)";
  json::AppendQuoted(body, message.session_id);
  body += R"(,"status":"connected"})";
  if (!answer(Response{message.id, 200, std::move(body)})) {
    (*local)->Close();
    (*reverse)->Drop();
    return;
  }

  // The console token passes to the relay thread and is returned when the
  // relay ends; the in-flight token is returned when this function returns.
  // The relay ends with the session; nothing waits for it.
  auto console_slot = std::make_shared<ReleaseFunc>(release_console.Dismiss());
  Result<void> started = StartThread(BackgroundThreads(), [broker = console_, session, websocket = *reverse,
                                                           connection = *local, console_slot] {
    broker->Relay(session->ctx, websocket, connection);
    websocket->Drop();
    connection->Close();
    (*console_slot)();
  });
  if (!started) {
    // The console was already answered as connected: end both sides now.
    (*local)->Close();
    (*reverse)->Drop();
    (*console_slot)();
  }
}

}  // namespace zarn::control
