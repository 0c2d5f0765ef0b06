/*
 * Holds the agents' control connections by agent id and runs each through its life: credential
 * check, upgrade, registration, read loop and removal. Replies read from a socket are validated
 * and offered to the session, where the dispatch that reserved their id is waiting. One mutex
 * guards the drain flag and the start of activities, another the session map; where both are held,
 * lifecycle_mutex_ is taken first. Shutdown sets the drain flag, closes the sessions and then
 * waits for the counted activities to end.
 */
#include "gateway/agent/registry.h"

#include <algorithm>
#include <utility>

#include "base/crypto/random.h"
#include "base/encoding/base64url.h"
#include "base/json/binding.h"
#include "base/json/tree.h"
#include "base/json/writer.h"
#include "base/text/ascii.h"
#include "gateway/agent/nonce.h"
#include "wire/agent_credentials.h"
#include "wire/signing.h"

namespace zarn::gateway::agent {

// Like the accessors below, returns a reference to one object that is built on first use and lives
// on, so callers may keep the reference and test for it with Is().
const Error& InvalidRegistrySettings() {
  static const Error error = NewError("invalid Agent registry settings");
  return error;
}
const Error& OnlyOneCompletionSink() {
  static const Error error = NewError("only one completion sink may be configured");
  return error;
}
const Error& CompletionSinkIsNil() {
  static const Error error = NewError("completion sink is nil");
  return error;
}
const Error& CredentialsNoLongerValid() {
  static const Error error = NewError("Agent credentials are no longer valid");
  return error;
}
const Error& RequestNotDispatched() {
  static const Error error = NewError("request was not dispatched to the Agent");
  return error;
}
const Error& GatewayDraining() {
  static const Error error = NewError("Agent gateway is draining");
  return error;
}
const Error& AgentNotConnected() {
  static const Error error = NewError("Agent is not connected");
  return error;
}
const Error& AgentDisconnected() {
  static const Error error = NewError("Agent disconnected");
  return error;
}
const Error& TrailingJsonData() {
  static const Error error = NewError("trailing JSON data");
  return error;
}

const json::Table<WireRequest>& WireRequest::JsonTable() {
  static const json::Table<WireRequest> table{
      json::Field("type", &WireRequest::type),
      json::Field("id", &WireRequest::id),
      json::Field("method", &WireRequest::method),
      json::Field("request_target", &WireRequest::request_target),
      json::Field("body", &WireRequest::body),
      json::Field("headers", &WireRequest::headers),
  };
  return table;
}

namespace {

// The agent's `response` message as the gateway reads it.
struct WireResponse {
  std::string type;
  std::string id;
  // Wider than the int that is handed on; ValidResponse() limits it to 200..599 first, so the
  // later cast loses nothing.
  int64_t status = 0;
  std::string body;

