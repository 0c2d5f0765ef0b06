#include "gateway/console/introspection.h"

#include <gtest/gtest.h>

#include "base/json/binding.h"
#include "gateway/internal/panel/panel_url.h"
#include "testing/panel/panel_process.h"

namespace zarn::gateway::console {
namespace {

using std::chrono::seconds;
using testing::PanelCall;
using testing::StandInPanel;

// Given to both the panel and the client; the calls verify only if the two agree.
constexpr std::string_view kSecret = "panel-shared-secret-0123456789abcdef";
// Has to end in the brace of the outer object, since RefusedAnswers cuts that byte off to add a
// "fault" key. It knows only ticket-1, which leaves ticket-2 free as an unknown ticket.
constexpr std::string_view kSessions =
    R"({"sessions":{"ticket-1":{"connection_id":"conn-1","agent_id":"7",)"
    R"("agent_ticket":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","agent_expires_at":"2026-12-17T10:00:00Z"}}})";

class IntrospectionTest : public ::testing::Test {
 protected:
  // release() hands ownership to the static pointer, which TearDownTestSuite deletes. If the start
  // fails, panel_ stays null, and SetUp checks for that before using it.
  static void SetUpTestSuite() {
    Result<std::unique_ptr<StandInPanel>> started = StandInPanel::Start({.secret = std::string(kSecret)});
    ASSERT_TRUE(started.has_value()) << started.error().message();
    panel_ = started->release();
  }
  static void TearDownTestSuite() { delete panel_; }

  void SetUp() override {
    ASSERT_NE(panel_, nullptr) << "the stand-in panel did not start";
    // Clears the settings and recorded calls of the test before, so it has to come before
    // Configure.
    ASSERT_TRUE(panel_->Reset().has_value());
    ASSERT_TRUE(panel_->Configure(kSessions).has_value());
    Result<std::unique_ptr<HTTPIntrospector>> client =
        NewHTTPIntrospector(panel_->Url(panel::kIntrospectionPath), kSecret, seconds(5));
    ASSERT_TRUE(client.has_value()) << client.error().message();
    client_ = std::move(*client);
  }

  // Fatal assertions work only in functions that return void, so a failure here is recorded and an
  // empty list returned; the caller's size check then stops the test.
  static std::vector<PanelCall> Calls() {
    Result<std::vector<PanelCall>> calls = panel_->Calls();
    EXPECT_TRUE(calls.has_value());
    return calls ? *calls : std::vector<PanelCall>{};
  }

  static StandInPanel* panel_;
  std::unique_ptr<HTTPIntrospector> client_;
};

StandInPanel* IntrospectionTest::panel_ = nullptr;

TEST_F(IntrospectionTest, ReturnsThePanelsView) {
  Result<IntrospectionResult> active = client_->Inspect(Background(), {.ticket = "ticket-1", .consume = true});
  ASSERT_TRUE(active.has_value()) << active.error().message();
  EXPECT_EQ(*active, (IntrospectionResult{.active = true,
                                          .connection_id = "conn-1",
                                          .agent_id = "7",
                                          .agent_ticket = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
                                          .agent_expires_at = "2026-12-17T10:00:00Z"}));

  // An unknown ticket is no error: the call succeeds, and the result has active false and all its
  // strings empty.
  Result<IntrospectionResult> unknown =
      client_->Inspect(Background(), {.ticket = "ticket-2", .connection_id = "conn-1", .consume = false});
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(*unknown, IntrospectionResult{});

  std::vector<PanelCall> calls = Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].verified) << calls[0].reason;
  EXPECT_EQ(calls[0].body, R"({"ticket":"ticket-1","consume":true})");  // no empty connection_id
  EXPECT_EQ(calls[1].body, R"({"ticket":"ticket-2","connection_id":"conn-1","consume":false})");
}

TEST_F(IntrospectionTest, RevokedAtTheNthRecheck) {
  // Adds to the sessions loaded by SetUp and does not replace them, as ticket-1 is still active
  // for the first two calls. The third call is the first to see the revocation.
  ASSERT_TRUE(panel_->Configure(R"({"revoke_after":2})").has_value());
  const IntrospectionRequest recheck{.ticket = "ticket-1", .connection_id = "conn-1", .consume = false};
  EXPECT_TRUE(client_->Inspect(Background(), recheck)->active);
  EXPECT_TRUE(client_->Inspect(Background(), recheck)->active);
  // Revocation arrives as a successful answer with active false, so a caller has to test the flag
  // as well as the result.
  Result<IntrospectionResult> third = client_->Inspect(Background(), recheck);
  ASSERT_TRUE(third.has_value());
  EXPECT_FALSE(third->active);
}

