/*
 * Checks the bounded reader, the strict decoder and the route helpers against in-memory streams
 * and a writer that captures the answer. Probe is the small record that the decode and list tests
 * share. ChunkedBody returns short reads, so that the reader has to loop, and remembers how far it
 * was read. Several answers are compared as whole texts, which fixes the member order and the
 * closing newline too.
 */
#include "agent/api/body.h"

#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/records.h"
#include "gtest/gtest.h"

namespace zarn::api {
namespace {

struct Probe {
  std::string operation_id;
  int64_t count = 0;

  static const json::Table<Probe>& JsonTable() {
    // With kOmitEmpty an operation_id of "" is left out, so the probe {"", 1} is written as
    // {"count":1}.
    static const json::Table<Probe> table{
        json::Field("operation_id", &Probe::operation_id, json::kOmitEmpty),
        json::Field("count", &Probe::count),
    };
    return table;
  }
};

// Hands out the body in small pieces and counts what was asked of it.
class ChunkedBody : public BodyReader {
 public:
  explicit ChunkedBody(std::string text) : text_(std::move(text)) {}
  Result<size_t> Read(char* buffer, size_t capacity) override {
    // At most 7 bytes a call, fewer when the caller asks for less or the text runs out. At the end
    // this is 0, which the reader takes as the end of the body.
    size_t count = std::min({capacity, size_t{7}, text_.size() - offset_});
    std::copy_n(text_.data() + offset_, count, buffer);
    offset_ += count;
    return count;
  }
  size_t consumed() const { return offset_; }

 private:
  std::string text_;
  size_t offset_ = 0;
};

TEST(ReadBoundedBodyTest, LimitIsInclusive) {
  HttpRequest none;
  EXPECT_EQ(ReadBoundedBody(none, 10).value(), "");

  HttpRequest exact;
  exact.body = std::make_shared<ChunkedBody>(std::string(1024, 'x'));
  // The 1024 bytes arrive as 146 reads of 7 and one of 2. A last read, asking for one byte,
  // returns 0 and ends the loop.
  EXPECT_EQ(ReadBoundedBody(exact, 1024).value().size(), 1024u);
  // The reader moves the stream out of the request, so the pointer left behind is null.
  EXPECT_EQ(exact.body, nullptr);

  auto over_stream = std::make_shared<ChunkedBody>(std::string(5000, 'x'));
  HttpRequest over;
  // The test keeps its own pointer to the stream, because consumed() is needed after the request
  // has lost its one.
  over.body = over_stream;
  Result<std::string> too_large = ReadBoundedBody(over, 1024);
  ASSERT_FALSE(too_large);
  EXPECT_TRUE(Is(too_large.error(), RequestBodyTooLarge()));
  // After 146 reads of 7 bytes the reader holds 1022 and asks for 1025 - 1022 = 3, so it stops at
  // 1025 of the 5000.
  EXPECT_EQ(over_stream->consumed(), 1025u);  // never more than one byte past the limit

  HttpRequest negative;
  negative.body = std::make_shared<StringBody>("x");
  EXPECT_TRUE(Is(ReadBoundedBody(negative, -5).error(), RequestBodyTooLarge()));
  HttpRequest negative_empty;
  negative_empty.body = std::make_shared<StringBody>("");
  EXPECT_EQ(ReadBoundedBody(negative_empty, -5).value(), "");
}

TEST(DecodeStrictBodyTest, AcceptsExactlyOneObject) {
  struct Case {
    std::string name;
    std::string body;
    std::string error;  // "" for success; else the full text or a prefix ending in ": "
  };
  for (const Case& c : std::vector<Case>{
           {"empty object with blanks", "{} \n\t", ""},
           {"members", R"({"count":3,"operation_id":"op-12345678"})", ""},
           {"two objects", "{}{}", "invalid JSON: exactly one object is required"},
           {"stray letter", "{} x", "invalid JSON: exactly one object is required"},
           {"undeclared member", R"({"other":1})", "invalid JSON: "},
           {"wrong type", R"({"count":"3"})", "invalid JSON: "},
           {"not an object", "[]", "invalid JSON: "},
           {"invalid UTF-8", "{\"operation_id\":\"\xff\"}", "invalid JSON: body must be valid UTF-8"},
       }) {
    // A new probe for each case: the target is filled before the trailer is checked, so a refused
    // body can leave members behind.
    Probe probe;
    Result<void> decoded = DecodeStrictBody(c.body, probe);
    if (c.error.empty()) {
      EXPECT_TRUE(decoded) << c.name << ": " << decoded.error().message();
    } else if (c.error.ends_with(": ")) {
      ASSERT_FALSE(decoded) << c.name;
      EXPECT_TRUE(decoded.error().message().starts_with(c.error)) << c.name << ": " << decoded.error().message();
      // The prefix alone is not enough: the reader's own text has to follow it, whatever its
      // wording.
      EXPECT_GT(decoded.error().message().size(), c.error.size()) << c.name;
    } else {
      ASSERT_FALSE(decoded) << c.name;
      EXPECT_EQ(decoded.error().message(), c.error) << c.name;
    }
  }
}

TEST(DecodeRequiredTest, RefusalsAreInvalidJsonNotDispatched) {
  CapturingResponseWriter empty;
  EXPECT_FALSE(DecodeRequired<Probe>(empty, ""));
  EXPECT_EQ(empty.status(), 400);
  EXPECT_EQ(empty.body(),
            "{\"error\":{\"code\":\"invalid_json\",\"message\":\"JSON request body is required\",\"retryable\":false,"
            "\"dispatch_state\":\"not_dispatched\"}}\n");

  CapturingResponseWriter two;
  EXPECT_FALSE(DecodeRequired<Probe>(two, "{} {}"));
  EXPECT_EQ(two.body(),
            "{\"error\":{\"code\":\"invalid_json\",\"message\":\"invalid JSON: exactly one object is required\","
            "\"retryable\":false,\"dispatch_state\":\"not_dispatched\"}}\n");

  CapturingResponseWriter fine;
  std::optional<Probe> probe = DecodeRequired<Probe>(fine, R"({"count":4})");
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->count, 4);
  // Status 0 means that nothing was written; after a success the answer is left to the caller.
  EXPECT_EQ(fine.status(), 0);

