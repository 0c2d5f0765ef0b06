// The control client against the stand-in gateway (testing/gateway), a TLS
// WebSocket server we did not write the WebSocket layer of: it records each
// raw handshake and the close code and reason it receives.
#include "agent/control/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "agent/control/memory_outbox_test_support.h"
#include "base/json/writer.h"
#include "base/log/log.h"
#include "base/text/ascii.h"
#include "base/time/time.h"
#include "testing/gateway/gateway_process.h"
#include "testing/panel/panel_process.h"
#include "testing/panel/trusted_certificates.h"

namespace zarn::control {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using zarn::testing::EventInt;
using zarn::testing::EventText;
using zarn::testing::StandInGateway;

// 43 characters with no spaces, which satisfies the 32 to 256 printable bytes that NewClient
// demands. The handshake test also expects this exact text after "Bearer ".
const std::string kSecret = "agent-secret-agent-secret-agent-secret-0123";
// Upper bound for events that must arrive, so a passing test does not normally spend it. Checks
// that something does not happen pass their own short timeouts instead, because those waits run to
// the end when the test passes.
constexpr auto kWait = 10s;

// The result includes the surrounding quotes, so callers paste it straight after a colon. This is
// what lets a whole JSON message travel as one string field of a gateway command.
std::string Quote(std::string_view text) {
  std::string out;
  json::AppendQuoted(out, text);
  return out;
}

// The request API: answers from a function the test sets.
class FakeApi : public RequestApi {
 public:
  // Assign this before StartClient. Serve reads it on the client's threads without a lock, and
  // several calls may run at the same time, so a replacement must guard whatever state it
  // captures.
  std::function<ApiResponse(const Context&, const ApiRequest&)> serve = [](const Context&, const ApiRequest&) {
    return ApiResponse{200, {}, "{\"ok\":true}\n"};
  };
  std::atomic<int> calls{0};

  ApiResponse Serve(const Context& ctx, const ApiRequest& request) override {
    // Counted before serve runs, so a handler that is still blocked or that throws is included.
    // The busy test relies on this to see 32 calls while none of them has returned.
    ++calls;
    return serve(ctx, request);
  }
};

// An in-memory outbox with 30 s leases on an injected clock.
using control::testing::MemoryOutbox;

// Builds a receipt whose identity depends on n alone. The event ID is padded to 43 characters: n =
// 1 gives 42 times E and then "1", n = 12 gives 41 times E and then "12". Different numbers
// therefore give different IDs of equal length, and a test can call Receipt(n) again to learn the
// ID it should look for.
operation::CompletionReceipt Receipt(int n) {
  operation::CompletionReceipt receipt;
  std::string suffix = std::to_string(n);
  receipt.event_id = std::string(43 - suffix.size(), 'E') + suffix;
  receipt.operation_id = "operation-" + suffix;
  receipt.action = "start-vm";
  receipt.resource_id = "6f1c2f44-5d9c-4d3c-8c7a-1b2c3d4e5f60";
  receipt.request_fingerprint = std::string(64, 'a');
  receipt.status = "succeeded";
  return receipt;
}

// The header names deliberately mix spellings, such as x-zarn-actor in lower case and SHA256 in
// capitals, so that RequestIsRebuiltAndAnswered can check the canonical names the handler
// receives. The digest and signature are just 64 repeated characters; FakeApi does not verify
// them.
std::string SignedHeaders() {
  return R"({"X-Zarn-Timestamp":"1700000000","X-Zarn-Nonce":"nonce-nonce-nonce-1",)"
         R"("X-Zarn-Content-SHA256":")" + std::string(64, 'a') +
         R"(","x-zarn-actor":"e30","X-Zarn-Signature":")" + std::string(64, 'b') + R"("})";
}

// Both arguments are pasted in unescaped, so they must not contain quotes or backslashes. The
// target keeps its percent escapes exactly as given.
std::string RequestMessage(const std::string& id, const std::string& target = "/v1/vms") {
  return R"({"type":"request","id":")" + id + R"(","method":"GET","request_target":")" + target +
         R"(","body":"","headers":)" + SignedHeaders() + "}";
}

