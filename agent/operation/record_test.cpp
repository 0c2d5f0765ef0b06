/*
 * Pins the stored bytes of a record, the rules it must pass and the order of its expiry keys. Most
 * tests start from FullRecord, a valid failed resize, and change only what the case is about, so
 * an unexpected error points at that change. Encoding and decoding are checked both against
 * literal text and against each other, since a round trip alone would miss a format change made on
 * both sides.
 */
#include "agent/operation/record.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "agent/operation/lock_keys.h"
#include "agent/operation/operation_spec.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace zarn::operation {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Sixty-four lowercase hex digits, the shape a fingerprint must have; the same length in upper
// case is rejected in the Rules test.
const std::string kFingerprintA(64, 'a');
// In canonical lowercase form because it also goes into the "domain:" lock key, which is refused
// without such a UUID.
const std::string kUUID = "0b7a4d5e-1c2f-4a3b-8d9e-0f1a2b3c4d5e";

// A failed resize with every field that has a stored form set.
Record FullRecord() {
  Record record;
  record.operation_id = "op-00000001";
  record.resource_id = kUUID;
  record.action = "resize-vm";
  record.fingerprint = kFingerprintA;
  record.destructive = true;
  record.state = std::string(kStateFailed);
  record.result = R"( { "note" : "<b>&" } )";
  record.error = PublicError{"backend_error", "disk \"x\" failed"};
  record.cause_code = "disk_full";
  record.effect_may_have_applied = true;
  record.execution_fenced = true;
  // Seconds and nanoseconds in one number: 1'797'534'000 s is 2026-12-17T19:00:00Z, and the
  // remaining 123'456'789 ns need all nine fractional digits. The update time below ends in half a
  // second, which is stored as ".5".
  record.created_at = FromUnixNanos(1'797'534'000'123'456'789);
  record.updated_at = FromUnixNanos(1'797'534'001'500'000'000);
  ExpectedState expected;
  expected.kind = "resize-resources";
  // Has to equal the operation id, or validation rejects the record, as the last case of the Rules
  // test shows.
  expected.transition_id = record.operation_id;
  expected.from_vcpus = 2;
  expected.target_vcpus = 4;
  expected.from_memory_mib = expected.target_memory_mib = 2048;
  expected.from_disk_gib = expected.target_disk_gib = 20;
  expected.from_bandwidth_mbps = expected.target_bandwidth_mbps = 100;
  record.expected_state = expected;
  record.lock_keys = {"domain:" + kUUID};
  record.heavy_io = true;
  return record;
}

TEST(StoredRecordTest, GoldenBytes) {
  // Compares the whole text, so a renamed, reordered or newly written member fails here before it
  // can make journals already on disk unreadable or different. Some stored names differ from the
  // fields: state is stored as "status", and from_vcpus as "from_vcpu".
  EXPECT_EQ(EncodeStoredRecord(FullRecord()).value(),
            R"({"record":{"operation_id":"op-00000001","resource_id":"0b7a4d5e-1c2f-4a3b-8d9e-0f1a2b3c4d5e",)"
            R"("action":"resize-vm","fingerprint":")" + kFingerprintA + R"(","destructive":true,)"
            R"("status":"failed","result":{"note":"\u003cb\u003e\u0026"},)"
            R"("error":{"code":"backend_error","message":"disk \"x\" failed"},"cause_code":"disk_full",)"
            R"("effect_may_have_applied":true,"safe_to_resubmit":false,"execution_fenced":true,)"
            R"("created_at":"2026-12-17T19:00:00.123456789Z","updated_at":"2026-12-17T19:00:01.5Z"},)"
            R"("expected_state":{"kind":"resize-resources","transition_id":"op-00000001",)"
            R"("from_vcpu":2,"target_vcpu":4,"from_memory_mib":2048,"target_memory_mib":2048,)"
            R"("from_disk_gib":20,"target_disk_gib":20,"from_bandwidth_mbps":100,"target_bandwidth_mbps":100},)"
            R"("lock_keys":["domain:0b7a4d5e-1c2f-4a3b-8d9e-0f1a2b3c4d5e"],"heavy_io":true})");

  // Everything that may be left out is.
  Record tombstone;
  // Only the required fields and the tombstone mark are set. The expected text still holds
  // "destructive" and the two failure flags as false, because those are written whatever their
  // value, while a false "execution_fenced" is left out.
  tombstone.operation_id = "op-00000002";
  tombstone.action = "create-vm";
  tombstone.fingerprint = kFingerprintA;
  tombstone.state = std::string(kStateSucceeded);
  tombstone.created_at = tombstone.updated_at = FromUnixSeconds(1);
  tombstone.tombstone = true;
  EXPECT_EQ(EncodeStoredRecord(tombstone).value(),
            R"({"record":{"operation_id":"op-00000002","action":"create-vm","fingerprint":")" + kFingerprintA +
                R"(","destructive":false,"status":"succeeded","effect_may_have_applied":false,)"
                R"("safe_to_resubmit":false,"created_at":"1970-01-01T00:00:01Z",)"
                R"("updated_at":"1970-01-01T00:00:01Z","tombstone":true}})");
}