  // The storage request refuses an undeclared member.
  CapturingResponseWriter storage;
  EXPECT_FALSE(DecodeRequired<hypervisor::StorageConfigurationRequest>(storage, R"({"pool":"x"})"));
  EXPECT_EQ(storage.status(), 400);
}

TEST(DecodeOptionalTest, EmptyBodyIsAnAbsentRecord) {
  CapturingResponseWriter empty;
  std::optional<Probe> probe = DecodeOptional<Probe>(empty, "");
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->count, 0);
  EXPECT_EQ(empty.status(), 0);

  CapturingResponseWriter invalid;
  // The byte C3 opens a two-byte character that is never completed. The body is not empty, so it
  // is decoded as a required one and refused there.
  EXPECT_FALSE(DecodeOptional<Probe>(invalid, "\xc3"));
  EXPECT_NE(invalid.body().find("invalid JSON: body must be valid UTF-8"), std::string::npos);
}

TEST(WriteNamedListTest, ListOrMappedError) {
  CapturingResponseWriter empty;
  WriteNamedList<Probe>(empty, "snapshots", std::vector<Probe>{});
  EXPECT_EQ(empty.status(), 200);
  EXPECT_EQ(empty.body(), "{\"snapshots\":[]}\n");

  CapturingResponseWriter two;
  WriteNamedList<Probe>(two, "templates", std::vector<Probe>{{"", 1}, {"op-12345678", 2}});
  EXPECT_EQ(two.body(), "{\"templates\":[{\"count\":1},{\"operation_id\":\"op-12345678\",\"count\":2}]}\n");

  CapturingResponseWriter failed;
  WriteNamedList<Probe>(failed, "vms",
                        Fail(hypervisor::NewError(hypervisor::ErrNotFound(), "vm_not_found", "no such VM")));
  // A list error is mapped without a record, and the answer has no dispatch_state, unlike the
  // refusals of DecodeRequired().
  EXPECT_EQ(failed.status(), 404);
  EXPECT_EQ(failed.body(), "{\"error\":{\"code\":\"vm_not_found\",\"message\":\"no such VM\",\"retryable\":false}}\n");

  CapturingResponseWriter timed_out;
  WriteNamedList<Probe>(timed_out, "vms", Fail(DeadlineExceeded()));
  EXPECT_EQ(timed_out.status(), 503);
  EXPECT_NE(timed_out.body().find("backend_timeout"), std::string::npos);
}

}  // namespace
}  // namespace zarn::api