  static const json::Table<WireResponse>& JsonTable() {
    static const json::Table<WireResponse> table{
        json::Field("type", &WireResponse::type),
        json::Field("id", &WireResponse::id),
        json::Field("status", &WireResponse::status),
        json::Field("body", &WireResponse::body),
    };
    return table;
  }
};

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool IsMessageIdChar(char c) {
  return IsAsciiAlnum(c) || c == '_' || c == '-';
}

bool ValidBearerSecret(std::string_view secret) {
  if (secret.size() < wire::kMinAgentSecretBytes || secret.size() > wire::kMaxAgentSecretBytes) return false;
  // The length 5 keeps the leading NUL in the set; without it the set would be empty and no secret
  // would be refused here.
  return secret.find_first_of(std::string_view("\0\r\n \t", 5)) == std::string_view::npos;
}

// The `type` member of a control message. nullopt when the text is not one
// JSON value, is neither an object nor null, or holds a `type` that is not
// text (null counts as absent). An absent type is "".
std::optional<std::string> MessageType(std::string_view text) {
  // Parsed here for the type alone; the handler for that type decodes the whole text again.
  // {"type":5} gives nullopt and closes the connection as invalid, while {} gives "" and closes it
  // as unsupported.
  Result<json::Value> value = json::ParseValue(text);
  if (!value) return std::nullopt;
  if (value->is_null()) return std::string();
  if (value->kind() != json::Value::Kind::kObject) return std::nullopt;
  const json::Value* type = value->Find("type");
  if (type == nullptr || type->is_null()) return std::string();
  if (const std::string* name = type->AsString()) return *name;
  return std::nullopt;
}

// Used for the body of a response, which is a string inside the message but must itself hold JSON,
// because it is passed on under a JSON content type.
bool ValidJsonText(std::string_view text) {
  std::string compact;
  return !text.empty() && json::AppendCompact(compact, text).has_value();
}

// The `response` message in `text`, when it is one the gateway accepts.
std::optional<WireResponse> ValidResponse(std::string_view text) {
  WireResponse response;
  // The type is not tested, since both callers have done so through MessageType(). Statuses below
  // 200 are refused because they are interim in HTTP and cannot be a final answer. The body is
  // parsed last, after its size is known to be within the limit.
  const bool valid = json::DecodeStrict(text, response).has_value() && ValidMessageId(response.id) &&
                     response.status >= 200 && response.status <= 599 && !response.body.empty() &&
                     response.body.size() <= kMaxControlMessageBytes && ValidJsonText(response.body);
  if (!valid) return std::nullopt;
  return response;
}

}  // namespace

bool ValidMessageId(std::string_view id) {
  // "req-001" has 7 characters and is refused; "req-0001" has 8 and passes.
  return id.size() >= 8 && id.size() <= 80 && std::all_of(id.begin(), id.end(), IsMessageIdChar);
}

// A header sent on two lines fails even when both hold the right value, and so does a
// comma-separated list that contains it. The comparison is case-sensitive.
bool HeaderExactly(const server::HttpRequest& request, std::string_view name, std::string_view value) {
  std::vector<std::string_view> values = request.HeaderValues(name);
  return values.size() == 1 && TrimBlanks(values.front()) == value;
}

std::optional<std::pair<std::string, std::string>> AgentCredentials(const server::HttpRequest& request) {
  std::vector<std::string_view> ids = request.HeaderValues("X-Zarn-Agent-ID");
  std::vector<std::string_view> authorizations = request.HeaderValues("Authorization");
  // Exactly one line of each, so there is never a choice between two identities or two secrets.
  if (ids.size() != 1 || authorizations.size() != 1) return std::nullopt;
  if (!wire::ValidAgentId(ids.front())) return std::nullopt;
  std::string_view authorization = authorizations.front();
  constexpr std::string_view kScheme = "Bearer ";
  if (!authorization.starts_with(kScheme)) return std::nullopt;
  // The scheme is matched with its case and one blank. With a second blank the secret would begin
  // with a blank, which ValidBearerSecret() refuses.
  std::string_view secret = authorization.substr(kScheme.size());
  if (!ValidBearerSecret(secret)) return std::nullopt;
  return std::pair{std::string(ids.front()), std::string(secret)};
}

// The count is in random bytes, not characters: base64url turns every 3 bytes into 4 characters.
Result<std::string> RandomToken(size_t count) {
  Result<std::string> bytes = RandomBytes(count);
  if (!bytes) return Fail(Wrap("generate token", bytes.error()));
  return Base64UrlEncode(*bytes);
}

// ---- construction ----

Result<std::unique_ptr<Registry>> NewRegistry(std::shared_ptr<ConnectionAuthenticator> authenticator,
                                              std::string_view secret, std::chrono::nanoseconds request_timeout,
                                              std::chrono::nanoseconds console_timeout,
                                              std::vector<std::shared_ptr<CompletionSink>> completion_sinks,
                                              const Clock& clock) {
  // A zero or negative timeout is refused, as its deadline would have passed before the work
  // began.
  const bool request_timeout_ok = request_timeout >= std::chrono::nanoseconds(1) && request_timeout <= kMaxRequestTimeout;
  const bool console_timeout_ok = console_timeout >= std::chrono::nanoseconds(1) && console_timeout <= kMaxConsoleTimeout;
  if (!authenticator || secret.size() < wire::kMinSecretBytes || !request_timeout_ok || !console_timeout_ok) {
    return Fail(InvalidRegistrySettings());
  }
  // The vector makes the sink optional: an empty one leaves it null. A null entry is an error and
  // is not taken as "no sink".
  if (completion_sinks.size() > 1) return Fail(OnlyOneCompletionSink());
  std::shared_ptr<CompletionSink> sink;
  if (completion_sinks.size() == 1) {
    if (!completion_sinks.front()) return Fail(CompletionSinkIsNil());
    sink = completion_sinks.front();
  }
  return std::make_unique<Registry>(std::move(authenticator), secret, request_timeout, console_timeout,
                                    std::move(sink), clock);
}

// Does not check its arguments; NewRegistry() has done so. Each registry gets a nonce store of its
// own.
Registry::Registry(std::shared_ptr<ConnectionAuthenticator> authenticator, std::string_view secret,
                   std::chrono::nanoseconds request_timeout, std::chrono::nanoseconds console_timeout,
                   std::shared_ptr<CompletionSink> completion_sink, const Clock& clock)
    : authenticator_(std::move(authenticator)),
      request_auth_(protocol::NewAuthenticator(secret, NewMemoryNonceStore(), clock)),
      request_timeout_(request_timeout),
      console_timeout_(console_timeout),
      completion_sink_(std::move(completion_sink)) {}

Registry::~Registry() {
  // Close() must come before the wait: it stops new activities and ends the sessions, which wakes
  // the dispatches waiting on them. The wait has no deadline, and it keeps the members alive for
  // activities that still use them.
  Close();
  (void)active_.Wait(Background());
}

// ---- lifecycle ----

void Registry::BeginDrain() {
  std::lock_guard lock(lifecycle_mutex_);
  draining_ = true;
}

bool Registry::IsDraining() const {
  std::lock_guard lock(lifecycle_mutex_);
  return draining_;
}

bool Registry::BeginActivity() {
  std::lock_guard lock(lifecycle_mutex_);
  // The test and the Add() share the lock, so no activity starts once BeginDrain() has returned.
  // Otherwise a waiter could see a count of zero while one was just starting.
  if (draining_) return false;
  active_.Add(1);
  return true;
}

void Registry::EndActivity() { active_.Done(); }

// Does not begin the drain itself; unless BeginDrain() or Close() came before, new activities can
// keep starting.
Result<void> Registry::Wait(const Context& ctx) { return active_.Wait(ctx); }

void Registry::Close() {
  // The flag is set before the map is read: Register() refuses from then on, so the copy below
  // cannot miss a session.
  BeginDrain();
  // Copied out so that the sessions are closed without holding mutex_. A session that ends makes
  // its handler call Unregister(), which needs that lock exclusively.
  std::vector<std::shared_ptr<Session>> sessions;
  {
    std::shared_lock lock(mutex_);
    for (const auto& [agent_id, session] : sessions_) sessions.push_back(session);
  }
  for (const std::shared_ptr<Session>& session : sessions) session->CloseAndDrop();
}

bool Registry::Register(const std::shared_ptr<Session>& session) {
  // Held until the insert is done, so a drain cannot begin between the test and the insert. A
  // session is thus either in the map when Close() copies it or refused.
  std::lock_guard lifecycle(lifecycle_mutex_);
  if (draining_) return false;
  std::unique_lock lock(mutex_);
  // try_emplace() leaves an existing entry alone: the agent's first connection stays and the
  // second is refused.
  return sessions_.try_emplace(session->agent_id(), session).second;
}

void Registry::Unregister(const std::shared_ptr<Session>& session) {
  std::unique_lock lock(mutex_);
  auto found = sessions_.find(session->agent_id());
  // The pointer is compared because the id may belong to a newer session by now: Revalidate()
  // removes this one, the agent connects again, and only then does the old handler get here.
  if (found != sessions_.end() && found->second == session) sessions_.erase(found);
}

std::shared_ptr<Session> Registry::Get(std::string_view agent_id) const {
  std::shared_lock lock(mutex_);
  auto found = sessions_.find(agent_id);
  // The returned shared_ptr keeps the session alive after the lock is released, even when it is
  // unregistered meanwhile.
  return found == sessions_.end() ? nullptr : found->second;
}

Result<void> Registry::Revalidate(const Context& ctx, const std::shared_ptr<Session>& session) {
  // The kind of failure is not looked at: whatever error the authenticator returns drops the
  // session.
  if (authenticator_->Authenticate(ctx, session->agent_id(), session->secret())) return {};
  // Taken out of the map before it is closed, so that Get() does not hand out a session that is
  // closing.
  Unregister(session);
  session->CloseAndDrop();
  return Fail(CredentialsNoLongerValid());
}

// ---- the control channel ----

void Registry::ServeControl(server::HttpRequest& request, server::ResponseWriter& writer) {
  // The target must be exactly the path: any "?", even a bare one with an
  // empty query, counts as a query and is refused.
  if (request.method != "GET" || request.target != "/agent/connect") {
    server::RespondText(writer, 404, "not found");
    return;
  }
  if (!HeaderExactly(request, "Sec-WebSocket-Protocol", kControlSubprotocol)) {
    server::RespondText(writer, 400, "Agent control subprotocol required");
    return;
  }
  // Spares the credential check and the upgrade during a drain. It does not replace the test in
  // Register(), as the drain can begin after this line.
  if (IsDraining()) {
    server::RespondText(writer, 503, "Agent gateway is draining");
    return;
  }
  std::optional<std::pair<std::string, std::string>> credentials = AgentCredentials(request);
  if (!credentials) {
    server::RespondText(writer, 401, "Agent authentication required");
    return;
  }

  // The control request's context: ends when this handler returns.
  CancelableContext request_ctx = WithCancel(request.context);
  {
    // The timeout covers the credential check only; the connection afterwards runs under
    // request_ctx, without this deadline.
    auto [check_ctx, cancel_check] = WithTimeout(request_ctx.context, console_timeout_);
    Result<void> valid = authenticator_->Authenticate(check_ctx, credentials->first, credentials->second);
    cancel_check();
    if (!valid) {
      server::RespondText(writer, 401, "Agent authentication failed");
      request_ctx.cancel();
      return;
    }
  }

  server::UpgradeOptions upgrade;
  upgrade.subprotocols = {std::string(kControlSubprotocol)};
  upgrade.same_origin = true;
  Result<std::unique_ptr<server::WebSocket>> socket = writer.Upgrade(upgrade);
  if (!socket) {
    request_ctx.cancel();
    return;
  }
  // The check above looked at what the client offered; this one looks at what the upgrade settled
  // on.
  if ((*socket)->Subprotocol() != kControlSubprotocol) {
    (*socket)->Close(1008, "control subprotocol required");
    request_ctx.cancel();
    return;
  }
  (*socket)->SetReadLimit(kMaxControlMessageBytes);

  // The session takes over the socket and the credentials, which must not be read from here on. It
  // keeps the secret so that Revalidate() can check it again before each dispatch.
  auto session = std::make_shared<Session>(std::move(credentials->first), std::move(credentials->second),
                                           std::move(*socket));
  // The read loop below is the socket's only reader: the next message is
  // read while it handles the previous one, and a valid `response` reaches
  // its waiter straight from the connection's strand.
  session->socket().StartReadAhead([weak = std::weak_ptr<Session>(session)](server::WebSocketMessage& message) {
    // The session owns the socket that holds this callback, so a shared_ptr in the capture would
    // form a cycle and keep both alive. When the session is gone the message is not taken.
    std::shared_ptr<Session> alive = weak.lock();
    return alive && TakeResponse(*alive, message);
  });
  // A session refused here was never put in the map, so this path closes it without Unregister().
  if (!Register(session)) {
    session->socket().Close(1008, "Agent is already connected");
    session->Close();
    request_ctx.cancel();
    return;
  }
  // Blocks for as long as the connection lasts; the cleanup below runs however the loop ended.
  ReadLoop(request_ctx.context, session);
  Unregister(session);
  session->CloseAndDrop();
  // Cancels the completion deliveries still in progress.
  request_ctx.cancel();
}

void Registry::ReadLoop(const Context& ctx, const std::shared_ptr<Session>& session) {
  while (true) {
    Result<server::WebSocketMessage> message = session->socket().Read(ctx);
    // A failed read ends the loop without a close message; in the other case the handler has asked
    // for the end by returning false.
    if (!message) return;
    if (!HandleMessage(ctx, session, *message)) return;
  }
}

bool Registry::HandleMessage(const Context& ctx, const std::shared_ptr<Session>& session,
                             const server::WebSocketMessage& message) {
  server::WebSocket& socket = session->socket();
  // Code 1003 stands for data of an unacceptable kind, 1008 for a message that breaks the
  // protocol's rules.
  if (message.kind != server::WebSocketMessage::kText || message.data.size() > kMaxControlMessageBytes) {
    socket.Close(1003, "text control messages required");
    return false;
  }
  std::optional<std::string> type = MessageType(message.data);
  if (!type) {
    socket.Close(1008, "invalid control message");
    return false;
  }
  if (*type == wire::kCompletionType) return HandleCompletion(ctx, session, message.data);
  if (*type == "response") return HandleResponse(session, message.data);
  socket.Close(1008, "unsupported control message");
  return false;
}

bool Registry::HandleResponse(const std::shared_ptr<Session>& session, std::string_view text) {
  std::optional<WireResponse> response = ValidResponse(text);
  if (!response) {
    session->socket().Close(1008, "invalid control response");
    return false;
  }
  // A response whose id has no waiter, such as one that comes after its dispatch timed out, does
  // not end the connection.
  session->Offer(response->id, DispatchResult{static_cast<int>(response->status), std::move(response->body)});
  return true;
}

// The short way for responses, run as messages arrive and ahead of the read loop. It takes a
// message only when it is valid throughout. For anything else it returns false and leaves the
// socket open, so that HandleMessage() repeats the tests in order and closes with the matching
// reason.
bool Registry::TakeResponse(Session& session, const server::WebSocketMessage& message) {
  if (message.kind != server::WebSocketMessage::kText || message.data.size() > kMaxControlMessageBytes) return false;
  std::optional<std::string> type = MessageType(message.data);
  if (!type || *type != "response") return false;
  std::optional<WireResponse> response = ValidResponse(message.data);
  if (!response) return false;
  session.Offer(response->id, DispatchResult{static_cast<int>(response->status), std::move(response->body)});
  return true;
}

}  // namespace zarn::gateway::agent
