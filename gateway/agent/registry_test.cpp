#include "gateway/agent/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "base/json/tree.h"
#include "gateway/agent/internal_request.h"
#include "gateway/internal/protocol/hmac.h"
#include "testing/agent/stand_in_agent.h"
#include "testing/agent/websocket_client.h"
#include "wire/signing.h"

namespace zarn::gateway::agent {
namespace {

using namespace std::chrono_literals;
using testing::StandInAgent;

// 40 bytes, above the 32 that NewRegistry demands. The registry and PostInternal both use it, so
// calls signed by the fixture pass the signature check.
const std::string kPanelSecret(40, 'p');
// Lies within the 32 to 256 bytes that AgentCredentials accepts and holds no blank, so tests can
// break it by adding a single character.
const std::string kAgentSecret = "agent-secret-0123456789-abcdefghijkl";  // 36 bytes

// The panel's answer to agent authentication, decided by the test.
class FakeAuthenticator : public ConnectionAuthenticator {
 public:
  // An unknown id and a wrong secret give the same error. Server threads call this while the test
  // thread may call Allow or Revoke, hence the lock around the lookup.
  Result<void> Authenticate(const Context&, std::string_view agent_id, std::string_view secret) override {
    // Counted before the lookup, so refused calls count too. Tests use the number to show whether
    // the panel was asked: 0 after refusals on form alone, 2 after one connect and one dispatch.
    ++calls;
    std::lock_guard lock(mutex);
    auto found = valid.find(std::string(agent_id));
    if (found == valid.end() || found->second != secret) return Fail(AgentAuthRejected());
    return {};
  }
  // A second call for the same id replaces its secret.
  void Allow(const std::string& agent_id, const std::string& secret) {
    std::lock_guard lock(mutex);
    valid[agent_id] = secret;
  }
  // Takes effect at the next Authenticate. A session that is already registered stays up until the
  // registry asks again, which it does before a dispatch.
  void Revoke(const std::string& agent_id) {
    std::lock_guard lock(mutex);
    valid.erase(agent_id);
  }

  std::atomic<int> calls{0};
  std::mutex mutex;
  std::map<std::string, std::string> valid;
};

// The panel's completion endpoint: accepts, refuses, or holds each
// delivery until released.
class FakeSink : public CompletionSink {
 public:
  // The id is recorded before the wait and before the verdict, so the list holds deliveries that
  // have begun, including those held, refused or cut off by their context.
  Result<void> Deliver(const Context& ctx, std::string_view, const wire::Completion& completion) override {
    std::unique_lock lock(mutex);
    delivered.push_back(completion.id);
    changed.notify_all();
    // The wait gives up the mutex, so several deliveries can be parked here at once and the test
    // can still read the list. The slot limit test depends on this, with eight parked together.
    changed.wait(lock, [&] { return !hold || ctx.Done(); });
    // An ended context wins over accept: a delivery whose time ran out reports the context's error
    // even if the sink would have taken it.
    if (ctx.Done()) return Fail(*ctx.Err());
    if (!accept) return Fail(CompletionRejected());
    return {};
  }
  // Wakes the parked deliveries together. hold stays false afterwards, so later deliveries pass
  // straight through until a test sets it again.
  void Release() {
    std::lock_guard lock(mutex);
    hold = false;
    changed.notify_all();
  }
  // count is the total since the sink was made, not since the last call. Gives false when 10
  // seconds pass without reaching it.
  bool WaitDelivered(size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return delivered.size() >= count; });
  }
  size_t DeliveredCount() {
    std::lock_guard lock(mutex);
    return delivered.size();
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> delivered;
  // Read after the wait in Deliver, so the value at release decides a held delivery, not the value
  // at its start.
  bool accept = true;
  bool hold = false;
};

// A registry behind a real server on a free loopback port.
class RegistryTest : public ::testing::Test {
 protected:
  // 870 s is the largest request time-out NewRegistry takes, so the deadline stays out of the way
  // in tests that hold requests open. The deadline test restarts the fixture with 300 ms instead.
  void SetUp() override { Start(870s); }

  // Builds new fakes, a new registry and then the server, with the routes added before it listens
  // so that the first connection finds them. A test that calls this again must first run TearDown
  // and replace router_, because the old routes are still in it.
  void Start(std::chrono::nanoseconds request_timeout) {
    authenticator_ = std::make_shared<FakeAuthenticator>();
    authenticator_->Allow("7", kAgentSecret);
    authenticator_->Allow("8", kAgentSecret);
    sink_ = std::make_shared<FakeSink>();
    Result<std::unique_ptr<Registry>> registry =
        NewRegistry(authenticator_, kPanelSecret, request_timeout, 5s, {sink_});
    ASSERT_TRUE(registry.has_value()) << registry.error().message();
    registry_ = std::move(*registry);
    // The handler reaches the registry through this and registry_, not through a captured pointer,
    // so registry_ must stay set for as long as the server can call it.
    router_.Handle("/agent/connect", [this](server::HttpRequest& request, server::ResponseWriter& writer) {
      registry_->ServeControl(request, writer);
    });
    router_.Handle("/internal/agent/request", [this](server::HttpRequest& request, server::ResponseWriter& writer) {
      registry_->ServeInternalRequest(request, writer);
    });
    Result<std::unique_ptr<server::HttpServer>> server = server::HttpServer::Listen({}, router_);
    ASSERT_TRUE(server.has_value()) << server.error().message();
    server_ = std::move(*server);
  }

  // ServeControl occupies its request thread for the whole session, so sessions are ended by Close
  // before the server is destroyed. registry_ itself is kept, so handlers that are still returning
  // find it alive. Tests that restart the fixture call this themselves, and it then runs a second
  // time at their end.
  void TearDown() override {
    agents_.clear();
    registry_->Close();
    server_.reset();
  }

  uint16_t port() const { return server_->port(); }

  // The pointer is borrowed from agents_ and holds until TearDown; growth of the vector moves the
  // owning pointers, not the agents. Success means the upgrade is complete, not that the session
  // is registered, so callers follow with WaitRegistered. Gives null when the connection was
  // refused.
  StandInAgent* ConnectAgent(const std::string& agent_id = "7") {
    Result<std::unique_ptr<StandInAgent>> agent =
        StandInAgent::Connect({.port = port(), .agent_id = agent_id, .secret = kAgentSecret});
    EXPECT_TRUE(agent.has_value()) << agent.error().message();
    if (!agent) return nullptr;
    agents_.push_back(std::move(*agent));
    return agents_.back().get();
  }

