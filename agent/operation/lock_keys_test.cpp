/*
 * Pins down the lock key rules with tables of inputs and expected results, plus single calls for
 * lists. Failures are mostly compared by identity with the shared error objects, which shows which
 * rule refused a key. Inputs that break more than one rule fix the order in which the rules run.
 */
#include "agent/operation/lock_keys.h"

#include <string>
#include <vector>

#include "base/crypto/sha256.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace zarn::operation {
namespace {

using ::testing::ElementsAre;

const std::string kUUID = "0b7a4d5e-1c2f-4a3b-8d9e-0f1a2b3c4d5e";
// The letter e is a hex digit with a distinct upper case, so the same length of 'E' below tests
// the case rule alone.
const std::string kHex64(64, 'e');

TEST(ValidateLockKeyTest, Grammar) {
  struct Case {
    std::string key;
    const Error* error;  // null: valid
  };
  // Both long volume names fail for different reasons: 250 n's make a 259-byte key, over the 255
  // limit, while 193 make 202 bytes and break only the 192-character name rule. The NUL row passes
  // its length of 12, since a plain literal would end at the NUL.
  const std::vector<Case> cases = {
      {"storage-config", nullptr},
      {"domain:" + kUUID, nullptr},
      {"volume:managed/vm-1.qcow2", nullptr},
      {"volume:a/" + std::string(192, 'n'), nullptr},
      {"catalog:user-iso/abc:1", nullptr},
      {"nwfilter:zarn-vm.1", nullptr},
      {"operation:op-00000001", nullptr},
      {"resource-hash:" + kHex64, nullptr},
      {"network-identity:" + kHex64, nullptr},
      // Shape.
      {"", &InvalidResourceKey()},
      {" storage-config", &InvalidResourceKey()},
      {"storage-config\u00a0", &InvalidResourceKey()},
      {"domain:" + kUUID + "\n", &InvalidResourceKey()},
      {std::string("nwfilter:a\0b", 12), &InvalidResourceKey()},
      {"volume:a/" + std::string(250, 'n'), &InvalidResourceKey()},
      {"domain", &InvalidResourceKey()},
      {"domain:", &InvalidResourceKey()},
      // Per prefix.
      {"domain:0B7A4D5E-1C2F-4A3B-8D9E-0F1A2B3C4D5E", &InvalidDomainResourceKey()},
      {"domain:0b7a4d5e-1c2f-6a3b-8d9e-0f1a2b3c4d5e", &InvalidDomainResourceKey()},
      {"domain:" + kUUID + ":x", &InvalidDomainResourceKey()},
      {"volume:managed", &InvalidResourceKey()},
      {"volume:managed/a/b", &InvalidResourceKey()},
      {"volume:Managed/a", &InvalidResourceKey()},
      {"volume:a/" + std::string(193, 'n'), &InvalidResourceKey()},
      {"catalog:template/", &InvalidResourceKey()},
      {"nwfilter:a b", &InvalidNwfilterResourceKey()},
      {"operation:short", &InvalidResourceKey()},
      {"resource-hash:" + std::string(64, 'E'), &InvalidHashedResourceKey()},
      {"network-identity:" + std::string(63, 'e'), &InvalidHashedResourceKey()},
      {"Domain:" + kUUID, &UnsupportedResourceKey()},
      {":x", &UnsupportedResourceKey()},
      {"storage-config:x", &UnsupportedResourceKey()},
  };
  for (const Case& c : cases) {
    Result<void> valid = ValidateLockKey(c.key);
    if (c.error == nullptr) {
      // The streamed text is evaluated only when the expectation fails, so error() is not read
      // from a valid result.
      EXPECT_TRUE(valid.has_value()) << c.key << ": " << valid.error().message();
    } else {
      // Fatal, because the next line reads error(), which needs a failed result.
      ASSERT_FALSE(valid.has_value()) << c.key;
      EXPECT_TRUE(valid.error().SameAs(*c.error)) << c.key << ": " << valid.error().message();
    }
  }
}

TEST(NormalizeLockKeysTest, SortsRemovesDuplicatesAndCountsFirst) {
  // No keys is a valid input and gives an empty list, not an error.
  EXPECT_THAT(NormalizeLockKeys({}).value(), ElementsAre());
  EXPECT_THAT(NormalizeLockKeys({"storage-config", "domain:" + kUUID, "storage-config"}).value(),
              ElementsAre("domain:" + kUUID, "storage-config"));

  // Sixteen copies of one key pass; seventeen do not, although one remains.
  EXPECT_THAT(NormalizeLockKeys(std::vector<std::string>(16, "storage-config")).value(),
              ElementsAre("storage-config"));
  Result<std::vector<std::string>> too_many = NormalizeLockKeys(std::vector<std::string>(17, "storage-config"));
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error().message(), "operation has more than 16 resource keys");

  // The first bad key's error.
  Result<std::vector<std::string>> bad = NormalizeLockKeys({"storage-config", "nwfilter:", "domain:x"});
  // "nwfilter:" ends at its colon, so it gets the general error before the nwfilter rule is
  // reached. "domain:x" would give the domain error, so the match also proves that checking stops
  // at the first bad key.
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().SameAs(InvalidResourceKey()));
}

TEST(DefaultResourceLockKeyTest, FirstRuleThatApplies) {
  struct Case {
    std::string resource_id;
    std::string action;
    std::string key;
  };
  // The upper-case UUID row meets two rules and shows that the UUID wins over the action. In the
  // "user-iso:owner/iso" row only the colon after the kind is replaced; the id's own slash stays.
  const std::vector<Case> cases = {
      {kUUID, "create-vm", "domain:" + kUUID},
      {"0B7A4D5E-1C2F-4A3B-8D9E-0F1A2B3C4D5E", "configure-storage", "domain:" + kUUID},
      {"host", "configure-storage", "storage-config"},
      {"template:debian-12", "delete-template", "catalog:template/debian-12"},
      {"rescue-template:r1", "delete-template", "catalog:rescue-template/r1"},
      {"user-iso:owner/iso", "delete-iso", "catalog:user-iso/owner/iso"},
      {"", "reconcile", "operation:op-00000001"},
      {"Some.Resource", "x", "resource-hash:" + Sha256Hex("Some.Resource")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DefaultResourceLockKey("op-00000001", c.resource_id, c.action), c.key) << c.resource_id;
  }
}

TEST(EffectiveLockKeysTest, GivenKeysOrTheDefault) {
  EXPECT_THAT(EffectiveLockKeys("op-00000001", kUUID, "stop-vm", {}), ElementsAre("domain:" + kUUID));
  // Given keys replace the default entirely: the UUID adds no domain key here.
  EXPECT_THAT(EffectiveLockKeys("op-00000001", kUUID, "stop-vm", {"storage-config", "storage-config"}),
              ElementsAre("storage-config"));
  // A refused list yields nothing and does not fall back to the domain key of the UUID.
  EXPECT_THAT(EffectiveLockKeys("op-00000001", kUUID, "stop-vm", {"bogus"}), ElementsAre());
}

}  // namespace
}  // namespace zarn::operation
