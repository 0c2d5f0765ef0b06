/*
 * Splits one JSON value into tokens with a state machine. Each call of Next looks at the state and
 * the first byte after white space, then hands over to a helper that checks the token, moves pos_
 * past it and sets the state for the following call. A stack of open containers replaces
 * recursion, so deep nesting uses heap and not call stack. The first error is stored and ends the
 * reading for good. String escapes are only checked while reading; the functions at the end
 * resolve them later from the token's text and rely on those checks.
 */
#include "base/json/reader.h"

#include <array>
#include <cstring>

#include "base/encoding/hex.h"
#include "base/text/ascii.h"
#include "base/text/utf8.h"

namespace zarn::json {
namespace {

// Bytes a string may hold as they are: printable ASCII except the quote and
// the backslash. Others need a closer look (end, escape, control, UTF-8).
constexpr std::array<bool, 256> MakePlainStringBytes() {
  std::array<bool, 256> plain{};
  // 0x7F is inside the range, as JSON forbids raw control bytes only below 0x20. Bytes from 0x80
  // up keep the initial false, which sends them to UTF-8 decoding.
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}
constexpr std::array<bool, 256> kPlainStringByte = MakePlainStringBytes();

// Whether any of the 8 bytes in `word` is a quote, a backslash, below 0x20
// or at 0x80 and above: the bytes kPlainStringByte does not accept.
bool HasSpecialByte(uint64_t word) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHighBits = 0x8080808080808080;
  // A zero byte borrows and so gets its high bit set, while ~v rules out bytes that had it before.
  // The borrow can also flag a 0x01 byte above a zero one, which does no harm: the result is
  // nonzero only if a real zero byte exists.
  auto has_zero_byte = [](uint64_t v) { return (v - kOnes) & ~v & kHighBits; };
  // XOR turns a byte equal to the quote into zero and leaves the others nonzero, so a search for
  // zero finds it.
  uint64_t quote = has_zero_byte(word ^ (kOnes * '"'));
  uint64_t backslash = has_zero_byte(word ^ (kOnes * '\\'));
  // For example 0x1F - 0x20 wraps to 0xFF with the high bit set, while 0x20 - 0x20 gives 0.
  uint64_t control = (word - kOnes * 0x20) & ~word & kHighBits;  // a byte below 0x20
  uint64_t high = word & kHighBits;
  return (quote | backslash | control | high) != 0;
}

// The first byte at or after `i` that kPlainStringByte does not accept, or
// `size`. Checks 8 bytes at a time while it can.
size_t SkipPlainStringBytes(const char* data, size_t i, size_t size) {
  while (i + 8 <= size) {
    uint64_t word;
    // memcpy allows a load from an unaligned address. Byte order does not matter, since the word
    // is only asked whether it holds a special byte, not where.
    std::memcpy(&word, data + i, sizeof word);
    // The byte loop below then finds the exact position, within these 8 bytes. It also handles a
    // tail shorter than 8.
    if (HasSpecialByte(word)) break;
    i += 8;
  }
  while (i < size && kPlainStringByte[static_cast<unsigned char>(data[i])]) ++i;
  return i;
}


}  // namespace

Reader::Reader(std::string_view input, ReaderOptions options) : Reader(input, 0, options) {}

Reader::Reader(std::string_view input, size_t start, ReaderOptions options)
    : input_(input), options_(options), pos_(start) {
  // The bound counts the whole input, even when reading starts further in. A constructor returns
  // no Result, so the first Next() reports this error.
  if (input.size() > options.max_size) {
    state_ = State::kFailed;
    error_ = TooLarge();
  }
}

// Sets state and stored error together, because Next() dereferences error_ whenever the state is
// kFailed. pos_ stays at the end of the last accepted token.
Result<Token> Reader::Fail(const Error& error) {
  state_ = State::kFailed;
  error_ = error;
  return zarn::Fail(error);
}

Result<Token> Reader::FailAt(const Error& kind, size_t offset) {
  // The kind is passed on beside its message, so that callers can still match the positioned error
  // against it.
  std::string_view what = kind.message();
  return Fail(ErrorAt(kind, what, offset));
}

// Returns the input size when only white space is left, so callers must compare before indexing.
// pos_ is not touched.
size_t Reader::SkipSpace(size_t at) const {
  while (at < input_.size() && IsSpace(input_[at])) ++at;
  return at;
}

