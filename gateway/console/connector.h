// ReverseConsoleConnector: how the browser console relay reaches an agent's
// reverse console. The agent registry implements it (OpenConsole of
// gateway/agent/registry.h).
#pragma once

#include <memory>
#include <string_view>

#include "base/context/context.h"
#include "base/error.h"
#include "gateway/internal/server/websocket.h"

namespace zarn::gateway::console {

class ReverseConsoleConnector {
 public:
  virtual ~ReverseConsoleConnector() = default;

  // Asks the agent to open the console of `session_id` with its console
  // ticket `agent_ticket` and gives the agent's reverse WebSocket once the
  // agent has answered with a 2xx status and connected. On error nothing of
  // the opening is left behind.
  virtual Result<std::unique_ptr<server::WebSocket>> OpenConsole(const Context& ctx, std::string_view agent_id,
                                                                 std::string_view agent_ticket,
                                                                 std::string_view session_id) = 0;
};

}  // namespace zarn::gateway::console
