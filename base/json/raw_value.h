// RawValue: the exact text of one JSON value, kept as read.
//
// A record member of this type takes the bytes of whatever value the input
// holds there, white space and escapes included, and writing puts them back
// compacted (see writer.h). Empty text means "absent": an absent member
// writes as null. A member whose value is null reads as the text "null",
// which is present.
#pragma once

#include <string>

namespace zarn::json {

struct RawValue {
  std::string text;

  bool empty() const { return text.empty(); }

  friend bool operator==(const RawValue&, const RawValue&) = default;
};

}  // namespace zarn::json
