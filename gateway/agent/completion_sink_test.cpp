#include "gateway/agent/completion_sink.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "gateway/internal/panel/panel_url.h"
#include "testing/panel/panel_process.h"

namespace zarn::gateway::agent {
namespace {

using std::chrono::seconds;
using testing::PanelCall;
using testing::StandInPanel;

constexpr std::string_view kSecret = "panel-shared-secret-0123456789abcdef";

// A completion that passes validation, as the successful deliveries below show. Tests that need a
// bad one copy it and spoil a single field, so the refusal can be put down to that field.
wire::Completion Failed() {
  return wire::Completion{
      .type = "completion",
      .id = "evt_0123456789abcdefghijklmnopqrstuvwxyzABCDE",
      .operation_id = "op-snapshot-0001",
      .action = "snapshot-create",
      .resource_id = "vm-42",
      .request_fingerprint = std::string(64, 'a'),
      .status = "failed",
      .effect_may_have_applied = true,
      .safe_to_resubmit = false,
      .error_code = "result_unconfirmed",
      .result = json::RawValue{"null"},
  };
}

class CompletionSinkTest : public ::testing::Test {
 protected:
  // A failed ASSERT returns from this function only and leaves `panel_` null, which SetUp checks
  // before using it.
  static void SetUpTestSuite() {
    Result<testing::TestCertificates> made = testing::MakeTestCertificates();
    ASSERT_TRUE(made.has_value()) << made.error().message();
    certificates_ = new testing::TestCertificates(std::move(*made));
    // SSL_CERT_FILE is the OpenSSL variable naming the trusted CA file. It is set before any sink
    // exists, so the test CA is in place for the first TLS connection, and it stays set for the
    // rest of the process.
    setenv("SSL_CERT_FILE", certificates_->ca_file.c_str(), 1);
    Result<std::unique_ptr<StandInPanel>> started =
        StandInPanel::Start({.secret = std::string(kSecret), .tls = true, .certificates = certificates_});
    ASSERT_TRUE(started.has_value()) << started.error().message();
    // Ownership passes to the static raw pointer; TearDownTestSuite deletes it.
    panel_ = started->release();
  }
  // The panel goes first, since it was started with a pointer to the certificates. Deleting a null
  // pointer does nothing, so a setup that stopped halfway is handled too.
  static void TearDownTestSuite() {
    delete panel_;
    delete certificates_;
  }

  void SetUp() override {
    ASSERT_NE(panel_, nullptr) << "the stand-in panel did not start";
    // Without the reset, calls and fault settings from an earlier test would leak into this one
    // and upset the exact call counts.
    ASSERT_TRUE(panel_->Reset().has_value());
    Result<std::unique_ptr<HTTPCompletionSink>> sink =
        NewHTTPCompletionSink(panel_->Url(panel::kAgentAuthPath), kSecret, seconds(5));
    ASSERT_TRUE(sink.has_value()) << sink.error().message();
    sink_ = std::move(*sink);
  }

  // Uses EXPECT because ASSERT needs a function returning void. On failure it returns an empty
  // list, so a caller's size check fails instead of an empty result being dereferenced.
  static std::vector<PanelCall> Calls() {
    Result<std::vector<PanelCall>> calls = panel_->Calls();
    EXPECT_TRUE(calls.has_value());
    return calls ? *calls : std::vector<PanelCall>{};
  }