// Runs a real Client on its own thread against a gateway process and observes it from two sides:
// the events the gateway reports and the log text the client writes. Tests adjust timings_ and
// api_ first, then call StartClient, then drive the session by connection number.
class ClientTest : public zarn::testing::TrustedCertificatesTest {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<StandInGateway>> started =
        StandInGateway::Start(certificates_->server_certificate, certificates_->server_key);
    ASSERT_TRUE(started.has_value()) << started.error().message();
    gateway_ = std::move(*started);
    log_file_ = std::tmpfile();
    // Log output goes to an anonymous temporary file for the length of the test, so that Log() can
    // read back what the client wrote.
    SetLogDescriptorForTesting(fileno(log_file_));
    // Short enough that tests which lose a session reconnect quickly, yet long enough to give the
    // gateway new instructions before the next dial. The value also shows up in the expected log
    // text "retrying in 200ms".
    timings_.redial_delay = 200ms;
  }

  void TearDown() override {
    // The order matters: the client must be cancelled and its thread joined before the log
    // descriptor is reset and the file closed, or a late log line would go to a closed file. The
    // joinable check covers tests that have already joined the thread themselves.
    cancel_run_();
    if (runner_.joinable()) runner_.join();
    SetLogDescriptorForTesting(-1);
    std::fclose(log_file_);
  }

  // The body limit of 1024 bytes and the timeout of 5 seconds are the smallest values NewClient
  // accepts, which keeps the oversized request in RefusedRequestsAreNotDispatched small. Tests
  // that deliver completions add their outbox to the returned copy.
  ClientOptions Options() {
    return ClientOptions{
        .panel_url = gateway_->Origin(),
        .agent_id = "7",
        .agent_secret = kSecret,
        .handler = api_,
        .console = broker_,
        .max_body_bytes = 1024,
        .operation_timeout = 5s,
        .completion_outboxes = {},
    };
  }

  // Changes to timings_ after this call do not reach the client through this helper. A previous
  // runner_ must be joined first, since assigning over a joinable std::thread terminates the
  // process. A failed assertion here returns from this helper only, not from the test that called
  // it.
  void StartClient(ClientOptions options) {
    Result<std::shared_ptr<Client>> client = NewClient(std::move(options));
    ASSERT_TRUE(client.has_value()) << client.error().message();
    client_ = *client;
    client_->SetTimingsForTesting(timings_);
    // The thread holds its own reference to the client and its own copy of the context. A test can
    // therefore replace run_ctx_ later for another client without changing what this one watches.
    runner_ = std::thread([client = client_, ctx = run_ctx_] { client->Run(ctx); });
  }

  // Waits for the next control handshake and returns its connection number.
  int ControlConnection() {
    // The matched event is taken out of the queue, so successive calls step through successive
    // connections. Count("handshake") still includes events that were taken.
    Result<json::Value> handshake = gateway_->TakeIf(
        [](const json::Value& e) { return EventText(e, "event") == "handshake" && EventText(e, "path") == "/agent/connect"; },
        kWait);
    EXPECT_TRUE(handshake.has_value()) << handshake.error().message();
    return handshake ? EventInt(*handshake, "conn") : -1;
  }

  // The message is encoded twice: text is already JSON, and Quote turns it into a string value
  // inside the gateway's own JSON command. The gateway sends the inner text on the connection.
  void Send(int conn, const std::string& text) {
    gateway_->Command(R"({"cmd":"send","conn":)" + std::to_string(conn) + R"(,"text":)" + Quote(text) + "}");
  }

  // The `response` to message `id`, decoded.
  json::Value ResponseTo(const std::string& id, std::chrono::milliseconds timeout = kWait) {
    Result<json::Value> event = gateway_->TakeIf(
        [&](const json::Value& e) {
          // Other events and messages are passed over, as is data that does not parse. Matching on
          // the id lets callers wait for responses in an order different from the one in which
          // they arrive.
          if (EventText(e, "event") != "message") return false;
          Result<json::Value> message = json::ParseValue(EventText(e, "data"));
          return message && EventText(*message, "type") == "response" && EventText(*message, "id") == id;
        },
        timeout);
    // Records a failure but does not stop the test; the caller's checks then run against a default
    // Value and may report further failures for the same cause.
    if (!event) {
      ADD_FAILURE() << "no response to " << id << ": " << event.error().message();
      return json::Value();
    }
    return *json::ParseValue(EventText(*event, "data"));
  }

  // Waits for the end of one particular connection, so the closing of an earlier session cannot be
  // mistaken for it. The event carries the close code and reason as the gateway saw them.
  json::Value Closed(int conn) {
    Result<json::Value> closed = gateway_->Take("closed", kWait, conn);
    EXPECT_TRUE(closed.has_value()) << closed.error().message();
    return closed ? *closed : json::Value();
  }

  // Returns everything logged since SetUp, from the start of the file on each call. A test that
  // expects a line must first wait for an event that follows the logging of it.
  std::string Log() {
    std::fflush(log_file_);
    std::string text;
    char buffer[4096];
    for (off_t at = 0;;) {
      // pread takes an explicit offset and leaves the descriptor's own position alone. The client
      // thread may be writing through the same descriptor, and a seek and read here would move the
      // place where its next line lands. End of file (0) and an error (-1) both end the loop.
      ssize_t count = pread(fileno(log_file_), buffer, sizeof(buffer), at);
      if (count <= 0) break;
      text.append(buffer, static_cast<size_t>(count));
      at += count;
    }
    return text;
  }

  std::unique_ptr<StandInGateway> gateway_;
  // Moves only when a test calls Advance. Completion leases are measured on it, so a 30 s lease
  // can be expired at once, while redial and heartbeat delays still pass in real time.
  FakeClock clock_{FromUnixSeconds(1'700'000'000)};
  std::shared_ptr<FakeApi> api_ = std::make_shared<FakeApi>();
  std::shared_ptr<console::Broker> broker_ = std::make_shared<console::Broker>(
      clock_, net::ConsoleDialer());
  ClientTimings timings_;
  std::shared_ptr<Client> client_;
  // run_ctx_ and cancel_run_ below are initialised from this member, and members are initialised
  // in declaration order, so it has to stay above them.
  CancelableContext run_ = WithCancel(Background());
  Context run_ctx_ = run_.context;
  CancelFunc cancel_run_ = run_.cancel;
  std::thread runner_;
  std::FILE* log_file_ = nullptr;
};

TEST_F(ClientTest, HandshakeOffersOneSubprotocolNoExtensionNoOrigin) {
  StartClient(Options());
  Result<json::Value> handshake = gateway_->Take("handshake", kWait);
  ASSERT_TRUE(handshake.has_value()) << handshake.error().message();
  EXPECT_EQ(EventText(*handshake, "path"), "/agent/connect");
  EXPECT_EQ(EventText(*handshake, "subprotocol"), "zarn-agent-control.v3");

  // Kept as a list of pairs rather than a map, so that repeated headers and the exact spelling of
  // names survive for the checks below.
  std::vector<std::pair<std::string, std::string>> headers;
  for (const json::Value& pair : *handshake->Find("headers")->AsArray()) {
    headers.emplace_back(*(*pair.AsArray())[0].AsString(), *(*pair.AsArray())[1].AsString());
  }
  // Collects every value sent under a name in any spelling. ElementsAre with one value therefore
  // also proves that the header was sent exactly once, and IsEmpty that it was not sent in any
  // spelling.
  auto values_of = [&](std::string_view name) {
    std::vector<std::string> values;
    for (const auto& [key, value] : headers) {
      if (EqualsAsciiIgnoreCase(key, name)) values.push_back(value);
    }
    return values;
  };
  EXPECT_THAT(values_of("X-Zarn-Agent-Id"), ::testing::ElementsAre("7"));
  EXPECT_THAT(values_of("Authorization"), ::testing::ElementsAre("Bearer " + kSecret));
  EXPECT_THAT(values_of("Sec-WebSocket-Protocol"), ::testing::ElementsAre("zarn-agent-control.v3"));
  EXPECT_THAT(values_of("Sec-WebSocket-Extensions"), ::testing::IsEmpty());
  EXPECT_THAT(values_of("Origin"), ::testing::IsEmpty());
  EXPECT_THAT(values_of("Host"), ::testing::ElementsAre("127.0.0.1:" + std::to_string(gateway_->port())));
  // The header names go out in canonical form.
  bool canonical_agent_id = false;
  // values_of ignores case and so cannot see this; here the comparison is exact.
  for (const auto& [key, value] : headers) canonical_agent_id |= key == "X-Zarn-Agent-Id";
  EXPECT_TRUE(canonical_agent_id);
}

TEST_F(ClientTest, RequestIsRebuiltAndAnswered) {
  ApiRequest seen;
  std::mutex seen_mu;
  // The handler runs on a client thread, so the request is copied out under the mutex and read
  // back under the same mutex once the response has arrived.
  api_->serve = [&](const Context& ctx, const ApiRequest& request) {
    std::lock_guard lock(seen_mu);
    seen = request;
    EXPECT_TRUE(ctx.Deadline().has_value());
    return ApiResponse{201, {{"X-Ignored", "1"}}, "{\"created\":true}\n"};
  };
  StartClient(Options());
  int conn = ControlConnection();
  Send(conn, RequestMessage("request-0001", "/v1/vms/a%2Fb?x=1"));
  json::Value response = ResponseTo("request-0001");
  EXPECT_EQ(EventInt(response, "status"), 201);
  EXPECT_EQ(EventText(response, "body"), "{\"created\":true}\n");

  std::lock_guard lock(seen_mu);
  EXPECT_EQ(seen.method, "GET");
  // The raw target stays as sent, while the parsed path is decoded: a%2Fb remains in request_uri
  // but becomes a/b in url.path. The query is split off without its question mark.
  EXPECT_EQ(seen.request_uri, "/v1/vms/a%2Fb?x=1");
  EXPECT_EQ(seen.url.path, "/v1/vms/a/b");
  EXPECT_EQ(seen.url.raw_query, "x=1");
  auto has_header = [&](std::string_view name) {
    return std::any_of(seen.headers.begin(), seen.headers.end(), [&](const auto& h) { return h.first == name; });
  };
  // Exact comparison of names: x-zarn-actor arrives as X-Zarn-Actor, and X-Zarn-Content-SHA256 as
  // X-Zarn-Content-Sha256.
  EXPECT_TRUE(has_header("X-Zarn-Actor"));
  EXPECT_TRUE(has_header("X-Zarn-Content-Sha256"));
}

TEST_F(ClientTest, RefusedRequestsAreNotDispatched) {
  StartClient(Options());
  int conn = ControlConnection();
  // In order: an empty query after the question mark, a path outside /v1, a lower-case method, a
  // field that requests do not have, a Content-Type with a parameter and none of the signed
  // headers, and a body of 1025 bytes against the limit of 1024.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"refused-01", RequestMessage("refused-01", "/v1/vms?")},
      {"refused-02", RequestMessage("refused-02", "/v2/vms")},
      {"refused-03", R"({"type":"request","id":"refused-03","method":"get","request_target":"/v1","headers":)" +
                         SignedHeaders() + "}"},
      {"refused-04", R"({"type":"request","id":"refused-04","method":"GET","request_target":"/v1","ticket":"x",)"
                     R"("headers":)" + SignedHeaders() + "}"},
      {"refused-05", R"({"type":"request","id":"refused-05","method":"GET","request_target":"/v1",)"
                     R"("headers":{"Content-Type":"application/json; charset=utf-8"}})"},
      {"refused-06", R"({"type":"request","id":"refused-06","method":"POST","request_target":"/v1","body":")" +
                         std::string(1025, 'x') + R"(","headers":)" + SignedHeaders() + "}"},
  };
  // All six go out on one connection before any answer is read. A refusal is an ordinary 400
  // response and must not end the session, or the later ids would go unanswered.
  for (const auto& [id, text] : refused) Send(conn, text);
  for (const auto& [id, text] : refused) {
    json::Value response = ResponseTo(id);
    EXPECT_EQ(EventInt(response, "status"), 400) << id;
    EXPECT_EQ(EventText(response, "body"),
              R"({"error":{"code":"invalid_control_request","dispatch_state":"not_dispatched",)"
              R"("message":"Agent control request was not dispatched","retryable":false}})")
        << id;
  }
  EXPECT_EQ(api_->calls.load(), 0);
}

