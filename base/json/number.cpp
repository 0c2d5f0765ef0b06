/*
 * Converts number tokens to C++ integers and doubles and back, on top of std::from_chars and
 * std::to_chars. The parsers return nullopt unless the whole text is consumed and the value fits,
 * except that a double too small to represent becomes a signed zero. The double writer takes the
 * shortest scientific digits and lays them out again as plain decimal or exponent form.
 */
#include "base/json/number.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include "base/json/errors.h"
#include "base/text/ascii.h"

namespace zarn::json {
namespace {

// For text that from_chars found out of double's range: whether it is too
// large (rather than too small, which reads as zero). Compares the decimal
// exponent of the first significant digit with zero.
bool BeyondLargest(std::string_view text) {
  size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  // Leading zeros cancel out of the count: "1000e306" gives 4 - 0 - 1 + 306 = 309, too large,
  // while "-0.0001e-320" gives 1 - 4 - 1 - 320 = -324, too small.
  int64_t digits_before_point = 0;
  int64_t leading_zeros = 0;  // zeros before the first significant digit
  bool seen_point = false;
  bool seen_significant = false;
  for (; i < text.size() && (IsAsciiDigit(text[i]) || text[i] == '.'); ++i) {
    if (text[i] == '.') {
      seen_point = true;
      continue;
    }
    if (!seen_point) ++digits_before_point;
    if (!seen_significant) {
      if (text[i] == '0') {
        ++leading_zeros;
        continue;
      }
      seen_significant = true;
    }
  }
  int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    for (; i < text.size() && IsAsciiDigit(text[i]); ++i) {
      // Stops growing at a billion, so an absurdly long exponent cannot overflow int64_t and still
      // keeps its direction.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (text[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  // The first significant digit stands for 10^(digits_before_point -
  // leading_zeros - 1 + exponent).
  return digits_before_point - leading_zeros - 1 + exponent > 0;
}

// The bounds check comes first because substr throws when `from` is past the end.
void AppendDigits(std::string& out, std::string_view digits, size_t from, size_t count) {
  if (from < digits.size()) out.append(digits.substr(from, count));
}

}  // namespace

// Looks only for the three characters that mark a fraction or exponent; empty or malformed text
// passes here and is left for from_chars to reject.
bool IsIntegerText(std::string_view number_text) {
  for (char c : number_text) {
    if (c == '.' || c == 'e' || c == 'E') return false;
  }
  return true;
}

std::optional<int64_t> ParseInt64(std::string_view number_text) {
  if (!IsIntegerText(number_text)) return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(number_text.data(), number_text.data() + number_text.size(), value);
  // from_chars stops at the first character it cannot use and still reports success, so `end` must
  // be checked too.
  if (ec != std::errc() || end != number_text.data() + number_text.size()) return std::nullopt;
  return value;
}

std::optional<uint64_t> ParseUint64(std::string_view number_text) {
  // from_chars refuses a minus sign for unsigned types, "-0" included.
  if (!IsIntegerText(number_text)) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(number_text.data(), number_text.data() + number_text.size(), value);
  if (ec != std::errc() || end != number_text.data() + number_text.size()) return std::nullopt;
  return value;
}

std::optional<double> ParseDouble(std::string_view number_text) {
  double value = 0;
  const char* first = number_text.data();
  const char* last = first + number_text.size();
  auto [end, ec] = std::from_chars(first, last, value);
  // This code covers both overflow and underflow and leaves `value` unchanged, so the text itself
  // has to tell which one happened.
  if (ec == std::errc::result_out_of_range) {
    if (BeyondLargest(number_text)) return std::nullopt;
    bool negative = !number_text.empty() && number_text[0] == '-';
    return negative ? -0.0 : 0.0;
  }
  if (ec != std::errc() || end != last) return std::nullopt;
  return value;
}

void AppendInt64(std::string& out, int64_t value) {
  // The longest int64_t text, INT64_MIN, takes 20 characters, so the conversion cannot run out of
  // room.
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, end);
}

void AppendUint64(std::string& out, uint64_t value) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, end);
}

Result<void> AppendDouble(std::string& out, double value) {
  if (!std::isfinite(value)) return Fail(UnsupportedNumber());
  // Negative zero also equals 0, so the sign bit decides whether a minus is written.
  if (value == 0) {
    out.append(std::signbit(value) ? "-0" : "0");
    return {};
  }

  // The shortest round-trip digits, in the form "[-]d[.ddd]e<sign><exponent>".
  char buffer[40];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view scientific(buffer, end - buffer);
  size_t e = scientific.find('e');
  std::string_view mantissa = scientific.substr(0, e);
  int exponent = 0;
  std::string_view exponent_text = scientific.substr(e + 1);
  // from_chars refuses a leading plus. Reading the exponent as an int also drops its padding, so
  // "1e-07" is later written as "1e-7".
  if (exponent_text[0] == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

  // Writes the sign now and strips it from the mantissa, leaving only digits and perhaps a point
  // for both layouts below.
  if (value < 0) {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  double magnitude = std::fabs(value);
  if (magnitude < 1e-6 || magnitude >= 1e21) {
    out.append(mantissa);
    out.append(exponent < 0 ? "e-" : "e+");
    AppendInt64(out, exponent < 0 ? -exponent : exponent);
    return {};
  }

  // Plain decimal: the digits d1 d2 ... dn stand for 0.d1d2...dn * 10^(exponent+1).
  char digit_buffer[24];
  size_t digit_count = 0;
  for (char c : mantissa) {
    if (c != '.') digit_buffer[digit_count++] = c;
  }
  std::string_view digits(digit_buffer, digit_count);
  if (exponent < 0) {
    out.append("0.");
    // 0.000123 is 1.23e-04, so 4 - 1 = 3 zeros go between the point and "123".
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out.append(digits);
    return {};
  }
  // 12345.678 has digits "12345678" and exponent 4, so five go before the point and "678" after
  // it. 1e20 has one digit for 21 places, so 20 zeros fill the rest.
  size_t integer_digits = static_cast<size_t>(exponent) + 1;
  AppendDigits(out, digits, 0, integer_digits);
  if (digits.size() < integer_digits) out.append(integer_digits - digits.size(), '0');
  if (digits.size() > integer_digits) {
    out.push_back('.');
    AppendDigits(out, digits, integer_digits, std::string_view::npos);
  }
  return {};
}

}  // namespace zarn::json