  // Waits until `agent_id` has a registered session (the upgrade completes
  // before the registration).
  bool WaitRegistered(const std::string& agent_id, bool registered = true) {
    // Polls for about 5 seconds at most (500 times 10 ms). With registered set to false it waits
    // for the session to disappear, which a test must do before it connects the same id again:
    // while the old entry is there, the newcomer is closed as a duplicate.
    for (int i = 0; i < 500; ++i) {
      if ((registry_->Get(agent_id) != nullptr) == registered) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // headers and body stay empty when the connection ends before a complete header block has
  // arrived.
  struct Answer {
    int status = 0;
    std::string headers;
    std::string body;
  };

  // One signed call of the panel to the internal endpoint.
  Answer PostInternal(const std::string& body, const protocol::Actor& actor = {.service = "php-panel"},
                      std::string nonce = "") {
    // A fresh nonce by default, because the gateway refuses one it has seen before. Calls with
    // equal bodies therefore still count as separate requests.
    if (nonce.empty()) nonce = *wire::RandomNonce();
    wire::RequestHead request{"POST", *wire::ParseRequestUri("/internal/agent/request"),
                              {{"Content-Type", "application/json"}}};
    // Sign adds its headers to request, and PostRaw sends them along. The body signed here must be
    // the very bytes that are posted.
    EXPECT_TRUE(protocol::Sign(request, body, kPanelSecret, nonce, actor, SystemClock().Now()).has_value());
    return PostRaw(request, body);
  }

  Answer PostRaw(const wire::RequestHead& request, const std::string& body,
                 std::chrono::milliseconds quiet = std::chrono::seconds(20)) {
    // The request line, Host, Connection and Content-Length are written here and are not part of
    // the signed head. Keeping this apart from signing lets a test send one signed head twice, or
    // with a different body.
    std::string raw = "POST /internal/agent/request HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (const auto& [name, value] : request.headers) raw += name + ": " + value + "\r\n";
    raw += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    std::string answer = testing::RawExchange(port(), raw, quiet);
    Answer parsed;
    parsed.status = testing::StatusOf(answer);
    // Splits at the first blank line. headers keeps the status line, and body is the remaining
    // bytes untouched, so comparisons against it are byte for byte.
    const size_t split = answer.find("\r\n\r\n");
    if (split != std::string::npos) {
      parsed.headers = answer.substr(0, split);
      parsed.body = answer.substr(split + 4);
    }
    return parsed;
  }

  // extra goes in just before the closing brace and needs its own leading comma: passing
  // ,"extra":1 yields a valid JSON object with one unknown field. The inner body is a JSON string
  // that itself contains JSON, and nothing passed in is escaped.
  static std::string Envelope(const std::string& id, const std::string& agent_id = "7",
                              const std::string& extra = "") {
    return R"({"agent_id":")" + agent_id + R"(","type":"request","id":")" + id +
           R"(","method":"POST","request_target":"/v1/vms","body":"{\"a\":1}","headers":{"X-Zarn-Nonce":"n"})" +
           extra + "}";
  }

  // The expected bytes of a refusal, with the keys in this order and a final newline.
  // dispatch_state appears when the request certainly did not reach the agent; without it the
  // panel must reckon that the agent may have received the request.
  static std::string ErrorDocument(std::string_view code, bool not_dispatched, std::string_view message) {
    return std::string(R"({"error":{"code":")") + std::string(code) + "\"" +
           (not_dispatched ? R"(,"dispatch_state":"not_dispatched")" : "") + R"(,"message":")" +
           std::string(message) + R"(","retryable":false}})" + "\n";
  }

  std::shared_ptr<FakeAuthenticator> authenticator_;
  std::shared_ptr<FakeSink> sink_;
  std::unique_ptr<Registry> registry_;
  server::Router router_;
  std::unique_ptr<server::HttpServer> server_;
  std::vector<std::unique_ptr<StandInAgent>> agents_;
};

// The values sit on both sides of each limit: 871 s fails and 870 s passes, 31 s fails and 30 s
// passes, 0 fails and 1 ns passes, and a 31-byte secret is one short.
TEST(NewRegistryTest, RefusesBadSettings) {
  auto authenticator = std::make_shared<FakeAuthenticator>();
  auto sink = std::make_shared<FakeSink>();
  struct Case {
    std::shared_ptr<ConnectionAuthenticator> authenticator;
    std::string secret;
    std::chrono::nanoseconds request_timeout;
    std::chrono::nanoseconds console_timeout;
    std::vector<std::shared_ptr<CompletionSink>> sinks;
    // Null means that the settings must be accepted.
    const Error* expected;
  };
  // The case with both a null authenticator and two sinks expects the settings error, which fixes
  // the order of the checks: settings first, then sinks.
  const Case cases[] = {
      {authenticator, kPanelSecret, 871s, 5s, {}, &InvalidRegistrySettings()},
      {authenticator, kPanelSecret, 0s, 5s, {}, &InvalidRegistrySettings()},
      {authenticator, kPanelSecret, 870s, 0s, {}, &InvalidRegistrySettings()},
      {authenticator, kPanelSecret, 870s, 31s, {}, &InvalidRegistrySettings()},
      {authenticator, std::string(31, 's'), 870s, 5s, {}, &InvalidRegistrySettings()},
      {nullptr, kPanelSecret, 870s, 5s, {}, &InvalidRegistrySettings()},
      {nullptr, kPanelSecret, 870s, 5s, {sink, sink}, &InvalidRegistrySettings()},
      {authenticator, kPanelSecret, 870s, 5s, {sink, sink}, &OnlyOneCompletionSink()},
      {authenticator, kPanelSecret, 870s, 5s, {nullptr}, &CompletionSinkIsNil()},
      {authenticator, kPanelSecret, 870s, 30s, {sink}, nullptr},
      {authenticator, kPanelSecret, 1ns, 1ns, {}, nullptr},
  };
  for (const Case& c : cases) {
    Result<std::unique_ptr<Registry>> registry =
        NewRegistry(c.authenticator, c.secret, c.request_timeout, c.console_timeout, c.sinks);
    if (c.expected == nullptr) {
      EXPECT_TRUE(registry.has_value());
    } else {
      ASSERT_FALSE(registry.has_value());
      EXPECT_TRUE(Is(registry.error(), *c.expected)) << registry.error().message();
    }
  }
}

