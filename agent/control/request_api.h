// What the control client needs of the agent's request API: one call from a
// rebuilt request to its answer. There is no HTTP server inside the agent;
// the control channel is the API's only caller in the agent process.
//
//   ApiResponse answer = api.Serve(message_ctx, request);
//
// Contract for implementations:
//   - `ctx` is the control message's context: its deadline is the operation
//     time-out plus 15 s, and it is cancelled when the control session ends.
//     Serve should return soon after it ends.
//   - The answer's status is an HTTP status (0 reads as 200); its body is
//     the API's JSON document, sent back as written. Response headers are
//     not carried over the control channel.
//   - Serve may be called from many threads at once.
#pragma once

#include <string>

#include "base/context/context.h"
#include "wire/request.h"

namespace zarn::control {

struct ApiRequest {
  std::string method;
  std::string request_uri;  // the request target exactly as received
  wire::RequestUrl url;     // request_uri parsed
  wire::HeaderList headers;  // names in canonical form, one value each
  std::string body;
  std::string host;  // a fixed internal host name
};

struct ApiResponse {
  int status = 0;
  wire::HeaderList headers;
  std::string body;
};

class RequestApi {
 public:
  virtual ~RequestApi() = default;
  virtual ApiResponse Serve(const Context& ctx, const ApiRequest& request) = 0;
};

}  // namespace zarn::control
