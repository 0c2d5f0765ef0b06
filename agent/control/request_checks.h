// Checks of incoming `request` and `console_open` messages before anything
// is dispatched. None of the error texts is sent to the gateway: a refused
// request is answered 400 "invalid_control_request", a refused console
// opening 400 "invalid_console_request".
#pragma once

#include <cstdint>
#include <string_view>

#include "agent/control/messages.h"
#include "base/error.h"

namespace zarn::control {

// The checks of a `request`, in order; the first failure is returned:
//   "invalid request envelope"       bad id, or a console member present
//   "unsupported request method"     not exactly GET, PUT, POST, PATCH, DELETE
//   "invalid request target"         1-2048 bytes, no NUL, CR, LF, "\", "#" or
//                                    space, "/v1" or under "/v1/", parseable
//   "request target is not canonical"
//   "request body exceeds configured limit"
//   "unsupported request header"     other than Accept/Content-Type with the
//                                    value "application/json"
//   "invalid security header"        empty, CR/LF in the value, or repeated
//                                    (names compared without letter case)
//   "missing security header"        one of the five signed headers missing
Result<void> ValidateRequest(const Message& message, int64_t max_body_bytes);

// True when `ticket` is base64url without padding of exactly 32 bytes.
bool ValidTicket(std::string_view ticket);

// The checks of a `console_open`: id, no request members, ticket, and session
// id and token matching ^[A-Za-z0-9_-]{16,512}$.
bool ValidConsoleOpen(const Message& message);

// The form of a `completion_ack` or `completion_retry`: a valid id and no
// other member.
bool ValidCompletionDisposition(const Message& message);

}  // namespace zarn::control
