// The agent's control client against the real gateway binary, end to end:
//
//   panel (this test) --POST /internal/agent/request--> gateway :8001
//   agent Client --wss--> nginx (test CA) --> gateway /agent/connect
//   gateway --agent-auth, operation-completion, session-introspection--> stand-in panel
//   browser (this test) --wss--> nginx --> gateway /engine-console --> agent reverse console
//
// The agent side is the real Client with an in-test request API that
// verifies the panel's signature on every request, an in-memory completion
// outbox and the real console broker.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "agent/auth/actor.h"
#include "agent/auth/authenticator.h"
#include "agent/auth/nonce_store.h"
#include "agent/control/client.h"
#include "agent/control/memory_outbox_test_support.h"
#include "agent/operation/completion.h"
#include "base/crypto/random.h"
#include "base/encoding/base64url.h"
#include "base/encoding/hex.h"
#include "base/json/writer.h"
#include "base/log/log.h"
#include "base/time/time.h"
#include "testing/agent/signed_requests.h"
#include "testing/gateway/real_gateway.h"
#include "testing/panel/panel_process.h"
#include "testing/panel/trusted_certificates.h"
#include "wire/signing.h"

namespace zarn::control {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using zarn::testing::ChildProcess;
using zarn::testing::HttpBody;
using zarn::testing::HttpExchange;
using zarn::testing::HttpHeader;
using zarn::testing::HttpStatus;
using zarn::testing::JsonQuoted;
using zarn::testing::kGatewayPort;
using zarn::testing::SignedHeaders;

// Other tests run gateways on the same fixed port with credentials of their
// own; these differ, so that no agent or panel of one test is ever accepted
// by the gateway of another.
const std::string kPanelSecret = "e2e-panel-secret-9f3a61c2d8b04e7aa51c";
const std::string kAgentSecret = "e2e-agent-secret-4b7d20e9c1f85a36d0ee";
const std::string kAgentId = "41";
constexpr auto kWait = 15s;

// An inner request as the panel builds it for the agent: signed with the
// agent's secret for a user, forwarded by the gateway unchanged.
struct AgentRequest {
  std::string id;
  std::string method = "POST";
  std::string target = "/v1/vms?dry_run=1";
  std::string body = R"({"name":"vm-1"})";
  wire::HeaderList extra_headers = {{"Content-Type", "application/json"}};
  std::string secret = kAgentSecret;

  // The envelope of POST /internal/agent/request. Signing happens here, so
  // every call gives a fresh inner nonce.
  std::string Envelope() const {
    auth::Actor actor{.user_id = 5, .can_manage = true, .operation_id = "operation-" + id};
    wire::HeaderList headers = SignedHeaders(method, target, body, secret, auth::EncodeActorHeader(actor));
    headers.insert(headers.end(), extra_headers.begin(), extra_headers.end());
    std::string header_object = "{";
    for (const auto& [name, value] : headers) {
      if (header_object.size() > 1) header_object += ",";
      header_object += JsonQuoted(name) + ":" + JsonQuoted(value);
    }
    header_object += "}";
    return R"({"agent_id":)" + JsonQuoted(kAgentId) + R"(,"type":"request","id":)" + JsonQuoted(id) +
           R"(,"method":)" + JsonQuoted(method) + R"(,"request_target":)" + JsonQuoted(target) + R"(,"body":)" +
           JsonQuoted(body) + R"(,"headers":)" + header_object + "}";
  }
};

// POST /internal/agent/request as the panel calls it: straight to the
// gateway's loopback listener, signed with the panel's shared secret as the
// panel service.
std::string PostAsPanel(const std::string& envelope) {
  const std::string target = "/internal/agent/request";
  const std::string actor = Base64UrlEncode(R"({"service":"php-panel"})");
  std::string raw = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:8001\r\nConnection: close\r\n"
                    "Content-Type: application/json\r\nAccept: application/json\r\n";
  for (const auto& [name, value] : SignedHeaders("POST", target, envelope, kPanelSecret, actor)) {
    raw += name + ": " + value + "\r\n";
  }
  raw += "Content-Length: " + std::to_string(envelope.size()) + "\r\n\r\n" + envelope;
  return HttpExchange(kGatewayPort, raw, kWait);
}

// The agent's request API for this test: verifies the signed headers with
// the agent's real authenticator and answers 202 with an operation document.
class SignedRequestApi : public RequestApi {
 public:
  SignedRequestApi()
      : authenticator_(auth::Authenticator::NewWithNonceStore(kAgentSecret, 300s, 600s, nonces_).value()) {}