TEST_F(ClientTest, ThirtyThirdMessageIsAnsweredBusyAtOnce) {
  std::mutex mu;
  std::condition_variable released;
  bool release = false;
  // Each call parks here until the test sets release, which holds its place among the 32 requests
  // in flight.
  api_->serve = [&](const Context&, const ApiRequest&) {
    std::unique_lock lock(mu);
    released.wait(lock, [&] { return release; });
    return ApiResponse{200, {}, "{}\n"};
  };
  StartClient(Options());
  int conn = ControlConnection();
  for (int i = 0; i < 32; ++i) Send(conn, RequestMessage("inflight-" + std::to_string(100 + i)));
  // Polls for up to 2 seconds (200 times 10 ms) until all 32 handlers have been entered. Sending
  // the next message earlier could find a free place and get a different answer.
  for (int i = 0; i < 200 && api_->calls.load() < 32; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(api_->calls.load(), 32);

  // Busy is answered before any validation: even an invalid request.
  Send(conn, R"({"type":"request","id":"busy-0001"})");
  // All 32 handlers are still blocked at this point, so an answer here proves that the busy reply
  // does not wait for one of them to finish.
  json::Value busy = ResponseTo("busy-0001", 3s);
  EXPECT_EQ(EventInt(busy, "status"), 503);
  EXPECT_THAT(EventText(busy, "body"), HasSubstr(R"("code":"agent_busy","dispatch_state":"not_dispatched")"));
  {
    std::lock_guard lock(mu);
    // Set under the mutex the handlers wait with, so that none of them can check the flag, miss
    // the change and then sleep through the notification.
    release = true;
  }
  released.notify_all();
  EXPECT_EQ(EventInt(ResponseTo("inflight-100"), "status"), 200);
  // Tokens come back: a new request is served.
  Send(conn, RequestMessage("after-busy-01"));
  EXPECT_EQ(EventInt(ResponseTo("after-busy-01"), "status"), 200);
}

TEST_F(ClientTest, LateHandlerIsAnswered504AndItsResultDropped) {
  // The handler takes 600 ms against a limit of 300 ms, so the 504 has to be sent while it is
  // still running.
  timings_.request_timeout = 300ms;
  std::atomic<bool> saw_deadline{false};
  api_->serve = [&](const Context& ctx, const ApiRequest&) {
    (void)Sleep(Background(), 600ms);
    // The sleep above uses Background() and so ignores the request's own context. By the time it
    // ends the 300 ms deadline has passed, and ctx must report that to the handler.
    saw_deadline = ctx.Done();
    return ApiResponse{200, {}, "late\n"};
  };
  StartClient(Options());
  int conn = ControlConnection();
  Send(conn, RequestMessage("slow-000001"));
  json::Value response = ResponseTo("slow-000001");
  EXPECT_EQ(EventInt(response, "status"), 504);
  EXPECT_EQ(EventText(response, "body"),
            R"({"error":{"code":"agent_request_timeout","message":"Agent control request failed","retryable":false}})");
  // The 504 came at about 300 ms and the handler returns at about 600 ms. Waiting this long gets
  // well past its return, so a second response would already be on its way when the check below
  // looks for it.
  std::this_thread::sleep_for(600ms);
  EXPECT_TRUE(saw_deadline.load());
  // Exactly one response for the id.
  EXPECT_FALSE(gateway_->TakeIf(
      [](const json::Value& e) { return EventText(e, "data").find("slow-000001") != std::string::npos; }, 200ms));
}

TEST_F(ClientTest, HandlerOutputLimitAndThrowingHandler) {
  api_->serve = [](const Context&, const ApiRequest& request) -> ApiResponse {
    // Status 0 stands for a handler that set none and is answered as 200. The body is exactly at
    // the limit and must pass whole; one byte more, in the next case, becomes a 502.
    if (request.url.path == "/v1/exact") return ApiResponse{0, {}, std::string(kMaxHandlerOutputBytes, 'x')};
    if (request.url.path == "/v1/over") return ApiResponse{200, {}, std::string(kMaxHandlerOutputBytes + 1, 'x')};
    if (request.url.path == "/v1/escapes") return ApiResponse{200, {}, std::string(kMaxHandlerOutputBytes, '<')};
    throw std::runtime_error("boom");
  };
  StartClient(Options());
  int conn = ControlConnection();
  Send(conn, RequestMessage("output-exact", "/v1/exact"));
  Send(conn, RequestMessage("output-over1", "/v1/over"));
  Send(conn, RequestMessage("output-throw", "/v1/throw"));
  Send(conn, RequestMessage("output-escap", "/v1/escapes"));

  json::Value exact = ResponseTo("output-exact");
  EXPECT_EQ(EventInt(exact, "status"), 200);
  EXPECT_EQ(EventText(exact, "body").size(), kMaxHandlerOutputBytes);
  json::Value over = ResponseTo("output-over1");
  EXPECT_EQ(EventInt(over, "status"), 502);
  EXPECT_THAT(EventText(over, "body"), HasSubstr("agent_response_too_large"));
  // An exception in the handler becomes a 500 with a fixed body. The text "boom" is not passed on
  // to the panel.
  json::Value thrown = ResponseTo("output-throw");
  EXPECT_EQ(EventInt(thrown, "status"), 500);
  EXPECT_EQ(EventText(thrown, "body"), kInternalErrorBody);
  // 2 MiB of "<" encodes as 12 MiB of \u003c: over the frame limit.
  json::Value escaped = ResponseTo("output-escap");
  EXPECT_EQ(EventInt(escaped, "status"), 502);
  // The session stayed up through all of it.
  Send(conn, RequestMessage("output-after", "/v1/exact"));
  EXPECT_EQ(EventInt(ResponseTo("output-after"), "status"), 200);
  // Still one handshake in total, so none of the four outcomes made the client reconnect.
  EXPECT_EQ(gateway_->Count("handshake"), 1u);
}

TEST_F(ClientTest, ProtocolViolationsCloseWithTheirCodes) {
  struct Case {
    std::string command;  // what the gateway sends on the connection
    int code;
    std::string reason;
    // What the client logs for the session, which is worded differently from the close reason sent
    // to the panel.
    std::string session_error;
  };
  // Unreadable input closes with 1007, whether it is trailing data or an unknown field, and
  // readable input that is not allowed closes with 1008. A missing type counts as an unsupported
  // message rather than as a decoding error.
  const std::vector<Case> cases = {
      {R"({"cmd":"send_binary","conn":CONN,"hex":"00"})", 1003, "text control messages required",
       "panel sent a non-text control message"},
      {R"({"cmd":"send","conn":CONN,"text":"{}{}"})", 1007, "invalid control message",
       "control message contains trailing data"},
      {R"({"cmd":"send","conn":CONN,"text":"{\"type\":\"request\",\"bogus\":1}"})", 1007,
       "invalid control message", "decode control message"},
      {R"({"cmd":"send","conn":CONN,"text":"{\"type\":\"response\",\"id\":\"abcdefgh\"}"})", 1008,
       "unsupported control message", "panel sent an unsupported control message"},
      {R"({"cmd":"send","conn":CONN,"text":"{\"id\":\"abcdefgh\"}"})", 1008, "unsupported control message",
       "panel sent an unsupported control message"},
      {R"({"cmd":"send","conn":CONN,"text":"{\"type\":\"completion_ack\",\"id\":\"abcdefgh\"}"})", 1008,
       "invalid completion acknowledgement", "panel sent an invalid completion acknowledgement"},
      {R"({"cmd":"send","conn":CONN,"text":"{\"type\":\"completion_retry\",\"id\":\"abcdefgh\"}"})", 1008,
       "invalid completion retry disposition", "panel sent an invalid completion retry disposition"},
  };
  StartClient(Options());  // no outbox: completion answers are violations
  for (const Case& c : cases) {
    // Each violation ends its session, so every case runs on the connection made by the redial
    // after the previous one.
    int conn = ControlConnection();
    std::string command = c.command;
    // The commands are fixed text written before any connection exists; the real number replaces
    // the single CONN marker here.
    command.replace(command.find("CONN"), 4, std::to_string(conn));
    gateway_->Command(command);
    json::Value closed = Closed(conn);
    EXPECT_EQ(EventInt(closed, "code"), c.code) << c.reason;
    EXPECT_EQ(EventText(closed, "reason"), c.reason);
  }
  ControlConnection();  // redialled after the last one
  // Read only after the last redial. The closing line announces the wait before that redial, so by
  // now it has been written for every case.
  std::string log = Log();
  for (const Case& c : cases) {
    EXPECT_THAT(log, HasSubstr("Agent control connection closed: " + c.session_error + "; retrying in 200ms"));
  }
}