TEST(AgentCredentialsTest, AcceptsOnlyOneWellFormedIdAndBearerSecret) {
  struct Case {
    wire::HeaderList headers;
    bool accepted;
  };
  // One byte under the minimum length.
  const std::string secret31(31, 's');
  // An id of 19 digits passes and one of 20 fails; a secret of 256 bytes passes and one of 257
  // fails. The secret with a blank inside is 47 bytes long, so its length is fine and the blank
  // alone must refuse it. Two blanks after Bearer leave a secret that starts with a blank.
  const Case cases[] = {
      {{{"X-Zarn-Agent-ID", "7"}, {"Authorization", "Bearer " + kAgentSecret}}, true},
      {{{"X-Zarn-Agent-ID", "1234567890123456789"}, {"Authorization", "Bearer " + std::string(256, 's')}}, true},
      {{{"X-Zarn-Agent-ID", "12345678901234567890"}, {"Authorization", "Bearer " + kAgentSecret}}, false},
      {{{"X-Zarn-Agent-ID", "7"}, {"Authorization", "Bearer " + std::string(257, 's')}}, false},
      {{{"X-Zarn-Agent-ID", "7"}, {"Authorization", "Bearer " + secret31}}, false},
      {{{"X-Zarn-Agent-ID", "7"}, {"Authorization", "Bearer " + kAgentSecret.substr(0, 10) + " " + kAgentSecret}},
       false},
      {{{"X-Zarn-Agent-ID", "7"}, {"Authorization", "Bearer " + kAgentSecret + "\t"}}, false},
      {{{"X-Zarn-Agent-ID", "7"}, {"Authorization", "bearer " + kAgentSecret}}, false},
      {{{"X-Zarn-Agent-ID", "7"}, {"Authorization", "Bearer  " + kAgentSecret}}, false},
      {{{"X-Zarn-Agent-ID", "0"}, {"Authorization", "Bearer " + kAgentSecret}}, false},
      {{{"X-Zarn-Agent-ID", "07"}, {"Authorization", "Bearer " + kAgentSecret}}, false},
      {{{"X-Zarn-Agent-ID", "7"}, {"X-Zarn-Agent-ID", "7"}, {"Authorization", "Bearer " + kAgentSecret}}, false},
      {{{"X-Zarn-Agent-ID", "7"}}, false},
      {{{"Authorization", "Bearer " + kAgentSecret}}, false},
  };
  for (const Case& c : cases) {
    server::HttpRequest request;
    request.headers = c.headers;
    std::optional<std::pair<std::string, std::string>> credentials = AgentCredentials(request);
    EXPECT_EQ(credentials.has_value(), c.accepted) << c.headers.back().second;
  }
}

// Each raw request in the table spoils one condition of an otherwise good connect, and the reply
// must come as plain HTTP before any WebSocket exists.
TEST_F(RegistryTest, RefusalsBeforeTheUpgrade) {
  struct Case {
    std::string request;
    int status;
    std::string body;
  };
  const std::string upgrade =
      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const std::string good_credentials = "X-Zarn-Agent-ID: 7\r\nAuthorization: Bearer " + kAgentSecret + "\r\n";
  const std::string protocol = "Sec-WebSocket-Protocol: zarn-agent-control.v3\r\n";
  // The subprotocol must be offered alone and on one header line: a list with a second name and a
  // repeated line are refused like a missing one. A bare question mark counts as a query and gives
  // 404.
  const Case cases[] = {
      {"POST /agent/connect HTTP/1.1\r\nHost: a\r\n" + upgrade + protocol + good_credentials + "\r\n", 404,
       "not found\n"},
      {"GET /agent/connect?x=1 HTTP/1.1\r\nHost: a\r\n" + upgrade + protocol + good_credentials + "\r\n", 404,
       "not found\n"},
      {"GET /agent/connect? HTTP/1.1\r\nHost: a\r\n" + upgrade + protocol + good_credentials + "\r\n", 404,
       "not found\n"},
      {"GET /agent/connect HTTP/1.1\r\nHost: a\r\n" + upgrade +
           "Sec-WebSocket-Protocol: zarn-agent-control.v3, other\r\n" + good_credentials + "\r\n",
       400, "Agent control subprotocol required\n"},
      {"GET /agent/connect HTTP/1.1\r\nHost: a\r\n" + upgrade + protocol + protocol + good_credentials + "\r\n",
       400, "Agent control subprotocol required\n"},
      {"GET /agent/connect HTTP/1.1\r\nHost: a\r\n" + upgrade + good_credentials + "\r\n", 400,
       "Agent control subprotocol required\n"},
      {"GET /agent/connect HTTP/1.1\r\nHost: a\r\n" + upgrade + protocol +
           "X-Zarn-Agent-ID: 07\r\nAuthorization: Bearer " + kAgentSecret + "\r\n\r\n",
       401, "Agent authentication required\n"},
  };
  for (const Case& c : cases) {
    const std::string answer = testing::RawExchange(port(), c.request, 500ms);
    EXPECT_EQ(testing::StatusOf(answer), c.status) << c.request;
    // Matching from the blank line onwards shows that the body is this text and nothing more.
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" + c.body)) << answer;
    EXPECT_NE(answer.find("Content-Type: text/plain; charset=utf-8"), std::string::npos);
    EXPECT_NE(answer.find("X-Content-Type-Options: nosniff"), std::string::npos);
  }
  // None of the refusals above asked the panel, so route, subprotocol and credential form are
  // checked before authentication.
  EXPECT_EQ(authenticator_->calls, 0);

  // The panel refuses: asked once, 401.
  const std::string answer = testing::RawExchange(
      port(),
      "GET /agent/connect HTTP/1.1\r\nHost: a\r\n" + upgrade + protocol +
          "X-Zarn-Agent-ID: 9\r\nAuthorization: Bearer " + kAgentSecret + "\r\n\r\n",
      500ms);
  EXPECT_EQ(testing::StatusOf(answer), 401);
  EXPECT_TRUE(answer.ends_with("Agent authentication failed\n"));
  EXPECT_EQ(authenticator_->calls, 1);

  // Draining.
  registry_->BeginDrain();
  int refused = 0;
  std::string body;
  // The credentials are good, which leaves the drain as the cause of the refusal. The HTTP status
  // and body are passed back through the two pointers.
  EXPECT_FALSE(StandInAgent::Connect({.port = port(), .agent_id = "7", .secret = kAgentSecret}, &refused, &body));
  EXPECT_EQ(refused, 503);
  EXPECT_EQ(body, "Agent gateway is draining\n");
}

TEST_F(RegistryTest, ForeignOriginIsRefusedByTheWebSocketLayer) {
  int refused = 0;
  EXPECT_FALSE(StandInAgent::Connect({.port = port(),
                                      .agent_id = "7",
                                      .secret = kAgentSecret,
                                      .extra_headers = {{"Origin", "https://elsewhere.example"}}},
                                     &refused));
  // The same credentials connect in other tests, so the added Origin header is what causes the
  // 403.
  EXPECT_EQ(refused, 403);
}

TEST_F(RegistryTest, SecondSessionOfAnAgentIsClosedAndTheFirstKeepsWorking) {
  StandInAgent* first = ConnectAgent("7");
  ASSERT_TRUE(WaitRegistered("7"));
  StandInAgent* second = ConnectAgent("7");
  // The second upgrade succeeds, so the refusal arrives as a WebSocket close with 1008 and not as
  // an HTTP status.
  ASSERT_TRUE(second->WaitClosed());
  EXPECT_EQ(second->close_code(), 1008);
  EXPECT_EQ(second->close_reason(), "Agent is already connected");

  first->SetResponder([](const testing::AgentRequest&) { return testing::AgentReply{200, R"({"ok":true})"}; });
  Answer answer = PostInternal(Envelope("request-0001"));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"ok":true})");

  first->Drop();
  // The next connection must wait for this: the first session keeps its claim on the id until its
  // entry is removed.
  ASSERT_TRUE(WaitRegistered("7", false));
  ConnectAgent("7");
  EXPECT_TRUE(WaitRegistered("7"));
}

