// Config: the gateway's settings, read once at start from one JSON file
// (--config) and never changed afterwards.
//
//   Result<console::Config> config = console::LoadConfig("/etc/zarn/gateway.json");
//
// The file is one JSON object with exactly these keys (a key matching none
// of them, even ignoring letter case, is refused). There are no defaults: an
// absent key stays "" or 0 and fails validation.
//
//   listen_address                 exactly "127.0.0.1:8001"
//   panel_introspection_url        panel URL with path /api/internal/cloud/session-introspection
//   panel_agent_auth_url           panel URL with path /api/internal/cloud/agent-auth
//                                  (the completion endpoint is derived from it)
//   panel_shared_secret            >= 32 bytes, no NUL, CR or LF; the HMAC key of
//                                  every signed call between gateway and panel
//   connect_timeout_seconds        1..30; the limit of every call to the panel
//   agent_request_timeout_seconds  exactly 870
//
// "Panel URL" is the rule of gateway/internal/panel/panel_url.h. No error
// text quotes the file's contents: it holds the shared secret.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace zarn::json {
template <class Record>
class Table;
}  // namespace zarn::json

namespace zarn::gateway::console {

inline constexpr std::string_view kListenAddress = "127.0.0.1:8001";
inline constexpr size_t kMaxConfigFileBytes = 65536;
inline constexpr int64_t kAgentRequestTimeoutSeconds = 870;

struct Config {
  std::string listen_address;
  std::string panel_introspection_url;
  std::string panel_agent_auth_url;
  std::string panel_shared_secret;
  int64_t connect_timeout_seconds = 0;
  int64_t agent_request_timeout_seconds = 0;

  // Checks every key in the order above and fails with one error whose text
  // is the message of each failing key joined by "; ".
  Result<void> Validate() const;

  std::chrono::seconds ConnectTimeout() const { return std::chrono::seconds(connect_timeout_seconds); }
  std::chrono::seconds AgentRequestTimeout() const { return std::chrono::seconds(agent_request_timeout_seconds); }

  static const json::Table<Config>& JsonTable();

  friend bool operator==(const Config&, const Config&) = default;
};

// Reads, decodes and validates the file at `path`:
//   "open Agent gateway configuration: <cause>"
//   "read Agent gateway configuration: <cause>"
//   ConfigTooLarge() when it holds more than 65536 bytes
//   "decode Agent gateway configuration: <decoder message>" (also for an empty file)
//   ConfigTrailingData() when anything but white space follows the object
//   Validate's error, unchanged.
Result<Config> LoadConfig(const std::string& path);

const Error& ConfigTooLarge();      // "Agent gateway configuration exceeds 65536 bytes"
const Error& ConfigTrailingData();  // "Agent gateway configuration contains trailing data"

}  // namespace zarn::gateway::console
