// Records used by the tests and the fuzz target of base/json: one of each
// supported member type, nested.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/binding.h"

namespace zarn::json::test_records {

struct Part {
  std::string name;
  // The initializer gives a fresh Part a definite count, so two default-made records compare
  // equal.
  int32_t count = 0;

  // Builds the table on the first call and returns that same object from then on, so callers may
  // keep the reference. A new member must be added here by hand; nothing ties the list to the
  // struct.
  static const Table<Part>& JsonTable() {
    static const Table<Part> table{
        Field("name", &Part::name),
        Field("count", &Part::count, kOmitEmpty),
    };
    return table;
  }

  friend bool operator==(const Part&, const Part&) = default;
};

struct Sample {
  std::string text;
  bool flag = false;
  int32_t small = 0;
  int64_t big = 0;
  uint64_t unsigned_big = 0;
  double real = 0;
  Part part;
  std::vector<Part> parts;
  std::vector<int64_t> numbers;
  std::optional<int64_t> maybe;
  std::optional<Part> maybe_part;
  // Has two distinct empty states, nullopt and an empty vector, which compare unequal.
  std::optional<std::vector<std::string>> labels;
  std::map<std::string, int64_t> weights;
  std::map<std::string, Part> parts_by_name;
  RawValue raw;
  Value any;

  static const Table<Sample>& JsonTable() {
    static const Table<Sample> table{
        Field("text", &Sample::text),
        Field("flag", &Sample::flag),
        Field("small", &Sample::small),
        Field("big", &Sample::big),
        Field("unsigned_big", &Sample::unsigned_big),
        Field("real", &Sample::real),
        Field("part", &Sample::part),
        Field("parts", &Sample::parts),
        Field("numbers", &Sample::numbers),
        Field("maybe", &Sample::maybe),
        Field("maybe_part", &Sample::maybe_part, kOmitEmpty),
        Field("labels", &Sample::labels),
        Field("weights", &Sample::weights),
        Field("parts_by_name", &Sample::parts_by_name, kOmitEmpty),
        Field("raw", &Sample::raw),
        Field("any", &Sample::any, kOmitEmpty),
    };
    return table;
  }

  // Takes in new members without a change here. A NaN in `real` makes a Sample unequal to itself,
  // and `any` compares object members in order, so {"a":1,"b":2} differs from {"b":2,"a":1}.
  friend bool operator==(const Sample&, const Sample&) = default;
};

}  // namespace zarn::json::test_records
