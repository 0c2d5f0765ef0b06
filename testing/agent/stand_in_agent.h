// StandInAgent: the agent's side of the control channel for the gateway's
// tests. It dials /agent/connect as an agent does (X-Zarn-Agent-ID, a bearer
// secret, the one subprotocol "zarn-agent-control.v3", no Origin), answers
// `request` messages through a responder the test sets, records every other
// message of the gateway, and can send anything, well-formed or not.
//
//   Result<std::unique_ptr<StandInAgent>> agent =
//       StandInAgent::Connect({.port = port, .agent_id = "7", .secret = kAgentSecret});
//   (*agent)->SetResponder([](const AgentRequest& request) { return AgentReply{202, R"({"status":"dispatching"})"}; });
//   (*agent)->Send(CompletionMessage("event-0001"));
//   Result<std::string> answer = (*agent)->NextGatewayMessage();  // {"type":"completion_ack",...}
//   (*agent)->WaitClosed();  (*agent)->close_code() == 1008
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "testing/agent/websocket_client.h"

namespace zarn::testing {

inline constexpr std::string_view kAgentControlSubprotocol = "zarn-agent-control.v3";

struct AgentRequest {
  std::string id;
  std::string text;  // the whole message as received
};

struct AgentReply {
  int status = 200;
  std::string body;  // JSON text, sent as the `body` string
};

// nullopt: do not answer (the test may answer later with Respond).
using AgentResponder = std::function<std::optional<AgentReply>(const AgentRequest& request)>;

// How the agent handles `console_open`: it dials /agent/console with
// X-Zarn-Agent-ID and the subprotocol "zarn-agent-console.<session_token>"
// and answers the message; the reverse console then echoes every binary
// message back, or, with `vnc_port`, first connects to 127.0.0.1:vnc_port
// and bridges the reverse console to that TCP connection as the agent does
// (bytes read 32768 at a time, each sent as one binary message).
struct ConsoleBehaviour {
  bool enabled = false;
  uint16_t vnc_port = 0;
  int status = 200;               // the answer's status
  bool dial = true;               // open the reverse console at all
  bool answer_before_dial = false;
  std::string agent_id_override{};  // dial with another agent id
};

class StandInAgent {
 public:
  struct Options {
    uint16_t port = 0;
    std::string agent_id;
    std::string secret;
    std::vector<std::string> subprotocols{std::string(kAgentControlSubprotocol)};
    TestHeaders extra_headers{};
  };

  // The handshake; a refused upgrade gives an error and sets
  // `refused_status`.
  static Result<std::unique_ptr<StandInAgent>> Connect(const Options& options, int* refused_status = nullptr,
                                                       std::string* refused_body = nullptr);
  ~StandInAgent();

  void SetResponder(AgentResponder responder);
  void SetConsoleBehaviour(ConsoleBehaviour behaviour);
  // Reverse consoles opened so far.
  size_t ConsolesOpened();
  // The `console_open` messages received.
  std::vector<std::string> ConsoleOpens();

  // A `response` message {"type","id","status","body"} as the agent writes it.
  static std::string ResponseMessage(std::string_view id, int status, std::string_view body);
  // A valid `completion` of a succeeded operation with event id `id`.
  static std::string CompletionMessage(std::string_view id, std::string_view operation_id = "operation-0001");

  Result<void> Respond(std::string_view id, int status, std::string_view body);
  Result<void> Send(std::string_view text);
  Result<void> SendBinary(std::string_view bytes);

  // The requests received so far.
  std::vector<AgentRequest> Requests();
  // Waits until at least `count` requests have arrived.
  bool WaitForRequests(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The next message of the gateway that is not a `request`, in order.
  Result<std::string> NextGatewayMessage(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Waits until the gateway has ended the connection.
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool closed();
  uint16_t close_code();
  std::string close_reason();

  // Ends the connection from the agent's side at once.
  void Drop();

 private:
  StandInAgent(std::unique_ptr<TestWebSocket> socket, Options options);
  void ReadLoop();
  void OpenConsole(const std::string& id, const std::string& session_id, const std::string& token);

  std::unique_ptr<TestWebSocket> socket_;
  const Options options_;
  std::mutex send_mutex_;

  std::mutex mutex_;
  std::condition_variable changed_;
  AgentResponder responder_;                   // under mutex_
  std::vector<AgentRequest> requests_;         // under mutex_
  std::deque<std::string> gateway_messages_;   // under mutex_
  bool closed_ = false;                        // under mutex_
  uint16_t close_code_ = 0;                    // under mutex_
  std::string close_reason_;                   // under mutex_
  ConsoleBehaviour console_;                   // under mutex_
  std::vector<std::string> console_opens_;     // under mutex_
  size_t consoles_opened_ = 0;                 // under mutex_
  std::vector<std::shared_ptr<TestWebSocket>> consoles_;  // under mutex_
  std::vector<std::thread> console_threads_;   // under mutex_
  std::thread reader_;
};

}  // namespace zarn::testing