  ApiResponse Serve(const Context&, const ApiRequest& request) override {
    wire::RequestHead head{request.method, request.url, request.headers};
    Result<auth::Actor> actor = authenticator_->Authenticate(head, request.body);
    if (!actor) {
      return ApiResponse{401,
                         {},
                         R"({"error":{"code":"unauthorized","message":)" + JsonQuoted(actor.error().message()) +
                             R"(,"retryable":false}})" "\n"};
    }
    std::lock_guard lock(mu_);
    served_.push_back(request);
    return ApiResponse{202, {},
                       R"({"operation_id":)" + JsonQuoted(actor->operation_id) +
                           R"(,"status":"dispatching","target":)" + JsonQuoted(request.request_uri) + "}\n"};
  }

  std::vector<ApiRequest> Served() {
    std::lock_guard lock(mu_);
    return served_;
  }

 private:
  auth::InMemoryNonceStore nonces_;
  std::unique_ptr<auth::Authenticator> authenticator_;
  std::mutex mu_;
  std::vector<ApiRequest> served_;
};

// An in-memory outbox with 30 s leases on an injected clock.
using control::testing::MemoryOutbox;

operation::CompletionReceipt Receipt(const std::string& operation_id, const std::string& status) {
  operation::CompletionReceipt receipt;
  receipt.event_id = operation::CompletionEventID(operation_id);
  receipt.operation_id = operation_id;
  receipt.action = "create-vm";
  receipt.resource_id = "6f1c2f44-5d9c-4d3c-8c7a-1b2c3d4e5f60";
  receipt.request_fingerprint = std::string(64, 'a');
  receipt.status = status;
  if (status == "succeeded") {
    receipt.result.text = R"({"vm":{"state":"running"}})";
  } else {
    receipt.error_code = "result_unconfirmed";
    receipt.effect_may_have_applied = true;
  }
  return receipt;
}

template <class Predicate>
bool Eventually(Predicate done, std::chrono::milliseconds timeout = kWait) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// A loopback TCP server that greets like a VNC server and then echoes what
// it reads, for one connection at a time; it records when a connection
// ended.
class EchoConsole {
 public:
  EchoConsole() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(listener_, 4) == 0 &&
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
    thread_ = std::thread([this] { Serve(); });
  }
  ~EchoConsole() {
    stopping_ = true;
    thread_.join();
    ::close(listener_);
  }

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int connections_ended() const { return connections_ended_; }

 private:
  // Waits for `fd` to be readable, giving up every 100 ms to look at
  // stopping_; false once the test is over.
  bool WaitReadable(int fd) {
    while (!stopping_) {
      pollfd poll_fd{fd, POLLIN, 0};
      if (::poll(&poll_fd, 1, 100) > 0) return true;
    }
    return false;
  }

