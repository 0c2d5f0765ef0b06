// Internal to the control client: what belongs to one control session (its
// context, connection, writer, completion window and failure slots). Made
// anew for every session and shared by the session's threads, each of which
// finishes on its own once the session's context is cancelled.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/control/client.h"
#include "base/sync/mailbox.h"
#include "base/sync/release.h"
#include "base/sync/token_queue.h"

namespace zarn::control {

// The session's connection and the mutex held for every write, so that
// `response` and `completion` messages never interleave. Each write holds it
// for at most the write time-out.
class Client::ConnectionWriter {
 public:
  ConnectionWriter(std::shared_ptr<net::WebSocket> connection, std::chrono::nanoseconds write_timeout)
      : connection_(std::move(connection)), write_timeout_(write_timeout) {}

  // Writes a `response`; one whose encoding is over the frame limit is
  // replaced by 502 "agent_response_too_large" for the same id.
  Result<void> Respond(const Context& ctx, const Response& response);
  // Writes an encoded message; over the frame limit fails with
  // "control message exceeds frame limit".
  Result<void> Write(const Context& ctx, std::string_view payload);
  // Writes one text message under the mutex.
  Result<void> WritePayload(const Context& ctx, std::string_view payload);

 private:
  std::mutex mu_;
  std::shared_ptr<net::WebSocket> connection_;
  std::chrono::nanoseconds write_timeout_;
};

// The completions sent on one session and not yet answered (at most 8, plus
// the one being prepared), each holding one token of `slots_`.
class Client::CompletionDeliveryWindow {
 public:
  explicit CompletionDeliveryWindow(size_t size) : slots_(size) {}

  // Waits for a free token; std::nullopt when `ctx` ends first.
  std::optional<ReleaseFunc> Reserve(const Context& ctx);
  // Records a completion as pending; it keeps `token` until released.
  void Track(const std::string& event_id, const std::string& operation_id, ReleaseFunc token);
  // Removes a pending completion, returns its token and signals the pump;
  // the completion's operation id, or std::nullopt when it was not pending.
  std::optional<std::string> Release(const std::string& event_id);
  std::vector<std::string> PendingIds();

  Mailbox<bool>& wake() { return wake_; }

 private:
  struct Pending {
    std::string operation_id;
    ReleaseFunc token;
  };

  TokenQueue slots_;
  Mailbox<bool> wake_;
  std::mutex mu_;
  std::map<std::string, Pending> pending_;  // guarded by mu_
};

struct Client::Session {
  Session(Context context, CancelFunc cancel_func, std::shared_ptr<net::WebSocket> ws,
          std::chrono::nanoseconds write_timeout)
      : ctx(std::move(context)),
        cancel(std::move(cancel_func)),
        connection(ws),
        writer(std::move(ws), write_timeout),
        window(kCompletionWindow) {}

  Context ctx;
  CancelFunc cancel;
  std::shared_ptr<net::WebSocket> connection;
  ConnectionWriter writer;
  CompletionDeliveryWindow window;
  Mailbox<Error> heartbeat_failure;
  Mailbox<Error> pump_failure;
};

}  // namespace zarn::control