  static testing::TestCertificates* certificates_;
  static StandInPanel* panel_;
  std::unique_ptr<HTTPCompletionSink> sink_;
};

testing::TestCertificates* CompletionSinkTest::certificates_ = nullptr;
StandInPanel* CompletionSinkTest::panel_ = nullptr;

// Covers the derived URL, the signature under the shared secret and the exact body. The body is
// compared with the encoder's own output, so this shows that the document is sent unchanged, not
// that its layout is right.
TEST_F(CompletionSinkTest, DeliversTheDocumentToTheDerivedEndpoint) {
  EXPECT_EQ(sink_->endpoint(), panel_->Url(panel::kCompletionPath));
  ASSERT_TRUE(sink_->Deliver(Background(), "7", Failed()).has_value());
  // The same completion again is delivered again.
  ASSERT_TRUE(sink_->Deliver(Background(), "7", Failed()).has_value());
  std::vector<PanelCall> calls = Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].verified) << calls[0].reason;
  EXPECT_EQ(calls[0].endpoint, "operation-completion");
  EXPECT_EQ(calls[0].body, *EncodeCompletionDelivery("7", Failed()));
  // Equal bodies show that a repeat carries the same event id and fields. The relay depends on
  // repeats being possible, because the agent sends a completion again after a retry.
  EXPECT_EQ(calls[1].body, calls[0].body);
}

TEST_F(CompletionSinkTest, AcceptsOnlyTerminalJsonAnswers) {
  struct Case {
    std::string name;
    std::string settings;
    const Error* want;  // nullptr: accepted
  };
  // Top-level settings change the answer's document, while `fault` changes how the named endpoint
  // answers over HTTP. `{}` keeps the panel's default answer, which must be accepted. The 65537
  // case is one byte over the 65536 allowed for an answer.
  const Case cases[] = {
      {"applied", R"({})", nullptr},
      {"late with charset", R"({"disposition":"late","fault":{"operation-completion":)"
                            R"({"content_type":["application/json; charset=utf-8"]}}})",
       nullptr},
      {"rejected is terminal", R"({"disposition":"rejected"})", nullptr},
      {"status 202", R"({"fault":{"operation-completion":{"status":202}}})", nullptr},
      {"chunked", R"({"fault":{"operation-completion":{"chunked":true}}})", nullptr},
      {"204 empty", R"({"fault":{"operation-completion":{"status":204,"body":""}}})", &CompletionRejected()},
      {"text/json", R"({"fault":{"operation-completion":{"content_type":["text/json"]}}})", &CompletionRejected()},
      {"no content type", R"({"fault":{"operation-completion":{"content_type":[]}}})", &CompletionRejected()},
      {"two content type lines",
       R"({"fault":{"operation-completion":{"content_type":["application/json","application/json"]}}})",
       &CompletionRejected()},
      {"not accepted", R"({"accepted":false,"disposition":"rejected"})", &CompletionRejected()},
      {"status 500", R"({"fault":{"operation-completion":{"status":500}}})", &CompletionRejected()},
      {"redirect", R"({"fault":{"operation-completion":{"redirect":true}}})", &CompletionRejected()},
      {"added key", R"({"fault":{"operation-completion":{"extra_key":true}}})", &CompletionRejected()},
      {"trailing data", R"({"fault":{"operation-completion":{"trailing":true}}})", &CompletionRejected()},
      {"65537 bytes", R"({"fault":{"operation-completion":{"oversize":65537}}})", &CompletionRejected()},
      {"other disposition", R"({"disposition":"queued"})", &CompletionNotTerminallyAccepted()},
      {"empty disposition", R"({"disposition":""})", &CompletionNotTerminallyAccepted()},
  };
  for (const Case& c : cases) {
    // Reset in each round, so that one case's fault does not carry over and the call count below
    // starts from zero.
    ASSERT_TRUE(panel_->Reset().has_value());
    ASSERT_TRUE(panel_->Configure(c.settings).has_value()) << c.name;
    Result<void> delivered = sink_->Deliver(Background(), "7", Failed());
    if (c.want == nullptr) {
      // Reading error() is fine here, as gtest evaluates the streamed operands only when the
      // expectation fails.
      EXPECT_TRUE(delivered.has_value()) << c.name << ": " << delivered.error().message();
    } else {
      ASSERT_FALSE(delivered.has_value()) << c.name;
      EXPECT_TRUE(Is(delivered.error(), *c.want)) << c.name << ": " << delivered.error().message();
    }
    std::vector<PanelCall> calls = Calls();
    // One call whatever the outcome: the sink does not repeat a request after a 500, leaving
    // retries to the agent. The request must verify in the refused cases too, so the refusal comes
    // from the answer.
    ASSERT_EQ(calls.size(), 1u) << c.name;
    EXPECT_TRUE(calls[0].verified) << c.name << ": " << calls[0].reason;
  }
}

