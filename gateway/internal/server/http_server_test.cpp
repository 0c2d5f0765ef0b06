/*
 * Runs a real HttpServer on a free loopback port for each test and checks it from the client's
 * side of the socket. Tests register handlers on a fixture's router, start the server, then send
 * raw HTTP text or open a test WebSocket client. For upgrades, a probe handler passes the server's
 * end of the connection to the test thread and blocks until it is released. Promises and atomics
 * that handlers touch are declared before the fixture, because destroying the server waits for its
 * handlers. Time checks use wide bounds that tell the server's own limit from the client's longer
 * one.
 */
#include "gateway/internal/server/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/sync/wait.h"
#include "testing/agent/websocket_client.h"

namespace zarn::gateway::server {
namespace {

using namespace std::chrono_literals;
using testing::RawConnection;
using testing::RawExchange;
using testing::RawReply;
using testing::StatusOf;
using testing::TestWebSocket;

// A server on a free loopback port over a router the test fills first.
struct ServerFixture {
  // Takes the options by value so that a test can name just the fields it changes, as in
  // ServerFixture({.max_body_bytes = 8}). Nothing listens until Start, which leaves room to fill
  // the router first.
  explicit ServerFixture(ServerOptions options = {}) : options(std::move(options)) {}
  void Start() {
    // Passes the router by reference, not a copy: the server routes through this fixture's own
    // member, so the fixture has to stay in place while the server lives.
    Result<std::unique_ptr<HttpServer>> started = HttpServer::Listen(options, router);
    ASSERT_TRUE(started.has_value()) << started.error().message();
    server = std::move(*started);
  }
  ServerOptions options;
  Router router;
  // Declared last and so destroyed first: the server's handlers may still be using the router
  // while its destructor waits for them, and the router has to outlive it.
  std::unique_ptr<HttpServer> server;
};

// Reports what the server handed to the handler as one line that tests can search. The markers
// stand between the body and " from=", so "body= unreadable from=" proves both that the flag was
// set and that the body was left empty.
void Echo(HttpRequest& request, ResponseWriter& writer) {
  std::string text = request.method + " " + request.target + " body=" + request.body +
                     (request.body_too_large ? " too-large" : "") + (request.body_unreadable ? " unreadable" : "") +
                     " from=" + request.remote_address;
  // RespondText appends a line feed, which is why the expected answers below end in one.
  RespondText(writer, 200, text);
}

TEST(HttpServerTest, RoutesByExactPathAndAnswersOthersWith404) {
  ServerFixture fixture;
  fixture.router.Handle("/echo", Echo);
  fixture.Start();
  const uint16_t port = fixture.server->port();

  // The query stays in request.target although routing ignores it, so the echoed line shows
  // "/echo?x=1" while the route matched is "/echo". The connection is keep-alive, so the exchange
  // ends when the server has been quiet for 300 ms.
  std::string answer = RawExchange(port, "POST /echo?x=1 HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc", 300ms);
  EXPECT_EQ(StatusOf(answer), 200);
  EXPECT_NE(answer.find("POST /echo?x=1 body=abc from=127.0.0.1\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("X-Content-Type-Options: nosniff"), std::string::npos);

  // "/echo/" is in the list because a path is matched whole: a trailing slash makes it a different
  // path, with no redirect and no prefix match.
  for (const char* target : {"/echo/", "/", "/other"}) {
    answer = RawExchange(port, std::string("GET ") + target + " HTTP/1.1\r\nHost: a\r\n\r\n", 300ms);
    EXPECT_EQ(StatusOf(answer), 404) << target;
    EXPECT_TRUE(answer.ends_with("\r\n\r\n404 page not found\n")) << answer;
  }
}

TEST(HttpServerTest, StatusWithoutBodyDropsTheBodyAndKeepsServing) {
  ServerFixture fixture;
  fixture.router.Handle("/status", [](HttpRequest& request, ResponseWriter& writer) {
    // The query is the status to answer with: "/status?204" gives find('?') + 1 = 8, and the text
    // from there on is "204". Each request to this route has to carry a number there, since
    // std::stoi throws on anything else.
    writer.Respond(std::stoi(request.target.substr(request.target.find('?') + 1)),
                   {{"Content-Type", "application/json; charset=utf-8"}}, R"({"ok":true})");
  });
  fixture.Start();
  const uint16_t port = fixture.server->port();
  // Both statuses forbid a body, yet the handler passes one. A body sent anyway would be taken by
  // a keep-alive client for the start of the next answer.
  for (int status : {204, 304}) {
    std::string answer = RawExchange(port, "GET /status?" + std::to_string(status) + " HTTP/1.1\r\nHost: a\r\n\r\n", 300ms);
    EXPECT_EQ(StatusOf(answer), status) << answer;
    // Ending on the blank line after the headers shows that not a single body byte followed.
    EXPECT_TRUE(answer.ends_with("\r\n\r\n")) << answer;
  }
  // The same handler with a status that allows a body: the JSON now arrives, so its absence above
  // comes from the status and not from the handler.
  std::string answer = RawExchange(port, "GET /status?202 HTTP/1.1\r\nHost: a\r\n\r\n", 300ms);
  EXPECT_EQ(StatusOf(answer), 202);
  EXPECT_TRUE(answer.ends_with("\r\n\r\n{\"ok\":true}")) << answer;
}

// The descriptor of this process's listening socket on `port`, or -1.
int ListenerDescriptor(uint16_t port) {
  // The server runs inside the test process, so its listening socket is among the process's own
  // descriptors. They are tried one by one up to 1023, which suffices for a process with few files
  // open.
  for (int fd = 0; fd < 1024; ++fd) {
    int listening = 0;
    socklen_t size = sizeof listening;
    // A descriptor that is closed or is no socket makes getsockopt fail, and a connected socket
    // reports 0, so both are passed over. The size is set anew in each round because the call
    // writes to it.
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening == 0) continue;
    sockaddr_in address{};
    socklen_t address_size = sizeof address;
    // The port is compared as well, since the process may hold other listeners. sin_port is in
    // network byte order and needs ntohs before it can equal a host-order port.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &address_size) == 0 &&
        address.sin_family == AF_INET && ntohs(address.sin_port) == port) {
      return fd;
    }
  }
  return -1;
}

TEST(HttpServerTest, ListenerFailureIsReportedOnce) {
  // The promise and the counter come before the fixture because the callback refers to them from
  // an io thread; the server has to be gone before they are.
  std::promise<std::string> reported;
  std::atomic<int> reports{0};
  ServerFixture fixture({.on_listener_failure = [&](const Error& failure) {
    // fetch_add returns the count before the addition, so the first report alone sees 0 and
    // fulfils the promise. A second set_value would throw on the io thread; a repeated report is
    // counted instead and caught by the last check.
    if (reports.fetch_add(1) == 0) reported.set_value(failure.message());
  }});
  fixture.router.Handle("/echo", Echo);
  fixture.Start();
  const int listener = ListenerDescriptor(fixture.server->port());
  ASSERT_GE(listener, 0);
  // A listening socket that is shut down fails every accept.
  ASSERT_EQ(::shutdown(listener, SHUT_RDWR), 0);
  // Taking the future after the failure was provoked loses nothing: a promise keeps a value that
  // was set before get_future was called.
  std::future<std::string> message = reported.get_future();
  ASSERT_EQ(message.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(message.get().starts_with("accept tcp 127.0.0.1:")) ;
  // Gives a wrongly repeated report time to arrive before the count is read.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(reports.load(), 1);
}

TEST(HttpServerTest, ShutdownIsNoListenerFailure) {
  std::atomic<int> reports{0};
  ServerFixture fixture({.on_listener_failure = [&](const Error&) { ++reports; }});
  fixture.router.Handle("/echo", Echo);
  fixture.Start();
  EXPECT_TRUE(fixture.server->Shutdown(Background()).has_value());
  // The server is destroyed before the count is read, so a report raised while it is being torn
  // down would be counted too.
  fixture.server.reset();
  EXPECT_EQ(reports.load(), 0);
}

TEST(HttpServerTest, HeadersOver32KiBGet431) {
  ServerFixture fixture;
  fixture.router.Handle("/echo", Echo);
  fixture.Start();
  const std::string request_line = "GET /echo HTTP/1.1\r\nHost: a\r\n";
  // Besides the padding the head has 29 bytes of request line and Host, 7 of "X-Pad: " and 4 of
  // line ends: 30040 bytes here, under the default limit of 32768, and 33040 in the large one,
  // over it.
  const std::string small = request_line + "X-Pad: " + std::string(30000, 'a') + "\r\n\r\n";
  const std::string large = request_line + "X-Pad: " + std::string(33000, 'a') + "\r\n\r\n";
  EXPECT_EQ(StatusOf(RawExchange(fixture.server->port(), small, 300ms)), 200);
  EXPECT_EQ(StatusOf(RawExchange(fixture.server->port(), large, 300ms)), 431);
}

TEST(HttpServerTest, ExpectContinueIsAnsweredOnlyForABodyThatWillBeRead) {
  // A limit of 8 bytes puts the announced lengths below on either side of it: 4 will be read, 9
  // will not.
  ServerFixture fixture({.max_body_bytes = 8});
  fixture.router.Handle("/echo", Echo);
  fixture.Start();
  const uint16_t port = fixture.server->port();

  // The client waits for the interim answer before sending its body.
  std::string answer = RawExchange(
      port, "POST /echo HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n", 300ms);
  // The body was announced but never sent, so the interim answer is what arrives within the quiet
  // period; the handler cannot run before its body is complete.
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 100 Continue\r\n\r\n")) << answer;

  answer = RawExchange(port,
                       "POST /echo HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\nwxyz",
                       300ms);
  EXPECT_NE(answer.find("body=wxyz"), std::string::npos) << answer;

  // Nine bytes are one over the limit, so the handler runs without them and answers 200 with the
  // too-large marker. The connection has to close afterwards: the client may still send the unread
  // body, and its bytes would be parsed as the next request.
  answer = RawExchange(port, "POST /echo HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 9\r\n\r\n",
                       300ms);
  EXPECT_EQ(StatusOf(answer), 200) << answer;
  EXPECT_NE(answer.find("too-large"), std::string::npos);
  EXPECT_NE(answer.find("Connection: close"), std::string::npos);
}

TEST(HttpServerTest, SlowHeadAndIdleKeepAliveAreCut) {
  // The idle limit is twice the header limit so that the elapsed times below tell which of the two
  // ended a connection.
  ServerFixture fixture({.header_timeout = 300ms, .idle_timeout = 600ms});
  fixture.router.Handle("/echo", Echo);
  fixture.Start();
  const uint16_t port = fixture.server->port();

  auto started = std::chrono::steady_clock::now();
  // The blank line that ends a head is missing, so the head limit of 300 ms runs out. The exchange
  // itself would wait 3 s for bytes, so a return within 2 s shows that the server closed the
  // connection.
  std::string answer = RawExchange(port, "GET /echo HTTP/1.1\r\nHost: a\r\n", 3000ms);
  EXPECT_EQ(answer, "");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2000ms);

  // One answered request, then silence: the connection ends after the idle
  // limit, well before the exchange's own 3 s quiet period.
  started = std::chrono::steady_clock::now();
  answer = RawExchange(port, "GET /echo HTTP/1.1\r\nHost: a\r\n\r\n", 3000ms);
  EXPECT_EQ(StatusOf(answer), 200);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // The lower bound sits a little under the 600 ms idle limit to allow for timer slack, yet above
  // the 300 ms head limit, which must not apply while no byte of a next request has arrived.
  EXPECT_GE(elapsed, 500ms);
  EXPECT_LT(elapsed, 2500ms);
}

// A chunked body whose framing is broken is not read: the handler still
// runs and answers, and the connection closes after the answer.
TEST(HttpServerTest, BrokenChunkedBodyReachesTheHandlerAsUnreadable) {
  ServerFixture fixture;
  fixture.router.Handle("/echo", Echo);
  fixture.Start();
  const std::string head = "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string chunks;
  };
  // The cases break the framing in three places: a size that is no number, a size of more than the
  // 16 hex digits that fit in 64 bits, and a size of 2 before "abc", where "c" stands in place of
  // the line end that must follow "ab".
  for (const Case& test : {Case{"size not hex", "zz\r\nabc\r\n0\r\n\r\n"},
                           Case{"size overflows 64 bits", "1ffffffffffffffffff\r\nabc\r\n0\r\n\r\n"},
                           Case{"data longer than its size", "2\r\nabc\r\n0\r\n\r\n"}}) {
    const std::string answer = RawExchange(fixture.server->port(), head + test.chunks, 2000ms);
    EXPECT_EQ(StatusOf(answer), 200) << test.name << ": " << answer;
    EXPECT_NE(answer.find("body= unreadable from="), std::string::npos) << test.name << ": " << answer;
    // After broken framing nobody can tell where the body ends and a next request begins, so the
    // connection cannot be reused.
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << test.name << ": " << answer;
  }
  // The control case: the same head with a correct size of 3 is read normally, so the failures
  // above come from the chunks and not from the head.
  const std::string answer = RawExchange(fixture.server->port(), head + "3\r\nabc\r\n0\r\n\r\n", 300ms);
  EXPECT_NE(answer.find("body=abc from="), std::string::npos) << answer;
}

// A body must keep arriving: one that stalls is cut without an answer after
// the progress limit; one that trickles in for longer than the limit, but
// never falls silent that long, is read whole.
TEST(HttpServerTest, StalledBodyIsCutAndATricklingBodyIsRead) {
  ServerFixture fixture({.body_progress_timeout = 400ms});
  fixture.router.Handle("/echo", Echo);
  fixture.Start();
  // Ten body bytes are announced, and the sends below decide how many of them arrive. "Connection:
  // close" asks the server to hang up once it has answered.
  const std::string head = "POST /echo HTTP/1.1\r\nHost: a\r\nConnection: close\r\nContent-Length: 10\r\n\r\n";

  Result<RawConnection> stalled = RawConnection::Open(fixture.server->port());
  ASSERT_TRUE(stalled.has_value());
  // One byte of ten arrives and then nothing, so the request stays incomplete and the handler is
  // not reached.
  ASSERT_TRUE(stalled->Send(head + "a"));
  const auto started = std::chrono::steady_clock::now();
  const RawReply cut = stalled->Read(5000ms);
  // Closed with no bytes means a cut without an answer, not even an error status. The 3 s bound
  // lies below the 5 s that Read would wait, so it was the server that ended it.
  EXPECT_TRUE(cut.closed);
  EXPECT_EQ(cut.bytes, "");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3000ms);

