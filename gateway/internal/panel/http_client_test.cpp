// The HTTP layer under the panel clients: signed calls from many threads,
// idle connection reuse and its limits, IPv6 loopback.
#include "gateway/internal/panel/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "gateway/internal/panel/signed_call.h"
#include "gateway/internal/protocol/hmac.h"
#include "testing/panel/panel_process.h"

namespace zarn::gateway::panel {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::PanelCall;
using testing::StandInPanel;

constexpr std::string_view kSecret = "panel-shared-secret-0123456789abcdef";
constexpr std::string_view kBody = R"({"agent_id":"7","agent_secret":"agent-secret"})";

const Error kNonceError = NewError("nonce");
const Error kSignError = NewError("sign");
const Error kNoAnswerError = NewError("unavailable");
const CallErrors kErrors{kNonceError, kSignError, kNoAnswerError};

// Overwrites any secret in `options` and registers agent 7 with the same agent secret that kBody
// carries, so a correctly signed kBody is answered with 200. Returns nullptr when the panel does
// not start, which callers must check before using it.
std::unique_ptr<StandInPanel> StartPanel(StandInPanel::Options options) {
  options.secret = std::string(kSecret);
  Result<std::unique_ptr<StandInPanel>> panel = StandInPanel::Start(options);
  EXPECT_TRUE(panel.has_value()) << panel.error().message();
  if (!panel) return nullptr;
  EXPECT_TRUE((*panel)->Configure(R"({"agents":{"7":"agent-secret"}})").has_value());
  return std::move(*panel);
}

// The panel's URL passes through ParsePanelUrl, so these tests also depend on the loopback and
// fixed-path rules. Each call made through the result is limited to 5 s.
std::unique_ptr<PanelCaller> Caller(StandInPanel& panel) {
  Result<PanelUrl> url = ParsePanelUrl(panel.Url(kAgentAuthPath), kAgentAuthPath);
  EXPECT_TRUE(url.has_value());
  Result<std::unique_ptr<PanelCaller>> caller = PanelCaller::New(*url, kSecret, seconds(5));
  EXPECT_TRUE(caller.has_value());
  return std::move(*caller);
}

// On failure the list is empty, so the size assertions in the tests stop them before they index
// into it.
std::vector<PanelCall> Calls(StandInPanel& panel) {
  Result<std::vector<PanelCall>> calls = panel.Calls();
  EXPECT_TRUE(calls.has_value());
  return calls ? *calls : std::vector<PanelCall>{};
}

TEST(HttpClientTest, ConcurrentSignedCallsAllVerify) {
  std::unique_ptr<StandInPanel> panel = StartPanel({});
  ASSERT_NE(panel, nullptr);
  std::unique_ptr<PanelCaller> caller = Caller(*panel);
  constexpr int kThreads = 8;
  constexpr int kCallsPerThread = 4;
  // Eight threads increment this, hence the atomic. Capturing by reference in the threads is sound
  // because they are all joined before the locals go out of scope.
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  // Up to eight calls overlap while the pool keeps two idle connections, so this also runs the
  // path where KeepIdle closes a surplus one. The expected total is 8 * 4 = 32.
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < kCallsPerThread; ++j) {
        Result<HttpAnswer> answer = caller->Post(Background(), kBody, kErrors);
        if (answer && answer->status == 200 && answer->body == R"({"active":true,"agent_id":"7"})") ++answered;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(answered.load(), kThreads * kCallsPerThread);

  std::vector<PanelCall> calls = Calls(*panel);
  ASSERT_EQ(calls.size(), static_cast<size_t>(kThreads * kCallsPerThread));
  // The set drops duplicates, so its size equals the number of calls only when no nonce repeats
  // and none is missing.
  std::set<std::string> nonces;
  for (const PanelCall& call : calls) {
    EXPECT_TRUE(call.verified) << call.reason;
    for (const auto& header : call.headers) {
      if (header.size() == 2 && header[0] == "X-Zarn-Nonce") nonces.insert(header[1]);
    }
  }
  EXPECT_EQ(nonces.size(), calls.size());  // a fresh nonce for every call
}

TEST(HttpClientTest, ConnectionClosedByThePanelIsNotReused) {
  std::unique_ptr<StandInPanel> panel = StartPanel({.keepalive_timeout_seconds = 0.3});
  ASSERT_NE(panel, nullptr);
  std::unique_ptr<PanelCaller> caller = Caller(*panel);
  ASSERT_EQ(caller->Post(Background(), kBody, kErrors)->status, 200);
  // Three times the panel's 0.3 s keep-alive limit, so the close has reached the client's socket
  // before the second call. TakeIdle should then find the connection stale and open a new one.
  std::this_thread::sleep_for(milliseconds(900));  // the panel drops the idle connection
  Result<HttpAnswer> second = caller->Post(Background(), kBody, kErrors);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(second->status, 200);
  std::vector<PanelCall> calls = Calls(*panel);
  ASSERT_EQ(calls.size(), 2u);
  // Different client ports mean two separate TCP connections; a reused one would show the same
  // port twice.
  EXPECT_NE(calls[0].peer_port, calls[1].peer_port);
}

TEST(HttpClientTest, ConnectionCloseAnswerEndsTheConnection) {
  std::unique_ptr<StandInPanel> panel = StartPanel({});
  ASSERT_NE(panel, nullptr);
  // Here the panel ends the connection through its answer, not by a time-out. Exchange then sees
  // keep_alive() false and Run closes the connection at once, so no pause is needed between the
  // two calls.
  ASSERT_TRUE(panel->Configure(R"({"fault":{"agent-auth":{"close":true}}})").has_value());
  std::unique_ptr<PanelCaller> caller = Caller(*panel);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(caller->Post(Background(), kBody, kErrors)->status, 200);
  std::vector<PanelCall> calls = Calls(*panel);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[0].peer_port, calls[1].peer_port);
}