  void Serve() {
    while (WaitReadable(listener_)) {
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      (void)!::send(connection, "RFB 003.008\n", 12, MSG_NOSIGNAL);
      char buffer[4096];
      while (WaitReadable(connection)) {
        const ssize_t count = ::read(connection, buffer, sizeof buffer);
        if (count <= 0) break;
        (void)!::send(connection, buffer, static_cast<size_t>(count), MSG_NOSIGNAL);
      }
      ::close(connection);
      ++connections_ended_;
    }
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_ended_{0};
  std::thread thread_;
};

class ControlE2eTest : public zarn::testing::TrustedCertificatesTest {
 protected:
  void SetUp() override {
    if (::access(zarn::testing::kNginxBinary, X_OK) != 0) GTEST_SKIP() << "nginx is not installed";
    char pattern[] = "/tmp/zarn-control-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    directory_ = pattern;
    log_file_ = std::tmpfile();
    SetLogDescriptorForTesting(fileno(log_file_));

    Result<std::unique_ptr<zarn::testing::StandInPanel>> panel =
        zarn::testing::StandInPanel::Start({.secret = kPanelSecret});
    ASSERT_TRUE(panel.has_value()) << panel.error().message();
    panel_ = std::move(*panel);
    ASSERT_TRUE(panel_->Configure(R"({"agents":{)" + JsonQuoted(kAgentId) + ":" + JsonQuoted(kAgentSecret) + "}}"));
    StartGateway();
    Result<std::unique_ptr<zarn::testing::TlsFrontEnd>> front =
        zarn::testing::TlsFrontEnd::Start(directory_, *certificates_);
    ASSERT_TRUE(front.has_value()) << front.error().message();
    front_ = std::move(*front);
  }

  void TearDown() override {
    cancel_run_();
    if (runner_.joinable()) runner_.join();
    if (gateway_) {
      EXPECT_EQ(gateway_->Output().find("Sanitizer"), std::string::npos) << gateway_->Output();
    }
    gateway_.reset();
    front_.reset();
    panel_.reset();
    if (log_file_ != nullptr) {
      SetLogDescriptorForTesting(-1);
      std::fclose(log_file_);
    }
    if (!directory_.empty()) std::filesystem::remove_all(directory_);
  }

  void StartGateway() {
    Result<std::unique_ptr<ChildProcess>> gateway = zarn::testing::StartGatewayBinary(
        {.binary = ZARN_GATEWAY_BINARY, .directory = directory_, .panel_base_url = panel_->Url(""),
         .panel_secret = kPanelSecret});
    ASSERT_TRUE(gateway.has_value()) << gateway.error().message();
    gateway_ = std::move(*gateway);
  }

  void StartAgent() {
    Result<std::shared_ptr<Client>> client = NewClient({
        .panel_url = front_->Origin(),
        .agent_id = kAgentId,
        .agent_secret = kAgentSecret,
        .handler = api_,
        .console = broker_,
        .max_body_bytes = 65536,
        .operation_timeout = 30s,
        .completion_outboxes = {outbox_},
    });
    ASSERT_TRUE(client.has_value()) << client.error().message();
    ClientTimings timings;
    timings.redial_delay = 200ms;
    timings.completion_idle_tick = 200ms;
    (*client)->SetTimingsForTesting(timings);
    runner_ = std::thread([client = *client, ctx = run_ctx_] { client->Run(ctx); });
  }

  // Posts the request until the gateway has the agent's session (a refusal
  // "not_dispatched" means the agent never saw it), and returns the answer.
  std::string PostOnceConnected(const AgentRequest& request) {
    std::string answer;
    Eventually([&] {
      answer = PostAsPanel(request.Envelope());
      return !(HttpStatus(answer) == 502 && HttpBody(answer).find("not_dispatched") != std::string::npos);
    });
    return answer;
  }

  std::string AgentLog() {
    std::fflush(log_file_);
    std::string text;
    char buffer[4096];
    off_t offset = 0;
    while (true) {
      const ssize_t count = ::pread(fileno(log_file_), buffer, sizeof buffer, offset);
      if (count <= 0) break;
      text.append(buffer, static_cast<size_t>(count));
      offset += count;
    }
    return text;
  }

  std::vector<zarn::testing::PanelCall> PanelCalls(std::string_view endpoint) {
    std::vector<zarn::testing::PanelCall> matching;
    Result<std::vector<zarn::testing::PanelCall>> calls = panel_->Calls();
    if (!calls) return matching;
    for (zarn::testing::PanelCall& call : *calls) {
      if (call.endpoint == endpoint) matching.push_back(std::move(call));
    }
    return matching;
  }