  Result<RawConnection> trickling = RawConnection::Open(fixture.server->port());
  ASSERT_TRUE(trickling.has_value());
  ASSERT_TRUE(trickling->Send(head));
  // Ten bytes at 100 ms intervals take about 1 s, well over the 400 ms limit, while each gap stays
  // far below it. A limit on the whole body would fail here; one that restarts with each arrival
  // does not.
  for (char byte : std::string("abcdefghij")) {
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(trickling->Send(std::string(1, byte)));
  }
  const RawReply read = trickling->Read(2000ms);
  EXPECT_EQ(StatusOf(read.bytes), 200) << read.bytes;
  EXPECT_NE(read.bytes.find("body=abcdefghij from="), std::string::npos) << read.bytes;
}

// Repeats `exchange` until it gives `status` or 5 s pass; the last answer.
std::string AnswerWithStatus(int status, const std::function<std::string()>& exchange) {
  std::string answer;
  // The 100 pauses of 50 ms add up to 5 s; the time spent in the exchanges comes on top. The last
  // answer is returned even without a match, so callers check the status again and can print what
  // they got.
  for (int i = 0; i < 100; ++i) {
    answer = exchange();
    if (StatusOf(answer) == status) break;
    std::this_thread::sleep_for(50ms);
  }
  return answer;
}