TEST(StoredRecordTest, RoundTripKeepsEveryStoredField) {
  Record record = FullRecord();
  Record decoded = DecodeRecord(EncodeStoredRecord(record).value()).value();
  // The result comes back in its stored, compact form.
  record.result = R"({"note":"\u003cb\u003e\u0026"})";
  // The defaulted equality compares every member, so a field that FullRecord sets but encoding or
  // decoding loses is caught here.
  EXPECT_EQ(decoded, record);

  // A null result is a present value.
  record.result = "null";
  // The text null must not be confused with the empty string, which is how a record says it has no
  // result.
  EXPECT_EQ(DecodeRecord(EncodeStoredRecord(record).value()).value().result, "null");

  // The mark of a superseded deletion is the envelope's last member.
  Record superseded = FullRecord();
  superseded.action = "delete-vm";
  // The expected state describes a resize, so it is dropped together with the resize action.
  superseded.expected_state.reset();
  superseded.superseded_by_operation_id = "op-force001";
  const std::string encoded = EncodeStoredRecord(superseded).value();
  EXPECT_THAT(encoded, ::testing::EndsWith(R"("heavy_io":true,"superseded_by_operation_id":"op-force001"})"));
  EXPECT_EQ(DecodeRecord(encoded).value().superseded_by_operation_id, "op-force001");
  // A record cannot be superseded by itself; the id is well formed, so only the comparison with
  // its own id can reject it.
  superseded.superseded_by_operation_id = superseded.operation_id;
  EXPECT_TRUE(ValidateRecord(superseded).error().SameAs(InvalidSupersession()));

  // Inspection flags are never stored.
  record.inspection_receipt_recovered = true;
  record.inspection_evidence_unavailable = true;
  Record reread = DecodeRecord(EncodeStoredRecord(record).value()).value();
  EXPECT_FALSE(reread.inspection_receipt_recovered);
  EXPECT_FALSE(reread.inspection_evidence_unavailable);
}

TEST(StoredRecordTest, CopiesAreIndependent) {
  const Record original = FullRecord();
  Record copy = original;
  // Each change goes through a different kind of owned storage: a vector inside an optional, a
  // plain vector, a string inside an optional, and one byte of a string in place. If any were
  // shared, the original would no longer equal a freshly built record.
  copy.expected_state->dns_servers.push_back("192.0.2.53");
  copy.lock_keys.push_back("storage-config");
  copy.error->message = "changed";
  copy.result[0] = 'X';
  EXPECT_EQ(original, FullRecord());
}

TEST(StoredRecordTest, DecodingSkipsUnknownMembers) {
  // Besides the unknown members "future" and "extra", this text has a capitalised "Action", a time
  // with an offset, a null list and no "updated_at", each checked below.
  const std::string stored =
      R"({"future":1,"record":{"operation_id":"op-00000003","Action":"create-vm","fingerprint":")" + kFingerprintA +
      R"(","resource_id":"vm-1","status":"reserved","extra":{"a":[1,2]},"created_at":"2026-01-02T03:04:05+02:00"},)"
      R"("lock_keys":null})";
  Result<Record> record = DecodeRecord(stored);
  ASSERT_TRUE(record.has_value()) << record.error().message();
  // The member was spelled "Action", so names are matched without regard to case.
  EXPECT_EQ(record->action, "create-vm");
  // The offset is removed on reading: 03:04:05 at +02:00 is 01:04:05 in UTC.
  EXPECT_EQ(FormatRfc3339(record->created_at), "2026-01-02T01:04:05Z");
  // A member that is absent leaves the field at its default, and a zero time is accepted.
  EXPECT_EQ(record->updated_at, Time{});
  EXPECT_TRUE(record->lock_keys.empty());
}

