/*
 * Checks the agent's settings, then holds a WebSocket session to the panel and dials again after
 * each end until the caller's context is done. Within a session the calling thread reads and
 * routes messages, while a heartbeat thread and, with an outbox, a completion thread run beside
 * it. They share one cancellable context: a failing helper leaves its error in a mailbox and
 * cancels, which wakes the reader to report that error. Outgoing messages pass through a writer
 * whose mutex admits one at a time.
 */
#include "agent/control/client.h"

#include <algorithm>

#include "agent/config/panel_origin.h"
#include "agent/control/client_session.h"
#include "base/log/log.h"
#include "base/sync/thread.h"
#include "base/sync/wait.h"
#include "base/text/ascii.h"

namespace zarn::control {
namespace {

constexpr std::chrono::seconds kMinOperationTimeout{5};
constexpr std::chrono::seconds kMaxOperationTimeout{840};
// Lets a message outlive the operation it runs: the permitted time-outs of 5 to 840 s give
// deadlines of 20 to 855 s.
constexpr std::chrono::seconds kRequestDeadlineMargin{15};
constexpr int64_t kMinBodyBytes = 1024;
constexpr int64_t kMaxBodyBytes = 1'048'576;

Error NewClientError(const char* text) { return NewError(text); }

// Rejects "0" and "07" through the first digit, so an ID has one spelling; the upper limit is on
// length, not on value.
bool ValidAgentId(std::string_view id) {
  if (id.empty() || id.size() > 19 || id.front() < '1' || id.front() > '9') return false;
  return std::all_of(id.begin(), id.end(), IsAsciiDigit);
}

// The secret is sent in an HTTP header after "Bearer ", so spaces, line breaks and other control
// bytes must stay out.
bool ValidAgentSecret(std::string_view secret) {
  if (secret.size() < 32 || secret.size() > 256) return false;
  return std::all_of(secret.begin(), secret.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte >= 0x21 && byte <= 0x7E;
  });
}

// "5s", "1m0s": how the redial delay is printed in the log line.
std::string FormatDelay(std::chrono::nanoseconds delay) {
  // Whole seconds print without minutes: 60 s gives "60s" and 1500 ms gives "1500ms". Parts of a
  // millisecond are cut off, so 500 µs gives "0s".
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(delay).count();
  if (millis % 1000 == 0) return std::to_string(millis / 1000) + "s";
  return std::to_string(millis) + "ms";
}

}  // namespace

Result<std::string> ParsePanelOrigin(std::string_view text) {
  if (Result<void> valid = config::validatePanelOrigin(text); !valid) {
    // Depends on the validator's wording: if "invalid port" vanished from its message, a bad port
    // would be reported as a bad origin.
    if (valid.error().message().find("invalid port") != std::string::npos) {
      return Fail(NewError("panel URL contains an invalid port"));
    }
    return Fail(NewError("panel URL must be an HTTPS origin"));
  }
  // A valid origin is "https://" (any letter case), the authority and at
  // most a "/".
  std::string_view authority = text.substr(text.find("://") + 3);
  // "host:8443/" becomes "host:8443". WebSocketUrl appends paths that begin with a slash, so one
  // left here would be doubled.
  if (authority.ends_with('/')) authority.remove_suffix(1);
  return std::string(authority);
}

Result<std::shared_ptr<Client>> NewClient(ClientOptions options) {
  Result<std::string> authority = ParsePanelOrigin(options.panel_url);
  if (!authority) return Fail(authority.error());
  if (!ValidAgentId(options.agent_id)) return Fail(NewClientError("agent ID must be a positive decimal host ID"));
  if (!ValidAgentSecret(options.agent_secret)) {
    return Fail(NewClientError("agent secret must contain 32-256 non-space printable ASCII bytes"));
  }
  if (!options.handler || !options.console) return Fail(NewClientError("API handler and console broker are required"));
  if (options.max_body_bytes < kMinBodyBytes || options.max_body_bytes > kMaxBodyBytes) {
    return Fail(NewClientError("maximum body size is invalid"));
  }
  if (options.operation_timeout < kMinOperationTimeout || options.operation_timeout > kMaxOperationTimeout) {
    return Fail(NewClientError("operation timeout must be between 5 and 840 seconds"));
  }
  if (options.completion_outboxes.size() > 1) {
    return Fail(NewClientError("only one completion outbox may be configured"));
  }
  // A null entry is an error because the constructor would store it as "no outbox", and
  // completions would silently not be sent.
  if (options.completion_outboxes.size() == 1 && !options.completion_outboxes.front()) {
    return Fail(NewClientError("completion outbox is nil"));
  }
  // The constructor is private, so std::make_shared cannot call it. The client must be owned by a
  // shared_ptr because RunSession calls shared_from_this.
  return std::shared_ptr<Client>(new Client(std::move(options), std::move(*authority)));
}