TEST_F(RegistryTest, ProtocolViolationsCloseTheSession) {
  struct Case {
    std::string message;
    bool binary;
    uint16_t code;
    std::string reason;
  };
  // A JSON string literal with its own quotes, spliced in as the value of body. The content of
  // that string must be JSON too, which is why the case with "not json" fails.
  const std::string body = R"("{\"ok\":true}")";
  // The reasons follow the stages of handling. Text that does not parse into the message shape,
  // trailing data included, is an invalid control message. A parsed message with a missing or
  // unknown type is unsupported, and null counts as one without a type. A response is then checked
  // field by field: 199 and 600 lie just outside the accepted statuses, and the id "short" has 5
  // characters where 8 are needed.
  const Case cases[] = {
      {"{}", true, 1003, "text control messages required"},
      {"not json", false, 1008, "invalid control message"},
      {"[]", false, 1008, "invalid control message"},
      {R"({"type":5})", false, 1008, "invalid control message"},
      {R"({"type":"response"} x)", false, 1008, "invalid control message"},
      {R"({"type":"hello"})", false, 1008, "unsupported control message"},
      {R"({"id":"x"})", false, 1008, "unsupported control message"},
      {"null", false, 1008, "unsupported control message"},
      {R"({"type":"request","id":"request-0001"})", false, 1008, "unsupported control message"},
      {R"({"type":"response","id":"request-0001","status":199,"body":)" + body + "}", false, 1008,
       "invalid control response"},
      {R"({"type":"response","id":"request-0001","status":600,"body":)" + body + "}", false, 1008,
       "invalid control response"},
      {R"({"type":"response","id":"request-0001","status":200,"body":""})", false, 1008,
       "invalid control response"},
      {R"({"type":"response","id":"request-0001","status":200,"body":"not json"})", false, 1008,
       "invalid control response"},
      {R"({"type":"response","id":"short","status":200,"body":)" + body + "}", false, 1008,
       "invalid control response"},
      {R"({"type":"response","id":"request-0001","status":200,"body":)" + body + R"(,"extra":1})", false, 1008,
       "invalid control response"},
      {R"({"type":"completion","id":"event-0001"})", false, 1008, "invalid completion event"},
  };
  for (const Case& c : cases) {
    StandInAgent* agent = ConnectAgent("7");
    ASSERT_TRUE(WaitRegistered("7"));
    if (c.binary) {
      ASSERT_TRUE(agent->SendBinary(c.message).has_value());
    } else {
      ASSERT_TRUE(agent->Send(c.message).has_value());
    }
    ASSERT_TRUE(agent->WaitClosed()) << c.message;
    EXPECT_EQ(agent->close_code(), c.code) << c.message;
    EXPECT_EQ(agent->close_reason(), c.reason) << c.message;
    // The loop reuses agent id 7, so the old session must be gone before the next case connects.
    EXPECT_TRUE(WaitRegistered("7", false)) << c.message;
  }
}

TEST_F(RegistryTest, OversizedMessageIsRefusedByTheReadLimit) {
  StandInAgent* agent = ConnectAgent("7");
  ASSERT_TRUE(WaitRegistered("7"));
  // One byte over the limit. Blanks are not valid JSON either, so 1009 instead of 1008 shows that
  // the size was refused before the text was parsed.
  ASSERT_TRUE(agent->Send(std::string(kMaxControlMessageBytes + 1, ' ')).has_value());
  ASSERT_TRUE(agent->WaitClosed());
  EXPECT_EQ(agent->close_code(), 1009);
}

TEST_F(RegistryTest, RequestReachesTheAgentAndTheAnswerReturnsByteIdentical) {
  StandInAgent* agent = ConnectAgent("7");
  ASSERT_TRUE(WaitRegistered("7"));
  // The line break, the uneven spacing and the escaped character would probably change if the
  // gateway parsed and rewrote the answer, so equality shows that the text is passed through as it
  // is.
  const std::string reply = "{\"status\": \"dispatching\",\n \"operation_id\":\"op\\u00e9\"}";
  agent->SetResponder([&](const testing::AgentRequest&) { return testing::AgentReply{202, reply}; });
  Answer answer = PostInternal(Envelope("request-0001"));
  EXPECT_EQ(answer.status, 202);
  EXPECT_EQ(answer.body, reply);
  EXPECT_NE(answer.headers.find("Content-Type: application/json; charset=utf-8"), std::string::npos);
  EXPECT_NE(answer.headers.find("Cache-Control: no-store"), std::string::npos);
  EXPECT_NE(answer.headers.find("X-Content-Type-Options: nosniff"), std::string::npos);

  std::vector<testing::AgentRequest> requests = agent->Requests();
  ASSERT_EQ(requests.size(), 1u);
  // agent_id is used for routing and is not sent on; the other fields keep their values and this
  // order.
  EXPECT_EQ(requests[0].text,
            R"({"type":"request","id":"request-0001","method":"POST","request_target":"/v1/vms",)"
            R"("body":"{\"a\":1}","headers":{"X-Zarn-Nonce":"n"}})");
  // The panel was asked again before the dispatch.
  EXPECT_EQ(authenticator_->calls, 2);

  // Absent headers are written as null; "/v1" and an empty body pass.
  Answer bare = PostInternal(
      R"({"agent_id":"7","type":"request","id":"request-0002","method":"GET","request_target":"/v1","body":""})");
  // The responder set above still answers, hence 202 again.
  EXPECT_EQ(bare.status, 202);
  requests = agent->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].text,
            R"({"type":"request","id":"request-0002","method":"GET","request_target":"/v1","body":"","headers":null})");
}

// HTTP allows no body with 204, yet a response message must carry valid JSON, so the gateway has
// to drop the agent's body on the way to the panel.
TEST_F(RegistryTest, AgentAnswer204GoesToThePanelWithoutItsBody) {
  StandInAgent* agent = ConnectAgent("7");
  ASSERT_TRUE(WaitRegistered("7"));
  agent->SetResponder([&](const testing::AgentRequest&) { return testing::AgentReply{204, R"({"deleted":true})"}; });
  Answer answer = PostInternal(Envelope("request-0001"));
  EXPECT_EQ(answer.status, 204);
  EXPECT_EQ(answer.body, "");
  // The gateway is still serving.
  agent->SetResponder([&](const testing::AgentRequest&) { return testing::AgentReply{200, "{}"}; });
  answer = PostInternal(Envelope("request-0002"));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "{}");
}

TEST_F(RegistryTest, ResponseForAnUnknownIdIsIgnored) {
  StandInAgent* agent = ConnectAgent("7");
  ASSERT_TRUE(WaitRegistered("7"));
  // The id is well formed, so the lack of a waiter is the one thing unusual about this response.
  // It is sent before the request below and is therefore handled first.
  ASSERT_TRUE(agent->Respond("nobody-waits", 200, "{}").has_value());
  agent->SetResponder([](const testing::AgentRequest&) { return testing::AgentReply{200, "[]"}; });
  Answer answer = PostInternal(Envelope("request-0001"));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "[]");
  // An unmatched response must not end the session, because an answer can arrive after its request
  // has timed out.
  EXPECT_FALSE(agent->closed());
}

