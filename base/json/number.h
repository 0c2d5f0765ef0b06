// Conversions between JSON number text and C++ numbers.
//
// Parsing takes the text of a number token a Reader accepted (so it is
// well-formed JSON). Integers must be written as integers: "1.0", "1e3" and
// "-0.5" are not integers, and neither is "-0" for an unsigned field.
//
// Formatting writes integers exactly and doubles in the shortest text that
// reads back to the same double, as plain decimals when 1e-6 <= |x| < 1e21
// ("0.000001", "100000000000000000000") and in exponent form otherwise
// ("1e+21", "1e-7", "1.5e-300"), with a two-digit exponent trimmed of its
// leading zero. NaN and infinities have no JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zarn::json {

// Has no fraction and no exponent.
bool IsIntegerText(std::string_view number_text);

// std::nullopt when the text is not an integer or is out of range.
std::optional<int64_t> ParseInt64(std::string_view number_text);
std::optional<uint64_t> ParseUint64(std::string_view number_text);

// The nearest double; std::nullopt when the magnitude is beyond the largest
// double (a value too small to represent reads as zero).
std::optional<double> ParseDouble(std::string_view number_text);

void AppendInt64(std::string& out, int64_t value);
void AppendUint64(std::string& out, uint64_t value);

// Fails with UnsupportedNumber() for NaN and infinities (appending nothing).
Result<void> AppendDouble(std::string& out, double value);

}  // namespace zarn::json