TEST(StoredRecordTest, DecodingFailures) {
  // The members of a record that would pass on its own, without the braces so that a case can
  // append one more. Each failure below then comes from what was added, not from a missing field.
  const std::string valid_object = R"("operation_id":"op-00000004","action":"create-vm","fingerprint":")" +
                                   kFingerprintA + R"(","resource_id":"vm-1","status":"failed")";
  struct Case {
    std::string name;
    std::string stored;
  };
  const std::vector<Case> not_envelopes = {
      {"not JSON", "operation"},
      {"empty", ""},
      {"an array", "[]"},
      {"record of the wrong type", R"({"record":5})"},
      {"bad time", R"({"record":{)" + valid_object + R"(,"updated_at":"yesterday"}})"},
      {"time of the wrong type", R"({"record":{)" + valid_object + R"(,"created_at":5}})"},
      {"trailing data", R"({"record":{)" + valid_object + R"(}} {})"},
      {"result cut short", R"({"record":{)" + valid_object + R"(,"result":{"a":}}})"},
  };
  for (const Case& c : not_envelopes) {
    Result<Record> record = DecodeRecord(c.stored);
    ASSERT_FALSE(record.has_value()) << c.name;
    // Only the prefix is compared, since the rest of the message comes from the JSON or time
    // parser.
    EXPECT_THAT(record.error().message(), StartsWith("decode operation record: ")) << c.name;
  }

  // A stored record that fails validation fails with the validation error.
  Result<Record> effectful_and_safe = DecodeRecord(
      R"({"record":{)" + valid_object + R"(,"effect_may_have_applied":true,"safe_to_resubmit":true}})");
  ASSERT_FALSE(effectful_and_safe.has_value());
  EXPECT_TRUE(effectful_and_safe.error().SameAs(EffectfulFailureSafeToResubmit()));
}

TEST(StoredRecordTest, ResultThatIsNotJsonIsAnEncodingFailure) {
  Record record = FullRecord();
  // The result is placed in the envelope as JSON, not as a quoted string, so malformed text would
  // spoil the whole stored object; encoding has to refuse it.
  record.result = "{not json";
  Result<std::string> encoded = EncodeStoredRecord(record);
  ASSERT_FALSE(encoded.has_value());
  EXPECT_THAT(encoded.error().message(), StartsWith("encode operation record: "));
}

