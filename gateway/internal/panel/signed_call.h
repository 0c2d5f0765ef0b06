// PanelCaller: one signed POST to one panel endpoint, the steps the three
// panel clients share:
//
//   Result<std::unique_ptr<PanelCaller>> caller = PanelCaller::New(*url, secret, timeout);
//   Result<HttpAnswer> answer = (*caller)->Post(ctx, body, kMyCallErrors);
//
// Post sets Accept and Content-Type to "application/json", draws a fresh
// nonce, reads the clock once and signs the request as the gateway's actor
// (service "agent-gateway") over the method POST, the endpoint's path and the
// exact body bytes, then sends it and reads at most kMaxPanelAnswerBytes of
// the answer body. Each failure is the caller's fixed error for its step;
// the cause is dropped. Judging the answer is the caller's business.
//
// Safe to call from many threads at once.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/error.h"
#include "base/time/time.h"
#include "gateway/internal/panel/http_client.h"
#include "gateway/internal/panel/panel_url.h"

namespace zarn::gateway::panel {

// The largest panel answer body accepted.
inline constexpr size_t kMaxPanelAnswerBytes = 65536;

// The fixed errors one client gives for the shared steps.
struct CallErrors {
  const Error& nonce;      // no nonce could be drawn
  const Error& sign;       // signing failed
  const Error& no_answer;  // no answer obtained
};

class PanelCaller {
 public:
  // `secret` is copied. `clock` must outlive the caller.
  static Result<std::unique_ptr<PanelCaller>> New(const PanelUrl& endpoint, std::string_view secret,
                                                  std::chrono::nanoseconds timeout,
                                                  const Clock& clock = SystemClock());

  Result<HttpAnswer> Post(const Context& ctx, std::string_view body, const CallErrors& errors) const;

  const PanelUrl& endpoint() const { return endpoint_; }

 private:
  PanelCaller(PanelUrl endpoint, std::string secret, std::unique_ptr<HttpClient> client, const Clock& clock);

  PanelUrl endpoint_;
  std::string secret_;
  std::unique_ptr<HttpClient> client_;
  const Clock* clock_;
};

// The panel URL text with the same scheme and authority as `url` and the
// path `path`.
std::string WithPath(const PanelUrl& url, std::string_view path);

// True when `text` is only JSON white space.
bool OnlyWhiteSpace(std::string_view text);

}  // namespace zarn::gateway::panel
