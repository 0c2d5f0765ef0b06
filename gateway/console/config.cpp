/*
 * Turns the gateway's JSON settings file into a checked Config or a single error. LoadConfig opens
 * the file, reads it under a size limit, decodes the first JSON value, checks what follows it and
 * then validates the result, stopping at the first step that fails. Validate instead runs through
 * all its checks and reports the failures together, so one start attempt shows every bad setting.
 */
#include "gateway/console/config.h"

#include <vector>

#include "base/files/files.h"
#include "base/json/binding.h"
#include "gateway/internal/panel/panel_url.h"

namespace zarn::gateway::console {
namespace {

bool ValidSharedSecret(std::string_view secret) {
  // The explicit length 3 is needed because the literal starts with NUL: without it the view would
  // be empty and no byte would be refused.
  return secret.size() >= 32 && secret.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

void CheckUrl(std::string_view url, std::string_view path, std::string_view key, std::vector<std::string>& messages) {
  const panel::PanelUrlFault fault = panel::CheckPanelUrl(url, path);
  if (fault != panel::PanelUrlFault::kNone) messages.push_back(panel::ConfigMessageOf(fault, key));
}

}  // namespace

// Ties each JSON key to its member. A new setting needs an entry here as well as a check in
// Validate.
const json::Table<Config>& Config::JsonTable() {
  static const json::Table<Config> table{
      json::Field("listen_address", &Config::listen_address),
      json::Field("panel_introspection_url", &Config::panel_introspection_url),
      json::Field("panel_agent_auth_url", &Config::panel_agent_auth_url),
      json::Field("panel_shared_secret", &Config::panel_shared_secret),
      json::Field("connect_timeout_seconds", &Config::connect_timeout_seconds),
      json::Field("agent_request_timeout_seconds", &Config::agent_request_timeout_seconds),
  };
  return table;
}

const Error& ConfigTooLarge() {
  static const Error error = NewError("Agent gateway configuration exceeds 65536 bytes");
  return error;
}

const Error& ConfigTrailingData() {
  static const Error error = NewError("Agent gateway configuration contains trailing data");
  return error;
}

Result<void> Config::Validate() const {
  std::vector<std::string> messages;
  if (listen_address != kListenAddress) messages.emplace_back("listen_address must be 127.0.0.1:8001");
  CheckUrl(panel_introspection_url, panel::kIntrospectionPath, "panel_introspection_url", messages);
  CheckUrl(panel_agent_auth_url, panel::kAgentAuthPath, "panel_agent_auth_url", messages);
  if (!ValidSharedSecret(panel_shared_secret)) {
    messages.emplace_back("panel_shared_secret must contain at least 32 non-line-breaking bytes");
  }
  if (connect_timeout_seconds < 1 || connect_timeout_seconds > 30) {
    messages.emplace_back("connect_timeout_seconds must be between 1 and 30");
  }
  if (agent_request_timeout_seconds != kAgentRequestTimeoutSeconds) {
    messages.emplace_back("agent_request_timeout_seconds must be 870");
  }
  // An empty list is the only success; two faults give "first; second", with no separator at
  // either end.
  if (messages.empty()) return {};
  std::string joined;
  for (const std::string& message : messages) {
    if (!joined.empty()) joined += "; ";
    joined += message;
  }
  return Fail(NewError(std::move(joined)));
}

Result<Config> LoadConfig(const std::string& path) {
  Result<UniqueFd> file = OpenForReading(path);
  if (!file) return Fail(Wrap("open Agent gateway configuration", file.error()));
  Result<std::string> text = ReadAllBounded(file->get(), kMaxConfigFileBytes);
  if (!text) {
    // The size failure is told apart by its type and returned without the "read" prefix other read
    // errors get.
    if (FindNode<FileTooLargeError>(text.error()) != nullptr) return Fail(ConfigTooLarge());
    return Fail(Wrap("read Agent gateway configuration", text.error()));
  }
  Config config;
  Result<size_t> end = json::DecodeFirstValue(*text, config);
  if (!end) return Fail(Wrap("decode Agent gateway configuration", end.error()));
  // `*end` is the offset just past the decoded value, so a final newline passes, while a second
  // object after the first fails at its opening brace.
  for (size_t i = *end; i < text->size(); ++i) {
    if (!json::IsSpace((*text)[i])) return Fail(ConfigTrailingData());
  }
  if (Result<void> valid = config.Validate(); !valid) return Fail(valid.error());
  return config;
}

}  // namespace zarn::gateway::console