// Messages are handled in the order they arrive: a valid response sent right
// behind a message that ends the session never reaches its request.
TEST_F(RegistryTest, ResponseBehindAProtocolViolationIsNotDelivered) {
  struct Case {
    std::string violation;
    bool binary;
    uint16_t code;
  };
  // Valid responses are taken on the connection's strand while other messages go to the read loop,
  // so a response could overtake a violation that is still queued. One case is left to the read
  // loop for being binary, the other for its status of 199.
  const Case cases[] = {
      {"{}", true, 1003},
      {R"({"type":"response","id":"request-0001","status":199,"body":"{}"})", false, 1008},
  };
  for (const Case& c : cases) {
    StandInAgent* agent = ConnectAgent("7");
    ASSERT_TRUE(WaitRegistered("7"));
    // The post blocks until the gateway answers, so it needs its own thread while this one plays
    // the agent.
    std::future<Answer> waiting =
        std::async(std::launch::async, [&] { return PostInternal(Envelope("request-0001")); });
    // The request must be waiting at the agent before the violation is sent; otherwise the answer
    // would be about a missing session.
    ASSERT_TRUE(agent->WaitForRequests(1)) << c.violation;
    ASSERT_TRUE((c.binary ? agent->SendBinary(c.violation) : agent->Send(c.violation)).has_value());
    ASSERT_TRUE(agent->Respond("request-0001", 200, "{}").has_value());
    const Answer answer = waiting.get();
    EXPECT_EQ(answer.status, 502) << c.violation;
    // No dispatch_state here, since the agent had received the request.
    EXPECT_EQ(answer.body, ErrorDocument("agent_disconnected", false, "host Agent is unavailable")) << c.violation;
    ASSERT_TRUE(agent->WaitClosed());
    EXPECT_EQ(agent->close_code(), c.code) << c.violation;
    ASSERT_TRUE(WaitRegistered("7", false));
  }
}

TEST_F(RegistryTest, EndpointRefusals) {
  ConnectAgent("7");
  ASSERT_TRUE(WaitRegistered("7"));
  struct Case {
    std::string body;
    protocol::Actor actor;
    int status;
    std::string document;
  };
  const protocol::Actor panel{.service = "php-panel"};
  const std::string invalid = ErrorDocument("gateway_request_invalid", true, "Agent gateway request is invalid");
  const std::string forbidden = ErrorDocument("gateway_forbidden", true, "Agent gateway request is forbidden");
  std::string many_headers = "{";
  // 33 headers, H0 to H32, one more than the limit of 32.
  for (int i = 0; i < 33; ++i) many_headers += (i ? "," : "") + ("\"H" + std::to_string(i) + "\":\"v\"");
  many_headers += "}";
  // Gives a valid envelope with the value of one field replaced. An object value is taken to end
  // at the first closing brace and a string at the next quote, so the template must not contain
  // nested objects or escaped quotes. Example: with("id", "\"short\"") turns "id":"request-0001"
  // into "id":"short". The search includes the opening quote, so agent_id is not mistaken for id.
  auto with = [](const std::string& field, const std::string& value) {
    std::string envelope = R"({"agent_id":"7","type":"request","id":"request-0001","method":"POST",)"
                           R"("request_target":"/v1/vms","body":"{}","headers":{}})";
    const size_t at = envelope.find("\"" + field + "\":");
    const size_t value_start = envelope.find(':', at) + 1;
    size_t value_end = envelope[value_start] == '{' ? envelope.find('}', value_start) + 1
                                                     : envelope.find('"', value_start + 1) + 1;
    return envelope.substr(0, value_start) + value + envelope.substr(value_end);
  };
  // The actor must be the panel service without a user id or admin flag, else 403; a malformed
  // envelope gives 400. The long target is "/v1/" plus 2045 bytes, 2049 in all and one over the
  // limit. In the raw string for header A, \n is a JSON escape, so the decoded value holds a line
  // break.
  const Case cases[] = {
      {Envelope("request-0001"), {.user_id = 3, .service = "php-panel"}, 403, forbidden},
      {Envelope("request-0001"), {.is_admin = true, .service = "php-panel"}, 403, forbidden},
      {Envelope("request-0001"), {.service = "agent-gateway"}, 403, forbidden},
      {Envelope("request-0001", "07"), panel, 400, invalid},
      {Envelope("request-0001", "7", R"(,"extra":1)"), panel, 400, invalid},
      {Envelope("request-0001") + " {}", panel, 400, invalid},
      {with("headers", many_headers), panel, 400, invalid},
      {with("headers", R"({"A":"x\ny"})"), panel, 400, invalid},
      {with("headers", "{\"" + std::string(129, 'h') + "\":\"v\"}"), panel, 400, invalid},
      {with("method", "\"post\""), panel, 400, invalid},
      {with("request_target", "\"/v1x\""), panel, 400, invalid},
      {with("request_target", "\"/v1/a b\""), panel, 400, invalid},
      {with("request_target", "\"/v1/a#b\""), panel, 400, invalid},
      {with("request_target", "\"/v1/" + std::string(2045, 'a') + "\""), panel, 400, invalid},
      {with("body", "\"not json\""), panel, 400, invalid},
      {with("type", "\"completion\""), panel, 400, invalid},
      {with("id", "\"short\""), panel, 400, invalid},
  };
  // The cases can share a request id because none of them gets as far as waiting for the agent.
  for (const Case& c : cases) {
    Answer answer = PostInternal(c.body, c.actor);
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_EQ(answer.body, c.document) << c.body;
  }
  // Just at the limits: a 2048-byte target and 32 headers are dispatched.
  std::string at_limit = "{";
  for (int i = 0; i < 32; ++i) at_limit += (i ? "," : "") + ("\"H" + std::to_string(i) + "\":\"v\"");
  at_limit += "}";
  agents_.back()->SetResponder([](const testing::AgentRequest&) { return testing::AgentReply{200, "{}"}; });
  // 4 bytes of "/v1/" plus 2044 make 2048, the longest target accepted.
  EXPECT_EQ(PostInternal(with("request_target", "\"/v1/" + std::string(2044, 'a') + "\"")).status, 200);
  Answer answer = PostInternal(with("headers", at_limit));
  EXPECT_EQ(answer.status, 200) << answer.body;
}

