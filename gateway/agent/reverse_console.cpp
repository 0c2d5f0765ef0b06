// The registry's side of the console road: opening a reverse console
// (console_open, then the agent dials /agent/console with a one-time token)
// and the handler of that dial.
#include <fmt/format.h>

#include "base/json/binding.h"
#include "base/sync/wait.h"
#include "base/text/ascii.h"
#include "gateway/agent/registry.h"
#include "wire/agent_credentials.h"

namespace zarn::gateway::agent {

// Opens a console by pairing two independent events: the agent's reply to a console_open message
// and a WebSocket the agent dials back with. OpenConsole registers a PendingConsole in consoles_
// under a random token, writes the message to the agent's session and waits in
// AwaitReverseConsole. ServeAgentConsole takes the entry out of the map by that token, upgrades
// the request and passes the socket through the entry's mailbox. The registry's mutex_ guards the
// map and each entry's own mutex guards its hand-over; the two are not held together here.
const Error& InvalidReverseConsoleRequest() {
  static const Error error = NewError("invalid reverse console request");
  return error;
}
const Error& ReverseConsoleCapacityExhausted() {
  static const Error error = NewError("reverse console capacity is exhausted");
  return error;
}
const Error& ReverseConsoleTokenCollision() {
  static const Error error = NewError("reverse console token collision");
  return error;
}
const Error& ReverseConsoleRejected() {
  static const Error error = NewError("Agent rejected reverse console");
  return error;
}
const Error& ReverseConsoleConnectionFailed() {
  static const Error error = NewError("reverse console connection failed");
  return error;
}
const Error& DisconnectedWhileOpeningConsole() {
  static const Error error = NewError("Agent disconnected while opening console");
  return error;
}

// The agent's reverse connection, or none when its upgrade failed.
struct HandOver {
  std::unique_ptr<server::WebSocket> connection;
};

// Shared by the opening call and the dial handler, so whichever finishes last frees it. The id and
// deadline are set before the entry enters the map and are only read afterwards.
struct PendingConsole {
  std::string agent_id;
  Context deadline;  // the opening's context: ends with the opening

  std::mutex mutex;
  bool finished = false;  // under mutex: the opening no longer takes a hand-over
  // Gets at most one value, because the dial that sends it has first removed the entry from the
  // map.
  Mailbox<HandOver> handover;
};

namespace {

constexpr size_t kMessageIdBytes = 16;
constexpr size_t kSessionTokenBytes = 32;

// OpenConsole fills this by position and each field is a string, so reordering the fields would
// compile and still send values under the wrong JSON names.
struct ConsoleOpen {
  std::string type;
  std::string id;
  std::string ticket;
  std::string session_id;
  std::string session_token;

