// The agent's credentials as they travel between the agent, the gateway and
// the panel: the agent id (the X-Zarn-Agent-ID header of a control
// connection, the agent_id member of the gateway's messages and of the
// agent's configuration) and the agent secret (the bearer secret of a
// control connection, agent_secret in the agent's configuration).
//
//   if (!wire::ValidAgentId(config.agent_id)) ...          // refuse
//   if (!wire::ValidAgentSecret(config.agent_secret)) ...  // refuse
#pragma once

#include <cstddef>
#include <string_view>

namespace zarn::wire {

inline constexpr size_t kMinAgentSecretBytes = 32;
inline constexpr size_t kMaxAgentSecretBytes = 256;

// True when `agent_id` matches ^[1-9][0-9]{0,18}$ (a positive decimal that
// fits a signed 64-bit integer's digit count, no leading zero).
bool ValidAgentId(std::string_view agent_id);

// True when `secret` is kMinAgentSecretBytes..kMaxAgentSecretBytes bytes,
// each a printable ASCII character other than space (0x21..0x7E).
bool ValidAgentSecret(std::string_view secret);

}  // namespace zarn::wire
