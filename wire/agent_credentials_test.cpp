/*
 * Table tests that put accepted values at the edges of the credential formats next to values just
 * outside them.
 */
#include "wire/agent_credentials.h"

#include <gtest/gtest.h>

#include <string>

namespace zarn::wire {
namespace {

TEST(AgentCredentialsTest, AgentId) {
  struct Case {
    std::string id;
    bool valid;
  };
  // Nineteen digits pass and twenty fail; "42\n" shows that a trailing newline is not ignored, as
  // a regex "$" might allow.
  const Case cases[] = {
      {"1", true},
      {"7", true},
      {"1234567890123456789", true},
      {"9223372036854775807", true},
      {"", false},
      {"0", false},
      {"07", false},
      {"042", false},
      {"12345678901234567890", false},
      {"7a", false},
      {"-7", false},
      {"42\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidAgentId(c.id), c.valid) << c.id;
}

TEST(AgentCredentialsTest, AgentSecret) {
  struct Case {
    std::string name;
    std::string secret;
    bool valid;
  };
  // '!' and '~' are the two ends of the allowed byte range. The rows with a bad byte are 41 or 42
  // bytes long, so the byte and not the length gets them refused.
  const Case cases[] = {
      {"32 bytes", std::string(32, '!'), true},
      {"256 bytes", std::string(256, '~'), true},
      {"31 bytes", std::string(31, 'x'), false},
      {"257 bytes", std::string(257, 'x'), false},
      {"a blank", std::string(20, 'x') + " " + std::string(20, 'x'), false},
      {"a tab", std::string(40, 'x') + "\t", false},
      {"DEL", std::string(40, 'x') + "\x7f", false},
      {"UTF-8", std::string(40, 'x') + "\xC3\xA9", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidAgentSecret(c.secret), c.valid) << c.name;
}

}  // namespace
}  // namespace zarn::wire
