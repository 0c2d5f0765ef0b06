/*
 * Runs the authenticator against local panels, one over HTTP and one over HTTPS, and checks both
 * the error it returns and the calls the panel recorded. The panels and certificates are started
 * once for the suite and shared through static pointers, so SetUp resets and reconfigures both
 * before each test. Tests then inject faults through the panel's JSON settings and compare errors
 * by identity with Is. The settings test at the end needs no panel, because building a client does
 * not contact one.
 */
#include "gateway/agent/auth.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "gateway/internal/panel/panel_url.h"
#include "testing/panel/panel_process.h"

namespace zarn::gateway::agent {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::PanelCall;
using testing::StandInPanel;

// At 36 bytes this clears the 32-byte minimum of the factory. The panels are started with the same
// value, so the signatures they check can match.
constexpr std::string_view kSecret = "panel-shared-secret-0123456789abcdef";
constexpr std::string_view kAgentSecret = "agent-7-bearer-secret-0123456789abcdef";

class AgentAuthTest : public ::testing::Test {
 protected:
  // A failed ASSERT only returns from this function and leaves the later pointers null, which
  // SetUp then reports.
  static void SetUpTestSuite() {
    Result<testing::TestCertificates> made = testing::MakeTestCertificates();
    ASSERT_TRUE(made.has_value()) << made.error().message();
    certificates_ = new testing::TestCertificates(std::move(*made));
    // The clients trust what OpenSSL's default paths name.
    setenv("SSL_CERT_FILE", certificates_->ca_file.c_str(), 1);
    Result<std::unique_ptr<StandInPanel>> http = StandInPanel::Start({.secret = std::string(kSecret)});
    ASSERT_TRUE(http.has_value()) << http.error().message();
    // Ownership passes to the raw static pointer here and ends with the delete in
    // TearDownTestSuite.
    http_panel_ = http->release();
    Result<std::unique_ptr<StandInPanel>> https =
        StandInPanel::Start({.secret = std::string(kSecret), .tls = true, .certificates = certificates_});
    ASSERT_TRUE(https.has_value()) << https.error().message();
    https_panel_ = https->release();
  }
  // The certificates go last because the HTTPS panel was started with a pointer to them. Deleting
  // a null pointer is harmless, so a partly failed start can also be torn down.
  static void TearDownTestSuite() {
    delete http_panel_;
    delete https_panel_;
    delete certificates_;
  }

  // Both panels start each test with no recorded calls and with agent 7 known by kAgentSecret.
  // Tests that count calls or configure only a fault depend on this.
  void SetUp() override {
    ASSERT_NE(http_panel_, nullptr) << "the stand-in panel did not start";
    ASSERT_NE(https_panel_, nullptr) << "the stand-in panel did not start";
    for (StandInPanel* panel : {http_panel_, https_panel_}) {
      ASSERT_TRUE(panel->Reset().has_value());
      ASSERT_TRUE(panel->Configure(R"({"agents":{"7":")" + std::string(kAgentSecret) + R"("}})").has_value());
    }
  }

  // Goes through the real factory, so every client here has passed its URL and limit checks. The
  // default of 5 s leaves room for tests that expect some other limit to end the call first.
  static std::unique_ptr<HTTPConnectionAuthenticator> Client(StandInPanel& panel,
                                                             std::chrono::nanoseconds timeout = seconds(5)) {
    Result<std::unique_ptr<HTTPConnectionAuthenticator>> client =
        NewHTTPConnectionAuthenticator(panel.Url(panel::kAgentAuthPath), kSecret, timeout);
    EXPECT_TRUE(client.has_value()) << client.error().message();
    return client ? std::move(*client) : nullptr;
  }

  // A failed fetch is recorded as a test failure as well as giving an empty list, so a test that
  // expects no calls cannot pass by mistake.
  static std::vector<PanelCall> Calls(StandInPanel& panel) {
    Result<std::vector<PanelCall>> calls = panel.Calls();
    EXPECT_TRUE(calls.has_value());
    return calls ? *calls : std::vector<PanelCall>{};
  }

