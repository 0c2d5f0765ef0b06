// The checks of the panel's internal request endpoint
// (POST /internal/agent/request), exposed for tests. The handler itself is
// Registry::ServeInternalRequest.
//
// The panel posts, signed with the panel shared secret as the panel service,
// one envelope (InternalAgentRequest) for one agent; the gateway sends its
// request to the agent as a `request` message and answers with the agent's
// status and body unchanged. Every refusal is the error document
// {"error":{"code":...,["dispatch_state":"not_dispatched",]"message":...,"retryable":false}}
// and a line feed; "not_dispatched" is present exactly when the inner
// request certainly did not reach the agent.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "gateway/internal/protocol/actor.h"

namespace zarn::json {
template <class Record>
class Table;
}  // namespace zarn::json

namespace zarn::gateway::agent {

// The largest body of the panel's call.
inline constexpr size_t kMaxInternalRequestBytes = 4194304;
// The largest inner request body.
inline constexpr size_t kMaxInnerBodyBytes = 1048576;
inline constexpr size_t kMaxInnerHeaders = 32;
inline constexpr size_t kMaxInnerTargetBytes = 2048;

// The body of the panel's call, decoded strictly.
struct InternalAgentRequest {
  std::string agent_id;
  std::string type;
  std::string id;
  std::string method;
  std::string request_target;
  std::string body;
  std::optional<std::map<std::string, std::string>> headers;

  static const json::Table<InternalAgentRequest>& JsonTable();
};

const Error& InvalidRequestEnvelope();  // "invalid request envelope"
const Error& InvalidRequestHeaders();   // "invalid request headers"

// 127.0.0.0/8, ::1 or an IPv4-mapped 127 address; an unparsable address is
// not loopback.
bool RemoteIsLoopback(std::string_view address);
// "GET", "PUT", "POST", "PATCH" or "DELETE", case-sensitive.
bool ValidMethod(std::string_view method);
// "/v1" or beginning with "/v1/", at most 2048 bytes, without NUL, CR, LF,
// backslash, "#" or blank.
bool ValidRequestTarget(std::string_view target);
// `service` "php-panel", user_id 0 and no privilege flag.
bool ExactServiceActor(const protocol::Actor& actor);
// type "request", a message id, the method, target and body rules and at
// most 32 headers (InvalidRequestEnvelope()); then each header name 1..128
// bytes and value at most 4096 bytes, neither with NUL, CR or LF
// (InvalidRequestHeaders()).
Result<void> ValidateWireRequest(const InternalAgentRequest& envelope);

}  // namespace zarn::gateway::agent