// A handler that upgrades with the given options and hands the socket to
// the test through a promise, then waits until the test is done with it.
struct UpgradeProbe {
  // Read when the upgrade request arrives, not when the handler is registered, so a test may still
  // change the options after Start as long as no client has connected yet.
  UpgradeOptions options;
  // Fulfilled once, which limits a probe to a single request: a second set_value on the same
  // promise would throw in the handler.
  std::promise<std::unique_ptr<WebSocket>> accepted;
  std::promise<void> release;
  // Has to follow `release`, from which it is initialised, since members are initialised in the
  // order of their declaration.
  std::shared_future<void> released = release.get_future().share();

  // The handler keeps a pointer to this probe, so the probe must neither move nor be destroyed
  // while the server can still call it.
  Handler AsHandler() {
    return [this](HttpRequest&, ResponseWriter& writer) {
      Result<std::unique_ptr<WebSocket>> socket = writer.Upgrade(options);
      if (!socket) {
        // A refusal is passed on as null, so a test waiting on `accepted` wakes up in either case.
        // Upgrade has already answered the client, so the handler returns without writing.
        accepted.set_value(nullptr);
        return;
      }
      accepted.set_value(std::move(*socket));
      // Keeps the handler, and with it one pool thread, occupied until the test sets `release`.
      // That has to happen before the server is destroyed, because its destructor waits for this
      // handler.
      released.wait();
    };
  }
};