// Spoils one input at a time: a failed completion without an error code, then an agent id with
// leading zeros, which must start with 1 to 9. The empty call list proves that encoding fails
// before anything is posted.
TEST_F(CompletionSinkTest, RefusedInputIsNeverSent) {
  wire::Completion invalid = Failed();
  invalid.error_code.clear();
  EXPECT_TRUE(Is(sink_->Deliver(Background(), "7", invalid).error(), InvalidCompletionDelivery()));
  EXPECT_TRUE(Is(sink_->Deliver(Background(), "007", Failed()).error(), InvalidCompletionDelivery()));
  EXPECT_TRUE(Calls().empty());
}

TEST_F(CompletionSinkTest, SlowPanelIsUnavailable) {
  ASSERT_TRUE(panel_->Configure(R"({"fault":{"operation-completion":{"delay":3}}})").has_value());
  // The sink was built with a 5 s time-out, so the 300 ms context is the shorter limit and the one
  // under test. Its expiry must surface as the fixed endpoint error, not as a context error.
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(300));
  Result<void> delivered = sink_->Deliver(ctx, "7", Failed());
  ASSERT_FALSE(delivered.has_value());
  EXPECT_TRUE(Is(delivered.error(), CompletionEndpointUnavailable()));
}

// Needs no panel and so does not use the fixture: building a sink and reading its endpoint is
// enough.
TEST(NewHTTPCompletionSinkTest, DerivesItsEndpoint) {
  // Exactly 32 bytes, the shortest secret accepted.
  const std::string secret(32, 's');
  Result<std::unique_ptr<HTTPCompletionSink>> sink =
      NewHTTPCompletionSink("https://127.0.0.1:8443/api/internal/cloud/agent-auth", secret, seconds(5));
  ASSERT_TRUE(sink.has_value());
  EXPECT_EQ((*sink)->endpoint(), "https://127.0.0.1:8443/api/internal/cloud/operation-completion");

  // The scheme comes back in lower case, the IPv6 brackets are kept and no port is added. Plain
  // http passes the URL rule as well.
  Result<std::unique_ptr<HTTPCompletionSink>> upper =
      NewHTTPCompletionSink("HTTP://[::1]/api/internal/cloud/agent-auth", secret, seconds(5));
  ASSERT_TRUE(upper.has_value());
  EXPECT_EQ((*upper)->endpoint(), "http://[::1]/api/internal/cloud/operation-completion");

  // The factory wants the agent-auth URL; handing it the completion URL directly is refused for
  // its path.
  EXPECT_TRUE(Is(NewHTTPCompletionSink("http://127.0.0.1/api/internal/cloud/operation-completion", secret,
                                       seconds(5))
                     .error(),
                 panel::PanelUrlNotFixedPath()));
  // Dropping one character leaves 31 bytes, just under the minimum.
  EXPECT_TRUE(Is(NewHTTPCompletionSink("http://127.0.0.1/api/internal/cloud/agent-auth", secret.substr(1),
                                       seconds(5))
                     .error(),
                 InvalidCompletionSinkSettings()));
  // One second above the 30 s maximum, with the URL and secret valid, so the time-out alone causes
  // the error.
  EXPECT_TRUE(Is(NewHTTPCompletionSink("http://127.0.0.1/api/internal/cloud/agent-auth", secret, seconds(31))
                     .error(),
                 InvalidCompletionSinkSettings()));
}

}  // namespace
}  // namespace zarn::gateway::agent