// Members initialise in the header's order, where timings_ precedes dialer_; swapping those
// declarations would hand the dialer unset time-outs.
Client::Client(ClientOptions options, std::string panel_authority)
    : panel_authority_(std::move(panel_authority)),
      agent_id_(std::move(options.agent_id)),
      agent_secret_(std::move(options.agent_secret)),
      handler_(std::move(options.handler)),
      console_(std::move(options.console)),
      max_body_bytes_(options.max_body_bytes),
      request_timeout_(options.operation_timeout + kRequestDeadlineMargin),
      dialer_(std::make_unique<net::WebSocketDialer>(timings_.dial)) {
  if (!options.completion_outboxes.empty()) completion_outbox_ = options.completion_outboxes.front();
}

void Client::SetTimingsForTesting(const ClientTimings& timings) {
  timings_ = timings;
  // Zero keeps the deadline derived from the operation time-out.
  if (timings.request_timeout > std::chrono::nanoseconds::zero()) request_timeout_ = timings.request_timeout;
  // The existing dialer was built with the old time-outs, so it is replaced. No lock guards these
  // fields, hence the call must come before Run.
  dialer_ = std::make_unique<net::WebSocketDialer>(timings_.dial);
}

std::string Client::WebSocketUrl(std::string_view path) const {
  return "wss://" + panel_authority_ + std::string(path);
}

void Client::Run(const Context& ctx) {
  while (true) {
    Error ended = RunSession(ctx);
    // Checked before logging, so a shutdown does not appear as a lost connection with a retry to
    // follow.
    if (ctx.Done()) return;
    Logf("Agent control connection closed: {}; retrying in {}", ended.message(), FormatDelay(timings_.redial_delay));
    if (!Sleep(ctx, timings_.redial_delay)) return;
  }
}

Error Client::RunSession(const Context& ctx) {
  // A child context lets the session stop its own threads without cancelling the caller's context,
  // which the next session needs.
  auto [session_ctx, cancel_session] = WithCancel(ctx);
  net::WebSocketDialOptions dial{
      .url = WebSocketUrl(kControlPath),
      .headers = {{"X-Zarn-Agent-Id", agent_id_}, {"Authorization", "Bearer " + agent_secret_}},
      .subprotocol = std::string(kControlSubprotocol),
      .read_limit = kMaxControlMessageBytes,
  };
  Result<std::shared_ptr<net::WebSocket>> connection = dialer_->Dial(session_ctx, dial);
  if (!connection) {
    // The EndSession guard does not exist yet, so this path cancels by hand.
    cancel_session();
    return Wrap("dial panel control channel", connection.error());
  }
  // Shared because the helper threads are not joined and may still use the session after this
  // function has returned.
  auto session = std::make_shared<Session>(session_ctx, cancel_session, *connection, timings_.write_timeout);
  // On every way out: end the session's threads and drop the connection.
  struct EndSession {
    // A plain reference is enough: the guard is declared after the shared_ptr and so is destroyed
    // before it.
    Session& session;
    ~EndSession() {
      session.cancel();
      session.connection->Drop();
    }
  } end_session{*session};

  if (session->connection->subprotocol() != kControlSubprotocol) {
    session->connection->CloseWith(1008, "control subprotocol required");
    return NewError("panel selected an invalid control subprotocol");
  }

  // The heartbeat and the completion pump end with the session's context;
  // nothing waits for them.
  std::weak_ptr<net::WebSocket> pinger = session->connection;
  // Timings are captured by value and the client not at all, so this thread does not depend on the
  // client's lifetime.
  Result<void> beating = StartThread(BackgroundThreads(), [session, pinger, timings = timings_] {
    PingFunc ping = [pinger](const Context& ping_ctx) -> Result<void> {
      std::shared_ptr<net::WebSocket> connection = pinger.lock();
      if (!connection) return Fail(NewError("connection closed"));
      return connection->Ping(ping_ctx);
    };
    Result<void> beat = MaintainControlHeartbeat(session->ctx, ping, timings.heartbeat_interval, timings.heartbeat_timeout);
    if (!beat) {
      // The error goes in before the cancel. In the other order the reader could wake, find the
      // mailbox empty and report only its own failed read.
      session->heartbeat_failure.TrySend(beat.error());
      session->cancel();
    }
  });
  if (!beating) return Wrap("maintain panel control heartbeat", beating.error());

  if (completion_outbox_) {
    // Holding `self` keeps the client alive for PumpCompletions, even if its owner lets go while
    // this thread is finishing.
    Result<void> pumping = StartThread(BackgroundThreads(), [self = shared_from_this(), session] {
      Result<void> pumped = self->PumpCompletions(session);
      if (!pumped) {
        session->pump_failure.TrySend(pumped.error());
        session->cancel();
      }
    });
    if (!pumping) return Wrap("deliver operation completion", pumping.error());
  }

  while (true) {
    Result<console::Message> frame = session->connection->ReadMessage(session->ctx);
    if (!frame) {
      // A read that fails may be just the effect of a helper's cancel, so the mailboxes are asked
      // for the cause first; if both hold an error, the heartbeat's is reported.
      if (std::optional<Error> beat = session->heartbeat_failure.TryReceive()) {
        return Wrap("maintain panel control heartbeat", *beat);
      }
      if (std::optional<Error> pump = session->pump_failure.TryReceive()) {
        return Wrap("deliver operation completion", *pump);
      }
      return Wrap("read panel control message", frame.error());
    }
    if (frame->kind != console::MessageKind::kText) {
      session->connection->CloseWith(1003, "text control messages required");
      return NewError("panel sent a non-text control message");
    }
    Result<Message> message = DecodeMessage(frame->payload);
    if (!message) {
      session->connection->CloseWith(1007, "invalid control message");
      return message.error();
    }
    if (message->type == kTypeRequest) {
      Dispatch(session, &Client::HandleRequest, std::move(*message));
    } else if (message->type == kTypeConsoleOpen) {
      Dispatch(session, &Client::HandleConsoleOpen, std::move(*message));
    } else if (message->type == kTypeCompletionAck || message->type == kTypeCompletionRetry) {
      // Handled on the reading thread, unlike requests and console openings, so answers are
      // processed in the order they arrive and an error can end the session directly.
      if (std::optional<Error> ended = HandleCompletionAnswer(*session, *message)) return *ended;
    } else {
      session->connection->CloseWith(1008, "unsupported control message");
      return NewError("panel sent an unsupported control message");
    }
  }
}