TEST(HttpServerTest, UpgradeChoosesAndEchoesTheServersPreferredSubprotocol) {
  struct Case {
    std::vector<std::string> offered;
    std::string chosen;
  };
  // The client's order has no say: offering b.v1 before a.v1 still gives a.v1, which the server
  // lists first. An unknown offer or none at all does not refuse the upgrade; it goes through with
  // an empty subprotocol.
  const Case cases[] = {
      {{"b.v1", "a.v1"}, "a.v1"},
      {{"b.v1"}, "b.v1"},
      {{"c.v1"}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) {
    UpgradeProbe probe;  // outlives the server, whose handler threads use it
    ServerFixture fixture;
    probe.options.subprotocols = {"a.v1", "b.v1"};
    fixture.router.Handle("/ws", probe.AsHandler());
    fixture.Start();
    Result<std::unique_ptr<TestWebSocket>> client =
        TestWebSocket::Connect({.port = fixture.server->port(), .path = "/ws", .subprotocols = c.offered});
    ASSERT_TRUE(client.has_value()) << client.error().message();
    std::unique_ptr<WebSocket> socket = probe.accepted.get_future().get();
    ASSERT_NE(socket, nullptr);
    // The choice is compared at both ends, which shows that the name the server settled on is also
    // the one it echoed in the handshake.
    EXPECT_EQ(socket->Subprotocol(), c.chosen);
    EXPECT_EQ((*client)->subprotocol(), c.chosen);
    socket->Drop();
    // Lets the handler return, since the fixture is destroyed at the end of this round and would
    // otherwise wait for it.
    probe.release.set_value();
  }
}

TEST(HttpServerTest, UpgradeEnforcesTheSameOriginRule) {
  struct Case {
    std::string origin;
    bool accepted;
  };
  // The request's Host is panel.example. Letter case is ignored, but an Origin without a scheme is
  // refused, and so is one whose port 8443 the Host does not carry.
  const Case cases[] = {
      {"", true},
      {"https://panel.example", true},
      {"https://PANEL.example", true},
      {"https://evil.example", false},
      {"panel.example", false},
      {"https://panel.example:8443", false},
  };
  for (const Case& c : cases) {
    UpgradeProbe probe;  // outlives the server, whose handler threads use it
    ServerFixture fixture;
    fixture.router.Handle("/ws", probe.AsHandler());
    fixture.Start();
    testing::TestHeaders headers;
    // An empty origin stands for a request without the header, as clients other than browsers send
    // it, and not for a header with an empty value.
    if (!c.origin.empty()) headers.emplace_back("Origin", c.origin);
    int refused = 0;
    Result<std::unique_ptr<TestWebSocket>> client = TestWebSocket::Connect(
        {.port = fixture.server->port(), .path = "/ws", .host = "panel.example", .headers = headers}, &refused);
    EXPECT_EQ(client.has_value(), c.accepted) << c.origin;
    if (!c.accepted) {
      EXPECT_EQ(refused, 403) << c.origin;
    }
    // The probe reports null for a refused upgrade, so this get returns in both kinds of case and
    // the server's view can be compared with the client's.
    std::unique_ptr<WebSocket> socket = probe.accepted.get_future().get();
    EXPECT_EQ(socket != nullptr, c.accepted);
    probe.release.set_value();
  }
}

TEST(HttpServerTest, PlainRequestToAnUpgradeHandlerGetsTheLayersRefusal) {
  UpgradeProbe probe;  // outlives the server, whose handler threads use it
  ServerFixture fixture;
  fixture.router.Handle("/ws", probe.AsHandler());
  fixture.Start();
  std::string answer = RawExchange(fixture.server->port(), "GET /ws HTTP/1.1\r\nHost: a\r\n\r\n", 500ms);
  // Any error status will do here; the point is that the refusal is written by Upgrade itself, as
  // the probe's handler writes nothing.
  EXPECT_GE(StatusOf(answer), 400) << answer;
  EXPECT_EQ(probe.accepted.get_future().get(), nullptr);
  probe.release.set_value();
}

// The cap counts every open connection, an upgraded one included; a
// connection over it is refused at once, unread, and a closed connection
// frees its place.
TEST(HttpServerTest, ConnectionOverTheCapIsRefusedAtOnceUntilAPlaceIsFree) {
  UpgradeProbe probe;  // outlives the server, whose handler threads use it
  // The two places are taken by the WebSocket and by a plain connection that never sends a byte,
  // so the third connection is the first one over the cap.
  ServerFixture fixture({.max_connections = 2});
  fixture.router.Handle("/ws", probe.AsHandler());
  fixture.router.Handle("/echo", Echo);
  fixture.Start();
  const uint16_t port = fixture.server->port();
  Result<std::unique_ptr<TestWebSocket>> client = TestWebSocket::Connect({.port = port, .path = "/ws"});
  ASSERT_TRUE(client.has_value()) << client.error().message();
  std::unique_ptr<WebSocket> socket = probe.accepted.get_future().get();
  ASSERT_NE(socket, nullptr);
  Result<RawConnection> idle = RawConnection::Open(port);
  ASSERT_TRUE(idle.has_value());

  Result<RawConnection> over = RawConnection::Open(port);
  ASSERT_TRUE(over.has_value());
  // A valid request for an existing route, which would get 200 if it were read; the 503 therefore
  // comes from the cap and not from routing.
  ASSERT_TRUE(over->Send("GET /echo HTTP/1.1\r\nHost: a\r\n\r\n"));
  const RawReply refused = over->Read(3000ms);
  EXPECT_TRUE(refused.closed);
  EXPECT_EQ(StatusOf(refused.bytes), 503) << refused.bytes;
  EXPECT_TRUE(refused.bytes.ends_with("\r\n\r\ntoo many open connections\n")) << refused.bytes;

  // Both ends of the WebSocket are given up to free its place, while the idle connection keeps the
  // other. The probe's handler is still blocked at this point, so the place depends on the
  // connection and not on the handler.
  socket->Drop();
  socket.reset();
  client->reset();
  // The server notices the closed connection a moment later, and until then a new one may still
  // get 503, hence the repeated tries.
  const std::string answer =
      AnswerWithStatus(200, [&] { return RawExchange(port, "GET /echo HTTP/1.1\r\nHost: a\r\n\r\n", 300ms); });
  EXPECT_EQ(StatusOf(answer), 200) << answer;
  probe.release.set_value();
}

// With every handler busy a request gets the busy answer, written for the
// handler, and its connection closes; a handler that returns serves again.
TEST(HttpServerTest, RequestFindingEveryHandlerBusyGetsTheBusyAnswer) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> entered{0};
  // With a single handler allowed, one held request is enough to make the server busy. The busy
  // handler puts the target in its answer to show that it is given the real request, query
  // included.
  ServerFixture fixture({.max_handlers = 1, .busy = [](HttpRequest& request, ResponseWriter& writer) {
                           RespondText(writer, 503, "busy " + request.target);
                         }});
  fixture.router.Handle("/hold", [&](HttpRequest&, ResponseWriter& writer) {
    ++entered;
    released.wait();
    RespondText(writer, 200, "held");
  });
  fixture.router.Handle("/echo", Echo);
  fixture.Start();
  const uint16_t port = fixture.server->port();
  std::string held;
  // "Connection: close" makes this exchange end with the answer instead of waiting out its 5 s
  // quiet period.
  std::thread holder([&] { held = RawExchange(port, "GET /hold HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", 5000ms); });
  // Waits up to 500 × 10 ms = 5 s until the held request is inside its handler. Without this the
  // request below could take the one handler and be served normally.
  for (int i = 0; i < 500 && entered == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(entered, 1);

  const std::string busy = RawExchange(port, "GET /echo?x HTTP/1.1\r\nHost: a\r\n\r\n", 2000ms);
  EXPECT_EQ(StatusOf(busy), 503) << busy;
  EXPECT_TRUE(busy.ends_with("\r\n\r\nbusy /echo?x\n")) << busy;
  EXPECT_NE(busy.find("Connection: close"), std::string::npos) << busy;

  release.set_value();
  // The thread writes `held`, so it has to be joined before the string is read.
  holder.join();
  EXPECT_TRUE(held.ends_with("\r\n\r\nheld\n")) << held;
  // A client can have the held answer before the handler's thread is free again, so an early
  // request may still find it busy; the tries go on until one is served.
  const std::string answer =
      AnswerWithStatus(200, [&] { return RawExchange(port, "GET /echo HTTP/1.1\r\nHost: a\r\n\r\n", 300ms); });
  EXPECT_EQ(StatusOf(answer), 200) << answer;
}

// Messages both ways, the read limit, pings and a write that cannot finish.
class WebSocketTest : public ::testing::Test {
 protected:
  // Leaves each test with the two ends of one open connection: client_ as the peer, socket_ as the
  // server's side. Should an ASSERT fail here, the test body is skipped but TearDown still runs.
  void SetUp() override {
    fixture_.router.Handle("/ws", probe_.AsHandler());
    fixture_.Start();
    Result<std::unique_ptr<TestWebSocket>> client =
        TestWebSocket::Connect({.port = fixture_.server->port(), .path = "/ws"});
    ASSERT_TRUE(client.has_value()) << client.error().message();
    client_ = std::move(*client);
    socket_ = probe_.accepted.get_future().get();
    ASSERT_NE(socket_, nullptr);
  }
  void TearDown() override {
    // The socket is missing when SetUp failed before the upgrade. The release comes afterwards in
    // either case, so that a waiting handler returns before the fixture is destroyed.
    if (socket_) socket_->Drop();
    probe_.release.set_value();
  }

  // A Read whose context ends fails with the context's error and drops the
  // connection.
  void ExpectReadEndsWithItsContext() {
    auto [ctx, cancel] = WithTimeout(Background(), 200ms);
    Result<WebSocketMessage> message = socket_->Read(ctx);
    ASSERT_FALSE(message.has_value());
    // The error must be the context's own and not a general closed error, so that a caller can
    // tell its own timeout from a peer that left.
    EXPECT_TRUE(Is(message.error(), DeadlineExceeded()));
    cancel();
    // The client's Read fails because the server dropped the connection; its limit of 2 s keeps
    // the test from hanging if the connection stayed open.
    EXPECT_FALSE(client_->Read(2s).has_value());
  }

  // Sends a text message of `bytes`, over the read limit: the Read fails and
  // the connection is closed with 1009. The client keeps reading, as peers
  // do, so it answers the close.
  void ExpectOversizedReadClosesWith1009(size_t bytes) {
    // Started before the oversized message is sent, because the client answers a close while it is
    // reading, and the server's Read below may be waiting for that answer.
    std::future<Result<testing::TestMessage>> reading =
        std::async(std::launch::async, [&] { return client_->Read(); });
    ASSERT_TRUE(client_->SendText(std::string(bytes, 'a')).has_value());
    Result<WebSocketMessage> over = socket_->Read(Background());
    ASSERT_FALSE(over.has_value());
    EXPECT_TRUE(Is(over.error(), WebSocketMessageTooLarge()));
    // Getting the result also waits for the background read to finish, so the close code is read
    // after that thread has stored it.
    EXPECT_FALSE(reading.get().has_value());
    EXPECT_EQ(client_->close_code(), 1009);
  }

  UpgradeProbe probe_;  // outlives the server, whose handler threads use it
  ServerFixture fixture_;
  // Both ends are declared after the fixture, so they are destroyed before the server they belong
  // to.
  std::unique_ptr<TestWebSocket> client_;
  std::unique_ptr<WebSocket> socket_;
};

TEST_F(WebSocketTest, MessagesKeepTheirKindAndBytes) {
  ASSERT_TRUE(client_->SendText("{\"a\":1}").has_value());
  // The length is given because the data starts with a zero byte: built from the literal alone,
  // the string would be empty.
  ASSERT_TRUE(client_->SendBinary(std::string("\0\1\2", 3)).has_value());
  Result<WebSocketMessage> text = socket_->Read(Background());
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->kind, WebSocketMessage::kText);
  EXPECT_EQ(text->data, "{\"a\":1}");
  Result<WebSocketMessage> binary = socket_->Read(Background());
  ASSERT_TRUE(binary.has_value());
  EXPECT_EQ(binary->kind, WebSocketMessage::kBinary);
  EXPECT_EQ(binary->data, std::string("\0\1\2", 3));

  ASSERT_TRUE(socket_->Write(Background(), WebSocketMessage::kText, "hello").has_value());
  Result<testing::TestMessage> echoed = client_->Read();
  ASSERT_TRUE(echoed.has_value());
  EXPECT_FALSE(echoed->binary);
  EXPECT_EQ(echoed->data, "hello");
}

