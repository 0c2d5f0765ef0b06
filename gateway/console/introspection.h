// Session introspection: the panel's view of a browser console ticket. The
// console relay asks when a browser connects and every 15 s while its
// console runs.
//
//   Result<std::unique_ptr<HTTPIntrospector>> introspector =
//       NewHTTPIntrospector(config.panel_introspection_url, config.panel_shared_secret, config.ConnectTimeout());
//   Result<IntrospectionResult> session = (*introspector)->Inspect(ctx, {.ticket = t, .consume = true});
//
// One call POSTs the IntrospectionRequest signed as the gateway. Success
// needs status exactly 200 and a body of at most 65536 bytes that decodes
// strictly as an IntrospectionResult with only white space after it; the
// caller validates its fields. Every failure is one of the fixed errors
// below, without its cause; nothing is logged.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/error.h"
#include "base/time/time.h"

namespace zarn::json {
template <class Record>
class Table;
}  // namespace zarn::json

namespace zarn::gateway::panel {
class PanelCaller;
}  // namespace zarn::gateway::panel

namespace zarn::gateway::console {

struct IntrospectionRequest {
  std::string ticket{};       // the panel's console ticket
  std::string connection_id{};  // left out of the JSON when empty
  bool consume = false;

  static const json::Table<IntrospectionRequest>& JsonTable();
};

struct IntrospectionResult {
  bool active = false;
  std::string connection_id{};
  std::string agent_id{};
  std::string agent_ticket{};
  std::string agent_expires_at{};  // RFC 3339

  static const json::Table<IntrospectionResult>& JsonTable();

  friend bool operator==(const IntrospectionResult&, const IntrospectionResult&) = default;
};

class SessionIntrospector {
 public:
  virtual ~SessionIntrospector();
  // An empty result with every error.
  virtual Result<IntrospectionResult> Inspect(const Context& ctx, const IntrospectionRequest& request) = 0;
};

const Error& InvalidIntrospectionClientSettings();  // "invalid introspection client settings"
const Error& EncodeIntrospectionRequestFailed();    // "encode introspection request"
const Error& IntrospectionNonceFailed();            // "create introspection request nonce"
const Error& SignIntrospectionRequestFailed();      // "sign introspection request"
const Error& IntrospectionUnavailable();            // "panel introspection unavailable"
const Error& IntrospectionRejected();               // "panel introspection rejected"
const Error& IntrospectionResponseInvalid();        // "panel introspection response is invalid"

class HTTPIntrospector : public SessionIntrospector {
 public:
  explicit HTTPIntrospector(std::unique_ptr<panel::PanelCaller> caller);
  ~HTTPIntrospector() override;

  // Obeys `ctx` as well as the client's own time-out.
  Result<IntrospectionResult> Inspect(const Context& ctx, const IntrospectionRequest& request) override;

 private:
  std::unique_ptr<panel::PanelCaller> caller_;
};

// Checks `introspection_url` by the panel URL rule against
// "/api/internal/cloud/session-introspection", failing with the
// configuration's wording for the key panel_introspection_url (for example
// "panel_introspection_url must use a literal loopback address"), then
// refuses a secret under 32 bytes or a time-out outside 1 ns..30 s
// (InvalidIntrospectionClientSettings()). The secret is copied.
Result<std::unique_ptr<HTTPIntrospector>> NewHTTPIntrospector(std::string_view introspection_url,
                                                              std::string_view secret,
                                                              std::chrono::nanoseconds timeout,
                                                              const Clock& clock = SystemClock());

}  // namespace zarn::gateway::console
