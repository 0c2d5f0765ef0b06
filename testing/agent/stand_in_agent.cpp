/*
 * Plays an agent's side of the gateway's control channel for tests. A reader thread takes each
 * incoming message and sorts it by its "type": requests are recorded and perhaps answered by a
 * responder, console openings get a thread of their own, and everything else is queued for the
 * test to take. A console thread dials the gateway back on a second WebSocket and carries bytes to
 * and from a local VNC server, or echoes them. State shared between the threads and the test is
 * under one mutex, with a condition variable for the waiting calls, while sends on the control
 * channel have their own mutex.
 */
#include "testing/agent/stand_in_agent.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/json/tree.h"
#include "base/json/binding.h"
#include "base/json/writer.h"
#include "wire/completion.h"

namespace zarn::testing {

// A blocking TCP connection to a loopback port (the VNC server).
class TcpBridge {
 public:
  // Gives null when the socket or the connection fails, with the descriptor already closed;
  // otherwise the bridge owns the descriptor until its last holder lets go.
  static std::shared_ptr<TcpBridge> Connect(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      if (fd >= 0) ::close(fd);
      return nullptr;
    }
    return std::make_shared<TcpBridge>(fd);
  }
  explicit TcpBridge(int fd) : fd_(fd) {}
  ~TcpBridge() { ::close(fd_); }

