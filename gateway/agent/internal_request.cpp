// POST /internal/agent/request and the dispatch of one request to an agent.
#include "gateway/agent/internal_request.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "base/json/binding.h"
#include "base/json/writer.h"
#include "base/sync/wait.h"
#include "gateway/agent/registry.h"
#include "wire/agent_credentials.h"

namespace zarn::gateway::agent {

const json::Table<InternalAgentRequest>& InternalAgentRequest::JsonTable() {
  static const json::Table<InternalAgentRequest> table{
      json::Field("agent_id", &InternalAgentRequest::agent_id),
      json::Field("type", &InternalAgentRequest::type),
      json::Field("id", &InternalAgentRequest::id),
      json::Field("method", &InternalAgentRequest::method),
      json::Field("request_target", &InternalAgentRequest::request_target),
      json::Field("body", &InternalAgentRequest::body),
      json::Field("headers", &InternalAgentRequest::headers),
  };
  return table;
}

const Error& InvalidRequestEnvelope() {
  static const Error error = NewError("invalid request envelope");
  return error;
}

const Error& InvalidRequestHeaders() {
  static const Error error = NewError("invalid request headers");
  return error;
}

bool RemoteIsLoopback(std::string_view address) {
  // inet_pton() needs a NUL-terminated string, which a string_view does not promise.
  const std::string text(address);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // An IPv4-mapped address keeps its four IPv4 octets in bytes 12 to 15, so byte 12 is the first
  // octet.
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

bool ValidMethod(std::string_view method) {
  return method == "GET" || method == "PUT" || method == "POST" || method == "PATCH" || method == "DELETE";
}

bool ValidRequestTarget(std::string_view target) {
  if (target.empty() || target.size() > kMaxInnerTargetBytes) return false;
  // "/v10/x" and "/v1?a=1" fail here, while "/v1/x?a=1" passes: a query is allowed once the "/v1/"
  // prefix is there.
  if (target != "/v1" && !target.starts_with("/v1/")) return false;
  // The explicit length keeps the leading NUL in the set. Without it the view would end at that
  // NUL and be empty, and no character would be refused. The seventh byte is the literal's own
  // terminator, a NUL again, and changes nothing.
  return target.find_first_of(std::string_view("\0\r\n\\# ", 7)) == std::string_view::npos;
}

bool ExactServiceActor(const protocol::Actor& actor) {
  return actor.service == protocol::kPanelService && actor.user_id == 0 && !actor.is_admin &&
         !actor.is_super_admin && !actor.can_manage;
}

namespace {

bool HoldsLineBreakOrNul(std::string_view text) {
  return text.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos;
}

// An empty body stands for no body. Any other must be valid JSON, which is tested by compacting it
// into a string that is then thrown away; the size test comes first so that an oversized body is
// not parsed.
bool ValidInnerBody(std::string_view body) {
  if (body.size() > kMaxInnerBodyBytes) return false;
  if (body.empty()) return true;
  std::string compact;
  return json::AppendCompact(compact, body).has_value();
}

}  // namespace

// The header count is tested with the envelope fields, before any header is looked at, so at most
// 32 headers are scanned and an envelope wrong in both ways gets InvalidRequestEnvelope(). The
// agent_id is not checked here; the caller does that.
Result<void> ValidateWireRequest(const InternalAgentRequest& envelope) {
  const size_t header_count = envelope.headers ? envelope.headers->size() : 0;
  if (envelope.type != "request" || !ValidMessageId(envelope.id) || !ValidMethod(envelope.method) ||
      !ValidRequestTarget(envelope.request_target) || !ValidInnerBody(envelope.body) ||
      header_count > kMaxInnerHeaders) {
    return Fail(InvalidRequestEnvelope());
  }
  if (envelope.headers) {
    for (const auto& [name, value] : *envelope.headers) {
      if (name.empty() || name.size() > 128 || value.size() > 4096 || HoldsLineBreakOrNul(name) ||
          HoldsLineBreakOrNul(value)) {
        return Fail(InvalidRequestHeaders());
      }
    }
  }
  return {};
}

namespace {

// The answer to one refused call. The views own nothing, so they must point at text that outlives
// the object, as the string literals below do.
struct Refusal {
  int status;
  std::string_view code;
  std::string_view message;
  bool not_dispatched;
};

constexpr Refusal kRouteNotFound{404, "gateway_route_not_found", "Agent gateway route not found", true};
constexpr Refusal kForbidden{403, "gateway_forbidden", "Agent gateway request is forbidden", true};
constexpr Refusal kInvalid{400, "gateway_request_invalid", "Agent gateway request is invalid", true};
// Not marked as not dispatched: the nonce was spent by an earlier call, and that call may have
// reached the agent.
constexpr Refusal kReplayed{403, "gateway_replayed_request", "Agent gateway request nonce was already used", false};
constexpr Refusal kNonceStore{503, "gateway_nonce_store_unavailable",
                              "Agent gateway authentication state is unavailable", true};

constexpr std::string_view kUnavailable = "host Agent is unavailable";

// Sent with agent replies as well as refusals. The JSON content type holds for replies because
// ValidResponse() has tested their body as JSON.
const wire::HeaderList& AnswerHeaders() {
  static const wire::HeaderList headers{{"Content-Type", "application/json; charset=utf-8"},
                                            {"Cache-Control", "no-store"},
                                            {"X-Content-Type-Options", "nosniff"}};
  return headers;
}

void WriteRefusal(server::ResponseWriter& writer, const Refusal& refusal) {
  std::string document;
  json::Writer out(document);
  out.BeginObject();
  out.Key("error");
  out.BeginObject();
  out.Key("code");
  out.String(refusal.code);
  if (refusal.not_dispatched) {
    out.Key("dispatch_state");
    out.String("not_dispatched");
  }
  out.Key("message");
  out.String(refusal.message);
  out.Key("retryable");
  out.Bool(false);
  out.EndObject();
  out.EndObject();
  document.push_back('\n');
  writer.Respond(refusal.status, AnswerHeaders(), document);
}

// The answer to a failed dispatch, chosen by testing the error in this
// order: a passed deadline, a full session, the drain; anything else is a
// disconnected agent.
Refusal DispatchRefusal(const Error& error) {
  // Read apart from the chain below because the mark can accompany a cause. GatewayDraining()
  // joined with RequestNotDispatched() gives 503 "gateway_draining" with the mark; a deadline that
  // passes while waiting for the reply gives 504 without it.
  const bool not_dispatched = Is(error, RequestNotDispatched());
  if (Is(error, DeadlineExceeded())) return {504, "agent_timeout", kUnavailable, not_dispatched};
  if (Is(error, RequestCapacityExhausted())) return {503, "agent_busy", kUnavailable, not_dispatched};
  if (Is(error, GatewayDraining())) return {503, "gateway_draining", kUnavailable, not_dispatched};
  return {502, "agent_disconnected", kUnavailable, not_dispatched};
}

// `cause`, marked as certainly not having reached the agent.
Error NotDispatched(const Error& cause) {
  // Joined and not replaced, so that DispatchRefusal() can still find the cause with Is(). Both
  // members are set, so the joined error is there to dereference.
  const std::optional<Error> members[] = {RequestNotDispatched(), cause};
  return *Join(members);
}

}  // namespace

// The checks run in a fixed order, and the first that fails writes the only answer: route, peer
// address, body, signature, actor, envelope. The body is decoded only once its signature holds. By
// then the nonce is spent, so a call refused for its envelope must be signed with a new nonce when
// it is sent again.
void Registry::ServeInternalRequest(server::HttpRequest& request, server::ResponseWriter& writer) {
  // The target must be exactly the path: a bare "?" counts as a query and is
  // refused, so the signed target has one spelling only.
  if (request.method != "POST" || request.target != "/internal/agent/request") {
    WriteRefusal(writer, kRouteNotFound);
    return;
  }
  if (!RemoteIsLoopback(request.remote_address)) {
    WriteRefusal(writer, kForbidden);
    return;
  }
  // The signature is checked over the body, so a body that is flagged as too large or unreadable
  // is refused before that step.
  if (request.body_too_large || request.body_unreadable || request.body.size() > kMaxInternalRequestBytes) {
    WriteRefusal(writer, kInvalid);
    return;
  }
  Result<wire::RequestHead> signed_view = request.SigningView();
  if (!signed_view) {
    WriteRefusal(writer, kForbidden);
    return;
  }
  Result<protocol::Actor> actor = request_auth_.Authenticate(*signed_view, request.body);
  if (!actor) {
    // Only the two nonce errors get an answer of their own; other authentication failures share
    // one 403 that does not say which check failed.
    if (Is(actor.error(), protocol::NonceAlreadyUsed())) {
      WriteRefusal(writer, kReplayed);
    } else if (Is(actor.error(), protocol::NonceStoreUnavailable())) {
      WriteRefusal(writer, kNonceStore);
    } else {
      WriteRefusal(writer, kForbidden);
    }
    return;
  }
  // A valid signature is not enough: the actor it names must be the panel service itself, acting
  // for no user and with no privilege.
  if (!ExactServiceActor(*actor)) {
    WriteRefusal(writer, kForbidden);
    return;
  }
  InternalAgentRequest envelope;
  if (!json::DecodeStrict(request.body, envelope) || !wire::ValidAgentId(envelope.agent_id) ||
      !ValidateWireRequest(envelope)) {
    WriteRefusal(writer, kInvalid);
    return;
  }
  // The agent_id is left out: it selects the session and is not part of the message to the agent.
  WireRequest wire{envelope.type,           envelope.id,   envelope.method,
                   envelope.request_target, envelope.body, std::move(envelope.headers)};
  // One deadline covers the credential check, the write to the agent and the wait for its reply.
  auto [dispatch_ctx, cancel] = WithTimeout(request.context, request_timeout_);
  Result<DispatchResult> result = Dispatch(dispatch_ctx, envelope.agent_id, wire);
  cancel();
  if (!result) {
    WriteRefusal(writer, DispatchRefusal(result.error()));
    return;
  }
  // An agent's own error status takes this path too: a 500 from the agent is answered as 500 with
  // the agent's body, not as a gateway refusal.
  writer.Respond(result->status, AnswerHeaders(), result->body);
}

void Registry::ServeBusy(server::HttpRequest& request, server::ResponseWriter& writer) {
  std::string_view path = request.target;
  // The query is cut off before the comparison, so "/internal/agent/request?x" still gets the JSON
  // refusal. Nothing is dispatched on this path, so the mark is certain.
  path = path.substr(0, path.find('?'));
  if (path == "/internal/agent/request") {
    WriteRefusal(writer, {503, "agent_busy", kUnavailable, true});
    return;
  }
  server::RespondText(writer, 503, "Agent gateway is busy");
}

Result<DispatchResult> Registry::Dispatch(const Context& ctx, std::string_view agent_id, const WireRequest& request) {
  // Counted before the session is looked up, so that Registry::Wait() covers the dispatch up to
  // its reply.
  if (!BeginActivity()) return Fail(NotDispatched(GatewayDraining()));
  // Ends the activity on each return below. It is declared after the successful BeginActivity(),
  // so a refused start is not counted down; a missed end would leave Wait() and the destructor
  // waiting.
  struct ActivityEnd {
    Registry* registry;
    ~ActivityEnd() { registry->EndActivity(); }
  } activity_end{this};

  std::shared_ptr<Session> session = Get(agent_id);
  if (!session) return Fail(NotDispatched(AgentNotConnected()));
  // The credentials were checked at connect time and may have been withdrawn since, so they are
  // checked again before the request is sent.
  if (Result<void> valid = Revalidate(ctx, session); !valid) return Fail(NotDispatched(valid.error()));
  return DispatchToSession(ctx, session, request);
}

Result<DispatchResult> Registry::DispatchToSession(const Context& ctx, const std::shared_ptr<Session>& session,
                                                   const WireRequest& request) {
  // Reserved before the write, because the response can arrive on the connection's strand before
  // Write() returns and would then find no waiter.
  Result<PendingReply> pending = session->ReservePending(request.id);
  if (!pending) return Fail(NotDispatched(pending.error()));
  // Gives the reservation back on each way out, reply or error.
  ScopedRelease release(std::move(pending->release));

  Result<std::string> message = json::Encode(request);
  if (!message) return Fail(EncodeControlMessageFailed());
  // No not-dispatched mark is added here: a failed write does not prove that the agent received
  // nothing.
  if (Result<void> written = session->Write(ctx, *message); !written) return Fail(written.error());

  while (true) {
    // The result is an index into this list: 0 when the deadline passed or the caller gave up, 1
    // when the session ended, 2 when the slot signals a reply.
    const size_t ready = WaitFirst({ContextDone(ctx), ContextDone(session->done()), pending->slot->ValueReady()});
    if (ready == 0) return Fail(*ctx.Err());
    if (ready == 1) return Fail(AgentDisconnected());
    // A signal without a value is not an error; the loop waits again.
    if (std::optional<DispatchResult> reply = pending->slot->TryReceive()) return std::move(*reply);
  }
}

}  // namespace zarn::gateway::agent
