// A strict pull reader (RFC 8259) over JSON text held in memory.
//
// The reader hands out the tokens of ONE value, each with its byte span in the
// input, so a caller can keep any value's exact text (see RawValue) without
// copying while it reads. It checks everything as it goes: the grammar, UTF-8
// (invalid UTF-8 anywhere is an error), string escapes, the nesting depth and
// the input size. After the value's last token `Next` returns kEnd; what
// follows the value is not looked at (see CheckTrailer).
//
//   json::Reader reader(text);
//   while (true) {
//     Result<json::Token> token = reader.Next();
//     if (!token) return Fail(token.error());
//     if (token->kind == json::TokenKind::kEnd) break;
//     ... reader.TextOf(*token) ...
//   }
//
// Errors say what and where, never quoting the input:
// "json: invalid character at offset 17", "json: unexpected end of input".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/errors.h"

namespace zarn::json {

inline constexpr size_t kDefaultMaxDepth = 10000;
inline constexpr size_t kNoSizeLimit = SIZE_MAX;

struct ReaderOptions {
  // Most arrays and objects open at once; one more is TooDeep().
  size_t max_depth = kDefaultMaxDepth;
  // Longest input accepted, in bytes; a longer one is TooLarge(). Callers
  // reading request bodies or files pass their own bound.
  size_t max_size = kNoSizeLimit;
};

enum class TokenKind : uint8_t {
  kEnd,  // the value is complete
  kBeginObject,
  kEndObject,
  kBeginArray,
  kEndArray,
  kString,  // a string value or a member name (Token::is_key)
  kNumber,
  kTrue,
  kFalse,
  kNull,
};

// One token and where its text lies in the input. A string's span includes
// its quotes; a number's span is its exact text.
struct Token {
  TokenKind kind = TokenKind::kEnd;
  bool is_key = false;       // a string naming an object member
  bool has_escapes = false;  // a string with backslash escapes
  size_t offset = 0;
  size_t length = 0;

  size_t end() const { return offset + length; }
};

// Where a whole value lies in the input.
struct Span {
  size_t offset = 0;
  size_t length = 0;

  size_t end() const { return offset + length; }
};

class Reader {
 public:
  // Reads the value that starts at byte `start` of `input` (after optional
  // white space). Offsets in tokens and errors count from the start of
  // `input`, not from `start`.
  explicit Reader(std::string_view input, ReaderOptions options = {});
  Reader(std::string_view input, size_t start, ReaderOptions options = {});

  // The next token, or kEnd once the value is complete (and on every later
  // call). After an error the reader stays failed and repeats the error.
  Result<Token> Next();

  // Consumes the rest of the value whose first token `first` Next() just
  // returned (nothing more for a scalar) and returns the whole value's span.
  Result<Span> SkipRest(const Token& first);

  // Next() and SkipRest() together: consumes one whole value.
  Result<Span> SkipValue();

  std::string_view input() const { return input_; }
  std::string_view TextOf(const Token& token) const { return input_.substr(token.offset, token.length); }
  std::string_view TextOf(const Span& span) const { return input_.substr(span.offset, span.length); }

  // Offset just past the last token read.
  size_t position() const { return pos_; }
  // Arrays and objects currently open.
  size_t depth() const { return open_.size(); }
  bool done() const { return state_ == State::kDone; }

 private:
  enum class State : uint8_t {
    kValue,            // a value must come next
    kFirstKeyOrEnd,    // just after '{'
    kFirstValueOrEnd,  // just after '['
    kKey,              // after ',' in an object
    kColon,            // after a member name
    kCommaOrEnd,       // after a value inside a container
    kDone,             // the top-level value is complete
    kFailed,
  };

  Result<Token> Fail(const Error& error);
  Result<Token> FailAt(const Error& kind, size_t offset);
  Result<Token> ReadValueToken(size_t at);
  Result<Token> ReadString(size_t at, bool is_key);
  Result<Token> ReadNumber(size_t at);
  Result<Token> ReadLiteral(size_t at, std::string_view word, TokenKind kind);
  Result<Token> Open(size_t at, TokenKind kind);
  Result<Token> Close(size_t at, TokenKind kind);
  void AfterValue();
  size_t SkipSpace(size_t at) const;

  std::string_view input_;
  ReaderOptions options_;
  size_t pos_ = 0;
  State state_ = State::kValue;
  std::vector<bool> open_;  // true for an object, false for an array
  std::optional<Error> error_;
};

// Succeeds when only white space follows offset `end` of `text` (the end of
// a value). Fails with MultipleValues() when a second complete JSON value
// follows, else with the reader's error for the trailing bytes ("json:
// invalid character at offset 12", "json: unexpected end of input").
Result<void> CheckTrailer(std::string_view text, size_t end, const ReaderOptions& limits = {});

// True for the four JSON white-space bytes.
inline bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Decodes the text of a string token that a Reader accepted (quotes included)
// and appends its value: escapes resolved, a lone surrogate escape as U+FFFD.
void AppendStringValue(std::string_view token_text, std::string& out);
std::string StringValue(std::string_view token_text);

// The value of string `token` read from `input`: a view into the input when
// the string has no escapes, otherwise decoded into `scratch` (replacing its
// contents) and viewed there.
std::string_view StringView(std::string_view input, const Token& token, std::string& scratch);

}  // namespace zarn::json