  // Takes whatever has arrived, at most 32768 bytes, and cuts `chunk` to that size. On false (end
  // of stream or an error) `chunk` is left at full size and holds no received data.
  bool Read(std::string& chunk) {
    chunk.resize(32768);
    const ssize_t read = ::recv(fd_, chunk.data(), chunk.size(), 0);
    if (read <= 0) return false;
    chunk.resize(static_cast<size_t>(read));
    return true;
  }
  bool Write(std::string_view bytes) {
    while (!bytes.empty()) {
      // send may take only part of the bytes: of 10 it might take 4, and the next round sends the
      // other 6. MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE
      // that would end the test process.
      const ssize_t written = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (written <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(written));
    }
    return true;
  }
  // Shuts down without closing, so a thread blocked in recv on this socket wakes up while the
  // descriptor stays reserved. It is closed only by the destructor, once no thread holds the
  // bridge.
  void Close() { ::shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_;
};

Result<std::unique_ptr<StandInAgent>> StandInAgent::Connect(const Options& options, int* refused_status,
                                                            std::string* refused_body) {
  TestConnectOptions connect;
  connect.port = options.port;
  connect.path = "/agent/connect";
  connect.subprotocols = options.subprotocols;
  connect.headers = {{"X-Zarn-Agent-ID", options.agent_id}, {"Authorization", "Bearer " + options.secret}};
  for (const auto& header : options.extra_headers) connect.headers.push_back(header);
  Result<std::unique_ptr<TestWebSocket>> socket = TestWebSocket::Connect(connect, refused_status, refused_body);
  if (!socket) return Fail(socket.error());
  return std::unique_ptr<StandInAgent>(new StandInAgent(std::move(*socket), options));
}

StandInAgent::StandInAgent(std::unique_ptr<TestWebSocket> socket, Options options)
    : socket_(std::move(socket)), options_(std::move(options)) {
  // Started in the body, when all members are constructed, because ReadLoop uses the mutex and the
  // queues at once.
  reader_ = std::thread([this] { ReadLoop(); });
}

StandInAgent::~StandInAgent() {
  // Ends the reader's pending Read. The reader is joined first, so that it can start no more
  // console threads while the loop below collects them.
  Drop();
  reader_.join();
  // A console thread may start another (an opening starts its echo), so
  // repeat until none is left.
  while (true) {
    std::vector<std::thread> threads;
    {
      // Held only to take the threads over, not while joining: an OpenConsole thread needs this
      // mutex to finish. If the first round joins an opener that has just added a console, the
      // second round drops that console and joins its threads.
      std::lock_guard lock(mutex_);
      for (const std::shared_ptr<TestWebSocket>& console : consoles_) console->Drop();
      threads = std::move(console_threads_);
      console_threads_.clear();
    }
    if (threads.empty()) break;
    for (std::thread& thread : threads) thread.join();
  }
}

void StandInAgent::SetConsoleBehaviour(ConsoleBehaviour behaviour) {
  std::lock_guard lock(mutex_);
  console_ = std::move(behaviour);
}

size_t StandInAgent::ConsolesOpened() {
  std::lock_guard lock(mutex_);
  return consoles_opened_;
}

std::vector<std::string> StandInAgent::ConsoleOpens() {
  std::lock_guard lock(mutex_);
  return console_opens_;
}

// Runs on a console thread. The VNC server is connected first, so its failure is answered with 502
// and the gateway is never dialled. Otherwise one answer is sent, before or after the dial as the
// behaviour says, with the behaviour's status whatever became of the dial.
void StandInAgent::OpenConsole(const std::string& id, const std::string& session_id, const std::string& token) {
  ConsoleBehaviour behaviour;
  {
    std::lock_guard lock(mutex_);
    // A copy, so that the mutex is not held during the blocking connects and sends below, and a
    // later SetConsoleBehaviour affects only later openings.
    behaviour = console_;
  }
  const std::string answer = R"({"session_id":")" + session_id + R"(","status":"connected"})";
  std::shared_ptr<TcpBridge> vnc;
  if (behaviour.vnc_port != 0) {
    vnc = TcpBridge::Connect(behaviour.vnc_port);
    if (!vnc) {
      (void)Respond(id, 502, R"({"error":{"code":"console_unavailable","message":"Agent control request failed","retryable":false}})");
      return;
    }
  }
  if (behaviour.answer_before_dial) (void)Respond(id, behaviour.status, answer);
  if (behaviour.dial) {
    TestConnectOptions connect;
    connect.port = options_.port;
    connect.path = "/agent/console";
    connect.subprotocols = {"zarn-agent-console." + token};
    const std::string agent_id =
        behaviour.agent_id_override.empty() ? options_.agent_id : behaviour.agent_id_override;
    connect.headers = {{"X-Zarn-Agent-ID", agent_id}, {"X-Zarn-Session-ID", session_id}};
    Result<std::unique_ptr<TestWebSocket>> console = TestWebSocket::Connect(connect);
    if (console) {
      std::shared_ptr<TestWebSocket> shared = std::move(*console);
      // Held to the end of this block, so the destructor sees the console and its threads together
      // and can drop the one before joining the others.
      std::lock_guard lock(mutex_);
      ++consoles_opened_;
      consoles_.push_back(shared);
      if (vnc) {
        // VNC server to browser: 32768 bytes at most per binary message.
        console_threads_.emplace_back([shared, vnc] {
          std::string chunk;
          while (vnc->Read(chunk) && shared->SendBinary(chunk)) {
          }
          vnc->Close();
          shared->Drop();
        });
      }
      // Browser to VNC server (or echo); a text message ends the console.
      console_threads_.emplace_back([shared, vnc] {
        while (true) {
          Result<TestMessage> message = shared->Read(std::chrono::hours(1));
          if (!message || !message->binary) break;
          const bool sent = vnc ? vnc->Write(message->data) : shared->SendBinary(message->data).has_value();
          if (!sent) break;
        }
        // Whichever direction ends first closes both sides, which also wakes the thread of the
        // other direction.
        if (vnc) vnc->Close();
        shared->Drop();
      });
      changed_.notify_all();
    }
  }
  if (!behaviour.answer_before_dial) (void)Respond(id, behaviour.status, answer);
}

void StandInAgent::SetResponder(AgentResponder responder) {
  std::lock_guard lock(mutex_);
  responder_ = std::move(responder);
}

// The body travels as a JSON string, not as a nested object: {"a":1} becomes "body":"{\"a\":1}".
std::string StandInAgent::ResponseMessage(std::string_view id, int status, std::string_view body) {
  std::string text;
  json::Writer out(text);
  out.BeginObject();
  out.Key("type");
  out.String("response");
  out.Key("id");
  out.String(id);
  out.Key("status");
  out.Int(status);
  out.Key("body");
  out.String(body);
  out.EndObject();
  return text;
}

std::string StandInAgent::CompletionMessage(std::string_view id, std::string_view operation_id) {
  const wire::Completion completion{
      .type = std::string(wire::kCompletionType),
      .id = std::string(id),
      .operation_id = std::string(operation_id),
      .action = "vm-create",
      .resource_id = "vm-1",
      .request_fingerprint = std::string(64, 'a'),
      .status = "succeeded",
      .effect_may_have_applied = false,
      .safe_to_resubmit = false,
      .error_code = "",
      .result = json::RawValue{"null"},
  };
  // Only strings, booleans and the literal null: always encodes.
  return json::Encode(completion).value();
}

Result<void> StandInAgent::Respond(std::string_view id, int status, std::string_view body) {
  return Send(ResponseMessage(id, status, body));
}

Result<void> StandInAgent::Send(std::string_view text) {
  // The reader, console threads and the test may all send, so this keeps to one send at a time. It
  // is separate from mutex_ so that a slow send does not block access to the recorded state.
  std::lock_guard lock(send_mutex_);
  return socket_->SendText(text);
}

Result<void> StandInAgent::SendBinary(std::string_view bytes) {
  std::lock_guard lock(send_mutex_);
  return socket_->SendBinary(bytes);
}

std::vector<AgentRequest> StandInAgent::Requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

// `count` is the total since the start, not the number of new requests: after two requests, a wait
// for 3 needs one more.
bool StandInAgent::WaitForRequests(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

Result<std::string> StandInAgent::NextGatewayMessage(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Messages queued before the connection closed are still handed out. With two queued, two calls
  // succeed after the close and the third fails without waiting.
  if (!changed_.wait_for(lock, timeout, [&] { return !gateway_messages_.empty() || closed_; }) ||
      gateway_messages_.empty()) {
    return Fail(NewError("no gateway message"));
  }
  std::string message = std::move(gateway_messages_.front());
  gateway_messages_.pop_front();
  return message;
}

bool StandInAgent::WaitClosed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return closed_; });
}