// An empty stack means the top-level value just ended. Close must pop before calling this, or the
// last bracket would leave the reader waiting for a comma.
void Reader::AfterValue() { state_ = open_.empty() ? State::kDone : State::kCommaOrEnd; }

Result<Token> Reader::Next() {
  if (state_ == State::kFailed) return zarn::Fail(*error_);
  // Must come before the end-of-input test below, which would otherwise report a complete value as
  // cut short.
  if (state_ == State::kDone) return Token{.kind = TokenKind::kEnd, .offset = pos_};

  size_t at = SkipSpace(pos_);
  if (at >= input_.size()) return Fail(UnexpectedEnd());
  char c = input_[at];
  switch (state_) {
    case State::kValue:
      return ReadValueToken(at);
    case State::kFirstValueOrEnd:
      // An empty array is accepted only in this state. After a comma a value is required, so
      // "[1,]" fails at offset 3.
      if (c == ']') return Close(at, TokenKind::kEndArray);
      return ReadValueToken(at);
    case State::kFirstKeyOrEnd:
      if (c == '}') return Close(at, TokenKind::kEndObject);
      [[fallthrough]];
    case State::kKey:
      if (c != '"') return FailAt(InvalidCharacter(), at);
      return ReadString(at, /*is_key=*/true);
    case State::kColon:
      if (c != ':') return FailAt(InvalidCharacter(), at);
      // The colon is no token of its own: one call consumes it and returns the value behind it.
      at = SkipSpace(at + 1);
      if (at >= input_.size()) return Fail(UnexpectedEnd());
      return ReadValueToken(at);
    case State::kCommaOrEnd: {
      // The stack cannot be empty here, since AfterValue picks this state only while a container
      // is open.
      bool in_object = open_.back();
      if (c == ',') {
        // The comma, too, is consumed in the same call as the token after it.
        at = SkipSpace(at + 1);
        if (at >= input_.size()) return Fail(UnexpectedEnd());
        if (!in_object) return ReadValueToken(at);
        if (input_[at] != '"') return FailAt(InvalidCharacter(), at);
        return ReadString(at, /*is_key=*/true);
      }
      // The bracket must fit the innermost container: in "[1}" the brace is rejected at offset 2.
      if (c == ']' && !in_object) return Close(at, TokenKind::kEndArray);
      if (c == '}' && in_object) return Close(at, TokenKind::kEndObject);
      return FailAt(InvalidCharacter(), at);
    }
    case State::kDone:
    case State::kFailed:
      break;
  }
  return FailAt(InvalidCharacter(), at);
}

Result<Token> Reader::ReadValueToken(size_t at) {
  switch (input_[at]) {
    case '{':
      return Open(at, TokenKind::kBeginObject);
    case '[':
      return Open(at, TokenKind::kBeginArray);
    case '"':
      return ReadString(at, /*is_key=*/false);
    case 't':
      return ReadLiteral(at, "true", TokenKind::kTrue);
    case 'f':
      return ReadLiteral(at, "false", TokenKind::kFalse);
    case 'n':
      return ReadLiteral(at, "null", TokenKind::kNull);
    default:
      // ReadNumber also serves as the error path: a byte that starts no value is rejected there at
      // its own offset.
      return ReadNumber(at);
  }
}

Result<Token> Reader::Open(size_t at, TokenKind kind) {
  // Tested before the push, so exactly max_depth containers may be open. With a limit of 2, the
  // inner array of [{"a":[]}] fails at offset 6.
  if (open_.size() >= options_.max_depth) return FailAt(TooDeep(), at);
  bool is_object = kind == TokenKind::kBeginObject;
  open_.push_back(is_object);
  state_ = is_object ? State::kFirstKeyOrEnd : State::kFirstValueOrEnd;
  pos_ = at + 1;
  return Token{.kind = kind, .offset = at, .length = 1};
}

Result<Token> Reader::Close(size_t at, TokenKind kind) {
  // Next has already matched the bracket against the open container, so there is an entry to pop
  // and it is the right one.
  open_.pop_back();
  AfterValue();
  pos_ = at + 1;
  return Token{.kind = kind, .offset = at, .length = 1};
}