// The limit is 4 MiB, 4 * 1024 * 1024 = 4194304 bytes. The two close codes tell the cases apart:
// at the limit the message reaches the JSON decoder, one byte above it does not.
TEST_F(ClientTest, FourMebibyteMessageBoundary) {
  StartClient(Options());
  int conn = ControlConnection();
  // Exactly the limit is read (and then refused as JSON: 1007).
  gateway_->Command(R"({"cmd":"send_filler","conn":)" + std::to_string(conn) + R"(,"size":4194304})");
  EXPECT_EQ(EventInt(Closed(conn), "code"), 1007);
  conn = ControlConnection();
  // One byte more fails the read itself: 1009 from the WebSocket layer.
  gateway_->Command(R"({"cmd":"send_filler","conn":)" + std::to_string(conn) + R"(,"size":4194305})");
  EXPECT_EQ(EventInt(Closed(conn), "code"), 1009);
  ControlConnection();
  EXPECT_THAT(Log(), HasSubstr("Agent control connection closed: read panel control message: "));
}

TEST_F(ClientTest, SubprotocolSelection) {
  gateway_->Command(R"({"cmd":"handshake","path":"/agent/connect","subprotocol":"none"})");
  // The long delay leaves ample time to set up the second handshake answer before the client dials
  // again, and makes the pause between the two dials measurable.
  timings_.redial_delay = 5s;
  StartClient(Options());
  int first = ControlConnection();
  json::Value closed = Closed(first);
  EXPECT_EQ(EventInt(closed, "code"), 1008);
  EXPECT_EQ(EventText(closed, "reason"), "control subprotocol required");
  auto closed_at = std::chrono::steady_clock::now();

  gateway_->Command(R"({"cmd":"handshake","path":"/agent/connect","subprotocol":"ZARN-AGENT-CONTROL.V3"})");
  int second = ControlConnection();
  // The client may start its 5 s delay a little before this test sees the closed event, so the
  // bound is 4.5 s.
  EXPECT_GE(std::chrono::steady_clock::now() - closed_at, 4500ms);
  EXPECT_THAT(Log(), HasSubstr("Agent control connection closed: panel selected an invalid control subprotocol; "
                               "retrying in 5s"));
  // The capitalised name gets through the dial, unlike the unoffered name in the next test, and is
  // then refused by the client with a close code: the selected subprotocol must match exactly.
  EXPECT_EQ(EventInt(Closed(second), "code"), 1008);
}