bool StandInAgent::closed() {
  std::lock_guard lock(mutex_);
  return closed_;
}

uint16_t StandInAgent::close_code() {
  std::lock_guard lock(mutex_);
  // Stored under the same lock as closed_, so it is final once WaitClosed has returned true.
  return close_code_;
}

std::string StandInAgent::close_reason() {
  std::lock_guard lock(mutex_);
  return close_reason_;
}

// Leaves closed_ alone; the reader sets it when its Read fails.
void StandInAgent::Drop() { socket_->Drop(); }

void StandInAgent::ReadLoop() {
  while (true) {
    Result<TestMessage> message = socket_->Read(std::chrono::hours(1));
    if (!message) {
      std::lock_guard lock(mutex_);
      closed_ = true;
      close_code_ = socket_->close_code();
      close_reason_ = socket_->close_reason();
      changed_.notify_all();
      return;
    }
    std::string type;
    std::string id;
    // Text that is not JSON, or has no string "type", leaves `type` empty and so ends up among the
    // gateway messages unchanged.
    if (Result<json::Value> value = json::ParseValue(message->data); value) {
      if (const json::Value* found = value->Find("type"); found && found->AsString()) type = *found->AsString();
      if (const json::Value* found = value->Find("id"); found && found->AsString()) id = *found->AsString();
    }
    if (type == "console_open") {
      std::string session_id;
      std::string token;
      if (Result<json::Value> value = json::ParseValue(message->data); value) {
        if (const json::Value* found = value->Find("session_id"); found && found->AsString()) session_id = *found->AsString();
        if (const json::Value* found = value->Find("session_token"); found && found->AsString()) token = *found->AsString();
      }
      bool enabled = false;
      {
        std::lock_guard lock(mutex_);
        // Recorded even when consoles are disabled, so a test can inspect an opening that nobody
        // answers.
        console_opens_.push_back(message->data);
        enabled = console_.enabled;
        changed_.notify_all();
      }
      if (enabled) {
        // Dial from a thread of its own so that this reader keeps reading.
        std::lock_guard lock(mutex_);
        console_threads_.emplace_back([this, id, session_id, token] { OpenConsole(id, session_id, token); });
      }
      continue;
    }
    if (type != "request") {
      std::lock_guard lock(mutex_);
      gateway_messages_.push_back(std::move(message->data));
      changed_.notify_all();
      continue;
    }
    AgentRequest request{id, std::move(message->data)};
    AgentResponder responder;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      // Copied here and called after the lock is released, so a responder may itself call methods
      // that take mutex_, such as Requests.
      responder = responder_;
      changed_.notify_all();
    }
    if (!responder) continue;
    // Runs on the reader thread, so a slow responder delays the messages behind it. Without a
    // reply nothing is sent, and the test can still answer later through Respond with the recorded
    // id.
    if (std::optional<AgentReply> reply = responder(request)) (void)Respond(request.id, reply->status, reply->body);
  }
}

}  // namespace zarn::testing