TEST(HttpClientTest, Ipv6Loopback) {
  std::unique_ptr<StandInPanel> panel = StartPanel({.host = "::1"});
  if (panel == nullptr) GTEST_SKIP() << "no IPv6 loopback here";
  std::unique_ptr<PanelCaller> caller = Caller(*panel);
  // Covers the IPv6 branch of the loopback check, the bracketed Host header and a connection to
  // the address without brackets.
  Result<HttpAnswer> answer = caller->Post(Background(), kBody, kErrors);
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(answer->status, 200);
  std::vector<PanelCall> calls = Calls(*panel);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].verified) << calls[0].reason;
}

TEST(HttpClientTest, NoListenerIsNoAnswer) {
  // Relies on nothing listening on port 9 of the loopback address. The connection is refused,
  // Connect returns false and Run finishes the call without an answer; the 2 s limit bounds the
  // test if no refusal comes.
  Result<PanelUrl> url = ParsePanelUrl("http://127.0.0.1:9/api/internal/cloud/agent-auth", kAgentAuthPath);
  ASSERT_TRUE(url.has_value());
  Result<std::unique_ptr<HttpClient>> client = HttpClient::New(*url, seconds(2));
  ASSERT_TRUE(client.has_value());
  wire::RequestHead request{"POST", {std::string(kAgentAuthPath), "", ""}, {}};
  Result<HttpAnswer> answer = (*client)->Send(Background(), request, "{}", 100);
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(Is(answer.error(), NoAnswer()));
}

// The stand-in panel is only worth its "verified" flag if it refuses what a
// real panel refuses: a wrong key, a replayed nonce, a stale timestamp and
// any actor but the gateway's.
TEST(HttpClientTest, StandInPanelRefusesBadSignatures) {
  std::unique_ptr<StandInPanel> panel = StartPanel({});
  ASSERT_NE(panel, nullptr);
  Result<PanelUrl> url = ParsePanelUrl(panel->Url(kAgentAuthPath), kAgentAuthPath);
  ASSERT_TRUE(url.has_value());
  Result<std::unique_ptr<HttpClient>> client = HttpClient::New(*url, seconds(5));
  ASSERT_TRUE(client.has_value());

  // The signature covers kBody, so the request must be sent with exactly that body, as the loop
  // below does. Secret, nonce, actor and time are parameters so that a case can spoil one of them
  // alone.
  auto signed_request = [&](std::string_view secret, std::string_view nonce, protocol::Actor actor, Time at) {
    wire::RequestHead request{"POST",
                              {std::string(kAgentAuthPath), "", ""},
                              {{"Accept", "application/json"}, {"Content-Type", "application/json"}}};
    EXPECT_TRUE(protocol::Sign(request, kBody, secret, nonce, actor, at).has_value());
    return request;
  };
  // Read once, so the good cases and the one that is 61 s old are measured from the same moment.
  const Time now = SystemClock().Now();
  const std::string other_secret = std::string(kSecret) + "-other";
  struct Case {
    wire::RequestHead request;
    std::string reason;
  };
  const wire::RequestHead good =
      signed_request(kSecret, "0123456789abcdef0123456789abcdef", protocol::GatewayActor(), now);
  // The order matters: the first case uses up its nonce, and the identical second one is refused
  // for that alone. The later cases have nonces that differ in the first digit, so a replay cannot
  // hide the reason under test.
  const Case cases[] = {
      {good, ""},
      {good, "nonce already used"},
      {signed_request(other_secret, "1123456789abcdef0123456789abcdef", protocol::GatewayActor(), now), "signature"},
      {signed_request(kSecret, "2123456789abcdef0123456789abcdef", protocol::GatewayActor(), now - seconds(61)),
       "timestamp outside the window"},
      {signed_request(kSecret, "3123456789abcdef0123456789abcdef", protocol::Actor{.service = "php-panel"}, now),
       "actor is not exactly the gateway's"},
  };
  // Calls are sent one after another, so the panel's record has the order of `cases` and the two
  // can be compared by index.
  for (const Case& c : cases) {
    Result<HttpAnswer> answer = (*client)->Send(Background(), c.request, kBody, kMaxPanelAnswerBytes);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, c.reason.empty() ? 200 : 401) << c.reason;
  }
  std::vector<PanelCall> calls = Calls(*panel);
  ASSERT_EQ(calls.size(), std::size(cases));
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].verified, cases[i].reason.empty()) << i;
    EXPECT_EQ(calls[i].reason, cases[i].reason) << i;
  }
}

}  // namespace
}  // namespace zarn::gateway::panel