TEST_F(RegistryTest, ReplayAndBadSignatures) {
  ConnectAgent("7");
  ASSERT_TRUE(WaitRegistered("7"));
  // Refused after the signature check (bad agent id), then replayed.
  const std::string nonce = *wire::RandomNonce();
  // Agent id 0 is malformed, so the request passes the signature check and then fails with 400.
  // Its nonce is used up even though nothing was dispatched.
  const std::string envelope = Envelope("request-0001", "0");
  wire::RequestHead request{"POST", *wire::ParseRequestUri("/internal/agent/request"), {}};
  ASSERT_TRUE(protocol::Sign(request, envelope, kPanelSecret, nonce, {.service = "php-panel"}, SystemClock().Now()));
  EXPECT_EQ(PostRaw(request, envelope).status, 400);
  // The same head and body byte for byte, so the signature is still right and the nonce alone
  // causes the 403.
  Answer replay = PostRaw(request, envelope);
  EXPECT_EQ(replay.status, 403);
  EXPECT_EQ(replay.body,
            ErrorDocument("gateway_replayed_request", false, "Agent gateway request nonce was already used"));

  // Signed with another secret.
  wire::RequestHead foreign{"POST", *wire::ParseRequestUri("/internal/agent/request"), {}};
  ASSERT_TRUE(protocol::Sign(foreign, envelope, std::string(40, 'x'), *wire::RandomNonce(),
                             {.service = "php-panel"}, SystemClock().Now()));
  // The foreign secret is as long as the real one and differs in content, and the nonce is new.
  EXPECT_EQ(PostRaw(foreign, envelope).status, 403);

  // Over 4 MiB: refused before any signature check.
  const std::string huge(kMaxInternalRequestBytes + 1, ' ');
  // The head carries the used nonce and a signature for another body. Either would give 403, so
  // the 400 shows that the size is checked first.
  Answer too_large = PostRaw(request, huge);
  EXPECT_EQ(too_large.status, 400);
  EXPECT_EQ(too_large.body, ErrorDocument("gateway_request_invalid", true, "Agent gateway request is invalid"));

  // Another method; a bare "?" (an empty query) is a query too.
  for (const std::string raw : {"GET /internal/agent/request HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
                                 "POST /internal/agent/request? HTTP/1.1\r\nHost: a\r\nConnection: close\r\n"
                                 "Content-Length: 0\r\n\r\n"}) {
    // Neither request is signed, so 404 shows that method and target are checked before the
    // signature.
    std::string answer = testing::RawExchange(port(), raw, 2s);
    EXPECT_EQ(testing::StatusOf(answer), 404) << raw;
    EXPECT_TRUE(answer.ends_with(ErrorDocument("gateway_route_not_found", true, "Agent gateway route not found")));
  }
}

TEST(RemoteIsLoopbackTest, Addresses) {
  EXPECT_TRUE(RemoteIsLoopback("127.0.0.1"));
  EXPECT_TRUE(RemoteIsLoopback("127.0.0.2"));
  EXPECT_TRUE(RemoteIsLoopback("::1"));
  EXPECT_TRUE(RemoteIsLoopback("::ffff:127.0.0.1"));
  EXPECT_FALSE(RemoteIsLoopback("10.0.0.1"));
  EXPECT_FALSE(RemoteIsLoopback("::ffff:10.0.0.1"));
  EXPECT_FALSE(RemoteIsLoopback("2001:db8::1"));
  EXPECT_FALSE(RemoteIsLoopback(""));
  EXPECT_FALSE(RemoteIsLoopback("localhost"));
}

TEST_F(RegistryTest, DispatchFailures) {
  const std::string unavailable = "host Agent is unavailable";
  // No session.
  Answer answer = PostInternal(Envelope("request-0001", "9"));
  EXPECT_EQ(answer.status, 502);
  EXPECT_EQ(answer.body, ErrorDocument("agent_disconnected", true, unavailable));

  // The panel now refuses the agent: not dispatched, session closed.
  StandInAgent* agent = ConnectAgent("7");
  ASSERT_TRUE(WaitRegistered("7"));
  // The session stays connected after this; it is the check before the next dispatch that finds
  // the agent refused and ends it.
  authenticator_->Revoke("7");
  answer = PostInternal(Envelope("request-0002"));
  EXPECT_EQ(answer.status, 502);
  EXPECT_EQ(answer.body, ErrorDocument("agent_disconnected", true, unavailable));
  EXPECT_TRUE(agent->WaitClosed());
  EXPECT_TRUE(WaitRegistered("7", false));
  // Confirms what not_dispatched told the panel: the message was not written to the agent.
  EXPECT_TRUE(agent->Requests().empty());
  // Without this the next ConnectAgent would be refused with 401.
  authenticator_->Allow("7", kAgentSecret);

  // The session ends while a request waits: maybe dispatched.
  agent = ConnectAgent("7");
  ASSERT_TRUE(WaitRegistered("7"));
  std::future<Answer> waiting = std::async(std::launch::async, [&] { return PostInternal(Envelope("request-0003")); });
  // Dropping earlier could end the session before the dispatch, and the answer would then say
  // not_dispatched.
  ASSERT_TRUE(agent->WaitForRequests(1));
  agent->Drop();
  answer = waiting.get();
  EXPECT_EQ(answer.status, 502);
  EXPECT_EQ(answer.body, ErrorDocument("agent_disconnected", false, unavailable));
  ASSERT_TRUE(WaitRegistered("7", false));

  // Draining.
  registry_->BeginDrain();
  answer = PostInternal(Envelope("request-0004"));
  // No session exists at this point, so 503 instead of 502 shows that the drain is checked before
  // the session is looked up.
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.body, ErrorDocument("gateway_draining", true, unavailable));
}

TEST_F(RegistryTest, ThirtyThirdPendingRequestIsBusyAndSameIdIsRefused) {
  StandInAgent* agent = ConnectAgent("7");
  ASSERT_TRUE(WaitRegistered("7"));
  std::vector<std::future<Answer>> waiting;
  // Fills the 32 places of one session with the ids request-1000 to request-1031, each call
  // blocking in a thread of its own.
  for (int i = 0; i < 32; ++i) {
    waiting.push_back(std::async(std::launch::async, [this, i] {
      return PostInternal(Envelope("request-" + std::to_string(1000 + i)));
    }));
  }
  // Needed before the 33rd call: while some of the 32 are still on their way, that call could take
  // a free place instead of being refused.
  ASSERT_TRUE(agent->WaitForRequests(32));
  Answer busy = PostInternal(Envelope("request-2000"));
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, ErrorDocument("agent_busy", true, "host Agent is unavailable"));

  ASSERT_TRUE(agent->Respond("request-1000", 200, R"({"n":0})"));
  // Waiting for the panel's answer makes sure that the first request has been served before the
  // duplicate is tried.
  EXPECT_EQ(waiting[0].get().body, R"({"n":0})");
  // A place is free again; the same id as a waiting request is refused.
  Answer duplicate = PostInternal(Envelope("request-1001"));
  // 502 and not 503: a place was free, so the refusal comes from the id that request-1001 still
  // holds.
  EXPECT_EQ(duplicate.status, 502);
  EXPECT_EQ(duplicate.body, ErrorDocument("agent_disconnected", true, "host Agent is unavailable"));
  std::future<Answer> next = std::async(std::launch::async, [this] { return PostInternal(Envelope("request-2001")); });
  // 32 first requests plus request-2001 make 33. The busy and the duplicate call did not reach the
  // agent, so they are not counted.
  ASSERT_TRUE(agent->WaitForRequests(33));
  for (int i = 1; i < 32; ++i) ASSERT_TRUE(agent->Respond("request-" + std::to_string(1000 + i), 200, "{}"));
  ASSERT_TRUE(agent->Respond("request-2001", 201, "{}"));
  for (int i = 1; i < 32; ++i) EXPECT_EQ(waiting[i].get().status, 200);
  EXPECT_EQ(next.get().status, 201);
}