TEST_F(IntrospectionTest, RefusedAnswers) {
  struct Case {
    std::string name;
    std::string fault;
    const Error* want;
  };
  // The 403 with 200000 bytes shows that the status is judged before the size, and 201 that
  // success means exactly 200. The oversized bodies are one byte above the limit of 65536, once
  // with a length and once chunked.
  const Case cases[] = {
      {"403", R"({"status":403})", &IntrospectionRejected()},
      {"403 with a large body", R"({"status":403,"oversize":200000})", &IntrospectionRejected()},
      {"201", R"({"status":201})", &IntrospectionRejected()},
      {"redirect", R"({"redirect":true})", &IntrospectionRejected()},
      {"65537 bytes", R"({"oversize":65537})", &IntrospectionResponseInvalid()},
      {"65537 bytes chunked", R"({"oversize":65537,"chunked":true})", &IntrospectionResponseInvalid()},
      {"trailing data", R"({"trailing":true})", &IntrospectionResponseInvalid()},
      {"added key", R"({"extra_key":true})", &IntrospectionResponseInvalid()},
      {"not JSON", R"({"body":"[]"})", &IntrospectionResponseInvalid()},
      {"slow", R"({"delay":3})", &IntrospectionUnavailable()},
  };
  // The 500 ms time-out runs out well before the 3 s delay of the "slow" case, which therefore
  // ends as unavailable.
  Result<std::unique_ptr<HTTPIntrospector>> short_client =
      NewHTTPIntrospector(panel_->Url(panel::kIntrospectionPath), kSecret, std::chrono::milliseconds(500));
  ASSERT_TRUE(short_client.has_value());
  for (const Case& c : cases) {
    // Without this reset the fault and the call of the previous case would remain, and the count
    // of one call below would fail.
    ASSERT_TRUE(panel_->Reset().has_value());
    // Drops the outer closing brace, appends the fault and closes both objects again. For "201"
    // the text ends in ,"fault":{"session-introspection":{"status":201}}}.
    ASSERT_TRUE(panel_->Configure(std::string(kSessions.substr(0, kSessions.size() - 1)) +
                                  R"(,"fault":{"session-introspection":)" + c.fault + "}}")
                    .has_value());
    Result<IntrospectionResult> result = (*short_client)->Inspect(Background(), {.ticket = "ticket-1"});
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_TRUE(Is(result.error(), *c.want)) << c.name << ": " << result.error().message();
    std::vector<PanelCall> calls = Calls();
    // Exactly one call means that a failed answer is not retried. That it verified shows the error
    // stems from the answer, not from a bad signature.
    ASSERT_EQ(calls.size(), 1u) << c.name;
    EXPECT_TRUE(calls[0].verified) << c.name << ": " << calls[0].reason;
  }
}

TEST(NewHTTPIntrospectorTest, UsesTheConfigurationWording) {
  const std::string secret(32, 's');
  struct Case {
    std::string url;
    std::string want;
  };
  // The secret and time-out are valid in every row, so only the URL can be at fault. An empty URL
  // is invalid as a whole; port 0 is refused by its own rule.
  const Case cases[] = {
      {"", "panel_introspection_url is invalid"},
      {"http://127.0.0.1/api/internal/cloud/agent-auth", "panel_introspection_url must be its fixed local endpoint"},
      {"http://localhost/api/internal/cloud/session-introspection",
       "panel_introspection_url must use a literal loopback address"},
      {"http://127.0.0.1:0/api/internal/cloud/session-introspection", "panel_introspection_url has an invalid port"},
  };
  for (const Case& c : cases) {
    auto client = NewHTTPIntrospector(c.url, secret, seconds(5));
    ASSERT_FALSE(client.has_value()) << c.url;
    EXPECT_EQ(client.error().message(), c.want);
  }
  const std::string url = "http://127.0.0.1:8080/api/internal/cloud/session-introspection";
  // substr(1) leaves 31 bytes, one too few. The next two checks take the ends of the time-out
  // range: zero is refused and 30 s accepted.
  EXPECT_TRUE(Is(NewHTTPIntrospector(url, secret.substr(1), seconds(5)).error(), InvalidIntrospectionClientSettings()));
  EXPECT_TRUE(
      Is(NewHTTPIntrospector(url, secret, std::chrono::nanoseconds(0)).error(), InvalidIntrospectionClientSettings()));
  EXPECT_TRUE(NewHTTPIntrospector(url, secret, seconds(30)).has_value());
}

TEST(IntrospectionResultTest, OmitsEmptyFields) {
  EXPECT_EQ(*json::Encode(IntrospectionResult{.active = false}), R"({"active":false})");
}

}  // namespace
}  // namespace zarn::gateway::console
