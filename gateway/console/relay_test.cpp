#include "gateway/console/relay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <future>
#include <thread>

#include "base/json/tree.h"
#include "gateway/agent/registry.h"
#include "testing/agent/stand_in_agent.h"
#include "testing/agent/websocket_client.h"

namespace zarn::gateway::console {
namespace {

using namespace std::chrono_literals;
using testing::StandInAgent;

const std::string kPanelSecret(40, 'p');
const std::string kAgentSecret = "agent-secret-0123456789-abcdefghijkl";
// This value and the two below are 40 or 43 characters from the token alphabet, inside the 32 to
// 256 that ValidConsoleToken accepts, so a test fails for the reason it sets up and not for a
// malformed id or ticket.
const std::string kTicket(43, 't');
const std::string kConnectionId(40, 'c');
const std::string kAgentTicket(43, 'a');

// Builds a request without a server. The header list is handed over as given, so a table row can
// repeat a header line, which the same-origin and ticket tables depend on.
server::HttpRequest RequestWith(wire::HeaderList headers) {
  server::HttpRequest request;
  request.method = "GET";
  request.target = "/engine-console";
  request.headers = std::move(headers);
  return request;
}

// The accepted rows cover a bare origin, a trailing slash, letter case in scheme and host, and an
// explicit port. The refused rows each depart from these in one respect: for instance, port 8443
// in the Origin against a Host without a port, or a second X-Forwarded-Proto line even though both
// say "https".
TEST(ValidSameOriginTest, Table) {
  struct Case {
    wire::HeaderList headers;
    bool valid;
  };
  const Case cases[] = {
      {{{"Origin", "https://panel.example"}, {"X-Forwarded-Proto", "https"}, {"Host", "panel.example"}}, true},
      {{{"Origin", "https://panel.example/"}, {"X-Forwarded-Proto", "https"}, {"Host", "PANEL.example"}}, true},
      {{{"Origin", "HTTPS://panel.example"}, {"X-Forwarded-Proto", "https"}, {"Host", "panel.example"}}, true},
      {{{"Origin", "https://panel.example:8443"}, {"X-Forwarded-Proto", "https"}, {"Host", "panel.example:8443"}}, true},
      {{{"Origin", "https://panel.example/x"}, {"X-Forwarded-Proto", "https"}, {"Host", "panel.example"}}, false},
      {{{"Origin", "https://panel.example:8443"}, {"X-Forwarded-Proto", "https"}, {"Host", "panel.example"}}, false},
      {{{"Origin", "https://panel.example"}, {"X-Forwarded-Proto", "http"}, {"Host", "panel.example"}}, false},
      {{{"Origin", "https://panel.example"}, {"Host", "panel.example"}}, false},
      {{{"Origin", "https://panel.example"},
        {"X-Forwarded-Proto", "https"},
        {"X-Forwarded-Proto", "https"},
        {"Host", "panel.example"}},
       false},
      {{{"Origin", "https://panel.example"},
        {"Origin", "https://panel.example"},
        {"X-Forwarded-Proto", "https"},
        {"Host", "panel.example"}},
       false},
      {{{"Origin", "https://panel.example"}, {"X-Forwarded-Proto", "HTTPS"}, {"Host", "panel.example"}}, false},
      {{{"Origin", "https://u@panel.example"}, {"X-Forwarded-Proto", "https"}, {"Host", "panel.example"}}, false},
      {{{"Origin", "https://panel.example?q"}, {"X-Forwarded-Proto", "https"}, {"Host", "panel.example"}}, false},
      {{{"Origin", "https://panel.example, https://x"}, {"X-Forwarded-Proto", "https"}, {"Host", "panel.example"}},
       false},
      {{{"X-Forwarded-Proto", "https"}, {"Host", "panel.example"}}, false},
  };
  for (const Case& c : cases) {
    // The first header's value labels a failure, so each row needs at least one header. That value
    // is the Origin except in the last row, which has none.
    EXPECT_EQ(ValidSameOrigin(RequestWith(c.headers)), c.valid) << c.headers.front().second;
  }
}

// Empty list elements are skipped, so " , ticket,," still counts as one offer, while a second
// protocol refuses the request whether it shares the line or has its own. The row with 31
// characters is one short of the minimum, and the capitalised prefix shows that the match is
// case-sensitive.
TEST(RequestedTicketTest, Table) {
  struct Case {
    wire::HeaderList headers;
    std::optional<std::string> ticket;
  };
  const std::string offered = "cloud-ticket." + kTicket;
  const Case cases[] = {
      {{{"Sec-WebSocket-Protocol", offered}}, kTicket},
      {{{"Sec-WebSocket-Protocol", " , " + offered + ",,"}}, kTicket},
      {{{"Sec-WebSocket-Protocol", offered + ", other"}}, std::nullopt},
      {{{"Sec-WebSocket-Protocol", offered}, {"Sec-WebSocket-Protocol", "other"}}, std::nullopt},
      {{{"Sec-WebSocket-Protocol", "cloud-ticket." + std::string(31, 't')}}, std::nullopt},
      {{{"Sec-WebSocket-Protocol", "Cloud-Ticket." + kTicket}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(RequestedTicket(RequestWith(c.headers)), c.ticket);
}

TEST(ValidateInitialResultTest, Table) {
  const Time now = FromUnixSeconds(1700000000);
  // Everything but the expiry is valid here, so the cases below differ in that one field until the
  // last two change something else.
  auto result = [&](std::string expires) {
    return IntrospectionResult{true, kConnectionId, "7", kAgentTicket, std::move(expires)};
  };
  EXPECT_TRUE(ValidateInitialResult(result(FormatRfc3339(now + 120s)), now));
  // One nanosecond ahead is accepted, which also needs FormatRfc3339 to keep the fraction: cut to
  // whole seconds, the expiry would equal now and be refused like the case two lines down.
  EXPECT_TRUE(ValidateInitialResult(result(FormatRfc3339(now + 1ns)), now));
  EXPECT_TRUE(Is(ValidateInitialResult(result(FormatRfc3339(now + 121s)), now).error(), InvalidAgentTicketExpiry()));
  EXPECT_TRUE(Is(ValidateInitialResult(result(FormatRfc3339(now)), now).error(), InvalidAgentTicketExpiry()));
  EXPECT_TRUE(Is(ValidateInitialResult(result(FormatRfc3339(now - 5s)), now).error(), InvalidAgentTicketExpiry()));
  // Text that does not parse as a time gives the same error as a time outside the window.
  EXPECT_TRUE(Is(ValidateInitialResult(result("tomorrow"), now).error(), InvalidAgentTicketExpiry()));
  IntrospectionResult no_connection = result(FormatRfc3339(now + 60s));
  no_connection.connection_id.clear();
  // The expiry is good in this case and the next, so the error must come from the missing
  // connection id or the inactive flag. Both report an inactive session, not a bad expiry.
  EXPECT_TRUE(Is(ValidateInitialResult(no_connection, now).error(), InactiveConsoleSession()));
  IntrospectionResult inactive = result(FormatRfc3339(now + 60s));
  inactive.active = false;
  EXPECT_TRUE(Is(ValidateInitialResult(inactive, now).error(), InactiveConsoleSession()));
}

// Accepts whatever agent id is presented as long as the secret matches, so tests choose the id
// freely.
class FakeAuthenticator : public agent::ConnectionAuthenticator {
 public:
  Result<void> Authenticate(const Context&, std::string_view, std::string_view secret) override {
    if (secret != kAgentSecret) return Fail(agent::AgentAuthRejected());
    return {};
  }
};

// Plays the panel for both kinds of question, told apart by request.consume: the opening call that
// spends the ticket and the periodic recheck. The counters and the flag are atomic because the
// server side calls Inspect while the test thread reads or changes them; agent_id is a plain
// string, so change it only between openings.
class FakeIntrospector : public SessionIntrospector {
 public:
  Result<IntrospectionResult> Inspect(const Context&, const IntrospectionRequest& request) override {
    if (request.consume) {
      ++consumed;
      // The expiry is taken from the system clock because the relay's default settings use that
      // clock too. 60 s lies inside the 120 s window. The ticket itself is not remembered, so
      // kTicket can be used for one opening after another.
      return IntrospectionResult{true, kConnectionId, agent_id, kAgentTicket,
                                 FormatRfc3339(SystemClock().Now() + 60s)};
    }
    ++rechecks;
    // A recheck answer carries just the active flag; the other fields keep their defaults.
    IntrospectionResult still;
    still.active = still_active;
    return still;
  }
  std::atomic<int> consumed{0};
  std::atomic<int> rechecks{0};
  std::atomic<bool> still_active{true};
  std::string agent_id = "7";
};

// The whole console road in one process: a registry, a relay, a server and
// a stand-in agent that echoes on its reverse console.
class ConsoleRoadTest : public ::testing::Test {
 protected:
  void SetUp() override { Start({}); }

  // Returns void because the ASSERT macros need that. The order matters: the relay takes a pointer
  // to the registry, the routes are in place before the server listens, and the agent needs the
  // port the server got. A fatal failure here, when called from SetUp, keeps the test body from
  // running.
  void Start(RelaySettings settings) {
    // The 1 s is the deadline for opening a console. The tests with a refused or absent dial-back
    // wait it out, so raising it slows them, and lowering it squeezes the tests that dial back by
    // hand.
    Result<std::unique_ptr<agent::Registry>> registry =
        agent::NewRegistry(std::make_shared<FakeAuthenticator>(), kPanelSecret, 870s, 1s, {});
    ASSERT_TRUE(registry.has_value());
    registry_ = std::move(*registry);
    auto introspector = std::make_unique<FakeIntrospector>();
    // Keeps a plain pointer before ownership moves into the relay, so tests can steer the fake. It
    // is valid for as long as relay_ exists.
    introspector_ = introspector.get();
    relay_ = std::make_unique<Relay>(std::move(introspector), registry_.get(), settings);
    // Agent and browser routes share one server and port. The handlers reach the registry and the
    // relay through this fixture, so both must stay alive while requests are served.
    router_.Handle("/agent/connect", [this](auto& request, auto& writer) { registry_->ServeControl(request, writer); });
    router_.Handle("/agent/console",
                   [this](auto& request, auto& writer) { registry_->ServeAgentConsole(request, writer); });
    router_.Handle("/engine-console", [this](auto& request, auto& writer) { relay_->ServeHTTP(request, writer); });
    server_ = std::move(*server::HttpServer::Listen({}, router_));
    Result<std::unique_ptr<StandInAgent>> agent =
        StandInAgent::Connect({.port = server_->port(), .agent_id = "7", .secret = kAgentSecret});
    ASSERT_TRUE(agent.has_value());
    agent_ = std::move(*agent);
    // Polls for up to 5 s (500 times 10 ms) until the registry lists the agent. Connect returning
    // does not by itself show that, and a browser arriving earlier would get the 502 for an agent
    // that is not connected.
    for (int i = 0; i < 500 && !registry_->Get("7"); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_NE(registry_->Get("7"), nullptr);
  }

  // Close cancels the running consoles without waiting, so their ends on both sides are released
  // before the agent and then the server go away. The relay's destructor does the waiting later.
  void TearDown() override {
    relay_->Close();
    registry_->Close();
    agent_.reset();
    server_.reset();
  }

  Result<std::unique_ptr<testing::TestWebSocket>> ConnectBrowser(int* refused = nullptr, std::string* body = nullptr) {
    // The same host and port go into Host and Origin, and the scheme matches X-Forwarded-Proto,
    // which is what the same-origin check demands. With any of them changed the request would end
    // in 403 before the ticket is looked at.
    const std::string host = "127.0.0.1:" + std::to_string(server_->port());
    return testing::TestWebSocket::Connect({.port = server_->port(),
                                            .path = "/engine-console",
                                            .host = host,
                                            .subprotocols = {"cloud-ticket." + kTicket},
                                            .headers = {{"Origin", "http://" + host}, {"X-Forwarded-Proto", "http"}}},
                                           refused, body);
  }

  // Declaration order matters: members are destroyed in reverse, so relay_ goes before registry_.
  // The relay needs that, since its destructor waits for consoles that may still use the registry
  // as their connector.
  std::unique_ptr<agent::Registry> registry_;
  FakeIntrospector* introspector_ = nullptr;
  std::unique_ptr<Relay> relay_;
  server::Router router_;
  std::unique_ptr<server::HttpServer> server_;
  std::unique_ptr<StandInAgent> agent_;
};

// The agent's answer and its dial-back travel on separate connections and can arrive in either
// order; the loop forces each order once and expects the same result.
TEST_F(ConsoleRoadTest, RelaysBinaryMessagesInBothAnswerOrders) {
  for (bool answer_first : {false, true}) {
    agent_->SetConsoleBehaviour({.enabled = true, .answer_before_dial = answer_first});
    Result<std::unique_ptr<testing::TestWebSocket>> browser = ConnectBrowser();
    ASSERT_TRUE(browser.has_value()) << browser.error().message();
    EXPECT_EQ((*browser)->subprotocol(), "cloud-ticket." + kTicket);
    // The explicit length of 5 keeps the zero byte and what follows it; built from the literal
    // alone, the string would stop after "RFB".
    ASSERT_TRUE((*browser)->SendBinary(std::string("RFB\0\1", 5)));
    Result<testing::TestMessage> echoed = (*browser)->Read();
    ASSERT_TRUE(echoed.has_value());
    EXPECT_TRUE(echoed->binary);
    EXPECT_EQ(echoed->data, std::string("RFB\0\1", 5));
    (*browser)->Drop();
  }
  EXPECT_EQ(agent_->ConsolesOpened(), 2u);
  std::vector<std::string> opens = agent_->ConsoleOpens();
  ASSERT_EQ(opens.size(), 2u);
  // The search text spans two members, so it also checks that session_id directly follows ticket
  // in the command. The agent gets the ticket from the introspection result, not the one the
  // browser offered.
  EXPECT_NE(opens[0].find(R"("ticket":")" + kAgentTicket + R"(","session_id":")" + kConnectionId), std::string::npos);
  EXPECT_EQ(registry_->PendingConsoleCount(), 0u);
  // The background context sets no deadline, so this returns once both dropped consoles have wound
  // down, and a console that never ended would hang the test here.
  EXPECT_TRUE(relay_->Wait(Background()).has_value());
}

TEST_F(ConsoleRoadTest, TextMessageEndsTheConsoleAndTheLimitIsEightMiB) {
  agent_->SetConsoleBehaviour({.enabled = true});
  Result<std::unique_ptr<testing::TestWebSocket>> browser = ConnectBrowser();
  ASSERT_TRUE(browser.has_value());
  // 8388608 is 8 x 1024 x 1024, the default max_frame, so this message is the largest that may
  // pass.
  const std::string largest(8388608, 'x');
  ASSERT_TRUE((*browser)->SendBinary(largest));
  Result<testing::TestMessage> echoed = (*browser)->Read();
  ASSERT_TRUE(echoed.has_value());
  EXPECT_EQ(echoed->data.size(), largest.size());
  ASSERT_TRUE((*browser)->SendText("hello"));
  // The text is not echoed: the relay drops the connection, so the read fails.
  EXPECT_FALSE((*browser)->Read().has_value());

  // The text message ended the first console, so the oversized message needs a new one. Its send
  // result is ignored because the relay may drop the connection before all of it is written.
  Result<std::unique_ptr<testing::TestWebSocket>> again = ConnectBrowser();
  ASSERT_TRUE(again.has_value());
  (void)(*again)->SendBinary(largest + "x");
  EXPECT_FALSE((*again)->Read().has_value());
}

TEST_F(ConsoleRoadTest, RefusedOpeningsGive502) {
  int refused = 0;
  std::string body;
  // The agent refuses with 503 after it has dialed.
  agent_->SetConsoleBehaviour({.enabled = true, .status = 503});
  EXPECT_FALSE(ConnectBrowser(&refused, &body).has_value());
  EXPECT_EQ(refused, 502);
  EXPECT_EQ(body, "console host unavailable\n");

  // The agent dials with another agent's id: its dial is refused and the
  // opening runs out of time.
  agent_->SetConsoleBehaviour({.enabled = true, .answer_before_dial = true, .agent_id_override = "8"});
  EXPECT_FALSE(ConnectBrowser(&refused, &body).has_value());
  EXPECT_EQ(refused, 502);
  // Just the first case counts: there the dial-back was accepted before the agent answered 503,
  // while here the dial itself was refused.
  EXPECT_EQ(agent_->ConsolesOpened(), 1u);

  // An agent that is not connected.
  introspector_->agent_id = "9";
  EXPECT_FALSE(ConnectBrowser(&refused).has_value());
  EXPECT_EQ(refused, 502);
  // Each failed opening, whether refused, timed out or without an agent, must have removed its
  // pending entry.
  EXPECT_EQ(registry_->PendingConsoleCount(), 0u);
}

TEST_F(ConsoleRoadTest, BrowserRefusalsBeforeTheUpgrade) {
  const std::string host = "127.0.0.1:" + std::to_string(server_->port());
  struct Case {
    testing::TestConnectOptions options;
    int status;
    std::string body;
  };
  const std::string offered = "cloud-ticket." + kTicket;
  const testing::TestHeaders good = {{"Origin", "http://" + host}, {"X-Forwarded-Proto", "http"}};
  // Each row spoils one thing in an otherwise good request: a query string gives 404, an https
  // origin behind an http proxy header gives 403, and a second subprotocol gives 401.
  const Case cases[] = {
      {{.port = server_->port(), .path = "/engine-console?x", .subprotocols = {offered}, .headers = good}, 404,
       "not found\n"},
      {{.port = server_->port(),
        .path = "/engine-console",
        .subprotocols = {offered},
        .headers = {{"Origin", "https://" + host}, {"X-Forwarded-Proto", "http"}}},
       403, "origin rejected\n"},
      {{.port = server_->port(), .path = "/engine-console", .subprotocols = {offered, "x"}, .headers = good}, 401,
       "console ticket required\n"},
  };
  for (const Case& c : cases) {
    int refused = 0;
    std::string body;
    EXPECT_FALSE(testing::TestWebSocket::Connect(c.options, &refused, &body).has_value());
    EXPECT_EQ(refused, c.status);
    EXPECT_EQ(body, c.body);
  }
  // A ticket is spent when the panel consumes it, so none of these refusals may get as far as
  // introspection; otherwise a badly formed attempt would use up a good ticket.
  EXPECT_EQ(introspector_->consumed, 0);
  relay_->BeginDrain();
  int refused = 0;
  std::string body;
  // This request is the one that succeeds in the other tests, so the 503 comes from draining
  // alone.
  EXPECT_FALSE(ConnectBrowser(&refused, &body).has_value());
  EXPECT_EQ(refused, 503);
  EXPECT_EQ(body, "console gateway is draining\n");
}

TEST_F(ConsoleRoadTest, ReverseConsoleRefusals) {
  struct Case {
    testing::TestHeaders headers;
    std::vector<std::string> subprotocols;
    int status;
    std::string body;
  };
  const std::string token(43, 'k');
  // No console is pending, so even a well-formed token is unknown. The first two rows still report
  // the identity, which shows it is checked before the token is looked up; "07" is refused for its
  // leading zero. A token of the wrong form gets the same answer as none, and just the last row
  // reaches the lookup.
  const Case cases[] = {
      {{}, {"zarn-agent-console." + token}, 401, "invalid Agent identity\n"},
      {{{"X-Zarn-Agent-ID", "07"}}, {"zarn-agent-console." + token}, 401, "invalid Agent identity\n"},
      {{{"X-Zarn-Agent-ID", "7"}}, {}, 401, "reverse console token required\n"},
      {{{"X-Zarn-Agent-ID", "7"}}, {"zarn-agent-console." + token, "x"}, 401, "reverse console token required\n"},
      {{{"X-Zarn-Agent-ID", "7"}}, {"zarn-agent-console.short"}, 401, "reverse console token required\n"},
      {{{"X-Zarn-Agent-ID", "7"}}, {"zarn-agent-console." + token}, 401,
       "reverse console token is invalid or expired\n"},
  };
  for (const Case& c : cases) {
    int refused = 0;
    std::string body;
    EXPECT_FALSE(testing::TestWebSocket::Connect({.port = server_->port(),
                                                  .path = "/agent/console",
                                                  .subprotocols = c.subprotocols,
                                                  .headers = c.headers},
                                                 &refused, &body)
                     .has_value());
    EXPECT_EQ(refused, c.status);
    EXPECT_EQ(body, c.body);
  }
}

// The member `name` of the JSON object `text`.
std::string Member(const std::string& text, std::string_view name) {
  Result<json::Value> value = json::ParseValue(text);
  // Bad JSON, a missing member and a member that is not a string all give an empty string, so a
  // caller sees the problem as a wrong length or a refused dial.
  if (!value) return {};
  const json::Value* found = value->Find(name);
  return found && found->AsString() ? *found->AsString() : std::string();
}

TEST_F(ConsoleRoadTest, ReverseConsoleTokenIsSingleUseAndBoundToItsAgent) {
  // The agent records console_open but the test dials back itself.
  std::future<Result<std::unique_ptr<testing::TestWebSocket>>> browser =
      std::async(std::launch::async, [this] { return ConnectBrowser(); });
  for (int i = 0; i < 200 && agent_->ConsoleOpens().empty(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(agent_->ConsoleOpens().size(), 1u);
  const std::string open = agent_->ConsoleOpens()[0];
  const std::string token = Member(open, "session_token");
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(Member(open, "id").size(), 22u);
  auto dial = [&](const std::string& agent_id, int* refused, std::string* body) {
    return testing::TestWebSocket::Connect({.port = server_->port(),
                                            .path = "/agent/console",
                                            .subprotocols = {"zarn-agent-console." + token},
                                            .headers = {{"X-Zarn-Agent-ID", agent_id}}},
                                           refused, body);
  };
  int refused = 0;
  std::string body;
  // A dial under the wrong agent id is refused but must not use up the token: the next dial, with
  // the right id, still succeeds with it.
  EXPECT_FALSE(dial("8", &refused, &body).has_value());
  EXPECT_EQ(refused, 401);
  EXPECT_EQ(body, "reverse console token is invalid or expired\n");
  Result<std::unique_ptr<testing::TestWebSocket>> reverse = dial("7", nullptr, nullptr);
  ASSERT_TRUE(reverse.has_value());
  EXPECT_EQ((*reverse)->subprotocol(), "zarn-agent-console." + token);
  // The right agent repeats the dial while its first connection is open, and the token is already
  // spent.
  EXPECT_FALSE(dial("7", &refused, &body).has_value());
  EXPECT_EQ(refused, 401);
  // The answer must carry the id of the open command. With the dial-back already in place, it is
  // the last thing the opening waits for, and the browser's handshake then completes.
  ASSERT_TRUE(agent_->Respond(Member(open, "id"), 200, R"({"status":"connected"})"));
  Result<std::unique_ptr<testing::TestWebSocket>> connected = browser.get();
  ASSERT_TRUE(connected.has_value());
  ASSERT_TRUE((*connected)->SendBinary("vnc"));
  Result<testing::TestMessage> relayed = (*reverse)->Read();
  ASSERT_TRUE(relayed.has_value());
  EXPECT_EQ(relayed->data, "vnc");
  (*connected)->Drop();

  // A dial-back after the opening's deadline (1 s here) is refused.
  int browser_refused = 0;
  // Nobody answers or dials this time, so the call returns with 502 once the deadline has passed.
  // By then the token in the second recorded command is out of date.
  EXPECT_FALSE(ConnectBrowser(&browser_refused).has_value());
  EXPECT_EQ(browser_refused, 502);
  const std::string late_token = Member(agent_->ConsoleOpens()[1], "session_token");
  EXPECT_FALSE(testing::TestWebSocket::Connect({.port = server_->port(),
                                                .path = "/agent/console",
                                                .subprotocols = {"zarn-agent-console." + late_token},
                                                .headers = {{"X-Zarn-Agent-ID", "7"}}},
                                               &refused, &body)
                   .has_value());
  EXPECT_EQ(refused, 401);
  EXPECT_EQ(registry_->PendingConsoleCount(), 0u);
}

// A plain Beast client, for the tests that send or read a message in pieces.
class PieceClient {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  // Connects and shakes hands on `path`, offering `subprotocol`.
  bool Connect(uint16_t port, const std::string& path, const std::string& subprotocol, const Headers& headers) {
    boost::system::error_code failure;
    boost::asio::ip::tcp::resolver resolver(io_);
    boost::asio::connect(stream_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)), failure);
    if (failure) return false;
    // The decorator edits the upgrade request, so it must be set before the handshake. It captures
    // copies because the stream keeps it beyond this statement.
    stream_.set_option(boost::beast::websocket::stream_base::decorator(
        [subprotocol, headers](boost::beast::websocket::request_type& request) {
          request.set(boost::beast::http::field::sec_websocket_protocol, subprotocol);
          for (const auto& [name, value] : headers) request.set(name, value);
        }));
    // The port is part of the Host value, since the relay compares it with the origin's host and
    // port.
    stream_.handshake("127.0.0.1:" + std::to_string(port), path, failure);
    if (failure) return false;
    // Without this the stream would send text messages, which end the console.
    stream_.binary(true);
    // Beast would otherwise split a write into frames of its own choosing; with this off, one Send
    // is one frame.
    stream_.auto_fragment(false);
    return true;
  }

  // Sends one frame of the current message; `last` ends the message.
  bool Send(bool last, std::string_view bytes) {
    boost::system::error_code failure;
    stream_.write_some(last, boost::asio::buffer(bytes.data(), bytes.size()), failure);
    return !failure;
  }

  // Reads what has arrived of the current message, up to `max_bytes`;
  // nullopt when the connection failed.
  std::optional<std::string> ReadSome(size_t max_bytes) {
    std::string bytes(max_bytes, '\0');
    boost::system::error_code failure;
    // May return fewer bytes than asked for, so callers loop and keep their own count; the resize
    // below cuts the unused tail.
    const size_t got = stream_.read_some(boost::asio::buffer(bytes), failure);
    if (failure) return std::nullopt;
    bytes.resize(got);
    return bytes;
  }
  bool MessageDone() const { return stream_.is_message_done(); }
  bool GotBinary() const { return stream_.got_binary(); }

  void Drop() {
    // Closes the TCP socket with no WebSocket closing handshake. The error is ignored, so dropping
    // a connection the relay has already ended does no harm.
    boost::system::error_code ignored;
    stream_.next_layer().close(ignored);
  }

 private:
  // Declared before the stream, which is built on it and must be destroyed first. It is never run,
  // because the client makes blocking calls only.
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> stream_{io_};
};

// The byte at `offset` of the test messages: a pattern that shows a piece
// lost, repeated or moved.
char PatternByte(size_t offset) { return static_cast<char>((offset * 7 + offset / 251) & 0xff); }

// Takes an absolute offset, so a receiver can check a chunk of any size against its place in the
// stream. Byte 0 is 0 and byte 65536 is 5 (65536 x 7 adds nothing modulo 256, and 65536 / 251 =
// 261, which wraps to 5), so swapped 64 KiB pieces do not look alike.
std::string PatternBytes(size_t from, size_t count) {
  std::string bytes(count, '\0');
  for (size_t i = 0; i < count; ++i) bytes[i] = PatternByte(from + i);
  return bytes;
}

TEST_F(ConsoleRoadTest, LargeMessagesAreRelayedInPiecesUpToTheLimit) {
  // The agent records console_open; the test answers and dials back itself.
  const std::string host = "127.0.0.1:" + std::to_string(server_->port());
  PieceClient browser;
  // Runs on another thread because Connect blocks until the reverse console is up. The future is
  // declared after browser, so on an early exit its destructor waits for the thread before browser
  // is destroyed.
  std::future<bool> browser_connected = std::async(std::launch::async, [&] {
    return browser.Connect(server_->port(), "/engine-console", "cloud-ticket." + kTicket,
                           {{"Origin", "http://" + host}, {"X-Forwarded-Proto", "http"}});
  });
  for (int i = 0; i < 200 && agent_->ConsoleOpens().empty(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(agent_->ConsoleOpens().size(), 1u);
  const std::string open = agent_->ConsoleOpens()[0];
  PieceClient reverse;
  ASSERT_TRUE(reverse.Connect(server_->port(), "/agent/console", "zarn-agent-console." + Member(open, "session_token"),
                              {{"X-Zarn-Agent-ID", "7"}}));
  ASSERT_TRUE(agent_->Respond(Member(open, "id"), 200, R"({"status":"connected"})"));
  ASSERT_TRUE(browser_connected.get());

  // The first piece reaches the agent while the browser's message is open.
  constexpr size_t kLimit = 8388608;
  // The limit is exactly 128 of these pieces, so the last one ends on the limit itself.
  constexpr size_t kPiece = 65536;
  // The message is left open. A relay that gathered whole messages before passing them on would
  // send nothing yet, and the loop below would wait forever.
  ASSERT_TRUE(browser.Send(false, PatternBytes(0, kPiece)));
  std::string first;
  while (first.size() < kPiece) {
    std::optional<std::string> more = reverse.ReadSome(kPiece - first.size());
    ASSERT_TRUE(more.has_value());
    first += *more;
    ASSERT_FALSE(reverse.MessageDone());
  }
  EXPECT_EQ(first, PatternBytes(0, kPiece));
  EXPECT_TRUE(reverse.GotBinary());

  // The rest, up to exactly the limit, arrives as the same one message.
  std::future<bool> sent = std::async(std::launch::async, [&] {
    // Sends the other 127 pieces; the one at offset 8323072 reaches the limit and closes the
    // message. This runs beside the reading loop because 8 MiB need not fit in the socket buffers,
    // and a sender with no reader could block.
    for (size_t offset = kPiece; offset < kLimit; offset += kPiece) {
      if (!browser.Send(offset + kPiece == kLimit, PatternBytes(offset, kPiece))) return false;
    }
    return true;
  });
  size_t received = kPiece;
  bool intact = true;
  // The condition can be tested before reading because the first piece has been read and its
  // message is still open.
  while (!reverse.MessageDone()) {
    std::optional<std::string> more = reverse.ReadSome(kPiece);
    ASSERT_TRUE(more.has_value());
    // Mismatches are gathered in one flag and reported once after the loop. The comparison uses
    // the count from before this chunk, so it must come before the addition.
    intact = intact && *more == PatternBytes(received, more->size());
    received += more->size();
  }
  ASSERT_TRUE(sent.get());
  EXPECT_EQ(received, kLimit);
  EXPECT_TRUE(intact);

  // One byte more ends the console: the agent's connection is dropped.
  std::future<void> oversized = std::async(std::launch::async, [&] {
    // 128 pieces fill the limit without closing the message, and the final "x" makes 8388609
    // bytes. A failed send just returns, since the relay may drop the connection at that point.
    for (size_t offset = 0; offset < kLimit; offset += kPiece) {
      if (!browser.Send(false, PatternBytes(offset, kPiece))) return;
    }
    (void)browser.Send(true, "x");
  });
  size_t received_of_oversized = 0;
  bool ended = false;
  while (!ended) {
    std::optional<std::string> more = reverse.ReadSome(kPiece);
    ended = !more.has_value();
    if (more) received_of_oversized += more->size();
    // Pieces within the limit may already have been passed on when the excess is noticed, but the
    // byte beyond it must not be.
    ASSERT_LE(received_of_oversized, kLimit);
  }
  oversized.get();  // the relay dropped the browser as well
  browser.Drop();
  EXPECT_TRUE(relay_->Wait(Background()).has_value());
}

// Messages sent back to back, while earlier ones are still being written
// on, come back whole, in order and with their own boundaries: the empty
// message, sizes around the relay's 64 KiB piece, one of many pieces.
TEST_F(ConsoleRoadTest, BackToBackMessagesKeepTheirBoundariesAndOrder) {
  agent_->SetConsoleBehaviour({.enabled = true});
  Result<std::unique_ptr<testing::TestWebSocket>> browser = ConnectBrowser();
  ASSERT_TRUE(browser.has_value());
  // 700001 is ten full pieces of 65536 and a rest of 44641, and 131072 is exactly two pieces, so
  // messages end both inside a piece and on its edge.
  const std::vector<size_t> sizes = {0, 1, 65535, 65536, 65537, 1, 700001, 0, 131072, 3};
  std::vector<std::string> messages;
  size_t offset = 0;
  for (size_t size : sizes) {
    // The offset runs on across messages, so messages of equal size differ in content: the two of
    // one byte hold 0 and 22, and swapping them would be noticed.
    messages.push_back(PatternBytes(offset, size));
    offset += size;
  }
  // All rounds use the same connection, so anything left over from one round would spoil the next.
  for (int round = 0; round < 3; ++round) {
    // Sending runs beside reading so that messages queue up behind each other and the echoes are
    // drained; sending everything first could block both directions once the buffers fill.
    std::future<bool> sent = std::async(std::launch::async, [&] {
      for (const std::string& message : messages) {
        if (!(*browser)->SendBinary(message)) return false;
      }
      return true;
    });
    for (size_t i = 0; i < messages.size(); ++i) {
      Result<testing::TestMessage> echoed = (*browser)->Read();
      ASSERT_TRUE(echoed.has_value()) << "message " << i;
      EXPECT_TRUE(echoed->binary);
      EXPECT_EQ(echoed->data.size(), messages[i].size()) << "message " << i;
      // Compares inside EXPECT_TRUE so that a failure does not print hundreds of kilobytes.
      EXPECT_TRUE(echoed->data == messages[i]) << "message " << i;
    }
    ASSERT_TRUE(sent.get());
  }
  (*browser)->Drop();
  EXPECT_TRUE(relay_->Wait(Background()).has_value());
}

// The same road with a short recheck period.
class ConsoleRecheckTest : public ConsoleRoadTest {
 protected:
  // Replaces the base SetUp and does not call it, since Start must run once, with these settings.
  void SetUp() override {
    RelaySettings settings;
    settings.recheck_every = 200ms;
    Start(settings);
  }
};

TEST_F(ConsoleRecheckTest, RevokedSessionEndsTheConsole) {
  agent_->SetConsoleBehaviour({.enabled = true});
  Result<std::unique_ptr<testing::TestWebSocket>> browser = ConnectBrowser();
  ASSERT_TRUE(browser.has_value());
  ASSERT_TRUE((*browser)->SendBinary("a"));
  // One full exchange shows the console is running before the session is revoked, so the later
  // failure cannot be a failed opening.
  ASSERT_TRUE((*browser)->Read().has_value());
  introspector_->still_active = false;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE((*browser)->Read(5s).has_value());
  // Tells a dropped connection from a read that timed out: the timeout is 5 s, while a 200 ms
  // recheck should end the console well within 2 s. The default period of 15 s would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  // At least one recheck was made, which ties the end of the console to the panel's answer.
  EXPECT_GE(introspector_->rechecks, 1);
}

}  // namespace
}  // namespace zarn::gateway::console