  static testing::TestCertificates* certificates_;
  static StandInPanel* http_panel_;
  static StandInPanel* https_panel_;
};

testing::TestCertificates* AgentAuthTest::certificates_ = nullptr;
StandInPanel* AgentAuthTest::http_panel_ = nullptr;
StandInPanel* AgentAuthTest::https_panel_ = nullptr;

TEST_F(AgentAuthTest, ActiveAgentPassesOverHttpAndHttps) {
  for (StandInPanel* panel : {http_panel_, https_panel_}) {
    std::unique_ptr<HTTPConnectionAuthenticator> client = Client(*panel);
    Result<void> valid = client->Authenticate(Background(), "7", kAgentSecret);
    // The streamed message is evaluated only when the expectation fails, so error() is not read on
    // a successful result.
    EXPECT_TRUE(valid.has_value()) << panel->Url("") << ": " << valid.error().message();

    std::vector<PanelCall> calls = Calls(*panel);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].verified) << calls[0].reason;
    // Compares the exact bytes, which pins the key order and the absence of white space in the
    // encoded request.
    EXPECT_EQ(calls[0].body, R"({"agent_id":"7","agent_secret":")" + std::string(kAgentSecret) + R"("})");
  }
}

TEST_F(AgentAuthTest, RefusedAnswers) {
  // The defaults describe a correct request that ends in a rejection, so a case names only what
  // differs from that.
  struct Case {
    std::string name;
    std::string fault;  // the agent-auth fault settings
    std::string agent_id = "7";
    std::string agent_secret = std::string(kAgentSecret);
    const Error* want = &AgentAuthRejected();
  };
  // Answers that decode but say the wrong thing, or break the status or size rule, are rejections;
  // bodies that do not decode strictly are invalid responses. The case asking for "70" gets an
  // answer for "7", which shows that a shared prefix is not enough.
  const Case cases[] = {
      {.name = "unknown secret", .fault = "{}", .agent_secret = "another-secret"},
      {.name = "inactive", .fault = R"({"inactive":true})"},
      {.name = "other agent id", .fault = R"({"wrong_agent":true})"},
      {.name = "answer for 7 when 70 asked", .fault = R"({"body":"{\"active\":true,\"agent_id\":\"7\"}"})",
       .agent_id = "70"},
      {.name = "status 201", .fault = R"({"status":201})"},
      {.name = "redirect", .fault = R"({"redirect":true})"},
      {.name = "trailing data", .fault = R"({"trailing":true})"},
      {.name = "65537 bytes", .fault = R"({"oversize":65537})"},
      {.name = "65537 bytes chunked", .fault = R"({"oversize":65537,"chunked":true})"},
      {.name = "added key", .fault = R"({"extra_key":true})", .want = &AgentAuthResponseInvalid()},
      {.name = "not JSON", .fault = R"({"body":"active"})", .want = &AgentAuthResponseInvalid()},
      {.name = "empty body", .fault = R"({"body":""})", .want = &AgentAuthResponseInvalid()},
  };
  std::unique_ptr<HTTPConnectionAuthenticator> client = Client(*http_panel_);
  for (const Case& c : cases) {
    // Clears the previous case's call, so the count of one below belongs to this case alone.
    ASSERT_TRUE(http_panel_->Reset().has_value());
    // For "inactive" the pieces join to
    // {"agents":{"7":"<secret>","70":"x"},"fault":{"agent-auth":{"inactive":true}}}, where
    // <secret> is kAgentSecret.
    ASSERT_TRUE(http_panel_
                    ->Configure(R"({"agents":{"7":")" + std::string(kAgentSecret) + R"(","70":"x"},)" +
                                R"("fault":{"agent-auth":)" + c.fault + "}}")
                    .has_value());
    Result<void> valid = client->Authenticate(Background(), c.agent_id, c.agent_secret);
    ASSERT_FALSE(valid.has_value()) << c.name;
    EXPECT_TRUE(Is(valid.error(), *c.want)) << c.name << ": " << valid.error().message();
    std::vector<PanelCall> calls = Calls(*http_panel_);
    ASSERT_EQ(calls.size(), 1u) << c.name;  // a redirect is not followed
    EXPECT_TRUE(calls[0].verified) << c.name << ": " << calls[0].reason;
  }
  // Passing limits: exactly 65536 bytes and a chunked answer.
  for (std::string fault : {R"({"oversize":65536})", R"({"oversize":65536,"chunked":true})"}) {
    // Only the fault is replaced. The agents set by the last case must remain for these calls to
    // succeed.
    ASSERT_TRUE(http_panel_->Configure(R"({"fault":{"agent-auth":)" + fault + "}}").has_value());
    EXPECT_TRUE(client->Authenticate(Background(), "7", kAgentSecret).has_value()) << fault;
  }
}