  static const json::Table<ConsoleOpen>& JsonTable() {
    static const json::Table<ConsoleOpen> table{
        json::Field("type", &ConsoleOpen::type),
        json::Field("id", &ConsoleOpen::id),
        json::Field("ticket", &ConsoleOpen::ticket),
        json::Field("session_id", &ConsoleOpen::session_id),
        json::Field("session_token", &ConsoleOpen::session_token),
    };
    return table;
  }
};

// Accepts 32 to 256 characters, so 31 fails. The token the agent dials with is tested here too, so
// what RandomToken returns has to stay within this length and alphabet.
bool ValidToken(std::string_view token) {
  return token.size() >= 32 && token.size() <= 256 && std::all_of(token.begin(), token.end(), [](char c) {
           return IsAsciiAlnum(c) || c == '_' || c == '-';
         });
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Marks the opening finished and drops a connection handed over too late.
void FinishOpening(PendingConsole& pending) {
  std::optional<HandOver> left;
  {
    std::lock_guard lock(pending.mutex);
    pending.finished = true;
    left = pending.handover.TryReceive();
  }
  if (left && left->connection) left->connection->Drop();
}

}  // namespace

// Counts openings whose token has not been claimed; one whose agent has already dialled is gone
// from the map even if it still waits for the reply.
size_t Registry::PendingConsoleCount() const {
  std::shared_lock lock(mutex_);
  return consoles_.size();
}

// Returns the connection only after both the 2xx reply and the dial have arrived. The guards
// declared along the way undo each step on every return, in reverse order, so the map entry goes
// first and the activity ends last.
Result<std::unique_ptr<server::WebSocket>> Registry::OpenConsole(const Context& ctx, std::string_view agent_id,
                                                                 std::string_view agent_ticket,
                                                                 std::string_view session_id) {
  if (!wire::ValidAgentId(agent_id) || !ValidToken(agent_ticket) || !ValidToken(session_id)) {
    return Fail(InvalidReverseConsoleRequest());
  }
  if (!BeginActivity()) return Fail(GatewayDraining());
  struct ActivityEnd {
    Registry* registry;
    ~ActivityEnd() { registry->EndActivity(); }
  } activity_end{this};

  std::shared_ptr<Session> session = Get(agent_id);
  if (!session) return Fail(AgentNotConnected());
  if (Result<void> valid = Revalidate(ctx, session); !valid) return Fail(valid.error());

  Result<std::string> message_id = RandomToken(kMessageIdBytes);
  if (!message_id) return Fail(message_id.error());
  Result<std::string> token = RandomToken(kSessionTokenBytes);
  if (!token) return Fail(token.error());

  // One time limit covers the reservation, the write and the wait, and cancelling the caller's
  // context ends them as well.
  auto [open_ctx, cancel_open] = WithTimeout(ctx, console_timeout_);
  struct CancelOnExit {
    CancelFunc cancel;
    ~CancelOnExit() { cancel(); }
  } cancel_on_exit{cancel_open};

  // Reserved before the message is written, so that even an immediate reply finds its slot.
  Result<PendingReply> reply = session->ReservePending(*message_id);
  if (!reply) return Fail(reply.error());
  ScopedRelease release_reply(std::move(reply->release));

  auto pending = std::make_shared<PendingConsole>();
  pending->agent_id = std::string(agent_id);
  pending->deadline = open_ctx;
  {
    // The size check and the insert share one exclusive lock, otherwise two openings could both
    // take the last place.
    std::unique_lock lock(mutex_);
    if (consoles_.size() >= kMaxPendingConsoles) return Fail(ReverseConsoleCapacityExhausted());
    if (!consoles_.try_emplace(*token, pending).second) return Fail(ReverseConsoleTokenCollision());
  }
  struct RemoveOnExit {
    Registry* registry;
    std::string token;
    std::shared_ptr<PendingConsole> pending;
    ~RemoveOnExit() {
      {
        std::unique_lock lock(registry->mutex_);
        auto found = registry->consoles_.find(token);
        // The dial may already have erased this entry, so the pointer comparison makes sure that
        // only this opening's own entry is removed.
        if (found != registry->consoles_.end() && found->second == pending) registry->consoles_.erase(found);
      }
      FinishOpening(*pending);
    }
  } remove_on_exit{this, *token, pending};

  Result<std::string> message =
      json::Encode(ConsoleOpen{"console_open", *message_id, std::string(agent_ticket), std::string(session_id), *token});
  if (!message) return Fail(EncodeControlMessageFailed());
  if (Result<void> written = session->Write(open_ctx, *message); !written) return Fail(written.error());
  return AwaitReverseConsole(open_ctx, *session, *reply->slot, *pending);
}

// Loops until both parts are in, in whichever order they come. WaitFirst gives the position of the
// ready source in its list, so the branches below must keep the same order.
Result<std::unique_ptr<server::WebSocket>> Registry::AwaitReverseConsole(const Context& ctx, Session& session,
                                                                         ReplySlot& reply, PendingConsole& pending) {
  std::optional<DispatchResult> answer;
  std::unique_ptr<server::WebSocket> connection;
  auto drop_connection = [&] {
    if (connection) connection->Drop();
  };
  while (!answer || !connection) {
    const size_t ready = WaitFirst({reply.ValueReady(), pending.handover.ValueReady(), ContextDone(session.done()),
                                    ContextDone(ctx)});
    if (ready == 0) {
      answer = reply.TryReceive();
      // A 204 keeps the loop waiting for the connection, while a 302 ends the opening at once.
      if (answer && (answer->status < 200 || answer->status > 299)) {
        drop_connection();
        return Fail(WrapWithText(fmt::format("Agent rejected reverse console with status {}", answer->status),
                                 ReverseConsoleRejected()));
      }
    } else if (ready == 1) {
      std::optional<HandOver> handed;
      {
        std::lock_guard lock(pending.mutex);
        handed = pending.handover.TryReceive();
      }
      // An empty hand-over means the upgrade failed, so the opening ends now and does not run into
      // its timeout.
      if (handed && !handed->connection) return Fail(ReverseConsoleConnectionFailed());
      if (handed) connection = std::move(handed->connection);
    } else if (ready == 2) {
      drop_connection();
      return Fail(DisconnectedWhileOpeningConsole());
    } else {
      drop_connection();
      return Fail(*ctx.Err());
    }
  }
  // The mailbox has been emptied by now, so the cleanup in OpenConsole does not drop the
  // connection being returned.
  return connection;
}

void Registry::ServeAgentConsole(server::HttpRequest& request, server::ResponseWriter& writer) {
  if (request.method != "GET" || request.target != "/agent/console") {
    server::RespondText(writer, 404, "not found");
    return;
  }
  std::vector<std::string_view> ids = request.HeaderValues("X-Zarn-Agent-ID");
  if (ids.size() != 1 || !wire::ValidAgentId(ids.front())) {
    server::RespondText(writer, 401, "invalid Agent identity");
    return;
  }
  std::vector<std::string_view> protocols = request.HeaderValues("Sec-WebSocket-Protocol");
  std::string_view offered = protocols.size() == 1 ? TrimBlanks(protocols.front()) : std::string_view();
  // The order matters: the count is tested before front() is used, and the prefix before substr(),
  // which throws when the value is shorter than the prefix.
  if (protocols.size() != 1 || protocols.front().find(',') != std::string_view::npos ||
      !offered.starts_with(kConsoleProtocolPrefix) || !ValidToken(offered.substr(kConsoleProtocolPrefix.size()))) {
    server::RespondText(writer, 401, "reverse console token required");
    return;
  }
  const std::string token(offered.substr(kConsoleProtocolPrefix.size()));

  std::shared_ptr<PendingConsole> pending;
  {
    std::unique_lock lock(mutex_);
    auto found = consoles_.find(token);
    // A token sent with another agent's id leaves the entry in place, so the right agent can still
    // dial. A match erases it under the same lock, which makes the token work once.
    if (found != consoles_.end() && found->second->agent_id == ids.front()) {
      pending = found->second;
      consoles_.erase(found);
    }
  }
  if (!pending) {
    server::RespondText(writer, 401, "reverse console token is invalid or expired");
    return;
  }

  server::UpgradeOptions upgrade;
  // The reply names the whole offered value, prefix included, since a WebSocket client expects the
  // chosen subprotocol to be one it offered.
  upgrade.subprotocols = {std::string(offered)};
  Result<std::unique_ptr<server::WebSocket>> socket = writer.Upgrade(upgrade);
  HandOver handover;
  if (socket) {
    (*socket)->SetReadLimit(kMaxConsoleMessageBytes);
    handover.connection = std::move(*socket);
  }
  {
    std::lock_guard lock(pending->mutex);
    // Checked under the entry's mutex, so the opening cannot finish between the test and the send.
    // Once sent, the connection belongs to the opening.
    if (!pending->finished && !request.context.Done() && !pending->deadline.Done()) {
      pending->handover.TrySend(std::move(handover));
      return;
    }
  }
  if (handover.connection) handover.connection->Drop();
}

}  // namespace zarn::gateway::agent