TEST(StoredRecordTest, TimesAreUtcWithTrimmedFractions) {
  struct Case {
    int64_t unix_nanos;
    std::string text;
  };
  // Trailing zeros of the fraction go and the rest stays: 1'500'000'000 gives ".5", 1'000'000'001
  // keeps all nine digits because the last is not zero, and 120'000'000 ns gives ".12". A whole
  // second has no fraction at all.
  for (const Case& c : std::vector<Case>{{0, "1970-01-01T00:00:00Z"},
                                         {1'500'000'000, "1970-01-01T00:00:01.5Z"},
                                         {1'000'000'001, "1970-01-01T00:00:01.000000001Z"},
                                         {1'797'534'000'120'000'000, "2026-12-17T19:00:00.12Z"}}) {
    Record record = FullRecord();
    record.created_at = record.updated_at = FromUnixNanos(c.unix_nanos);
    const std::string encoded = EncodeStoredRecord(record).value();
    // The two times are equal and stored next to each other, so a single substring covers both
    // members.
    EXPECT_THAT(encoded, HasSubstr(R"("created_at":")" + c.text + R"(","updated_at":")" + c.text + "\""));
    EXPECT_EQ(DecodeRecord(encoded).value().created_at, record.created_at);
  }
}

TEST(ValidateRecordTest, Rules) {
  struct Case {
    std::string name;
    std::function<void(Record&)> change;
    std::string error;  // empty: valid
  };
  // Each change is applied to a fresh FullRecord, which is failed, fenced and marked as possibly
  // having had an effect. Cases that break two rules at once fix which check runs first, and so
  // which message a caller sees.
  const std::vector<Case> cases = {
      {"a failed record", [](Record&) {}, ""},
      {"a tombstone without error or expected state",
       [](Record& r) {
         r.tombstone = true;
         r.error.reset();
         r.expected_state.reset();
         r.lock_keys.clear();
       },
       ""},
      {"times in any order", [](Record& r) { r.updated_at = FromUnixSeconds(0); }, ""},
      {"both flags, failed", [](Record& r) { r.safe_to_resubmit = true; },
       "an effectful failure cannot be safe to resubmit"},
      {"both flags, succeeded",
       [](Record& r) {
         // This breaks two rules, the contradiction between the flags and their use outside a
         // failed operation; the contradiction is reported, so it is checked first.
         r.safe_to_resubmit = true;
         r.state = "succeeded";
       },
       "an effectful failure cannot be safe to resubmit"},
      {"safe to resubmit, succeeded",
       [](Record& r) {
         // The effect flag has to be cleared, or the contradiction check would answer before the
         // rule this case is about.
         r.effect_may_have_applied = false;
         r.safe_to_resubmit = true;
         r.state = "succeeded";
       },
       "failure semantics require a failed operation"},
      {"effect, dispatching", [](Record& r) { r.state = "dispatching"; },
       "failure semantics require a failed operation"},
      {"unknown state", [](Record& r) { r.state = "Failed"; }, "invalid state \"Failed\""},
      {"cause code with upper case", [](Record& r) { r.cause_code = "Disk_full"; }, "invalid operation cause_code"},
      {"cause code of 65 bytes", [](Record& r) { r.cause_code = std::string(65, 'a'); },
       "invalid operation cause_code"},
      {"cause code of 64 bytes", [](Record& r) { r.cause_code = std::string(64, 'a'); }, ""},
      // The spec checks come first.
      {"short operation id and unknown state",
       [](Record& r) {
         r.operation_id = "short";
         r.state = "nope";
       },
       "operation_id must be 8-80 URL-safe characters"},
      {"bad fingerprint", [](Record& r) { r.fingerprint = std::string(64, 'A'); },
       "operation action, resource_id, or request fingerprint is invalid"},
      {"bad lock key", [](Record& r) { r.lock_keys = {"domain:nope"}; },
       "domain resource key must contain a canonical lowercase UUID"},
      {"no lock keys and a derived key outside the grammar",
       [](Record& r) {
         // With no lock keys given, a key is derived from the resource id, and "template:" with
         // nothing after the colon yields one the grammar refuses.
         r.resource_id = "template:";
         r.lock_keys.clear();
       },
       "invalid operation resource key"},
      // A tombstone keeps no lock keys; its derived key is never used, so a
      // record reserved with given keys can always be pruned.
      {"tombstone whose derived key is outside the grammar",
       [](Record& r) {
         r.resource_id = "template:";
         r.lock_keys.clear();
         r.expected_state.reset();
         r.tombstone = true;
       },
       ""},
      {"expected state of another operation", [](Record& r) { r.expected_state->transition_id = "op-99999999"; },
       "expected state transition_id must match operation_id"},
  };
  for (const Case& c : cases) {
    Record record = FullRecord();
    c.change(record);
    Result<void> valid = ValidateRecord(record);
    if (c.error.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a valid result.
      EXPECT_TRUE(valid.has_value()) << c.name << ": " << valid.error().message();
    } else {
      // An assertion rather than an expectation, because the next line reads the error and needs
      // it to exist. It ends the test, so later cases do not run after such a failure.
      ASSERT_FALSE(valid.has_value()) << c.name;
      EXPECT_EQ(valid.error().message(), c.error) << c.name;
    }
  }
}

TEST(ExpiryTest, KeysSortByTimeThenId) {
  // The highest byte comes first, which is what makes plain byte order follow time.
  EXPECT_EQ(EncodeExpiry(FromUnixNanos(0x0102030405060708)), std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
  // The first entry has the largest id but the earliest time, so time must outweigh the id. The
  // step from 255 to 256 exposes a wrong byte order: big-endian ends in 00 ff and then 01 00,
  // whereas little-endian would start with ff 00 and then 00 01 and sort the wrong way round. The
  // two entries at 256 differ only in the id, which breaks the tie.
  const std::vector<std::string> in_order = {
      OperationExpiryKey(FromUnixNanos(1), "op-zzzzzzzz"),
      OperationExpiryKey(FromUnixNanos(255), "op-aaaaaaaa"),
      OperationExpiryKey(FromUnixNanos(256), "op-aaaaaaaa"),
      OperationExpiryKey(FromUnixNanos(256), "op-aaaaaaab"),
      OperationExpiryKey(FromUnixSeconds(1'797'534'000), "op-aaaaaaaa"),
  };
  EXPECT_TRUE(std::is_sorted(in_order.begin(), in_order.end()));
  // The time takes exactly eight bytes, so the id can be cut from a key at a fixed offset without
  // a separator.
  EXPECT_EQ(in_order[1].substr(8), "op-aaaaaaaa");

  // Includes -5 to show that the sign survives the trip for times before 1970.
  for (int64_t nanos : {int64_t{0}, int64_t{1}, int64_t{1'797'534'000'123'456'789}, int64_t{-5}}) {
    EXPECT_EQ(DecodeExpiry(EncodeExpiry(FromUnixNanos(nanos))).value(), FromUnixNanos(nanos));
  }
  // Lengths of zero, seven and nine bytes: the empty value and both neighbours of the only
  // accepted length.
  for (std::string_view bad : {std::string_view(""), std::string_view("1234567"), std::string_view("123456789")}) {
    Result<Time> decoded = DecodeExpiry(bad);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().message(), "invalid nonce expiry record");
  }
}

}  // namespace
}  // namespace zarn::operation
