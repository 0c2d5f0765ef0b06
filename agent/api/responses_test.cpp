/*
 * Pins down how errors and operation records turn into HTTP answers: the status, the error code
 * and, in several tests, the exact JSON bytes. Two tables check the pure mappings, from an error
 * to its classification and from a failed record's code to a status. The other tests write into a
 * CapturingResponseWriter and read back its status, headers and body. Because whole bodies are
 * compared, a change of key order, spacing, escaping or the final newline fails here even when the
 * JSON means the same.
 */
#include "agent/api/responses.h"

#include "agent/hypervisor/hypervisor_error.h"
#include "agent/operation/admission.h"
#include "agent/operation/journal.h"
#include "agent/operation/operation_spec.h"
#include "gtest/gtest.h"

namespace zarn::api {
namespace {

// A failed record that never crossed the dispatch boundary, with its optional parts (result,
// error, cause code) filled in so that the byte tests cover them. The result text has spaces
// inside its braces on purpose for the comparison: the expected bodies hold
// {"not_dispatched":true}, so it must come out compacted. The two times are one second apart,
// 1700000000 being 2023-11-14T22:13:20Z, which shows a swap of created_at and updated_at.
operation::Record SampleRecord() {
  operation::Record record;
  record.operation_id = "op-sample-0001";
  record.resource_id = "host-storage";
  record.action = "configure-storage";
  record.fingerprint = std::string(64, 'a');
  record.destructive = true;
  record.state = "failed";
  record.result = R"({ "not_dispatched" : true })";
  record.error = operation::PublicError{"operation_not_dispatched", "operation did not cross the dispatch boundary"};
  record.cause_code = "agent_busy";
  record.safe_to_resubmit = true;
  record.created_at = FromUnixSeconds(1700000000);
  record.updated_at = FromUnixSeconds(1700000001);
  return record;
}

// Checks that the order of the classification rules matters as well as their content. The conflict
// that wraps a deadline could match two rules, and it must give 409 from its own kind instead of
// the 503 that a deadline gives alone.
TEST(ClassifyErrorTest, FirstMatchingRowWins) {
  using hypervisor::ErrConflict;
  using hypervisor::ErrInvalidRequest;
  using hypervisor::ErrNotFound;
  using hypervisor::ErrUnavailable;
  using hypervisor::ErrUnsupported;
  struct Case {
    std::string name;
    Error error;
    Classification want;
  };
  // The wrapped errors show that a match looks through the context added by Wrap. A hypervisor
  // error lends its own code and message, with stand-bys when one is empty: no message gives "Not
  // Found" for a 404, no code gives "backend_error". The last row expects a fixed text, so the
  // detail of an unrecognised error does not reach the client.
  std::vector<Case> cases = {
      {"not found",
       Wrap("read", operation::OperationNotFound()),
       {404, "operation_not_found", "operation was not found"}},
      {"capacity",
       operation::ExecutionCapacityExhausted(),
       {503, "agent_busy", "Agent mutation capacity is exhausted"}},
      {"starting",
       operation::OperationDispatchAlreadyStarting(),
       {503, "operation_starting", "operation dispatch is already starting"}},
      {"fenced",
       operation::ResourceHasUnresolvedOperation(),
       {409, "resource_operation_blocked",
        "resource is fenced by a prior failed operation whose effect may have applied"}},
      {"supersession",
       operation::InvalidSupersession(),
       {409, "force_delete_not_authorized", "force delete requires the matching graceful operation"}},
      {"hypervisor not found, empty message",
       hypervisor::NewError(ErrNotFound(), "vm_not_found", ""),
       {404, "vm_not_found", "Not Found"}},
      {"hypervisor without code",
       hypervisor::NewError(ErrConflict(), "", "domain is busy"),
       {409, "backend_error", "domain is busy"}},
      {"hypervisor conflict wrapping a deadline",
       hypervisor::NewError(ErrConflict(), "busy", "busy", DeadlineExceeded()),
       {409, "busy", "busy"}},
      {"hypervisor unsupported", hypervisor::NewError(ErrUnsupported(), "nope", "no"), {501, "nope", "no"}},
      {"hypervisor invalid", hypervisor::NewError(ErrInvalidRequest(), "bad", "bad"), {422, "bad", "bad"}},
      {"hypervisor unavailable",
       hypervisor::NewError(ErrUnavailable(), "libvirt_unavailable", "libvirt connection is not alive"),
       {503, "libvirt_unavailable", "libvirt connection is not alive"}},
      {"bare not found kind", Wrap("x", ErrNotFound()), {404, "not_found", "resource was not found"}},
      {"bare conflict kind", Wrap("x", ErrConflict()), {409, "conflict", "resource conflict"}},
      {"bare unsupported kind", Wrap("x", ErrUnsupported()), {501, "unsupported", "operation is not supported"}},
      {"bare invalid kind", Wrap("x", ErrInvalidRequest()), {422, "invalid_request", "request is invalid"}},
      {"deadline", Wrap("ping", DeadlineExceeded()), {503, "backend_timeout", "backend operation did not complete"}},
      {"canceled", Canceled(), {503, "backend_timeout", "backend operation did not complete"}},
      {"anything else", NewError("secret detail"), {503, "backend_error", "backend operation failed"}},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and the printed name tells which row failed.
  for (const Case& c : cases) EXPECT_EQ(ClassifyError(c.error), c.want) << c.name;
}

// The status follows from the code's spelling as well as from fixed names.
// "invalid_thing_not_found" fits both the "invalid_" prefix and the "_not_found" suffix and must
// give 404, so the suffix has to be tested first. The bare prefix "invalid_" still counts as 422,
// and a code that fits no rule gives 503.
TEST(OperationFailureStatusTest, StatusByErrorCode) {
  struct Case {
    std::optional<std::string> code;
    int want;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, 503},
                                         {"conflict", 409},
                                         {"not_found", 404},
                                         {"unsupported", 501},
                                         {"force_required", 409},
                                         {"force_delete_not_authorized", 409},
                                         {"vm_not_found", 404},
                                         {"invalid_thing_not_found", 404},
                                         {"invalid_", 422},
                                         {"invalid_uuid", 422},
                                         {"operation_not_dispatched", 503},
                                         {"result_unconfirmed", 503}}) {
    operation::Record record;
    // With no code the record keeps its error unset, which is a different input from an error with
    // an unknown code, though both expect 503.
    if (c.code) record.error = operation::PublicError{*c.code, "m"};
    EXPECT_EQ(OperationFailureStatus(record), c.want) << c.code.value_or("(none)");
  }
}

// The outer error comes from the error passed in and the inner one from the record. The status is
// therefore 409 for the fence, although the record's own code, "operation_not_dispatched", would
// give 503.
TEST(ErrorDocumentTest, ExactBytes) {
  CapturingResponseWriter writer;
  WriteMappedError(writer, operation::ResourceHasUnresolvedOperation(), SampleRecord());
  EXPECT_EQ(writer.status(), 409);
  EXPECT_EQ(writer.body(),
            "{\"error\":{\"code\":\"resource_operation_blocked\",\"message\":\"resource is fenced by a prior failed "
            "operation whose effect may have applied\",\"retryable\":false,\"operation\":{\"operation_id\":\"op-"
            "sample-0001\",\"resource_id\":\"host-storage\",\"action\":\"configure-storage\",\"fingerprint\":\"" +
                std::string(64, 'a') +
                "\",\"destructive\":true,\"status\":\"failed\",\"result\":{\"not_dispatched\":true},\"error\":{"
                "\"code\":\"operation_not_dispatched\",\"message\":\"operation did not cross the dispatch "
                "boundary\"},\"cause_code\":\"agent_busy\",\"effect_may_have_applied\":false,\"safe_to_resubmit\":"
                "true,\"created_at\":\"2023-11-14T22:13:20Z\",\"updated_at\":\"2023-11-14T22:13:21Z\"}}}\n");
}

// A default record must still appear under "operation" instead of being taken for no record. Its
// empty resource_id, result, error and cause_code are left out, while operation_id, action,
// fingerprint and status stay as empty strings and the unset times print as year 1.
TEST(ErrorDocumentTest, EmptyRecordIsStillAttached) {
  CapturingResponseWriter writer;
  WriteMappedError(writer, operation::InvalidSupersession(), operation::Record{});
  EXPECT_EQ(writer.body(),
            "{\"error\":{\"code\":\"force_delete_not_authorized\",\"message\":\"force delete requires the matching "
            "graceful operation\",\"retryable\":false,\"operation\":{\"operation_id\":\"\",\"action\":\"\","
            "\"fingerprint\":\"\",\"destructive\":false,\"status\":\"\",\"effect_may_have_applied\":false,"
            "\"safe_to_resubmit\":false,\"created_at\":\"0001-01-01T00:00:00Z\",\"updated_at\":\"0001-01-01T00:00:"
            "00Z\"}}}\n");
}

TEST(ErrorDocumentTest, EscapesMarkupCharacters) {
  CapturingResponseWriter writer;
  WritePreDispatchMappedError(writer, hypervisor::NewError(hypervisor::ErrInvalidRequest(), "bad", "<a & b>"));
  EXPECT_EQ(writer.body(),
            "{\"error\":{\"code\":\"bad\",\"message\":\"\\u003ca \\u0026 b\\u003e\",\"retryable\":false,"
            "\"dispatch_state\":\"not_dispatched\"}}\n");
}

// Starts from a failed record with result, error and cause code, and expects the answer to present
// it as merely reserved, without those leftovers.
TEST(OperationStartingTest, ShowsTheRecordAsReserved) {
  CapturingResponseWriter writer;
  operation::Record record = SampleRecord();
  record.tombstone = true;
  WriteOperationStarting(writer, record);
  EXPECT_EQ(writer.status(), 503);
  const std::string& body = writer.body();
  EXPECT_NE(body.find("{\"error\":{\"code\":\"operation_starting\",\"message\":\"operation dispatch is already "
                      "starting\",\"retryable\":false,\"operation\":"),
            std::string::npos);
  // Finding the two keys side by side proves that no result, error or cause code was written
  // between them, since the full record prints those right after the status.
  EXPECT_NE(body.find("\"status\":\"reserved\",\"effect_may_have_applied\""), std::string::npos) << body;
  EXPECT_EQ(body.find("cause_code"), std::string::npos);
  EXPECT_EQ(body.find("tombstone"), std::string::npos);
  // This text occurs in both the sample's result and its error code, so one search covers the two.
  EXPECT_EQ(body.find("not_dispatched"), std::string::npos);
}

// This encoding differs from the record inside an error document: the fingerprint is called
// "request_fingerprint", "replayed" is added, the destructive flag and the times are missing, and
// no newline ends the text.
TEST(OperationResponseTest, ExactBytes) {
  EXPECT_EQ(EncodeOperationResponse(SampleRecord(), true),
            "{\"operation_id\":\"op-sample-0001\",\"action\":\"configure-storage\",\"resource_id\":\"host-storage\","
            "\"request_fingerprint\":\"" +
                std::string(64, 'a') +
                "\",\"status\":\"failed\",\"replayed\":true,\"result\":{\"not_dispatched\":true},\"error\":{"
                "\"code\":\"operation_not_dispatched\",\"message\":\"operation did not cross the dispatch "
                "boundary\"},\"cause_code\":\"agent_busy\",\"effect_may_have_applied\":false,\"safe_to_resubmit\":"
                "true,\"retryable\":false}");
  CapturingResponseWriter writer;
  WriteOperationFailure(writer, false, SampleRecord());
  EXPECT_EQ(writer.status(), 503);
}

// The Allow header must keep the order in which the route lists its methods. For an unknown path
// the listed methods are ignored: the answer is 404 without an Allow header.
TEST(MethodOrNotFoundTest, AllowListsTheRouteMethodsInOrder) {
  CapturingResponseWriter post_only;
  MethodOrNotFound(post_only, true, {"POST"});
  EXPECT_EQ(post_only.status(), 405);
  EXPECT_EQ(post_only.headers().Get("Allow"), "POST");

  CapturingResponseWriter two;
  MethodOrNotFound(two, true, {"GET", "POST"});
  EXPECT_EQ(two.headers().Get("Allow"), "GET, POST");

  CapturingResponseWriter unknown;
  MethodOrNotFound(unknown, false, {"GET"});
  EXPECT_EQ(unknown.status(), 404);
  EXPECT_FALSE(unknown.headers().Has("Allow"));
  EXPECT_EQ(unknown.body(),
            "{\"error\":{\"code\":\"not_found\",\"message\":\"endpoint not found\",\"retryable\":false,"
            "\"dispatch_state\":\"not_dispatched\"}}\n");
}

}  // namespace
}  // namespace zarn::api