TEST_F(WebSocketTest, MessageOverTheReadLimitFailsAndClosesWith1009) {
  // The limit is inclusive: a message of 16 bytes passes and one of 17 fails.
  socket_->SetReadLimit(16);
  ASSERT_TRUE(client_->SendText(std::string(16, 'a')).has_value());
  ASSERT_TRUE(socket_->Read(Background()).has_value());
  ExpectOversizedReadClosesWith1009(17);
}

TEST_F(WebSocketTest, OversizedMessageFromAPeerThatNeverReadsEndsWithinTheCloseLimit) {
  socket_->SetReadLimit(1024);
  // No client read runs here, so the server's close frame goes unanswered. The failing Read must
  // not wait for that answer without end; the 8 s below bound the whole call.
  ASSERT_TRUE(client_->SendBinary(std::string(4096, 'a')).has_value());
  const auto started = std::chrono::steady_clock::now();
  Result<WebSocketMessage> over = socket_->Read(Background());
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(Is(over.error(), WebSocketMessageTooLarge()));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
}

// Every piece of the next message, read `max_bytes` at a time.
std::vector<WebSocketPart> ReadPieces(WebSocket& socket, size_t max_bytes) {
  std::vector<WebSocketPart> pieces;
  // The empty check comes first so that back() is not called on an empty list. An empty message
  // still yields one piece, marked last, which ends the loop.
  while (pieces.empty() || !pieces.back().last) {
    Result<WebSocketPart> piece = socket.ReadPart(Background(), max_bytes);
    // A failed read ends the loop with the pieces collected so far, so callers compare the number
    // of pieces to notice a failure.
    if (!piece) break;
    pieces.push_back(std::move(*piece));
  }
  return pieces;
}

TEST_F(WebSocketTest, PiecesKeepMessageBoundariesAndKind) {
  ASSERT_TRUE(client_->SendText("abcdefgh").has_value());
  ASSERT_TRUE(client_->SendBinary("").has_value());
  ASSERT_TRUE(client_->SendBinary(std::string("\0\1\2", 3)).has_value());
  // Eight bytes read three at a time come as 3, 3 and 2. The third call stops at the end of the
  // message and does not fill up with bytes of the next one.
  std::vector<WebSocketPart> text = ReadPieces(*socket_, 3);
  ASSERT_EQ(text.size(), 3u);
  EXPECT_EQ(text[0].data, "abc");
  EXPECT_EQ(text[1].data, "def");
  EXPECT_EQ(text[2].data, "gh");
  for (const WebSocketPart& piece : text) EXPECT_EQ(piece.kind, WebSocketMessage::kText);
  EXPECT_FALSE(text[1].last);
  std::vector<WebSocketPart> empty = ReadPieces(*socket_, 3);
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].kind, WebSocketMessage::kBinary);
  EXPECT_EQ(empty[0].data, "");
  std::vector<WebSocketPart> binary = ReadPieces(*socket_, 3);
  ASSERT_EQ(binary.size(), 1u);  // exactly `max_bytes`, ending the message
  EXPECT_EQ(binary[0].data, std::string("\0\1\2", 3));

  // Pieces written become one message of the first piece's kind.
  ASSERT_TRUE(socket_->WritePart(Background(), WebSocketMessage::kText, "hel", false).has_value());
  // The kind given here differs from that of the first piece and has no effect: the client
  // receives one text message "hello".
  ASSERT_TRUE(socket_->WritePart(Background(), WebSocketMessage::kBinary, "lo", true).has_value());
  ASSERT_TRUE(socket_->WritePart(Background(), WebSocketMessage::kBinary, std::string("\0", 1), false).has_value());
  // An empty last piece adds no bytes but ends the message, for a writer that learns late that
  // nothing more follows.
  ASSERT_TRUE(socket_->WritePart(Background(), WebSocketMessage::kBinary, "", true).has_value());
  Result<testing::TestMessage> hello = client_->Read();
  ASSERT_TRUE(hello.has_value());
  EXPECT_FALSE(hello->binary);
  EXPECT_EQ(hello->data, "hello");
  Result<testing::TestMessage> zero = client_->Read();
  ASSERT_TRUE(zero.has_value());
  EXPECT_TRUE(zero->binary);
  EXPECT_EQ(zero->data, std::string("\0", 1));
}

