/*
 * Checks the identifier functions through tables of inputs and expected results, plus fixed known
 * answers for the two derived ids. Most tables hold the expected value or the expected error in
 * one text column, so a row reads as input and outcome. Boundary lengths, empty input and
 * single-fault variants are placed next to accepted values, which shows where each rule starts to
 * refuse.
 */
#include "agent/api/identifiers.h"

#include "agent/hypervisor/hypervisor_error.h"
#include "base/text/ascii.h"
#include "gtest/gtest.h"

namespace zarn::api {
namespace {

// The rows cover both sources missing, in conflict, equal, and each one alone. The length limits
// are tried from both sides: "op-1234" has 7 characters and fails, 80 characters pass and 81 fail.
// The dot in "op.12345678" fails on its character, since the length is fine.
TEST(ResolveOperationIDTest, ActorAndBodyIds) {
  struct Case {
    std::string actor;
    std::string body;
    std::string want;  // the id, or the error text
    bool ok;
  };
  for (const Case& c : std::vector<Case>{
           {"", "", "operation_id is required in X-Zarn-Actor or request body", false},
           {"op-aaaa-0001", "op-bbbb-0001", "actor and body operation_id values differ", false},
           {"op-aaaa-0001", "op-aaaa-0001", "op-aaaa-0001", true},
           {"op-aaaa-0001", "", "op-aaaa-0001", true},
           {"", "op-body-0001", "op-body-0001", true},
           {"op-1234", "", "operation_id must contain 8-80 URL-safe characters", false},
           {"", "op.12345678", "operation_id must contain 8-80 URL-safe characters", false},
           {std::string(80, 'a'), "", std::string(80, 'a'), true},
           {std::string(81, 'a'), "", "operation_id must contain 8-80 URL-safe characters", false},
       }) {
    Result<std::string> id = ResolveOperationID(c.actor, c.body);
    if (c.ok) {
      // The fallback text turns an unexpected failure into a readable mismatch, instead of reading
      // a value that is not there.
      EXPECT_EQ(id.value_or("error"), c.want);
    } else {
      // Has to be an ASSERT, because the next line reads the error of a result that must have
      // failed.
      ASSERT_FALSE(id) << c.actor << "/" << c.body;
      EXPECT_EQ(id.error().message(), c.want);
    }
  }
}

TEST(OperationUUIDTest, StableVersionFiveShape) {
  for (std::string_view id : {"op-aaaa-0001", "op-bbbb-0002", "x-12345678", "Z_______"}) {
    std::string uuid = OperationUUID(id);
    ASSERT_EQ(uuid.size(), 36u) << id;
    EXPECT_EQ(uuid[8], '-');
    EXPECT_EQ(uuid[13], '-');
    EXPECT_EQ(uuid[18], '-');
    EXPECT_EQ(uuid[23], '-');
    // Byte 6 of the digest supplies this digit's place, and its upper half is overwritten with 5
    // whatever the hash gives.
    EXPECT_EQ(uuid[14], '5') << uuid;
    // The top two bits of byte 8 are fixed to 10, which leaves four possible digits: 8, 9, a and
    // b.
    EXPECT_NE(std::string_view("89ab").find(uuid[19]), std::string_view::npos) << uuid;
    EXPECT_EQ(OperationUUID(id), uuid);
  }
  EXPECT_NE(OperationUUID("op-aaaa-0001"), OperationUUID("op-aaaa-0002"));
  // Known answers, computed independently from the SHA-256 digests.
  EXPECT_EQ(OperationUUID("op-aaaa-0001"), "9cd04fc6-868b-5df4-8ec7-04558d8accbc");
  EXPECT_EQ(OperationCatalogID("op-aaaa-0001"), "7e9dcb1414b49eff7f19eccbafcca42f");
}

TEST(ValidateImportSourceTest, HttpsWithoutCredentialsOrFragment) {
  // 32 characters is the shortest token the header's rule admits, so the accepted row also tests
  // that lower limit.
  std::string token(32, 'T');
  std::string digest(64, 'a');
  struct Case {
    std::string url;
    std::string token;
    std::string sha256;
    std::string code;  // "" for success
  };
  // Each refused row breaks one rule only, so the code names the rule at fault. An upper-case
  // scheme passes, an empty user part before "@" still counts as credentials, and a port without a
  // host is refused.
  for (const Case& c : std::vector<Case>{
           {"https://images.example/a.qcow2", token, digest, ""},
           {"HTTPS://images.example/a.qcow2", "", "", ""},
           {"http://images.example/a.qcow2", "", "", "invalid_source_url"},
           {"https://user:pw@images.example/a", "", "", "invalid_source_url"},
           {"https://images.example/a#part", "", "", "invalid_source_url"},
           {"https:///a", "", "", "invalid_source_url"},
           {"https://@images.example/a", "", "", "invalid_source_url"},
           {"https://:443/a", "", "", "invalid_source_url"},
           {"not a url", "", "", "invalid_source_url"},
           {"https://images.example/a", "", std::string(64, 'A'), "invalid_sha256"},
           {"https://images.example/a", "short", "", "invalid_source_token"},
           {"https://images.example/a", std::string(32, '/'), "", "invalid_source_token"},
       }) {
    Result<void> valid = ValidateImportSource(c.url, c.token, c.sha256);
    if (c.code.empty()) {
      EXPECT_TRUE(valid) << c.url << ": " << valid.error().message();
      // The checks below read an error, which a successful result does not have.
      continue;
    }
    ASSERT_FALSE(valid) << c.url;
    const hypervisor::HypervisorError* failure = hypervisor::FindHypervisorError(valid.error());
    // Stops the row before the pointer is dereferenced if the error is of another kind.
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->code(), c.code) << c.url;
    if (c.code == "invalid_source_url") {
      EXPECT_EQ(failure->public_message(), "source_url must be an HTTPS URL without credentials or fragment");
    }
    // Whatever the specific code, the error must still match the general invalid-request kind.
    EXPECT_TRUE(Is(valid.error(), hypervisor::ErrInvalidRequest()));
  }
}

TEST(OwnerFromRequestTest, OwnOrAdministeredOwners) {
  auth::Actor user{.user_id = 5};
  auth::Actor admin{.user_id = 1, .is_admin = true};
  struct Case {
    std::string query;
    auth::Actor actor;
    std::string want;  // the owner, or the error text
  };
  // The malformed numbers are tried as admin, so their refusal cannot come from the ownership
  // rule. The last row shows that the first of two owner_id values wins, even after an unrelated
  // parameter.
  for (const Case& c : std::vector<Case>{
           {"", user, "5"},
           {"owner_id=", user, "5"},
           {"owner_id=5", user, "5"},
           {"owner_id=6", user, "cannot access another owner's ISO"},
           {"owner_id=6", admin, "6"},
           {"owner_id=0", admin, "owner_id is invalid"},
           {"owner_id=-3", admin, "owner_id is invalid"},
           {"owner_id=abc", admin, "owner_id is invalid"},
           {"x=1&owner_id=7&owner_id=8", admin, "7"},
       }) {
    HttpRequest request;
    request.url.raw_query = c.query;
    Result<int64_t> owner = OwnerFromRequest(request, c.actor);
    // Success and failure are both reduced to text, so one column can hold either the owner or the
    // message.
    EXPECT_EQ(owner ? std::to_string(*owner) : owner.error().message(), c.want) << c.query;
  }
}

TEST(ValidLowerSnakeCodeTest, Grammar) {
  for (std::string_view good : {"a", "result_unconfirmed", "vm2_not_found", "a_1"}) {
    EXPECT_TRUE(ValidLowerSnakeCode(good)) << good;
  }
  // The list covers the empty text, an underscore at either end or doubled, an upper-case letter,
  // a leading digit and a foreign character.
  for (std::string_view bad : {"", "_a", "a_", "a__b", "A", "1a", "a-b"}) EXPECT_FALSE(ValidLowerSnakeCode(bad)) << bad;
}

TEST(ValidVMUUIDTest, CanonicalVersionsOneToFiveEitherCase) {
  // Mixes letter cases and versions 1, 4 and 5, with the variant digits a, B, 8 and b.
  for (std::string_view good : {"0f8fad5b-d9cb-469f-a165-70867728950e", "0F8FAD5B-D9CB-169F-B165-70867728950E",
                                "00000000-0000-5000-8000-000000000000", "ffffffff-ffff-4fff-bfff-ffffffffffff"}) {
    EXPECT_TRUE(ValidVMUUID(good)) << good;
  }
  // The row with the moved dash still has 36 characters, so only the position test can refuse it.
  // The last two rows fail on length, at 38 and 35 characters.
  for (std::string_view bad : {"", "NOT-A-UUID", "0f8fad5b-d9cb-069f-a165-70867728950e",  // version 0
                               "0f8fad5b-d9cb-669f-a165-70867728950e",                      // version 6
                               "0f8fad5b-d9cb-469f-c165-70867728950e",                      // variant
                               "0f8fad5bd9cb-469f-a165-70867728950e-",                      // dash moved
                               "0f8fad5b-d9cb-469f-a165-70867728950g",                      // not hex
                               "{0f8fad5b-d9cb-469f-a165-70867728950e}", "0f8fad5b-d9cb-469f-a165-70867728950"}) {
    EXPECT_FALSE(ValidVMUUID(bad)) << bad;
  }
  // Only the letters A to Z are lowered; the bytes of a non-ASCII letter pass through unchanged.
  EXPECT_EQ(AsciiLower("0F8FAD5B-D9cb-Ä"), "0f8fad5b-d9cb-Ä");
}

}  // namespace
}  // namespace zarn::api