// With revoke_after at 2, the first two checks pass and the third is refused with the same client
// and secret, so an earlier success is not reused.
TEST_F(AgentAuthTest, RevocationAtTheNthRecheck) {
  ASSERT_TRUE(http_panel_->Configure(R"({"revoke_after":2})").has_value());
  std::unique_ptr<HTTPConnectionAuthenticator> client = Client(*http_panel_);
  EXPECT_TRUE(client->Authenticate(Background(), "7", kAgentSecret).has_value());
  EXPECT_TRUE(client->Authenticate(Background(), "7", kAgentSecret).has_value());
  Result<void> third = client->Authenticate(Background(), "7", kAgentSecret);
  ASSERT_FALSE(third.has_value());
  EXPECT_TRUE(Is(third.error(), AgentAuthRejected()));
}

TEST_F(AgentAuthTest, IdleConnectionIsReused) {
  std::unique_ptr<HTTPConnectionAuthenticator> client = Client(*https_panel_);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client->Authenticate(Background(), "7", kAgentSecret).has_value());
  std::vector<PanelCall> calls = Calls(*https_panel_);
  ASSERT_EQ(calls.size(), 3u);
  // An equal peer port means the client kept the same TCP connection, so later checks need no new
  // TLS handshake.
  EXPECT_EQ(calls[0].peer_port, calls[1].peer_port);
  EXPECT_EQ(calls[1].peer_port, calls[2].peer_port);
}

// The panel delays its answer beyond the 300 ms limits, so each call must be ended from the client
// side. All three ways of ending it give the same unavailable error.
TEST_F(AgentAuthTest, ClientTimeoutAndCallerContextBothLimitTheCall) {
  ASSERT_TRUE(http_panel_->Configure(R"({"fault":{"agent-auth":{"delay":3}}})").has_value());
  // Returns the result together with the time the call took, measured on the steady clock so that
  // changes to the wall clock do not matter.
  auto timed = [](auto&& call) {
    const auto start = std::chrono::steady_clock::now();
    Result<void> result = call();
    return std::pair{std::move(result), std::chrono::steady_clock::now() - start};
  };

  // The client's own limit.
  std::unique_ptr<HTTPConnectionAuthenticator> short_client = Client(*http_panel_, milliseconds(300));
  auto [by_timeout, timeout_elapsed] =
      timed([&] { return short_client->Authenticate(Background(), "7", kAgentSecret); });
  ASSERT_FALSE(by_timeout.has_value());
  EXPECT_TRUE(Is(by_timeout.error(), AgentAuthUnavailable()));
  EXPECT_LT(timeout_elapsed, seconds(2));

  // The caller's deadline, shorter than the client's limit.
  std::unique_ptr<HTTPConnectionAuthenticator> client = Client(*http_panel_);
  auto [deadline_ctx, cancel_deadline] = WithTimeout(Background(), milliseconds(300));
  // This client's own limit is 5 s, so a return in under 2 s can only come from the context.
  auto [by_deadline, deadline_elapsed] =
      timed([&] { return client->Authenticate(deadline_ctx, "7", kAgentSecret); });
  ASSERT_FALSE(by_deadline.has_value());
  EXPECT_TRUE(Is(by_deadline.error(), AgentAuthUnavailable()));
  EXPECT_LT(deadline_elapsed, seconds(2));

  // Cancellation while waiting.
  auto [cancel_ctx, cancel] = WithCancel(Background());
  // The 200 ms pause lets the call reach its wait before the cancellation arrives. The lambda
  // holds its own copy of cancel.
  std::thread canceller([cancel] {
    std::this_thread::sleep_for(milliseconds(200));
    cancel();
  });
  auto [by_cancel, cancel_elapsed] = timed([&] { return client->Authenticate(cancel_ctx, "7", kAgentSecret); });
  // Joined before the assertions, because a failing ASSERT returns at once and destroying a
  // joinable thread terminates the process.
  canceller.join();
  ASSERT_FALSE(by_cancel.has_value());
  EXPECT_TRUE(Is(by_cancel.error(), AgentAuthUnavailable()));
  EXPECT_LT(cancel_elapsed, seconds(2));

  // An already ended context makes no call at all.
  ASSERT_TRUE(http_panel_->Reset().has_value());
  // The joined thread has already cancelled this context, so it has certainly ended before the
  // call starts. The reset above removed the earlier calls, so an empty list proves that no
  // request went out.
  Result<void> ended = client->Authenticate(cancel_ctx, "7", kAgentSecret);
  EXPECT_TRUE(Is(ended.error(), AgentAuthUnavailable()));
  EXPECT_TRUE(Calls(*http_panel_).empty());
}