TEST_F(ClientTest, UnofferedSubprotocolOrRedirectFailsTheDial) {
  gateway_->Command(R"({"cmd":"handshake","path":"/agent/connect","subprotocol":"something-else"})");
  StartClient(Options());
  // The gateway reports the handshake although the client rejects its answer. Waiting for it
  // ensures the first dial has used the wrong subprotocol before the next command replaces that
  // answer.
  ControlConnection();
  gateway_->Command(
      R"({"cmd":"handshake","path":"/agent/connect","status":302,"location":"https://127.0.0.1:1/agent/connect"})");
  ASSERT_TRUE(gateway_->Take("refused", kWait).has_value());
  // The gateway's event can arrive before the client has handled the 302 response, so the client
  // gets a moment to write its log line.
  std::this_thread::sleep_for(300ms);
  std::string log = Log();
  EXPECT_THAT(log, HasSubstr("Agent control connection closed: dial panel control channel: "
                             "unexpected Sec-WebSocket-Protocol from server"));
  // The redirect is not followed: any status other than 101 fails the dial, and the client goes
  // back to its own redial delay.
  EXPECT_THAT(log, HasSubstr("Agent control connection closed: dial panel control channel: "
                             "expected handshake response status code 101 but got 302"));
}

TEST_F(ClientTest, UntrustedCertificateFailsTheDial) {
  // A second gateway with a certificate from outside the trusted set. Its origin replaces the
  // usual one in the options, so gateway_ plays no part in this test.
  std::unique_ptr<StandInGateway> foreign = std::move(*StandInGateway::Start(
      certificates_->foreign_server_certificate, certificates_->foreign_server_key));
  ClientOptions options = Options();
  options.panel_url = foreign->Origin();
  StartClient(options);
  // There is no gateway event to wait for, because the TLS failure comes before the WebSocket
  // handshake. Half a second covers the first dial and leaves room for a redial after 200 ms.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(foreign->Count("handshake"), 0u);
  EXPECT_THAT(Log(), HasSubstr("Agent control connection closed: dial panel control channel: "));
}

TEST_F(ClientTest, SilentGatewayEndsTheSessionThroughTheHeartbeat) {
  timings_.heartbeat_interval = 200ms;
  timings_.heartbeat_timeout = 200ms;
  StartClient(Options());
  int conn = ControlConnection();
  // Seeing one ping first shows that the heartbeat is running; only then are the pongs muted. The
  // next ping goes unanswered and fails after its 200 ms timeout.
  ASSERT_TRUE(gateway_->Take("ping", kWait, conn).has_value());
  gateway_->Command(R"({"cmd":"mute_pongs","conn":)" + std::to_string(conn) + "}");
  Closed(conn);
  ControlConnection();
  EXPECT_THAT(Log(), HasSubstr("Agent control connection closed: maintain panel control heartbeat: "
                               "control ping failed: context deadline exceeded"));
}

TEST_F(ClientTest, StopEndsTheSessionWithoutLogOrRedial) {
  StartClient(Options());
  int conn = ControlConnection();
  cancel_run_();
  // Joining here proves that Run returns once its context is cancelled. TearDown cancels again and
  // skips the join, because the thread is no longer joinable.
  runner_.join();
  Closed(conn);
  // Twice the redial delay of 200 ms, so a mistaken redial would have shown up in the count.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(gateway_->Count("handshake"), 1u);
  EXPECT_THAT(Log(), ::testing::Not(HasSubstr("Agent control connection closed")));
}

// ---- completion delivery ----

std::string DispositionText(const std::string& type, const std::string& id) {
  // Builds the panel's answer to a completion, where type is completion_ack or completion_retry.
  // The id is pasted in unescaped.
  return R"({"type":")" + type + R"(","id":")" + id + R"("})";
}

TEST_F(ClientTest, CompletionWindowOfEightWithAcksAndRetries) {
  auto outbox = std::make_shared<MemoryOutbox>(clock_);
  // One more than the window of eight, so that the ninth can leave only when a slot is freed.
  for (int i = 1; i <= 9; ++i) outbox->Add(Receipt(i));
  ClientOptions options = Options();
  options.completion_outboxes = {outbox};
  StartClient(options);
  int conn = ControlConnection();

  auto next_completion = [&](std::chrono::milliseconds timeout) -> Result<json::Value> {
    Result<json::Value> event = gateway_->TakeIf(
        [](const json::Value& e) { return EventText(e, "data").find(R"("type":"completion")") != std::string::npos; },
        timeout);
    if (!event) return Fail(event.error());
    return json::ParseValue(EventText(*event, "data"));
  };
  std::vector<std::string> sent;
  for (int i = 0; i < 8; ++i) {
    Result<json::Value> completion = next_completion(kWait);
    ASSERT_TRUE(completion.has_value()) << i;
    sent.push_back(EventText(*completion, "id"));
  }
  EXPECT_FALSE(next_completion(700ms).has_value()) << "the ninth waits for an answer";

  Send(conn, DispositionText("completion_ack", sent[0]));
  Result<json::Value> ninth = next_completion(kWait);
  ASSERT_TRUE(ninth.has_value());
  EXPECT_EQ(EventText(*ninth, "id"), Receipt(9).event_id);
  EXPECT_TRUE(outbox->Acknowledged(sent[0]));

  // A retry frees the slot but the completion stays leased for 30 s.
  Send(conn, DispositionText("completion_retry", sent[1]));
  // The retry has left seven completions in the window, so there is room to send. Silence here
  // therefore comes from the lease, not from the window.
  EXPECT_FALSE(next_completion(700ms).has_value());
  clock_.Advance(30s);
  // Back again after the lease, within the idle tick (5 s), and only the
  // retried one: the others are still in this session's window.
  Result<json::Value> again = next_completion(kWait);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(EventText(*again, "id"), sent[1]);
  EXPECT_FALSE(next_completion(300ms).has_value());

  // Pairing operation-1 with sent[0] and operation-2 with sent[1] holds because the completions
  // were sent in the order they were added.
  std::string log = Log();
  EXPECT_THAT(log, HasSubstr("completion_delivery phase=agent_sent operation_id=operation-1 event_id=" + sent[0]));
  EXPECT_THAT(log, HasSubstr("completion_delivery phase=agent_ack_received operation_id=operation-1 event_id=" +
                             sent[0]));
  EXPECT_THAT(log, HasSubstr("completion_delivery phase=agent_retry_received operation_id=operation-2 event_id=" +
                             sent[1]));
}

// A completion queued while the pump idles leaves at once when the outbox
// signals it; an outbox without the signal is still served at the idle tick.
TEST_F(ClientTest, QueuedCompletionLeavesBeforeTheIdleTick) {
  struct Case {
    bool silent;
    std::chrono::milliseconds sent_within;
  };
  for (const Case& c : {Case{false, 1000ms}, Case{true, 5000ms}}) {
    SCOPED_TRACE(c.silent ? "outbox without the signal" : "outbox with the signal");
    // Each case needs a fresh client. The old one is stopped and joined before runner_ is reused,
    // and a cancelled context cannot be revived, so a new one takes its place. In the first pass
    // nothing is running yet.
    cancel_run_();
    if (runner_.joinable()) runner_.join();
    run_ = WithCancel(Background());
    run_ctx_ = run_.context;
    cancel_run_ = run_.cancel;
    // Chosen to separate the two cases. A signalled completion leaves well under 1 s, while an
    // unsignalled one queued about 0.2 s into the idle period waits roughly 2.8 s, between the 1 s
    // and 5 s bounds below.
    timings_.completion_idle_tick = 3s;

    auto outbox = std::make_shared<MemoryOutbox>(clock_, c.silent);
    ClientOptions options = Options();
    options.completion_outboxes = {outbox};
    StartClient(options);
    int conn = ControlConnection();
    std::this_thread::sleep_for(200ms);  // the pump has found nothing and idles

    const auto queued_at = std::chrono::steady_clock::now();
    outbox->Add(Receipt(c.silent ? 2 : 1));
    Result<json::Value> sent = gateway_->TakeIf(
        [&](const json::Value& e) {
          // Each case has its own receipt, 1 or 2, and its own connection. Checking both keeps an
          // event from the first case from satisfying the second.
          return EventInt(e, "conn") == conn &&
                 EventText(e, "data").find(Receipt(c.silent ? 2 : 1).event_id) != std::string::npos;
        },
        c.sent_within);
    ASSERT_TRUE(sent.has_value()) << sent.error().message();
    const auto waited = std::chrono::steady_clock::now() - queued_at;
    if (c.silent) {
      EXPECT_GE(waited, 1s) << "sent before the tick, yet nothing signalled it";
    } else {
      EXPECT_LT(waited, 1s);
    }
  }
}

TEST_F(ClientTest, UnansweredCompletionIsResentOnTheNextSessionAfterItsLease) {
  auto outbox = std::make_shared<MemoryOutbox>(clock_);
  outbox->Add(Receipt(1));
  ClientOptions options = Options();
  options.completion_outboxes = {outbox};
  StartClient(options);
  int conn = ControlConnection();
  ASSERT_TRUE(gateway_->TakeIf([](const json::Value& e) { return EventText(e, "data").find("completion") != std::string::npos; }, kWait));
  gateway_->Command(R"({"cmd":"close","conn":)" + std::to_string(conn) + "}");
  int next = ControlConnection();
  // The outbox still holds the lease from the first session, since the injected clock has not
  // moved. A new connection alone must not cause a second delivery.
  EXPECT_FALSE(gateway_->TakeIf([](const json::Value& e) { return EventText(e, "data").find("completion") != std::string::npos; }, 500ms));
  clock_.Advance(30s);
  Result<json::Value> resent = gateway_->TakeIf(
      [&](const json::Value& e) { return EventInt(e, "conn") == next && EventText(e, "data").find(Receipt(1).event_id) != std::string::npos; },
      kWait);
  EXPECT_TRUE(resent.has_value());
  // An acknowledgement of an event not in the window still reaches the outbox.
  Send(next, DispositionText("completion_ack", Receipt(1).event_id));
  // An accepted acknowledgement gets no reply on the connection, so the outbox is polled for up to
  // 1 second.
  for (int i = 0; i < 100 && !outbox->Acknowledged(Receipt(1).event_id); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(outbox->Acknowledged(Receipt(1).event_id));
}

TEST_F(ClientTest, MalformedAndRefusedAcknowledgements) {
  auto outbox = std::make_shared<MemoryOutbox>(clock_);
  ClientOptions options = Options();
  options.completion_outboxes = {outbox};
  StartClient(options);

  int conn = ControlConnection();
  // Seven characters are too short for an event ID, so the message is refused although an outbox
  // is configured.
  Send(conn, DispositionText("completion_ack", "1234567"));
  json::Value closed = Closed(conn);
  EXPECT_EQ(EventInt(closed, "code"), 1008);
  EXPECT_EQ(EventText(closed, "reason"), "invalid completion acknowledgement");

  conn = ControlConnection();
  // method is a known field of control messages but does not belong in an acknowledgement. That
  // makes it a violation with 1008, unlike an unknown field, which fails decoding with 1007.
  Send(conn, R"({"type":"completion_ack","id":"abcdefgh","method":"GET"})");
  EXPECT_EQ(EventInt(Closed(conn), "code"), 1008);

  conn = ControlConnection();
  Send(conn, DispositionText("completion_retry", "abcdefgh-unknown"));  // unknown: nothing happens
  Send(conn, DispositionText("completion_ack", "abcdefghij0123456789"));  // the outbox refuses it
  closed = Closed(conn);
  // 1006 is not sent on the wire; it is the code reported when a connection ends without a close
  // frame. A failure on the agent's side ends the session this way, while a violation by the panel
  // gets a code and a reason.
  EXPECT_EQ(EventInt(closed, "code"), 1006) << "dropped without a close frame";
  ControlConnection();
  EXPECT_THAT(Log(), HasSubstr("Agent control connection closed: acknowledge operation completion: "
                               "invalid completion event ID"));
}

TEST_F(ClientTest, FailingClaimOrBadReceiptEndsTheSession) {
  auto outbox = std::make_shared<MemoryOutbox>(clock_);
  outbox->fail_claims = true;
  ClientOptions options = Options();
  options.completion_outboxes = {outbox};
  StartClient(options);
  int conn = ControlConnection();
  Closed(conn);
  // Cleared so that the next session gets past the claim and fails on the receipt instead, which
  // gives the second of the two log lines checked below.
  outbox->fail_claims = false;
  operation::CompletionReceipt bad = Receipt(1);
  // The other fields keep the valid values from Receipt(1), so the fingerprint alone causes the
  // identity error.
  bad.request_fingerprint = "not-a-fingerprint";
  outbox->Add(bad);
  conn = ControlConnection();
  Closed(conn);
  ControlConnection();
  std::string log = Log();
  EXPECT_THAT(log, HasSubstr("Agent control connection closed: deliver operation completion: journal is unavailable"));
  EXPECT_THAT(log, HasSubstr("Agent control connection closed: deliver operation completion: "
                             "completion receipt identity is invalid"));
}

// ---- NewClient ----

TEST(NewClientTest, RefusesBadOptionsInOrder) {
  FakeClock clock;
  auto api = std::make_shared<FakeApi>();
  auto broker = std::make_shared<console::Broker>(clock, console::TcpDialer());
  // A fresh set of accepted options for each case. The trailing slash of the URL is allowed, and
  // 840 s is the largest operation timeout that passes.
  auto valid = [&] {
    return ClientOptions{.panel_url = "https://panel.example.com/",
                         .agent_id = "7",
                         .agent_secret = kSecret,
                         .handler = api,
                         .console = broker,
                         .max_body_bytes = 1024,
                         .operation_timeout = 840s,
                         .completion_outboxes = {}};
  };
  Result<std::shared_ptr<Client>> client = NewClient(valid());
  ASSERT_TRUE(client.has_value()) << client.error().message();
  // The request timeout is the operation timeout plus 15 seconds: 840 + 15 = 855.
  EXPECT_EQ((*client)->request_timeout(), 855s);
  // The scheme changes from https to wss, and the slash at the end of the panel URL is not doubled
  // in front of the path.
  EXPECT_EQ((*client)->WebSocketUrl("/agent/connect"), "wss://panel.example.com/agent/connect");

  struct Case {
    std::function<void(ClientOptions&)> change;
    const char* error;
  };
  // Each entry breaks a single option, so the message can be tied to it. The numeric limits are
  // tested one step outside: 31 characters, 1023 and 1048577 bytes, 4 and 841 seconds. The secret
  // with a trailing space is 33 characters long, so the space is what fails. Two null outboxes
  // give the count error, which shows that the number is checked before the pointers.
  const std::vector<Case> cases = {
      {[](ClientOptions& o) { o.panel_url = "http://panel.example.com"; }, "panel URL must be an HTTPS origin"},
      {[](ClientOptions& o) { o.panel_url = "https://panel.example.com/x"; }, "panel URL must be an HTTPS origin"},
      {[](ClientOptions& o) { o.panel_url = "https://panel.example.com?"; }, "panel URL must be an HTTPS origin"},
      {[](ClientOptions& o) { o.panel_url = "https://panel.example.com:0"; }, "panel URL contains an invalid port"},
      {[](ClientOptions& o) { o.agent_id = "07"; }, "agent ID must be a positive decimal host ID"},
      {[](ClientOptions& o) { o.agent_secret = std::string(31, 'a'); },
       "agent secret must contain 32-256 non-space printable ASCII bytes"},
      {[](ClientOptions& o) { o.agent_secret = std::string(32, 'a') + " "; },
       "agent secret must contain 32-256 non-space printable ASCII bytes"},
      {[](ClientOptions& o) { o.handler = nullptr; }, "API handler and console broker are required"},
      {[](ClientOptions& o) { o.max_body_bytes = 1023; }, "maximum body size is invalid"},
      {[](ClientOptions& o) { o.max_body_bytes = 1048577; }, "maximum body size is invalid"},
      {[](ClientOptions& o) { o.operation_timeout = 4s; }, "operation timeout must be between 5 and 840 seconds"},
      {[](ClientOptions& o) { o.operation_timeout = 841s; }, "operation timeout must be between 5 and 840 seconds"},
      {[](ClientOptions& o) { o.completion_outboxes = {nullptr, nullptr}; },
       "only one completion outbox may be configured"},
      {[](ClientOptions& o) { o.completion_outboxes = {nullptr}; }, "completion outbox is nil"},
  };
  for (const Case& c : cases) {
    ClientOptions options = valid();
    c.change(options);
    Result<std::shared_ptr<Client>> refused = NewClient(options);
    ASSERT_FALSE(refused.has_value()) << c.error;
    EXPECT_EQ(refused.error().message(), c.error);
  }
}

TEST(HeartbeatTest, PingsEveryIntervalUntilAFailure) {
  // An interval of zero is refused before anything is pinged, so the null ping function is not
  // called.
  EXPECT_EQ(MaintainControlHeartbeat(Background(), nullptr, 0s, 1s).error().message(),
            "control heartbeat timing is invalid");
  std::atomic<int> pings{0};
  PingFunc failing_third = [&](const Context&) -> Result<void> {
    // The first two pings succeed and the third fails, which shows that the loop goes on after
    // success and stops at the first failure. The cause is kept behind the prefix "control ping
    // failed: ".
    if (++pings == 3) return Fail(NewError("no pong"));
    return {};
  };
  Result<void> beat = MaintainControlHeartbeat(Background(), failing_third, 20ms, 1s);
  ASSERT_FALSE(beat.has_value());
  EXPECT_EQ(beat.error().message(), "control ping failed: no pong");

  auto [ctx, cancel] = WithTimeout(Background(), 100ms);
  // The end of the surrounding context is a normal stop and returns success. This is the way out
  // when the session is ending for some other reason.
  EXPECT_TRUE(MaintainControlHeartbeat(ctx, [](const Context&) -> Result<void> { return {}; }, 20ms, 1s).has_value());
  cancel();
}

}  // namespace
}  // namespace zarn::control