TEST_F(WebSocketTest, PiecesCountTheReadLimitPerMessage) {
  socket_->SetReadLimit(16);
  // Sixteen bytes in pieces of five come as 5, 5, 5 and 1. The second round is what tests the
  // counting: a total kept across messages would reach 32 and break the limit of 16.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(client_->SendBinary(std::string(16, 'a')).has_value());
    std::vector<WebSocketPart> pieces = ReadPieces(*socket_, 5);
    ASSERT_EQ(pieces.size(), 4u);
    EXPECT_TRUE(pieces.back().last);
  }
  std::future<Result<testing::TestMessage>> reading = std::async(std::launch::async, [&] { return client_->Read(); });
  ASSERT_TRUE(client_->SendBinary(std::string(17, 'a')).has_value());
  Result<WebSocketPart> piece;
  // Reads until an error comes, without fixing how many pieces are handed out first: the test
  // leaves open at which piece a message of 17 bytes is found to be too long.
  do {
    piece = socket_->ReadPart(Background(), 5);
  } while (piece.has_value());
  EXPECT_TRUE(Is(piece.error(), WebSocketMessageTooLarge()));
  EXPECT_FALSE(reading.get().has_value());
  EXPECT_EQ(client_->close_code(), 1009);
}

TEST_F(WebSocketTest, TimedOutPieceDropsTheConnection) {
  // The client never reads: a large enough piece cannot be written.
  const std::string large(64 * 1024 * 1024, 'x');
  auto [ctx, cancel] = WithTimeout(Background(), 300ms);
  Result<void> written = socket_->WritePart(ctx, WebSocketMessage::kBinary, large, false);
  ASSERT_FALSE(written.has_value());
  EXPECT_TRUE(Is(written.error(), DeadlineExceeded()));
  cancel();
  // Uses a context that never ends, so the error can only come from the connection's state. A
  // half-written message cannot be resumed or taken back, which is why the connection is given up
  // after a timeout.
  Result<void> after = socket_->WritePart(Background(), WebSocketMessage::kBinary, "x", true);
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(Is(after.error(), WebSocketClosed()));
}

TEST_F(WebSocketTest, CloseSendsCodeAndReason) {
  // Close runs on its own thread while the client reads on this one, since the client answers the
  // close frame as part of reading.
  std::thread closer([&] { socket_->Close(1008, "Agent is already connected"); });
  EXPECT_FALSE(client_->Read().has_value());
  EXPECT_EQ(client_->close_code(), 1008);
  EXPECT_EQ(client_->close_reason(), "Agent is already connected");
  closer.join();
  // Checked after the join, when Close has returned: from then on a write fails with the closed
  // error instead of sending.
  EXPECT_TRUE(Is(socket_->Write(Background(), WebSocketMessage::kText, "x").error(), WebSocketClosed()));
}

TEST_F(WebSocketTest, PingWaitsForThePongWithinItsDeadline) {
  // Both sides read in the background: the client so that it answers the
  // ping, the server so that it sees the pong.
  std::future<Result<testing::TestMessage>> client_reading =
      std::async(std::launch::async, [&] { return client_->Read(3s); });
  std::future<Result<WebSocketMessage>> server_reading =
      std::async(std::launch::async, [&] { return socket_->Read(Background()); });
  auto [ctx, cancel] = WithTimeout(Background(), 2s);
  EXPECT_TRUE(socket_->Ping(ctx).has_value());
  cancel();
  // Gives the client's background read a message to return with, and the next send does the same
  // for the server's. Both reads have to be finished before the second half, which needs a client
  // that is not reading.
  ASSERT_TRUE(socket_->Write(Background(), WebSocketMessage::kText, "done").has_value());
  ASSERT_TRUE(client_reading.get().has_value());
  ASSERT_TRUE(client_->SendText("done").has_value());
  ASSERT_TRUE(server_reading.get().has_value());

  // Nobody reads on the client now, so no pong comes back.
  auto [short_ctx, short_cancel] = WithTimeout(Background(), 300ms);
  Result<void> unanswered = socket_->Ping(short_ctx);
  ASSERT_FALSE(unanswered.has_value());
  EXPECT_TRUE(Is(unanswered.error(), DeadlineExceeded()));
  short_cancel();
}

TEST_F(WebSocketTest, TimedOutWriteDropsTheConnection) {
  // The client never reads: a large enough message cannot be written.
  const std::string large(64 * 1024 * 1024, 'x');
  auto [ctx, cancel] = WithTimeout(Background(), 300ms);
  Result<void> written = socket_->Write(ctx, WebSocketMessage::kBinary, large);
  ASSERT_FALSE(written.has_value());
  EXPECT_TRUE(Is(written.error(), DeadlineExceeded()));
  cancel();
  // The second write has no deadline of its own and is tiny, so its failure shows that the first
  // timeout ended the connection for later writers too.
  Result<void> after = socket_->Write(Background(), WebSocketMessage::kText, "x");
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(Is(after.error(), WebSocketClosed()));
}

TEST_F(WebSocketTest, ReadEndsWithItsContext) { ExpectReadEndsWithItsContext(); }

// Read-ahead: messages sent before any Read come out whole, in order and of
// their kind; the read limit and its 1009 close still hold, and a Read after
// the reading has ended fails at once.
TEST_F(WebSocketTest, ReadAheadKeepsOrderKindAndTheReadLimit) {
  // Set before the read-ahead starts, so that the limit holds from the first message read in the
  // background.
  socket_->SetReadLimit(64);
  socket_->StartReadAhead();
  constexpr int kMessages = 20;
  // The whole batch is sent before the first Read, so the messages have to wait in order on the
  // server's side. Even numbers go as text and odd ones as binary, which would reveal a kind
  // attached to the wrong message.
  for (int i = 0; i < kMessages; ++i) {
    const std::string data = "message-" + std::to_string(i);
    ASSERT_TRUE((i % 2 == 1 ? client_->SendBinary(data) : client_->SendText(data)).has_value());
  }
  for (int i = 0; i < kMessages; ++i) {
    Result<WebSocketMessage> message = socket_->Read(Background());
    ASSERT_TRUE(message.has_value()) << i;
    EXPECT_EQ(message->data, "message-" + std::to_string(i));
    EXPECT_EQ(message->kind, i % 2 == 1 ? WebSocketMessage::kBinary : WebSocketMessage::kText);
  }
  ExpectOversizedReadClosesWith1009(65);
  // The size error is reported once; a later Read finds the reading ended and gets the closed
  // error.
  Result<WebSocketMessage> after = socket_->Read(Background());
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(Is(after.error(), WebSocketClosed()));
}

