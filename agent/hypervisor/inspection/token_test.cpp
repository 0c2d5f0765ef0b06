/*
 * Pins down how cleanup plans are ordered and encoded, how tokens are derived from them, and which
 * result documents are decoded. The token tests start from one sample record and plan, alter the
 * inputs and expect a different digest. A Python script recomputes the plan id from the same
 * fields, checking the format against code that uses neither the C++ encoder nor its hash.
 */
#include "agent/hypervisor/inspection/token.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent/hypervisor/inspection/token_test_support.h"
#include "agent/hypervisor/records.h"

namespace zarn::hypervisor {
namespace {

operation::Record SampleRecord() {
  operation::Record record;
  record.operation_id = "op-delete-0001";
  record.resource_id = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
  record.action = "delete-vm";
  record.fingerprint = "f1d2c3b4a5968778695a4b3c2d1e0f00f1d2c3b4a5968778695a4b3c2d1e0f00";
  return record;
}

// The evidence is handed over out of byte order, "traffic-state" before "seed-volume", so the plan
// holds it the other way round.
CleanupInspection SamplePlan() {
  return NewOperationCleanupInspection(
      {"delete_seed_volume", "remove_traffic_state"},
      {"traffic-state:6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b:rewrite",
       "seed-volume:6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b-seed.iso:"
       "0b7f2d0e8c1a4b5e9f3d2a6c4e8b1d700b7f2d0e8c1a4b5e9f3d2a6c4e8b1d70"});
}

TEST(CleanupInspectionTest, EvidenceSortedStepsKeptEmptyEvidenceOffersNoPlan) {
  const CleanupInspection plan = NewOperationCleanupInspection({"b_step", "a_step"}, {"z:1", "a:2", "m:3", "a:2"});
  EXPECT_EQ(plan.steps, (std::vector<std::string>{"b_step", "a_step"}));
  EXPECT_EQ(plan.evidence, (std::vector<std::string>{"a:2", "a:2", "m:3", "z:1"}));
  // Byte order: capitals before lower case.
  EXPECT_EQ(NewOperationCleanupInspection({"s"}, {"b", "B", "a"}).evidence,
            (std::vector<std::string>{"B", "a", "b"}));
  // Without evidence the step is dropped as well; keeping it would make empty() false.
  EXPECT_TRUE(NewOperationCleanupInspection({"undefine_domain"}, {}).empty());
}

TEST(CleanupInspectionTest, TokenEvidenceIsCompactJson) {
  const CleanupInspection plan =
      NewOperationCleanupInspection({"remove_traffic_state"}, {"traffic-state:AbC<&>:present"});
  EXPECT_EQ(TokenEvidence(plan),
            "{\"steps\":[\"remove_traffic_state\"],\"evidence\":[\"traffic-state:AbC\\u003c\\u0026\\u003e:present\"]}");
}

TEST(InspectionTokenTest, StableAndBoundToEveryInput) {
  const operation::Record record = SampleRecord();
  const std::string text = TokenEvidence(SamplePlan());
  const std::string token = OperationInspectionToken(kInspectionKindCleanup, text, record);
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(OperationInspectionToken(kInspectionKindCleanup, text, record), token);

  std::string changed_text = text;
  // Flipping the lowest bit of the middle byte keeps the length, so the digest has to react to
  // content alone.
  changed_text[text.size() / 2] ^= 1;
  EXPECT_NE(OperationInspectionToken(kInspectionKindCleanup, changed_text, record), token);
  EXPECT_NE(OperationInspectionToken(kInspectionKindBackup, text, record), token);
  for (std::string operation::Record::*field : {&operation::Record::operation_id, &operation::Record::resource_id,
                                                &operation::Record::action, &operation::Record::fingerprint}) {
    // A fresh copy on each pass means exactly one field differs from the original record.
    operation::Record other = record;
    other.*field += "x";
    EXPECT_NE(OperationInspectionToken(kInspectionKindCleanup, text, other), token);
  }
  // The zero byte after each part keeps the boundaries: moving a byte from
  // one part to the next changes the token.
  operation::Record shifted = record;
  // "op-delete-0001" and "6f1c..." become "op-delete-000" and "16f1c...". Joined without
  // separators both pairs read the same, so only the zero byte tells them apart.
  shifted.operation_id.pop_back();
  shifted.resource_id.insert(0, 1, record.operation_id.back());
  EXPECT_NE(OperationInspectionToken(kInspectionKindCleanup, text, shifted), token);
}

TEST(InspectionTokenTest, PlanIdMatchesAnIndependentComputation) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
  const operation::Record record = SampleRecord();
  for (const CleanupInspection& plan :
       {SamplePlan(), NewOperationCleanupInspection({"remove_traffic_state"},
                                                    {"traffic-state:6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b:present"})}) {
    EXPECT_EQ(OperationInspectionToken(kInspectionKindCleanup, TokenEvidence(plan), record),
              testing::PythonPlanId(record, plan));
  }
}

TEST(EffectResultDecodingTest, ShapeAndSizeGuards) {
  StorageConfigurationResult target;
  std::string large = "{\"configured\":true,\"pad\":\"" + std::string(65536, 'x') + "\"}";
  // The text is first longer than 65537 bytes, then cut to one byte over the limit. Restoring the
  // closing brace leaves size as the only part of the shape check that refuses it.
  large.resize(65537);
  large.back() = '}';
  struct Case {
    std::string result;
    bool decoded;
  };
  // The rejected cases fail at different points: "{" is too short, "[true]" has the wrong
  // brackets, blanks trim to nothing, and "yes" passes the shape check but does not decode into a
  // boolean.
  const Case cases[] = {
      {"", false},
      {"{", false},
      {"[true]", false},
      {"  \n", false},
      {large, false},
      {"{\"configured\":\"yes\"}", false},
      {"{}", true},
      {" {\"configured\":true,\"unknown\":[1,2]} \n", true},
  };
  for (const Case& c : cases) {
    StorageConfigurationResult decoded;
    EXPECT_EQ(DecodeOperationEffectResult(c.result, decoded), c.decoded) << c.result.substr(0, 40);
  }
  ASSERT_TRUE(DecodeOperationEffectResult("{\"configured\":true,\"x\":1}", target));
  EXPECT_TRUE(target.configured);
}

}  // namespace
}  // namespace zarn::hypervisor