  std::string directory_;
  std::FILE* log_file_ = nullptr;
  std::unique_ptr<zarn::testing::StandInPanel> panel_;
  std::unique_ptr<ChildProcess> gateway_;
  std::unique_ptr<zarn::testing::TlsFrontEnd> front_;

  FakeClock outbox_clock_{FromUnixSeconds(1'700'000'000)};
  std::shared_ptr<SignedRequestApi> api_ = std::make_shared<SignedRequestApi>();
  std::shared_ptr<MemoryOutbox> outbox_ = std::make_shared<MemoryOutbox>(outbox_clock_);
  std::shared_ptr<console::Broker> broker_ = std::make_shared<console::Broker>(SystemClock(), net::ConsoleDialer());
  CancelableContext run_ = WithCancel(Background());
  Context run_ctx_ = run_.context;
  CancelFunc cancel_run_ = run_.cancel;
  std::thread runner_;
};

TEST_F(ControlE2eTest, PanelRequestReachesTheAgentAndItsAnswerComesBack) {
  StartAgent();
  AgentRequest request{.id = "request-0001"};
  const std::string answer = PostOnceConnected(request);

  // The agent's request API saw the panel's request as signed, and the
  // panel gets its status and body bytes unchanged.
  ASSERT_EQ(HttpStatus(answer), 202) << answer;
  EXPECT_EQ(HttpBody(answer),
            R"({"operation_id":"operation-request-0001","status":"dispatching","target":"/v1/vms?dry_run=1"})" "\n");
  EXPECT_EQ(HttpHeader(answer, "Content-Type"), "application/json; charset=utf-8");
  std::vector<ApiRequest> served = api_->Served();
  ASSERT_EQ(served.size(), 1u);
  EXPECT_EQ(served[0].method, "POST");
  EXPECT_EQ(served[0].request_uri, "/v1/vms?dry_run=1");
  EXPECT_EQ(served[0].body, R"({"name":"vm-1"})");

  // The agent was authenticated through the panel when it connected and
  // again before the dispatch.
  std::vector<zarn::testing::PanelCall> auth_calls = PanelCalls("agent-auth");
  ASSERT_GE(auth_calls.size(), 2u);
  for (const zarn::testing::PanelCall& call : auth_calls) {
    EXPECT_TRUE(call.verified) << call.reason;
    EXPECT_EQ(call.body, R"({"agent_id":"41","agent_secret":")" + kAgentSecret + R"("})");
  }

  // Refusals travel back the same way, with the agent's own error documents.
  struct Refusal {
    const char* name;
    AgentRequest request;
    int status;
    std::string body;
  };
  const Refusal refusals[] = {
      {"header outside the signed set",
       {.id = "request-0002", .extra_headers = {{"X-Debug", "1"}}},
       400,
       R"({"error":{"code":"invalid_control_request","dispatch_state":"not_dispatched",)"
       R"("message":"Agent control request was not dispatched","retryable":false}})"},
      {"signed with another secret",
       {.id = "request-0003", .secret = std::string(40, 'x')},
       401,
       R"({"error":{"code":"unauthorized","message":"unauthorized","retryable":false}})" "\n"},
  };
  for (const Refusal& refusal : refusals) {
    const std::string refused = PostAsPanel(refusal.request.Envelope());
    EXPECT_EQ(HttpStatus(refused), refusal.status) << refusal.name << "\n" << refused;
    EXPECT_EQ(HttpBody(refused), refusal.body) << refusal.name;
  }
  EXPECT_EQ(api_->Served().size(), 1u);
  // The session stayed up through the refusals.
  EXPECT_EQ(HttpStatus(PostAsPanel(AgentRequest{.id = "request-0004"}.Envelope())), 202);
  EXPECT_THAT(AgentLog(), ::testing::Not(HasSubstr("Agent control connection closed")));
}

TEST_F(ControlE2eTest, CompletionIsRelayedToThePanelAndAcknowledged) {
  StartAgent();
  ASSERT_EQ(HttpStatus(PostOnceConnected(AgentRequest{.id = "request-0001"})), 202);

  const operation::CompletionReceipt succeeded = Receipt("operation-0001", "succeeded");
  outbox_->Add(succeeded);
  ASSERT_TRUE(Eventually([&] { return outbox_->Acknowledged(succeeded.event_id); }));
  std::vector<zarn::testing::PanelCall> deliveries = PanelCalls("operation-completion");
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_TRUE(deliveries[0].verified) << deliveries[0].reason;
  EXPECT_EQ(deliveries[0].body,
            R"({"type":"completion","id":")" + succeeded.event_id +
                R"(","agent_id":"41","operation_id":"operation-0001","action":"create-vm",)"
                R"("resource_id":"6f1c2f44-5d9c-4d3c-8c7a-1b2c3d4e5f60","request_fingerprint":")" +
                std::string(64, 'a') +
                R"(","status":"succeeded","effect_may_have_applied":false,"safe_to_resubmit":false,)"
                R"("error_code":"","result":{"vm":{"state":"running"}}})");
  const std::string ids = "operation_id=operation-0001 event_id=" + succeeded.event_id + "\n";
  EXPECT_TRUE(gateway_->WaitForOutput("completion_delivery phase=gateway_ack_sent " + ids, kWait));
  EXPECT_TRUE(Eventually([&] {
    return AgentLog().find("completion_delivery phase=agent_ack_received " + ids) != std::string::npos;
  }));
  EXPECT_THAT(AgentLog(), HasSubstr("completion_delivery phase=agent_sent " + ids));

  // A panel that does not accept: the gateway answers completion_retry, the
  // outbox keeps the completion, and it goes out again once its lease has
  // passed.
  ASSERT_TRUE(panel_->Configure(R"({"accepted":false})"));
  const operation::CompletionReceipt failed = Receipt("operation-0002", "failed");
  outbox_->Add(failed);
  const std::string failed_ids = "operation_id=operation-0002 event_id=" + failed.event_id + "\n";
  EXPECT_TRUE(gateway_->WaitForOutput("completion_delivery phase=gateway_retry_sent " + failed_ids, kWait));
  EXPECT_TRUE(Eventually([&] {
    return AgentLog().find("completion_delivery phase=agent_retry_received " + failed_ids) != std::string::npos;
  }));
  EXPECT_FALSE(outbox_->Acknowledged(failed.event_id));
  ASSERT_TRUE(panel_->Configure(R"({"accepted":true})"));
  std::this_thread::sleep_for(500ms);  // several idle ticks: the lease holds it back
  EXPECT_EQ(PanelCalls("operation-completion").size(), 2u);
  outbox_clock_.Advance(31s);
  ASSERT_TRUE(Eventually([&] { return outbox_->Acknowledged(failed.event_id); }));
  deliveries = PanelCalls("operation-completion");
  ASSERT_EQ(deliveries.size(), 3u);
  EXPECT_THAT(deliveries[2].body, HasSubstr(R"("status":"failed","effect_may_have_applied":true,)"
                                            R"("safe_to_resubmit":false,"error_code":"result_unconfirmed","result":null})"));
  EXPECT_THAT(AgentLog(), ::testing::Not(HasSubstr("Agent control connection closed")));
}

