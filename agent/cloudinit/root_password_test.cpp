#include "agent/cloudinit/root_password.h"

#include <gtest/gtest.h>

#include <string>

namespace zarn::cloudinit {
namespace {

TEST(RootPasswordTest, FindsTheFirstProblem) {
  using enum RootPasswordProblem;
  struct Case {
    std::string password;
    std::optional<RootPasswordProblem> problem;
  } cases[] = {
      {"Secret-Pass1", std::nullopt},                   // 12 bytes, every class
      {"Secret-Pas1", kLength},                         // 11 bytes
      {"Aa1!" + std::string(124, 'x'), std::nullopt},   // 128 bytes
      {"Aa1!" + std::string(125, 'x'), kLength},        // 129 bytes
      {"", kLength},
      {"Secret Pass1", kCharacter},                     // space
      {"Secret-Pass1\x7F", kCharacter},                 // DEL
      {"Secret-Pass1\t", kCharacter},
      {"Secret-P\xC3\xA4ss1", kCharacter},              // "ä": not ASCII
      {"~Secret-Pass1", std::nullopt},                  // both ends of the printable range
      {"!Secret-Pass1", std::nullopt},
      {"Secret Pass", kLength},                         // length is checked before characters
      {"secret-pass1", kMissingClass},                  // no upper-case letter
      {"SECRET-PASS1", kMissingClass},                  // no lower-case letter
      {"Secret-Passw", kMissingClass},                  // no digit
      {"SecretPass12", kMissingClass},                  // no other character
      {"secret pass1", kCharacter},                     // characters are checked before classes
  };
  for (const Case& c : cases) EXPECT_EQ(FindRootPasswordProblem(c.password), c.problem) << c.password;
}

}  // namespace
}  // namespace zarn::cloudinit