// A Read waiting on the read-ahead ends with its context (dropping the
// connection) or with the peer's close; neither leaves a later Read waiting.
TEST_F(WebSocketTest, ReadAheadReadEndsWithItsContext) {
  socket_->StartReadAhead();
  ExpectReadEndsWithItsContext();
  // This Read has no deadline, so it would wait forever if the end of the read-ahead were not
  // remembered.
  EXPECT_TRUE(Is(socket_->Read(Background()).error(), WebSocketClosed()));
}

TEST_F(WebSocketTest, ReadAheadEndsWithThePeersClose) {
  socket_->StartReadAhead();
  ASSERT_TRUE(client_->SendText("last").has_value());
  // The close follows directly behind the message and may reach the server before the first Read;
  // the message must still be delivered before the end is reported.
  std::thread closer([&] { client_->Close(1000); });
  Result<WebSocketMessage> last = socket_->Read(Background());
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->data, "last");
  // Reads twice because the end is a lasting state: the first failing Read must not use it up and
  // leave the next one waiting.
  for (int attempt = 0; attempt < 2; ++attempt) {
    Result<WebSocketMessage> closed = socket_->Read(Background());
    ASSERT_FALSE(closed.has_value());
    EXPECT_TRUE(Is(closed.error(), WebSocketClosed()));
  }
  closer.join();
}

// Writers at once: every message arrives whole, each writer's in its order.
TEST_F(WebSocketTest, ConcurrentWritesArriveWholeInEachWritersOrder) {
  constexpr int kWriters = 8;
  constexpr int kEach = 50;
  // "<writer>:<index>:" and a filler of varying length, so that messages
  // written as a batch differ in size.
  auto text_of = [](int writer, int index) {
    const std::string head = std::to_string(writer) + ":" + std::to_string(index) + ":";
    // Writer 1 at index 2 sends "1:2:" and (977 + 262) % 6000 = 1239 times the letter "b". Each
    // writer has its own letter, so bytes mixed in from another writer's message would show.
    return head + std::string(static_cast<size_t>((writer * 977 + index * 131) % 6000), 'a' + writer);
  };
  std::atomic<int> failed_writes{0};
  std::vector<std::thread> writers;
  for (int writer = 0; writer < kWriters; ++writer) {
    // The writer number is captured by value because the loop goes on changing it while the thread
    // runs; the rest is shared by reference and outlives the threads.
    writers.emplace_back([&, writer] {
      for (int index = 0; index < kEach; ++index) {
        if (!socket_->Write(Background(), WebSocketMessage::kText, text_of(writer, index))) ++failed_writes;
      }
    });
  }
  // The index expected next from each writer. Messages of different writers may mix in any order,
  // but those of one writer must count up from 0 without a gap.
  std::vector<int> next(kWriters, 0);
  for (int received = 0; received < kWriters * kEach; ++received) {
    Result<testing::TestMessage> message = client_->Read();
    ASSERT_TRUE(message.has_value()) << received;
    const size_t first = message->data.find(':');
    // Without a first colon, find gives npos and npos + 1 wraps to 0, so this search fails as well
    // and the one check below covers both colons.
    const size_t second = message->data.find(':', first + 1);
    ASSERT_NE(second, std::string::npos) << message->data.substr(0, 40);
    const int writer = std::stoi(message->data.substr(0, first));
    // The number is used as an index into `next`, so its range is checked first.
    ASSERT_TRUE(writer >= 0 && writer < kWriters);
    EXPECT_EQ(message->data, text_of(writer, next[writer]));
    ++next[writer];
  }
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(failed_writes.load(), 0);
}

TEST_F(WebSocketTest, QueuedWriteWhoseContextEndsDropsTheConnection) {
  // The client never reads: the first message cannot be written, and the
  // second waits behind it until its context ends.
  const std::string large(64 * 1024 * 1024, 'x');
  // Has no deadline, so nothing of its own can end this write; it returns when the other write's
  // timeout drops the connection.
  std::future<Result<void>> stuck =
      std::async(std::launch::async, [&] { return socket_->Write(Background(), WebSocketMessage::kBinary, large); });
  std::this_thread::sleep_for(200ms);  // the large write goes first
  auto [ctx, cancel] = WithTimeout(Background(), 300ms);
  Result<void> queued = socket_->Write(ctx, WebSocketMessage::kText, "x");
  ASSERT_FALSE(queued.has_value());
  EXPECT_TRUE(Is(queued.error(), DeadlineExceeded()));
  cancel();
  // The waiting message cannot time out alone: it takes the connection with it, and the write in
  // front fails with the closed error, not with a deadline it never had.
  Result<void> first = stuck.get();
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(Is(first.error(), WebSocketClosed()));
}