Result<Token> Reader::ReadLiteral(size_t at, std::string_view word, TokenKind kind) {
  for (size_t i = 0; i < word.size(); ++i) {
    // Testing the end for each byte tells a cut literal from a wrong one: "tru" is an unexpected
    // end, "[tru]" an invalid character at offset 4.
    if (at + i >= input_.size()) return Fail(UnexpectedEnd());
    if (input_[at + i] != word[i]) return FailAt(InvalidCharacter(), at + i);
  }
  pos_ = at + word.size();
  AfterValue();
  return Token{.kind = kind, .offset = at, .length = word.size()};
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
Result<Token> Reader::ReadNumber(size_t at) {
  const size_t size = input_.size();
  size_t i = at;
  if (input_[i] == '-') {
    ++i;
    if (i >= size) return Fail(UnexpectedEnd());
  }
  // A leading zero ends the integer part. In "[01]" the token is "0", and the next call rejects
  // the 1 at offset 2.
  if (input_[i] == '0') {
    ++i;
  } else if (input_[i] >= '1' && input_[i] <= '9') {
    while (i < size && IsAsciiDigit(input_[i])) ++i;
  } else {
    return FailAt(InvalidCharacter(), i);
  }
  if (i < size && input_[i] == '.') {
    ++i;
    if (i >= size) return Fail(UnexpectedEnd());
    if (!IsAsciiDigit(input_[i])) return FailAt(InvalidCharacter(), i);
    while (i < size && IsAsciiDigit(input_[i])) ++i;
  }
  if (i < size && (input_[i] == 'e' || input_[i] == 'E')) {
    ++i;
    if (i < size && (input_[i] == '+' || input_[i] == '-')) ++i;
    if (i >= size) return Fail(UnexpectedEnd());
    if (!IsAsciiDigit(input_[i])) return FailAt(InvalidCharacter(), i);
    while (i < size && IsAsciiDigit(input_[i])) ++i;
  }
  // The number ends at the first byte that cannot extend it, which is left for the next call.
  // Nothing is converted, so size and precision have no limit here.
  pos_ = i;
  AfterValue();
  return Token{.kind = TokenKind::kNumber, .offset = at, .length = i - at};
}

Result<Token> Reader::ReadString(size_t at, bool is_key) {
  const char* data = input_.data();
  const size_t size = input_.size();
  bool has_escapes = false;
  size_t i = at + 1;
  while (true) {
    i = SkipPlainStringBytes(data, i, size);
    if (i >= size) return Fail(UnexpectedEnd());
    unsigned char c = static_cast<unsigned char>(data[i]);
    if (c == '"') {
      ++i;
      break;
    }
    if (c == '\\') {
      // Tells StringView that the bytes between the quotes are not yet the value.
      has_escapes = true;
      if (i + 1 >= size) return Fail(UnexpectedEnd());
      switch (data[i + 1]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          // Stepping over both bytes keeps an escaped quote from ending the string and an escaped
          // backslash from starting another escape.
          i += 2;
          continue;
        case 'u':
          // Only the four digits are checked. An unpaired surrogate passes and becomes U+FFFD when
          // the string is decoded.
          for (size_t k = i + 2; k < i + 6; ++k) {
            if (k >= size) return Fail(UnexpectedEnd());
            if (HexDigitValue(data[k]) < 0) return FailAt(InvalidCharacter(), k);
          }
          i += 6;
          continue;
        default:
          return FailAt(InvalidCharacter(), i + 1);
      }
    }
    if (c < 0x20) return FailAt(InvalidCharacter(), i);
    // Only bytes from 0x80 up get this far, so this is the start of a multi-byte sequence or an
    // error.
    DecodedRune rune = DecodeRune(input_, i);
    if (rune.size == 1) return FailAt(InvalidUtf8(), i);  // only errors are one byte long at 0x80 and above
    i += rune.size;
  }
  pos_ = i;
  // A member name does not complete a value, so it must not go through AfterValue.
  if (is_key) {
    state_ = State::kColon;
  } else {
    AfterValue();
  }
  return Token{.kind = TokenKind::kString, .is_key = is_key, .has_escapes = has_escapes, .offset = at, .length = i - at};
}

Result<Span> Reader::SkipRest(const Token& first) {
  Span span{.offset = first.offset, .length = first.length};
  if (first.kind != TokenKind::kBeginObject && first.kind != TokenKind::kBeginArray) return span;
  // `first` has already pushed its container, so the level outside it is one less. This holds only
  // if no other token was read since.
  const size_t outer_depth = depth() - 1;
  while (depth() > outer_depth) {
    Result<Token> token = Next();
    if (!token) return zarn::Fail(token.error());
  }
  // The span runs through the closing bracket, with the white space inside but none after it.
  span.length = pos_ - first.offset;
  return span;
}

Result<Span> Reader::SkipValue() {
  Result<Token> first = Next();
  if (!first) return zarn::Fail(first.error());
  // kEnd is no value, so a finished reader gives an error here. It stays finished and is not
  // marked as failed.
  if (first->kind == TokenKind::kEnd) return zarn::Fail(UnexpectedEnd());
  return SkipRest(*first);
}

Result<void> CheckTrailer(std::string_view text, size_t end, const ReaderOptions& limits) {
  size_t at = end;
  while (at < text.size() && IsSpace(text[at])) ++at;
  if (at == text.size()) return {};
  // Reading the same text from `at`, not a substring, keeps error offsets relative to the start of
  // the text.
  Reader second(text, at, limits);
  // An error in the trailing bytes takes precedence over MultipleValues(). Only one further value
  // is read, whatever follows it.
  if (Result<Span> value = second.SkipValue(); !value) return zarn::Fail(value.error());
  return zarn::Fail(MultipleValues());
}

namespace {

// Needs four hex digits at `at`, which ReadString has checked; there is no error return. "00e9"
// gives 14 * 16 + 9 = 233.
char32_t ReadHex4(std::string_view text, size_t at) {
  char32_t value = 0;
  for (size_t k = at; k < at + 4; ++k) value = value * 16 + static_cast<char32_t>(HexDigitValue(text[k]));
  return value;
}

bool IsHighSurrogate(char32_t r) { return r >= 0xD800 && r < 0xDC00; }
bool IsLowSurrogate(char32_t r) { return r >= 0xDC00 && r < 0xE000; }

// Whether text[at..] starts a \u escape.
bool StartsUnicodeEscape(std::string_view text, size_t at, size_t end) {
  // The length test comes first, so the digits ReadHex4 goes on to read lie before the closing
  // quote.
  return at + 6 <= end && text[at] == '\\' && text[at + 1] == 'u';
}

}  // namespace

void AppendStringValue(std::string_view token_text, std::string& out) {
  // Needs both quotes to be present; on an empty view the subtraction would wrap around.
  const size_t end = token_text.size() - 1;  // the closing quote
  size_t i = 1;
  while (i < end) {
    // Copies whole runs between backslashes. Searching bytes is enough, as no byte of a multi-byte
    // UTF-8 sequence equals a backslash.
    const void* found = std::memchr(token_text.data() + i, '\\', end - i);
    size_t backslash = found ? static_cast<const char*>(found) - token_text.data() : end;
    out.append(token_text.data() + i, backslash - i);
    i = backslash;
    if (i >= end) break;
    char escaped = token_text[i + 1];
    i += 2;
    switch (escaped) {
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        char32_t rune = ReadHex4(token_text, i);
        i += 4;
        if (IsHighSurrogate(rune) || IsLowSurrogate(rune)) {
          // A high surrogate followed by a low one is a pair; anything else
          // is a lone surrogate, which reads as U+FFFD (the next escape is
          // then read on its own).
          if (IsHighSurrogate(rune) && StartsUnicodeEscape(token_text, i, end) &&
              IsLowSurrogate(ReadHex4(token_text, i + 2))) {
            char32_t low = ReadHex4(token_text, i + 2);
            rune = 0x10000 + ((rune - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
          } else {
            rune = kReplacementRune;
          }
        }
        AppendRune(out, rune);
        break;
      }
      default:  // '"', '\\', '/'
        out.push_back(escaped);
        break;
    }
  }
}

std::string StringValue(std::string_view token_text) {
  std::string value;
  AppendStringValue(token_text, value);
  return value;
}

std::string_view StringView(std::string_view input, const Token& token, std::string& scratch) {
  // An accepted string has at least its two quotes, so the subtraction cannot wrap. The view is
  // valid only as long as the input.
  if (!token.has_escapes) return input.substr(token.offset + 1, token.length - 2);
  // AppendStringValue only appends, so old contents must go first. Views returned earlier from the
  // same scratch are no longer valid.
  scratch.clear();
  AppendStringValue(input.substr(token.offset, token.length), scratch);
  return scratch;
}

}  // namespace zarn::json