TEST_F(ControlE2eTest, BrowserConsoleIsRelayedThroughTheAgentsReverseConsole) {
  EchoConsole vnc;
  Result<console::Ticket> agent_ticket = broker_->Issue(vnc.Address());
  ASSERT_TRUE(agent_ticket.has_value()) << agent_ticket.error().message();
  const std::string browser_ticket(43, 'b');
  ASSERT_TRUE(panel_->Configure(R"({"sessions":{")" + browser_ticket + R"(":{"connection_id":")" +
                                std::string(40, 'c') + R"(","agent_id":"41","agent_ticket":")" +
                                agent_ticket->ticket + R"(","agent_expires_at":")" +
                                FormatRfc3339(agent_ticket->expires_at) + R"("}}})"));
  StartAgent();
  ASSERT_EQ(HttpStatus(PostOnceConnected(AgentRequest{.id = "request-0001"})), 202);

  // The browser, through the front end of the panel's origin.
  net::WebSocketDialer browser_dialer;
  const net::WebSocketDialOptions browser{.url = "wss://127.0.0.1:" + std::to_string(front_->port()) + "/engine-console",
                                          .headers = {{"Origin", front_->Origin()}},
                                          .subprotocol = "cloud-ticket." + browser_ticket,
                                          .read_limit = 1 << 20};
  auto [ctx, cancel] = WithTimeout(Background(), kWait);
  Result<std::shared_ptr<net::WebSocket>> opened = browser_dialer.Dial(ctx, browser);
  ASSERT_TRUE(opened.has_value()) << opened.error().message() << "\n" << gateway_->Output();
  std::shared_ptr<net::WebSocket> console_socket = *opened;
  Result<console::Message> greeting = console_socket->ReadMessage(ctx);
  ASSERT_TRUE(greeting.has_value()) << greeting.error().message();
  EXPECT_EQ(greeting->kind, console::MessageKind::kBinary);
  EXPECT_EQ(greeting->payload, "RFB 003.008\n");
  const std::string request(std::string("\x03\x00\x00\x00\x00\x00\x04\x00\x03\x00", 10));
  ASSERT_TRUE(console_socket->WriteMessage(ctx, console::MessageKind::kBinary, request));
  std::string echoed;
  while (echoed.size() < request.size()) {
    Result<console::Message> bytes = console_socket->ReadMessage(ctx);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
    echoed += bytes->payload;
  }
  EXPECT_EQ(echoed, request);

  // The browser leaves: the relay ends on every hop down to the VM's server.
  console_socket->Drop();
  EXPECT_TRUE(Eventually([&] { return vnc.connections_ended() == 1; }));

  // The agent's ticket was used up: the same console again is refused by the
  // agent, and the browser is refused by the gateway.
  Result<std::shared_ptr<net::WebSocket>> again = browser_dialer.Dial(ctx, browser);
  ASSERT_FALSE(again.has_value());
  EXPECT_THAT(again.error().message(), HasSubstr("502"));  // "console host unavailable"
  std::vector<zarn::testing::PanelCall> introspections = PanelCalls("session-introspection");
  EXPECT_EQ(introspections.size(), 2u);
  cancel();
  EXPECT_EQ(vnc.connections_ended(), 1);
  // Both openings went through the control session, which stayed up.
  EXPECT_EQ(HttpStatus(PostAsPanel(AgentRequest{.id = "request-0002"}.Envelope())), 202);
  EXPECT_THAT(AgentLog(), ::testing::Not(HasSubstr("Agent control connection closed")));
}