// A WebSocket upgraded onto another's strand (its socket taken over by
// that strand) relays with it both ways: boundaries, kinds and bytes kept,
// a part-sized message split and joined again, until a text message.
TEST(HttpServerTest, WebSocketsOfOneStrandRelayBothWays) {
  UpgradeProbe first_probe;
  UpgradeProbe second_probe;
  ServerFixture fixture;
  fixture.router.Handle("/first", first_probe.AsHandler());
  fixture.router.Handle("/second", second_probe.AsHandler());
  fixture.Start();
  Result<std::unique_ptr<TestWebSocket>> first_client =
      TestWebSocket::Connect({.port = fixture.server->port(), .path = "/first"});
  ASSERT_TRUE(first_client.has_value()) << first_client.error().message();
  std::unique_ptr<WebSocket> first = first_probe.accepted.get_future().get();
  ASSERT_NE(first, nullptr);
  // Possible only now that the first WebSocket exists. The second probe's handler reads its
  // options when /second is requested, so this has to be set before that client connects.
  second_probe.options.share_strand_with = first.get();
  Result<std::unique_ptr<TestWebSocket>> second_client =
      TestWebSocket::Connect({.port = fixture.server->port(), .path = "/second"});
  ASSERT_TRUE(second_client.has_value()) << second_client.error().message();
  std::unique_ptr<WebSocket> second = second_probe.accepted.get_future().get();
  ASSERT_NE(second, nullptr);

  std::promise<Result<void>> first_to_second;
  std::promise<Result<void>> second_to_first;
  // Each relay call blocks until its direction ends, so the two run on threads of their own, and
  // both sockets have to stay alive until the joins below.
  std::thread forward([&] { first_to_second.set_value(first->RelayBinaryTo(Background(), *second, 4096)); });
  std::thread backward([&] { second_to_first.set_value(second->RelayBinaryTo(Background(), *first, 4096)); });

  // The sizes surround the part size of 4096: an empty message, one zero byte, exactly one part,
  // and 10000 bytes, which need at least three parts (4096 + 4096 + 1808).
  const std::string messages[] = {"", std::string(1, '\0'), std::string(4096, 'a'), std::string(10000, 'b'), "end"};
  for (const std::string& message : messages) {
    ASSERT_TRUE((*first_client)->SendBinary(message).has_value());
    // The added "!" tells the two directions apart and moves the sizes by one, so the message of
    // exactly one part becomes 4097 bytes on the way back and needs a second one.
    ASSERT_TRUE((*second_client)->SendBinary(message + "!").has_value());
  }
  for (const std::string& message : messages) {
    Result<testing::TestMessage> forwarded = (*second_client)->Read();
    ASSERT_TRUE(forwarded.has_value()) << forwarded.error().message();
    EXPECT_TRUE(forwarded->binary);
    EXPECT_EQ(forwarded->data, message);
    Result<testing::TestMessage> returned = (*first_client)->Read();
    ASSERT_TRUE(returned.has_value()) << returned.error().message();
    EXPECT_TRUE(returned->binary);
    EXPECT_EQ(returned->data, message + "!");
  }

  // A text message is what ends a binary relay: the call returns with an error of its own, which
  // lets the caller tell this end from a lost connection.
  ASSERT_TRUE((*first_client)->SendText("{}").has_value());
  Result<void> forward_end = first_to_second.get_future().get();
  ASSERT_FALSE(forward_end.has_value());
  EXPECT_TRUE(Is(forward_end.error(), WebSocketTextMessage()));
  // The first relay's end dropped both connections, which ends the other.
  EXPECT_FALSE(second_to_first.get_future().get().has_value());
  forward.join();
  backward.join();
  first_probe.release.set_value();
  second_probe.release.set_value();
}

TEST(HttpServerShutdownTest, WaitsForRunningRequestsAndClosesIdleConnections) {
  std::promise<void> entered;
  std::promise<void> finish;
  std::shared_future<void> finishing = finish.get_future().share();
  ServerFixture fixture;  // destroyed first: its handler threads use the above
  fixture.router.Handle("/slow", [&](HttpRequest&, ResponseWriter& writer) {
    entered.set_value();
    finishing.wait();
    RespondText(writer, 200, "late");
  });
  fixture.router.Handle("/echo", Echo);
  fixture.Start();
  const uint16_t port = fixture.server->port();

  std::future<std::string> slow = std::async(std::launch::async, [port] {
    return RawExchange(port, "GET /slow HTTP/1.1\r\nHost: a\r\n\r\n", 5000ms);
  });
  // Shutdown must find the request already running; started earlier, it might close the listener
  // before the request was accepted.
  entered.get_future().wait();

  std::future<Result<void>> shutdown = std::async(std::launch::async, [&] {
    auto [ctx, cancel] = WithTimeout(Background(), 5s);
    Result<void> result = fixture.server->Shutdown(ctx);
    cancel();
    return result;
  });
  // Still waiting after 300 ms: the blocked handler holds Shutdown back, and its own limit of 5 s
  // is far from reached.
  EXPECT_EQ(shutdown.wait_for(300ms), std::future_status::timeout);
  finish.set_value();
  EXPECT_TRUE(shutdown.get().has_value());
  const std::string answer = slow.get();
  EXPECT_EQ(StatusOf(answer), 200);
  // The request did not ask for a close; the server announces one because it is shutting down and
  // will take no further request on this connection.
  EXPECT_NE(answer.find("Connection: close"), std::string::npos);
  // The listener is closed.
  EXPECT_EQ(RawExchange(port, "GET /echo HTTP/1.1\r\nHost: a\r\n\r\n", 300ms), "");
}

TEST(HttpServerShutdownTest, DeadlineClosesEveryConnection) {
  std::promise<void> entered;
  std::atomic<bool> stop{false};
  ServerFixture fixture;  // destroyed first: its handler threads use the above
  fixture.router.Handle("/stuck", [&](HttpRequest&, ResponseWriter& writer) {
    entered.set_value();
    while (!stop) std::this_thread::sleep_for(10ms);
    RespondText(writer, 200, "too late");
  });
  fixture.Start();
  const uint16_t port = fixture.server->port();
  std::future<std::string> stuck = std::async(std::launch::async, [port] {
    return RawExchange(port, "GET /stuck HTTP/1.1\r\nHost: a\r\n\r\n", 5000ms);
  });
  entered.get_future().wait();
  auto [ctx, cancel] = WithTimeout(Background(), 300ms);
  Result<void> result = fixture.server->Shutdown(ctx);
  cancel();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(Is(result.error(), DeadlineExceeded()));
  // Shutdown has closed the connection while the handler was still running, so the client gets no
  // bytes at all and the handler's later answer reaches nobody.
  EXPECT_EQ(stuck.get(), "");
  // Has to be set before the test ends: the fixture's destructor waits for the handler, which
  // loops until it sees this.
  stop = true;
}

TEST(HttpServerTest, RequestContextEndsWhenThePeerGoesAway) {
  std::promise<bool> ended;
  ServerFixture fixture;  // destroyed first: its handler threads use the above
  fixture.router.Handle("/wait", [&](HttpRequest& request, ResponseWriter& writer) {
    // Gives the index of whichever is ready first: 0 for the ended context, 1 for the timer. The
    // timer makes sure that the handler returns even if the context never ends.
    const size_t ready = WaitFirst({ContextDone(request.context), TimerAfter(5s)});
    ended.set_value(ready == 0);
    RespondText(writer, 200, "late");
  });
  fixture.Start();
  // The client sends its request and hangs up before the answer.
  EXPECT_EQ(RawExchange(fixture.server->port(), "GET /wait HTTP/1.1\r\nHost: a\r\n\r\n", 200ms), "");
  std::future<bool> result = ended.get_future();
  // Three seconds are less than the handler's timer of five, so a context that does not end fails
  // here without waiting for the timer.
  ASSERT_EQ(result.wait_for(3s), std::future_status::ready);
  EXPECT_TRUE(result.get());
}

TEST(HttpServerTest, ListenFailsOnAnAddressInUse) {
  ServerFixture first;
  first.Start();
  Router router;
  Result<std::unique_ptr<HttpServer>> second = HttpServer::Listen({.port = first.server->port()}, router);
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().message().find("listen tcp 127.0.0.1:"), std::string::npos);
}

}  // namespace
}  // namespace zarn::gateway::server