TEST_F(RegistryTest, PanelHangingUpReleasesThePendingPlace) {
  StandInAgent* agent = ConnectAgent("7");
  ASSERT_TRUE(WaitRegistered("7"));
  const std::string envelope = Envelope("request-0001");
  wire::RequestHead request{"POST", *wire::ParseRequestUri("/internal/agent/request"), {}};
  ASSERT_TRUE(protocol::Sign(request, envelope, kPanelSecret, *wire::RandomNonce(), {.service = "php-panel"},
                             SystemClock().Now()));
  // The panel gives up 300 ms after sending and closes its connection.
  EXPECT_EQ(PostRaw(request, envelope, 300ms).status, 0);
  // The responder is set after this wait, so the first request stays unanswered and its place can
  // be freed by the hang-up alone.
  ASSERT_TRUE(agent->WaitForRequests(1));
  // The id is free again: the waiting dispatch ended with the panel's call.
  agent->SetResponder([](const testing::AgentRequest&) { return testing::AgentReply{200, "{}"}; });
  Answer answer;
  // The gateway notices the closed connection at some later moment, and until then the id is
  // refused as a duplicate. Hence up to 50 tries with 20 ms between them, each signed with a new
  // nonce.
  for (int i = 0; i < 50; ++i) {
    answer = PostInternal(envelope);
    if (answer.status == 200) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(answer.status, 200) << answer.body;
}

TEST_F(RegistryTest, LateAnswerAfterTheDeadlineIsIgnored) {
  // The fixture has already started with 870 s, and the time-out is fixed when a registry is made,
  // so the whole set-up is taken down and rebuilt with 300 ms.
  TearDown();
  router_ = server::Router();
  Start(300ms);
  StandInAgent* agent = ConnectAgent("7");
  ASSERT_TRUE(WaitRegistered("7"));
  Answer answer = PostInternal(Envelope("request-0001"));
  EXPECT_EQ(answer.status, 504);
  // The agent did receive the request, so the document does not claim that it was not dispatched.
  EXPECT_EQ(answer.body, ErrorDocument("agent_timeout", false, "host Agent is unavailable"));
  // By now nobody waits for this id. The response must be dropped without disturbing the session
  // or being taken for the answer to request-0002.
  ASSERT_TRUE(agent->Respond("request-0001", 200, "{}"));
  agent->SetResponder([](const testing::AgentRequest&) { return testing::AgentReply{200, R"({"second":1})"}; });
  EXPECT_EQ(PostInternal(Envelope("request-0002")).body, R"({"second":1})");
  EXPECT_FALSE(agent->closed());
}

TEST_F(RegistryTest, CompletionsAreAcknowledgedOrRetriedWithTheirLogLines) {
  StandInAgent* agent = ConnectAgent("7");
  ASSERT_TRUE(WaitRegistered("7"));
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(agent->Send(StandInAgent::CompletionMessage("event-0001")));
  Result<std::string> ack = agent->NextGatewayMessage();
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(*ack, R"({"type":"completion_ack","id":"event-0001"})");

  // A refusal by the sink becomes completion_retry, which asks the agent to send the event again
  // later; the session stays open.
  sink_->accept = false;
  ASSERT_TRUE(agent->Send(StandInAgent::CompletionMessage("event-0002", "operation-0002")));
  Result<std::string> retry = agent->NextGatewayMessage();
  ASSERT_TRUE(retry.has_value());
  EXPECT_EQ(*retry, R"({"type":"completion_retry","id":"event-0002"})");

  // The same completion again is delivered again.
  sink_->accept = true;
  ASSERT_TRUE(agent->Send(StandInAgent::CompletionMessage("event-0002", "operation-0002")));
  EXPECT_EQ(*agent->NextGatewayMessage(), R"({"type":"completion_ack","id":"event-0002"})");
  const std::string log = ::testing::internal::GetCapturedStderr();
  // The pattern starts with a blank because the line has a prefix in front of it, and ends with
  // the line break so that no extra field goes unnoticed.
  EXPECT_NE(log.find(" completion_delivery phase=gateway_ack_sent operation_id=operation-0001 event_id=event-0001\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" completion_delivery phase=gateway_retry_sent operation_id=operation-0002 event_id=event-0002\n"),
            std::string::npos)
      << log;
  // One delivery for event-0001 and two for event-0002: the registry does not filter repeats but
  // passes them on to the sink.
  EXPECT_EQ(sink_->DeliveredCount(), 3u);
}

TEST_F(RegistryTest, NinthCompletionWaitsForASlotAndHoldsTheReader) {
  StandInAgent* agent = ConnectAgent("7");
  ASSERT_TRUE(WaitRegistered("7"));
  sink_->hold = true;
  // With the sink holding, eight deliveries take the eight slots. The reader then stops at the
  // ninth message until a slot is released.
  for (int i = 0; i < 9; ++i) {
    ASSERT_TRUE(agent->Send(StandInAgent::CompletionMessage("event-" + std::to_string(1000 + i))));
  }
  ASSERT_TRUE(sink_->WaitDelivered(8));
  // The absence of a ninth delivery can be shown only by giving it time to appear.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(sink_->DeliveredCount(), 8u);
  sink_->Release();
  ASSERT_TRUE(sink_->WaitDelivered(9));
  // Deliveries run side by side, so the answers may come in another order than the events. A set
  // of nine entries shows that each event got its own answer.
  std::set<std::string> answered;
  for (int i = 0; i < 9; ++i) {
    Result<std::string> answer = agent->NextGatewayMessage();
    ASSERT_TRUE(answer.has_value());
    answered.insert(*answer);
  }
  EXPECT_EQ(answered.size(), 9u);
}

TEST_F(RegistryTest, DrainingAnswersCompletionsWithRetryAndWaitCoversDeliveries) {
  StandInAgent* agent = ConnectAgent("7");
  ASSERT_TRUE(WaitRegistered("7"));
  // Returns at once although an agent is connected: an open control session is not an activity
  // that Wait waits for.
  EXPECT_TRUE(registry_->Wait(Background()).has_value());

  sink_->hold = true;
  ASSERT_TRUE(agent->Send(StandInAgent::CompletionMessage("event-0001")));
  ASSERT_TRUE(sink_->WaitDelivered(1));
  registry_->BeginDrain();
  {
    // The held delivery is a running activity, so this Wait can end only through its time limit.
    auto [ctx, cancel] = WithTimeout(Background(), 200ms);
    Result<void> waited = registry_->Wait(ctx);
    ASSERT_FALSE(waited.has_value());
    EXPECT_TRUE(Is(waited.error(), DeadlineExceeded()));
    cancel();
  }
  // The drain does not stop the reader. A completion that arrives now is answered with retry, and
  // the unchanged count below shows that the sink was not asked.
  ASSERT_TRUE(agent->Send(StandInAgent::CompletionMessage("event-0002")));
  EXPECT_EQ(*agent->NextGatewayMessage(), R"({"type":"completion_retry","id":"event-0002"})");
  EXPECT_EQ(sink_->DeliveredCount(), 1u);

  sink_->Release();
  // A delivery that began before the drain runs to its end and is still acknowledged.
  EXPECT_EQ(*agent->NextGatewayMessage(), R"({"type":"completion_ack","id":"event-0001"})");
  EXPECT_TRUE(registry_->Wait(Background()).has_value());

  // Close ends the session at once.
  registry_->Close();
  EXPECT_TRUE(agent->WaitClosed());
  EXPECT_TRUE(WaitRegistered("7", false));
}

TEST_F(RegistryTest, InvalidCompletionsCloseTheSession) {
  struct Case {
    std::string from;
    std::string to;
  };
  // Each case turns a valid message into an invalid one by a single replacement. The first two
  // make status and effect_may_have_applied or the other fields contradict each other; result must
  // be present even when it is null, and unknown fields are refused.
  const Case cases[] = {
      {R"("effect_may_have_applied":false)", R"("effect_may_have_applied":true)"},
      {R"("status":"succeeded")", R"("status":"failed")"},
      {R"("action":"vm-create")", R"("action":"Vm-create")"},
      {R"("action":"vm-create")", R"("action":"1vm")"},
      {R"(,"result":null)", ""},
      {R"("result":null)", R"("result":null,"extra":1)"},
  };
  for (const Case& c : cases) {
    StandInAgent* agent = ConnectAgent("7");
    ASSERT_TRUE(WaitRegistered("7"));
    std::string message = StandInAgent::CompletionMessage("event-0001");
    // If the sample message no longer contained the text in from, replace would throw
    // std::out_of_range, so a case cannot silently test an unchanged message.
    message.replace(message.find(c.from), c.from.size(), c.to);
    ASSERT_TRUE(agent->Send(message));
    ASSERT_TRUE(agent->WaitClosed()) << message;
    EXPECT_EQ(agent->close_code(), 1008);
    EXPECT_EQ(agent->close_reason(), "invalid completion event");
    ASSERT_TRUE(WaitRegistered("7", false));
  }
  // A qualified action passes.
  StandInAgent* agent = ConnectAgent("7");
  ASSERT_TRUE(WaitRegistered("7"));
  std::string message = StandInAgent::CompletionMessage("event-0002");
  // 9 is the length of vm-create. The new action has a second part after a colon, which is
  // allowed.
  message.replace(message.find("vm-create"), 9, "catalog-import:template");
  ASSERT_TRUE(agent->Send(message));
  EXPECT_EQ(*agent->NextGatewayMessage(), R"({"type":"completion_ack","id":"event-0002"})");
}

// Builds its own registry because Start passes a sink. Here the list of sinks is empty, and only
// the connect route is needed.
TEST_F(RegistryTest, RegistryWithoutSinkClosesOnAnyCompletion) {
  TearDown();
  router_ = server::Router();
  authenticator_ = std::make_shared<FakeAuthenticator>();
  authenticator_->Allow("7", kAgentSecret);
  Result<std::unique_ptr<Registry>> registry = NewRegistry(authenticator_, kPanelSecret, 870s, 5s, {});
  ASSERT_TRUE(registry.has_value());
  registry_ = std::move(*registry);
  router_.Handle("/agent/connect", [this](server::HttpRequest& request, server::ResponseWriter& writer) {
    registry_->ServeControl(request, writer);
  });
  server_ = std::move(*server::HttpServer::Listen({}, router_));
  StandInAgent* agent = ConnectAgent("7");
  ASSERT_TRUE(WaitRegistered("7"));
  ASSERT_TRUE(agent->Send(StandInAgent::CompletionMessage("event-0001")));
  ASSERT_TRUE(agent->WaitClosed());
  // The message is one that a registry with a sink would accept, so the missing sink alone makes
  // it invalid.
  EXPECT_EQ(agent->close_reason(), "invalid completion event");
}

// Keeps one answer, as the server keeps the busy answer to write it.
class KeptAnswer : public server::ResponseWriter {
 public:
  // Copies the body, since the view may not outlive the call and the test reads it afterwards.
  void Respond(int answer_status, const wire::HeaderList& answer_headers, std::string_view answer_body) override {
    status = answer_status;
    headers = answer_headers;
    body = std::string(answer_body);
  }
  // A busy answer is a plain response, so this writer offers no WebSocket.
  Result<std::unique_ptr<server::WebSocket>> Upgrade(const server::UpgradeOptions&) override {
    return Fail(server::UpgradeRefused());
  }
  int status = 0;
  wire::HeaderList headers;
  std::string body;
};

// With every handler of the gateway taken, the internal endpoint answers
// with its busy refusal (the request was certainly not dispatched); the
// other paths with plain text.
TEST(RegistryBusyTest, InternalEndpointGetsAgentBusyAndOtherPathsPlainText) {
  const std::string agent_busy =
      R"({"error":{"code":"agent_busy","dispatch_state":"not_dispatched","message":"host Agent is unavailable",)"
      R"("retryable":false}})"
      "\n";
  struct Case {
    std::string target;
    std::string body;
    std::string content_type;
  };
  // The second case shows that the query is ignored when choosing the form of the busy answer,
  // although the same target gives 404 when a handler is free.
  for (const Case& test : {Case{"/internal/agent/request", agent_busy, "application/json; charset=utf-8"},
                           Case{"/internal/agent/request?x", agent_busy, "application/json; charset=utf-8"},
                           Case{"/agent/connect", "Agent gateway is busy\n", "text/plain; charset=utf-8"},
                           Case{"/engine-console", "Agent gateway is busy\n", "text/plain; charset=utf-8"}}) {
    server::HttpRequest request;
    request.method = "POST";
    request.target = test.target;
    KeptAnswer answer;
    // Static, so it can answer without a registry and without taking its locks.
    Registry::ServeBusy(request, answer);
    EXPECT_EQ(answer.status, 503) << test.target;
    EXPECT_EQ(answer.body, test.body) << test.target;
    ASSERT_FALSE(answer.headers.empty()) << test.target;
    // The order matters here: Content-Type must be the first header.
    EXPECT_EQ(answer.headers.front(), (std::pair<std::string, std::string>{"Content-Type", test.content_type}))
        << test.target;
  }
}

}  // namespace
}  // namespace zarn::gateway::agent