// Covers two ways of getting no answer: a certificate the client does not trust, and a port with
// no listener. Both are reported as unavailable, not as a rejection.
TEST_F(AgentAuthTest, UntrustedCertificateOrNoPanel) {
  Result<std::unique_ptr<StandInPanel>> foreign = StandInPanel::Start(
      {.secret = std::string(kSecret), .tls = true, .certificates = certificates_, .foreign_certificate = true});
  ASSERT_TRUE(foreign.has_value());
  std::unique_ptr<HTTPConnectionAuthenticator> client = Client(**foreign);
  Result<void> untrusted = client->Authenticate(Background(), "7", kAgentSecret);
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_TRUE(Is(untrusted.error(), AgentAuthUnavailable()));
  // The TLS handshake fails before the request is sent, so the bearer secret does not reach this
  // panel.
  EXPECT_TRUE(Calls(**foreign).empty());

  // The URL is copied out first, since the reset destroys the panel that supplies it.
  const std::string closed_url = (*foreign)->Url(panel::kAgentAuthPath);
  foreign->reset();  // nothing listens there any more
  Result<std::unique_ptr<HTTPConnectionAuthenticator>> orphan =
      NewHTTPConnectionAuthenticator(closed_url, kSecret, seconds(2));
  // Construction succeeds although the panel is gone; the failure appears only when Authenticate
  // tries to connect.
  ASSERT_TRUE(orphan.has_value());
  EXPECT_TRUE(Is((*orphan)->Authenticate(Background(), "7", kAgentSecret).error(), AgentAuthUnavailable()));
}

TEST(NewHTTPConnectionAuthenticatorTest, RefusesBadSettings) {
  const std::string url = "http://127.0.0.1:9/api/internal/cloud/agent-auth";
  struct Case {
    std::string url;
    std::string secret;
    std::chrono::nanoseconds timeout;
    const Error* want;
  };
  const std::string secret(32, 's');
  // Each case spoils one setting and keeps the others valid, so the expected error has a single
  // cause. The host must be a loopback address, and the name localhost is refused. Dropping one
  // character from the secret leaves 31 bytes, one under the minimum.
  const Case cases[] = {
      {"http://localhost/api/internal/cloud/agent-auth", secret, seconds(5), &panel::PanelUrlNotLoopback()},
      {"http://127.0.0.1/api/internal/cloud/session-introspection", secret, seconds(5),
       &panel::PanelUrlNotFixedPath()},
      {url, secret.substr(1), seconds(5), &InvalidAgentAuthClientSettings()},
      {url, secret, std::chrono::nanoseconds(0), &InvalidAgentAuthClientSettings()},
      {url, secret, seconds(30) + std::chrono::nanoseconds(1), &InvalidAgentAuthClientSettings()},
  };
  for (const Case& c : cases) {
    auto client = NewHTTPConnectionAuthenticator(c.url, c.secret, c.timeout);
    ASSERT_FALSE(client.has_value()) << c.url;
    EXPECT_TRUE(Is(client.error(), *c.want)) << client.error().message();
  }
  // The shortest and longest time-outs are accepted, both with a secret of exactly 32 bytes, which
  // shows that the limits are inclusive.
  EXPECT_TRUE(NewHTTPConnectionAuthenticator(url, secret, std::chrono::nanoseconds(1)).has_value());
  EXPECT_TRUE(NewHTTPConnectionAuthenticator(url, secret, seconds(30)).has_value());
}

}  // namespace
}  // namespace zarn::gateway::agent