Result<void> MaintainControlHeartbeat(const Context& ctx, const PingFunc& ping, std::chrono::nanoseconds interval,
                                      std::chrono::nanoseconds timeout) {
  // A zero or negative interval would leave no pause between pings.
  if (interval <= std::chrono::nanoseconds::zero() || timeout <= std::chrono::nanoseconds::zero()) {
    return Fail(NewError("control heartbeat timing is invalid"));
  }
  SteadyTime next_tick = std::chrono::steady_clock::now() + interval;
  while (true) {
    if (!SleepUntil(ctx, next_tick)) return {};
    // Counts from the planned tick, not from the pong: with a 30 s interval and 2 s pings, they
    // start at 30, 60 and 90 s instead of drifting to 62 and 94.
    next_tick += interval;
    auto [ping_ctx, cancel_ping] = WithTimeout(ctx, timeout);
    Result<void> answered = ping(ping_ctx);
    cancel_ping();
    // Tested before the ping's result, because a ping cut off by the session's end is a normal
    // stop and must not be reported as a heartbeat failure.
    if (ctx.Done()) return {};
    if (!answered) return Fail(Wrap("control ping failed", answered.error()));
  }
}

// ---- writing ----

Result<void> Client::ConnectionWriter::Respond(const Context& ctx, const Response& response) {
  std::string encoded = EncodeResponse(response);
  if (encoded.size() > kMaxControlMessageBytes) {
    // Keeping the id lets the gateway match the error to its request, which would otherwise get no
    // answer.
    encoded = EncodeResponse(ErrorResponse(response.id, 502, "agent_response_too_large"));
  }
  return WritePayload(ctx, encoded);
}

Result<void> Client::ConnectionWriter::Write(const Context& ctx, std::string_view payload) {
  // Unlike Respond, there is no substitute to send here, so the caller gets the error and nothing
  // is written.
  if (payload.size() > kMaxControlMessageBytes) return Fail(NewError("control message exceeds frame limit"));
  return WritePayload(ctx, payload);
}

Result<void> Client::ConnectionWriter::WritePayload(const Context& ctx, std::string_view payload) {
  // Locked before the time-out starts, so queueing behind another writer costs nothing: after 10 s
  // of waiting, a message still has its full 15 s, unless ctx ends sooner. The wait for the mutex
  // itself does not react to ctx.
  std::lock_guard lock(mu_);
  auto [write_ctx, cancel_write] = WithTimeout(ctx, write_timeout_);
  Result<void> written = connection_->WriteMessage(write_ctx, console::MessageKind::kText, payload);
  cancel_write();
  return written;
}

}  // namespace zarn::control
