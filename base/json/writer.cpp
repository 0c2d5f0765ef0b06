/*
 * Appends compact JSON to a string, with commas, quoting and escapes. Plain text goes through
 * AppendQuoted(), while text that is already JSON is first validated and then copied by
 * AppendCompactChecked(). Both copy unchanged stretches in one piece and break them only where
 * something is replaced or left out. Writer tracks commas with a single flag and no record of
 * nesting, so the caller must pair each begin with its end and call Key() before each member's
 * value.
 */
#include "base/json/writer.h"

#include <array>
#include <cmath>

#include "base/json/errors.h"
#include "base/json/number.h"
#include "base/json/reader.h"
#include "base/text/utf8.h"

namespace zarn::json {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// ASCII bytes written as an escape rather than as themselves.
constexpr std::array<bool, 128> MakeEscapedAscii() {
  std::array<bool, 128> escaped{};
  for (int c = 0; c < 0x20; ++c) escaped[c] = true;
  // JSON requires escapes for the quote, the backslash and the control bytes above; <, > and & are
  // added so that the output cannot form HTML tags or entities.
  escaped['"'] = escaped['\\'] = escaped['<'] = escaped['>'] = escaped['&'] = true;
  return escaped;
}
constexpr std::array<bool, 128> kEscapedAscii = MakeEscapedAscii();

void AppendAsciiEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out.append("\\\"");
      return;
    case '\\':
      out.append("\\\\");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '\t':
      out.append("\\t");
      return;
    case '\b':
      out.append("\\b");
      return;
    case '\f':
      out.append("\\f");
      return;
    default: {
      const char escape[] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xF]};
      out.append(escape, sizeof escape);
      return;
    }
  }
}

// U+2028 LINE SEPARATOR or U+2029 PARAGRAPH SEPARATOR starts at text[i].
bool IsLineOrParagraphSeparator(std::string_view text, size_t i) {
  // The two separators are the bytes E2 80 A8 and E2 80 A9. Masking off the lowest bit matches
  // both, and the length test keeps the reads inside `text`.
  return i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xE2 &&
         static_cast<unsigned char>(text[i + 1]) == 0x80 &&
         (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8;
}

void AppendSeparatorEscape(std::string& out, std::string_view text, size_t i) {
  // Reads text[i + 2] unchecked, so a separator must already be known to start at i.
  out.append((static_cast<unsigned char>(text[i + 2]) & 1) ? "\\u2029" : "\\u2028");
}

// Fails unless `text` is exactly one valid JSON value with only white space
// around it.
Result<void> CheckOneValue(std::string_view text) {
  Reader reader(text);
  Result<Span> value = reader.SkipValue();
  if (!value) return Fail(value.error());
  for (size_t i = value->end(); i < text.size(); ++i) {
    if (!IsSpace(text[i])) return Fail(ErrorAt(InvalidCharacter(), InvalidCharacter().message(), i));
  }
  return {};
}

// Copies valid JSON text without the white space between tokens, escaping
// <, >, & and U+2028/U+2029 inside strings.
void AppendCompactChecked(std::string& out, std::string_view text) {
  bool in_string = false;
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  auto flush = [&](size_t upto) { out.append(text.data() + start, upto - start); };
  while (i < text.size()) {
    char c = text[i];
    if (!in_string) {
      if (IsSpace(c)) {
        flush(i);
        // Skips the space, so {"a": 1} is copied as {"a": and then 1}.
        start = ++i;
        continue;
      }
      if (c == '"') in_string = true;
      ++i;
      continue;
    }
    switch (c) {
      case '"':
        in_string = false;
        ++i;
        break;
      case '\\':
        i += 2;  // the escaped byte cannot end the string
        break;
      case '<':
      case '>':
      case '&':
        flush(i);
        AppendAsciiEscape(out, static_cast<unsigned char>(c));
        start = ++i;
        break;
      default:
        if (IsLineOrParagraphSeparator(text, i)) {
          flush(i);
          AppendSeparatorEscape(out, text, i);
          i += 3;
          start = i;
        } else {
          ++i;
        }
        break;
    }
  }
  flush(text.size());
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view text) {
  out.push_back('"');
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (kEscapedAscii[c]) {
        out.append(text.data() + start, i - start);
        AppendAsciiEscape(out, c);
        start = i + 1;
      }
      ++i;
      continue;
    }
    DecodedRune rune = DecodeRune(text, i);
    if (rune.size == 1) {  // not valid UTF-8
      out.append(text.data() + start, i - start);
      out.append("\\ufffd");
      start = i + 1;
    } else if (rune.rune == 0x2028 || rune.rune == 0x2029) {
      out.append(text.data() + start, i - start);
      AppendSeparatorEscape(out, text, i);
      start = i + rune.size;
    }
    i += rune.size;
  }
  // Copies the stretch after the last escape, or the whole text if there was none.
  out.append(text.data() + start, text.size() - start);
  out.push_back('"');
}

Result<void> AppendCompact(std::string& out, std::string_view json_text) {
  // Validates before appending, so bad input leaves `out` untouched.
  if (Result<void> valid = CheckOneValue(json_text); !valid) return valid;
  AppendCompactChecked(out, json_text);
  return {};
}

// Writes the comma owed by the previous value and marks one as owed by the next. In [1,2] the
// bracket clears the flag, 1 sets it, and 2 therefore gets the comma.
void Writer::BeforeValue() {
  if (need_comma_) out_.push_back(',');
  need_comma_ = true;
}

void Writer::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  need_comma_ = false;
}

void Writer::EndObject() {
  out_.push_back('}');
  // The closed object counts as a value of whatever surrounds it, so a following sibling needs a
  // comma. This also covers an empty object, which left the flag cleared.
  need_comma_ = true;
}

void Writer::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  need_comma_ = false;
}

void Writer::EndArray() {
  out_.push_back(']');
  need_comma_ = true;
}

void Writer::Key(std::string_view name) {
  if (need_comma_) out_.push_back(',');
  AppendQuoted(out_, name);
  out_.push_back(':');
  // Cleared so that the member's value follows the colon directly; BeforeValue() would have set
  // it.
  need_comma_ = false;
}

void Writer::String(std::string_view text) {
  BeforeValue();
  AppendQuoted(out_, text);
}

void Writer::Bool(bool value) {
  BeforeValue();
  out_.append(value ? "true" : "false");
}

void Writer::Null() {
  BeforeValue();
  out_.append("null");
}

void Writer::Int(int64_t value) {
  BeforeValue();
  AppendInt64(out_, value);
}

void Writer::Uint(uint64_t value) {
  BeforeValue();
  AppendUint64(out_, value);
}

Result<void> Writer::Double(double value) {
  // Checked before BeforeValue(), so a refused NaN or infinity leaves no stray comma and the flag
  // unchanged.
  if (!std::isfinite(value)) return Fail(UnsupportedNumber());
  BeforeValue();
  return AppendDouble(out_, value);
}

Result<void> Writer::Raw(std::string_view json_text) {
  // Empty text is not valid JSON, so it is written as null to keep the document well formed.
  if (json_text.empty()) {
    Null();
    return {};
  }
  // As in Double(), a failure is returned before anything reaches the output.
  if (Result<void> valid = CheckOneValue(json_text); !valid) {
    return Fail(WithDetail(InvalidRawValue(), valid.error()));
  }
  BeforeValue();
  AppendCompactChecked(out_, json_text);
  return {};
}

}  // namespace zarn::json