TEST_F(ControlE2eTest, AgentRedialsWhenTheGatewayRestarts) {
  StartAgent();
  ASSERT_EQ(HttpStatus(PostOnceConnected(AgentRequest{.id = "request-0001"})), 202);

  gateway_->Signal(SIGTERM);
  ASSERT_EQ(gateway_->WaitExit(15s), 0) << gateway_->Output();
  EXPECT_EQ(gateway_->Output().find("Sanitizer"), std::string::npos) << gateway_->Output();
  EXPECT_TRUE(Eventually([&] {
    const std::string log = AgentLog();
    return log.find("Agent control connection closed: read panel control message: ") != std::string::npos &&
           log.find("; retrying in 200ms\n") != std::string::npos;
  })) << AgentLog();
  // A completion that becomes due while no gateway runs goes out on the
  // next session.
  const operation::CompletionReceipt succeeded = Receipt("operation-0001", "succeeded");
  outbox_->Add(succeeded);

  StartGateway();
  EXPECT_EQ(HttpStatus(PostOnceConnected(AgentRequest{.id = "request-0002"})), 202);
  EXPECT_TRUE(Eventually([&] { return outbox_->Acknowledged(succeeded.event_id); }));
  EXPECT_EQ(api_->Served().size(), 2u);
}

}  // namespace
}  // namespace zarn::control
