/*
 * Tests configuration loading through real files and the validation rules on Config values built
 * in memory. The file tests share a fixture that gives each test its own temporary directory; they
 * write text to one path, load it, and compare either the decoded Config or the error. The
 * validation test skips files altogether: it takes a valid Config, changes one field and calls
 * Validate. kValidJson and ValidConfig spell out the same settings in two forms, so a change to
 * one needs the same change to the other.
 */
#include "gateway/console/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "base/json/errors.h"

namespace zarn::gateway::console {
namespace {

// The text has to end in its closing brace with nothing after it: DecodeFailures cuts off the last
// byte to append one more key, and other tests append white space or stray data.
constexpr std::string_view kValidJson =
    R"({"listen_address":"127.0.0.1:8001",)"
    R"("panel_introspection_url":"http://127.0.0.1:8080/api/internal/cloud/session-introspection",)"
    R"("panel_agent_auth_url":"http://127.0.0.1:8080/api/internal/cloud/agent-auth",)"
    R"("panel_shared_secret":"0123456789abcdef0123456789abcdef",)"
    R"("connect_timeout_seconds":5,"agent_request_timeout_seconds":870})";

// Must equal what kValidJson decodes to, and must pass Validate, because the accepted rows of
// EachKey start from it.
Config ValidConfig() {
  return Config{
      .listen_address = "127.0.0.1:8001",
      .panel_introspection_url = "http://127.0.0.1:8080/api/internal/cloud/session-introspection",
      .panel_agent_auth_url = "http://127.0.0.1:8080/api/internal/cloud/agent-auth",
      .panel_shared_secret = "0123456789abcdef0123456789abcdef",
      .connect_timeout_seconds = 5,
      .agent_request_timeout_seconds = 870,
  };
}

class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so this has to be a writable array, and dir_
    // can take its value only after the call.
    char pattern[] = "/tmp/gateway_config_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/config.json";
  }
  void TearDown() override {
    // rmdir removes only an empty directory, so the file has to go first. A test that creates a
    // second file in dir_ has to remove it itself.
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  void Write(std::string_view text) {
    // Truncation lets one test write several texts in turn without remains of a longer one. The
    // stream is closed when it leaves scope, so the bytes are in the file before the LoadConfig
    // that follows.
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::string dir_;
  std::string path_;
};

TEST_F(ConfigFileTest, LoadsAValidFile) {
  Write(std::string(kValidJson) + "\n\t ");
  Result<Config> config = LoadConfig(path_);
  ASSERT_TRUE(config.has_value()) << config.error().message();
  EXPECT_EQ(*config, ValidConfig());
  EXPECT_EQ(config->ConnectTimeout(), std::chrono::seconds(5));
  EXPECT_EQ(config->AgentRequestTimeout(), std::chrono::seconds(870));
}

// An empty object decodes without error, so this message comes from validation: no "decode"
// prefix, and one complaint for each of the six keys, joined by "; ". It also shows that no key
// has a default value that would be accepted.
TEST_F(ConfigFileTest, EmptyObjectListsEveryKeyInOrder) {
  Write("{}");
  Result<Config> config = LoadConfig(path_);
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().message(),
            "listen_address must be 127.0.0.1:8001; panel_introspection_url is invalid; "
            "panel_agent_auth_url is invalid; panel_shared_secret must contain at least 32 non-line-breaking "
            "bytes; connect_timeout_seconds must be between 1 and 30; agent_request_timeout_seconds must be 870");
}

TEST_F(ConfigFileTest, SizeLimit) {
  // Exactly 65536 bytes (the object padded with white space) is read.
  std::string text(kValidJson);
  // Pads with the difference to the limit, so the file has exactly kMaxConfigFileBytes bytes.
  text.append(kMaxConfigFileBytes - text.size(), ' ');
  Write(text);
  EXPECT_TRUE(LoadConfig(path_).has_value());
  // One more space makes 65537 bytes. The file is refused although the JSON itself has not
  // changed, since the limit counts raw bytes and not the size of the object.
  text.push_back(' ');
  Write(text);
  Result<Config> too_large = LoadConfig(path_);
  ASSERT_FALSE(too_large.has_value());
  EXPECT_TRUE(Is(too_large.error(), ConfigTooLarge()));
  EXPECT_EQ(too_large.error().message(), "Agent gateway configuration exceeds 65536 bytes");
}

TEST_F(ConfigFileTest, DecodeFailures) {
  struct Case {
    std::string text;
    const Error* want;  // nullptr: any "decode" failure
  };
  // The unknown-key row drops the final brace of kValidJson and closes the object again after the
  // added key, so the other keys are all good and only "panel_url" can fail. In the last two rows
  // the time-out is first a string, a wrong type, and then 1.5, a number that an integer field
  // cannot hold.
  const Case cases[] = {
      {"", nullptr},
      {"[]", &json::WrongType()},
      {std::string(kValidJson.substr(0, kValidJson.size() - 1)) + R"(,"panel_url":"https://x"})",
       &json::UnknownField()},
      {R"({"connect_timeout_seconds":"5"})", &json::WrongType()},
      {R"({"connect_timeout_seconds":1.5})", &json::BadNumber()},
  };
  for (const Case& c : cases) {
    Write(c.text);
    Result<Config> config = LoadConfig(path_);
    ASSERT_FALSE(config.has_value()) << c.text;
    EXPECT_TRUE(config.error().message().starts_with("decode Agent gateway configuration: "))
        << config.error().message();
    if (c.want != nullptr) {
      EXPECT_TRUE(Is(config.error(), *c.want)) << c.text;
    }
  }
  // The value must not leak into the message.
  Write(R"({"panel_shared_secret":12345678901234567890123})");
  // The digits stand without quotes, so a string key receives a number and loading fails, which
  // the direct call of error() relies on.
  EXPECT_EQ(LoadConfig(path_).error().message().find("12345678901234567890123"), std::string::npos);
}

TEST_F(ConfigFileTest, TrailingDataAndMissingFile) {
  // Each suffix follows a complete, valid object. "{}" and "1" are valid JSON on their own, yet
  // they count as trailing data, not as a second value.
  for (std::string suffix : {std::string("{}"), std::string(" x"), std::string("\n1")}) {
    Write(std::string(kValidJson) + suffix);
    Result<Config> config = LoadConfig(path_);
    ASSERT_FALSE(config.has_value());
    EXPECT_TRUE(Is(config.error(), ConfigTrailingData())) << suffix;
  }
  // The directory exists and only the file is absent, so the failure has to come from opening it.
  Result<Config> missing = LoadConfig(dir_ + "/absent.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("open Agent gateway configuration: "));
}

// Each row changes one field of a fresh valid Config, so the expected text is a single complaint
// without any "; ".
TEST(ConfigValidateTest, EachKey) {
  struct Case {
    std::function<void(Config&)> change;
    std::string want;  // "" accepted
  };
  const std::string auth_path = "/api/internal/cloud/agent-auth";
  // Rows sit on the edges of the rules. Port 65536 is one above the highest, while a colon with no
  // port after it is an endpoint fault. The 31-byte secret is one short; the 41-byte ones are long
  // enough and fail only for their last byte, a carriage return or a NUL. The lambdas that capture
  // auth_path do so by reference, so it has to outlive this table.
  const std::vector<Case> cases = {
      {[](Config& c) { c.listen_address = "0.0.0.0:8001"; }, "listen_address must be 127.0.0.1:8001"},
      {[](Config& c) { c.listen_address = "127.0.0.1:8002"; }, "listen_address must be 127.0.0.1:8001"},
      {[](Config& c) { c.listen_address = "localhost:8001"; }, "listen_address must be 127.0.0.1:8001"},
      {[&](Config& c) { c.panel_agent_auth_url = "http://localhost" + auth_path; },
       "panel_agent_auth_url must use a literal loopback address"},
      {[&](Config& c) { c.panel_agent_auth_url = "http://127.0.0.1" + auth_path; }, ""},
      {[&](Config& c) { c.panel_agent_auth_url = "https://[::1]:8443" + auth_path; }, ""},
      {[&](Config& c) { c.panel_agent_auth_url = "HTTPS://127.0.0.5" + auth_path; }, ""},
      {[&](Config& c) { c.panel_agent_auth_url = "http://127.0.0.1" + auth_path + "/"; },
       "panel_agent_auth_url must be its fixed local endpoint"},
      {[&](Config& c) { c.panel_agent_auth_url = "http://127.0.0.1:" + auth_path; },
       "panel_agent_auth_url must be its fixed local endpoint"},
      {[&](Config& c) { c.panel_agent_auth_url = "http://127.0.0.1:65536" + auth_path; },
       "panel_agent_auth_url has an invalid port"},
      {[&](Config& c) { c.panel_introspection_url = "http://127.0.0.1" + auth_path; },
       "panel_introspection_url must be its fixed local endpoint"},
      {[](Config& c) { c.panel_shared_secret = std::string(31, 'a'); },
       "panel_shared_secret must contain at least 32 non-line-breaking bytes"},
      {[](Config& c) { c.panel_shared_secret = std::string(40, 'a') + "\r"; },
       "panel_shared_secret must contain at least 32 non-line-breaking bytes"},
      {[](Config& c) { c.panel_shared_secret = std::string(40, 'a') + std::string(1, '\0'); },
       "panel_shared_secret must contain at least 32 non-line-breaking bytes"},
      {[](Config& c) { c.connect_timeout_seconds = 0; }, "connect_timeout_seconds must be between 1 and 30"},
      {[](Config& c) { c.connect_timeout_seconds = 31; }, "connect_timeout_seconds must be between 1 and 30"},
      {[](Config& c) { c.connect_timeout_seconds = -1; }, "connect_timeout_seconds must be between 1 and 30"},
      {[](Config& c) { c.connect_timeout_seconds = 1; }, ""},
      {[](Config& c) { c.connect_timeout_seconds = 30; }, ""},
      {[](Config& c) { c.agent_request_timeout_seconds = 869; }, "agent_request_timeout_seconds must be 870"},
  };
  for (const Case& c : cases) {
    Config config = ValidConfig();
    c.change(config);
    Result<void> valid = config.Validate();
    if (c.want.empty()) {
      // The streamed operand is evaluated only if the expectation fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(valid.has_value()) << valid.error().message();
    } else {
      ASSERT_FALSE(valid.has_value()) << c.want;
      EXPECT_EQ(valid.error().message(), c.want);
    }
  }
}

}  // namespace
}  // namespace zarn::gateway::console
