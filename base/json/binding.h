// Typed binding: reading JSON objects into C++ records and writing records
// back, driven by a table of the record's fields.
//
// A record declares its table as a static member function:
//
//   struct Disk {
//     std::string path;
//     int64_t size_bytes = 0;
//     std::optional<std::string> label;               // null / absent aware
//     std::optional<std::vector<std::string>> tags;   // absent: null, empty: []
//     std::map<std::string, std::string> metadata;    // written sorted by key
//     json::RawValue extra;                           // exact bytes of any value
//
//     static const json::Table<Disk>& JsonTable();
//   };
//
//   const json::Table<Disk>& Disk::JsonTable() {
//     static const json::Table<Disk> table{
//         json::Field("path", &Disk::path),
//         json::Field("size_bytes", &Disk::size_bytes, json::kOmitEmpty),
//         json::Field("label", &Disk::label, json::kOmitEmpty),
//         json::Field("tags", &Disk::tags),
//         json::Field("metadata", &Disk::metadata, json::kOmitEmpty),
//         json::Field("extra", &Disk::extra, json::kOmitEmpty),
//     };
//     return table;
//   }
//
//   Disk disk;
//   if (Result<void> decoded = json::DecodeStrict(body, disk); !decoded) {
//     return Fail(Wrap("decode disk", decoded.error()));
//   }
//   Result<std::string> text = json::Encode(disk);
//
// Member types: std::string, bool, int32_t, int64_t, uint64_t, double, a
// record with its own table, std::vector<T>, std::optional<T>,
// std::map<std::string, T>, RawValue and Value (tree.h), nested freely.
//
// Reading (like Go's encoding/json):
//   - The document must be one object. Strict mode refuses a member that
//     matches no field (UnknownField()); lenient mode skips it. Both refuse a
//     value of the wrong JSON type (WrongType()).
//   - A member name matches a field's key exactly or, failing that, under
//     Unicode simple case folding ("AGENT_ID" and "agent_id"; the Kelvin sign
//     and "k"). An exact match wins; among folded matches the first declared.
//   - Members absent from the input leave their fields as they were, so
//     defaults set before decoding stay. A repeated member: the last wins;
//     a nested record or a map is decoded into the existing value (merging),
//     a list is replaced.
//   - null leaves a string, number, boolean or record unchanged; it resets an
//     optional to absent and a list or map to empty; a RawValue keeps the
//     text "null"; a Value becomes null.
//   - An integer field takes only an integer literal in its range: 1.0, 1e3,
//     -0.5, 2^63 (for int64_t) and -1 (for uint64_t) are refused
//     (BadNumber()). A double field takes any number within double's range.
//   - On failure the record may be partly updated; discard it.
//
// Writing: compact, members in table order. A kOmitEmpty field is left out
// when empty: "", 0, false, an absent optional, an empty list or map (for
// std::optional of a list or map: absent or empty), an empty RawValue, a null
// Value. Otherwise an absent optional is null, an empty list [], an empty
// RawValue null. A record is never empty.
//
// Error messages name the declared keys of the fields involved and the byte
// offset, never input text.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json/errors.h"
#include "base/json/raw_value.h"
#include "base/json/reader.h"
#include "base/json/tree.h"
#include "base/json/writer.h"

namespace zarn::json {

enum class Mode : uint8_t {
  kStrict,   // unknown members are an error
  kLenient,  // unknown members are skipped (records stored by older versions)
};

struct DecodeOptions {
  Mode mode = Mode::kStrict;
  ReaderOptions limits = {};
};

enum class FieldOption : uint8_t { kNone, kOmitEmpty };
inline constexpr FieldOption kOmitEmpty = FieldOption::kOmitEmpty;

class Decoder;

// How values of one C++ type are read, written and tested for emptiness.
// `value` points to an object of that type.
struct Codec {
  enum class OnNull : uint8_t {
    kKeep,    // null leaves the value unchanged
    kReset,   // null calls `reset`
    kDecode,  // null is passed to `decode` like any other value
  };

  const char* description;  // for messages: "a 64-bit integer field"
  OnNull on_null;
  Result<void> (*decode)(Decoder& in, const Token& first, void* value);
  Result<void> (*encode)(Writer& out, const void* value);
  bool (*is_empty)(const void* value);
  void (*reset)(void* value);
};

// One field of a record: its key, how to reach it in a record, and its codec.
struct FieldDescriptor {
  std::string key;
  FieldOption option = FieldOption::kNone;
  const Codec* codec = nullptr;
  std::function<void*(void* record)> locate;
};

// The fields of one record type, in declared (= written) order.
class RecordTable {
 public:
  explicit RecordTable(std::vector<FieldDescriptor> fields);

  const std::vector<FieldDescriptor>& fields() const { return fields_; }

  // The field a member named `name` goes to: the one whose key equals it,
  // else the first whose key equals it under case folding; nullptr if none.
  const FieldDescriptor* Match(std::string_view name) const;

 private:
  std::vector<FieldDescriptor> fields_;
};

// A field of a record of type Record; made by Field().
template <class Record>
struct FieldOf {
  FieldDescriptor descriptor;
};

template <class Record>
class Table : public RecordTable {
 public:
  Table(std::initializer_list<FieldOf<Record>> fields) : RecordTable(Descriptors(fields)) {}

 private:
  static std::vector<FieldDescriptor> Descriptors(std::initializer_list<FieldOf<Record>> fields) {
    std::vector<FieldDescriptor> descriptors;
    descriptors.reserve(fields.size());
    for (const FieldOf<Record>& field : fields) descriptors.push_back(field.descriptor);
    return descriptors;
  }
};

// A type with a table: `static const json::Table<T>& JsonTable();`.
template <class T>
concept JsonRecord = requires {
  { T::JsonTable() } -> std::same_as<const Table<T>&>;
};

// ---- codecs of the supported member types ----

template <class T>
struct Tag {};

const Codec& CodecFor(Tag<std::string>);
const Codec& CodecFor(Tag<bool>);
const Codec& CodecFor(Tag<int32_t>);
const Codec& CodecFor(Tag<int64_t>);
const Codec& CodecFor(Tag<uint64_t>);
const Codec& CodecFor(Tag<double>);
const Codec& CodecFor(Tag<RawValue>);
const Codec& CodecFor(Tag<Value>);
template <class T>
const Codec& CodecFor(Tag<std::vector<T>>);
template <class T>
const Codec& CodecFor(Tag<std::optional<T>>);
template <class T>
const Codec& CodecFor(Tag<std::map<std::string, T>>);
template <JsonRecord T>
const Codec& CodecFor(Tag<T>);

// The field `key` of Record, held in `member`.
template <class Record, class Member>
FieldOf<Record> Field(std::string key, Member Record::*member, FieldOption option = FieldOption::kNone) {
  auto locate = [member](void* record) -> void* { return &(static_cast<Record*>(record)->*member); };
  return FieldOf<Record>{FieldDescriptor{std::move(key), option, &CodecFor(Tag<Member>{}), std::move(locate)}};
}

// ---- reading ----

// Decodes the JSON object at the start of `text` (after optional white
// space) into `out` and returns the offset just past it, without looking at
// what follows. With CheckTrailer() (reader.h) a caller words each failure:
//
//   Result<size_t> end = json::DecodeFirstValue(text, config);
//   if (!end) return Fail(Wrap("decode agent config", end.error()));
//   if (Result<void> rest = json::CheckTrailer(text, *end); !rest) {
//     if (Is(rest.error(), json::MultipleValues())) {
//       return Fail(Wrap("decode agent config", rest.error()));
//     }
//     return Fail(Wrap("decode agent config trailer", rest.error()));
//   }
template <JsonRecord T>
Result<size_t> DecodeFirstValue(std::string_view text, T& out, const DecodeOptions& options = {});

// DecodeFirstValue then CheckTrailer.
template <JsonRecord T>
Result<void> Decode(std::string_view text, T& out, const DecodeOptions& options);

template <JsonRecord T>
Result<void> DecodeStrict(std::string_view text, T& out) {
  return Decode(text, out, DecodeOptions{.mode = Mode::kStrict, .limits = {}});
}

template <JsonRecord T>
Result<void> DecodeLenient(std::string_view text, T& out) {
  return Decode(text, out, DecodeOptions{.mode = Mode::kLenient, .limits = {}});
}

// ---- writing ----

// Writes any supported value (a record, a list of records, ...). Fails with
// UnsupportedNumber() or InvalidRawValue(), leaving partial output.
template <class T>
Result<void> EncodeTo(Writer& out, const T& value) {
  return CodecFor(Tag<T>{}).encode(out, &value);
}

// The compact text of a record.
template <JsonRecord T>
Result<std::string> Encode(const T& record) {
  std::string text;
  Writer writer(text);
  if (Result<void> written = EncodeTo(writer, record); !written) return Fail(written.error());
  return text;
}

// ---- implementation ----

// The state of one decoding: the reader, the mode, and the declared keys of
// the fields being decoded (for messages). Codecs use it to read values.
class Decoder {
 public:
  Decoder(Reader& reader, Mode mode) : reader_(reader), mode_(mode) {}

  Reader& reader() { return reader_; }

  // The next token from the reader.
  Result<Token> Next() { return reader_.Next(); }

  // Decodes the value whose first token is `first` into `value` with
  // `codec`, applying the codec's rule for null.
  Result<void> DecodeValue(const Codec& codec, const Token& first, void* value);

  // Decodes an object's members into `record`; `first` is its '{'.
  Result<void> DecodeRecord(const RecordTable& table, const Token& first, void* record);

  // Appends the value of string token `token`.
  void AppendString(const Token& token, std::string& out) const;

  // WrongType(): "json: cannot decode <what first is> into <description>
  // "<path>" at offset <first's offset>", the description being a codec's.
  Error WrongTypeError(const Token& first, const char* description) const;

  // BadNumber() for number token `first`, which is not an integer
  // (`integral` false) or is out of the field's range.
  Error BadNumberError(const Token& first, const char* description, bool integral) const;

 private:
  std::string Path() const;

  Reader& reader_;
  Mode mode_;
  std::vector<std::string_view> path_;
  std::string scratch_;
};

namespace binding_internal {

Result<size_t> DecodeFirstRecord(std::string_view text, const RecordTable& table, void* record,
                                 const DecodeOptions& options);
Result<void> EncodeRecord(Writer& out, const RecordTable& table, const void* record);

// True for an empty list or map (not a string).
template <class T>
bool IsEmptyContainer(const T& value) {
  if constexpr (requires { value.empty(); typename T::value_type; } && !std::is_same_v<T, std::string>) {
    return value.empty();
  } else {
    return false;
  }
}

// Lists.
template <class T>
Result<void> DecodeList(Decoder& in, const Token& first, void* value);
template <class T>
Result<void> EncodeList(Writer& out, const void* value) {
  const Codec& element_codec = CodecFor(Tag<T>{});
  out.BeginArray();
  for (const T& element : *static_cast<const std::vector<T>*>(value)) {
    if (Result<void> written = element_codec.encode(out, &element); !written) return written;
  }
  out.EndArray();
  return {};
}
template <class T>
bool ListIsEmpty(const void* value) {
  return static_cast<const std::vector<T>*>(value)->empty();
}
template <class T>
void ResetList(void* value) {
  static_cast<std::vector<T>*>(value)->clear();
}
template <class T>
inline constexpr Codec kListCodec{"a list field", Codec::OnNull::kReset, &DecodeList<T>, &EncodeList<T>,
                                  &ListIsEmpty<T>, &ResetList<T>};

template <class T>
Result<void> DecodeList(Decoder& in, const Token& first, void* value) {
  if (first.kind != TokenKind::kBeginArray) return Fail(in.WrongTypeError(first, kListCodec<T>.description));
  auto& list = *static_cast<std::vector<T>*>(value);
  list.clear();
  const Codec& element_codec = CodecFor(Tag<T>{});
  while (true) {
    Result<Token> token = in.Next();
    if (!token) return Fail(token.error());
    if (token->kind == TokenKind::kEndArray) return {};
    T element{};
    if (Result<void> decoded = in.DecodeValue(element_codec, *token, &element); !decoded) return decoded;
    list.push_back(std::move(element));
  }
}

// Optionals. Absent writes as null; present decodes into the value held.
template <class T>
Result<void> DecodeOptional(Decoder& in, const Token& first, void* value) {
  auto& optional = *static_cast<std::optional<T>*>(value);
  if (!optional) optional.emplace();
  return in.DecodeValue(CodecFor(Tag<T>{}), first, &*optional);
}
template <class T>
Result<void> EncodeOptional(Writer& out, const void* value) {
  const auto& optional = *static_cast<const std::optional<T>*>(value);
  if (!optional) {
    out.Null();
    return {};
  }
  return CodecFor(Tag<T>{}).encode(out, &*optional);
}
template <class T>
bool OptionalIsEmpty(const void* value) {
  const auto& optional = *static_cast<const std::optional<T>*>(value);
  return !optional || IsEmptyContainer(*optional);
}
template <class T>
void ResetOptional(void* value) {
  static_cast<std::optional<T>*>(value)->reset();
}
template <class T>
inline constexpr Codec kOptionalCodec{"an optional field", Codec::OnNull::kReset, &DecodeOptional<T>,
                                      &EncodeOptional<T>, &OptionalIsEmpty<T>, &ResetOptional<T>};

// Maps with string keys. Decoding adds to the entries already there.
template <class T>
Result<void> DecodeMap(Decoder& in, const Token& first, void* value);
template <class T>
Result<void> EncodeMap(Writer& out, const void* value) {
  const Codec& element_codec = CodecFor(Tag<T>{});
  out.BeginObject();
  for (const auto& [key, element] : *static_cast<const std::map<std::string, T>*>(value)) {
    out.Key(key);
    if (Result<void> written = element_codec.encode(out, &element); !written) return written;
  }
  out.EndObject();
  return {};
}
template <class T>
bool MapIsEmpty(const void* value) {
  return static_cast<const std::map<std::string, T>*>(value)->empty();
}
template <class T>
void ResetMap(void* value) {
  static_cast<std::map<std::string, T>*>(value)->clear();
}
template <class T>
inline constexpr Codec kMapCodec{"a map field", Codec::OnNull::kReset, &DecodeMap<T>, &EncodeMap<T>,
                                 &MapIsEmpty<T>, &ResetMap<T>};

template <class T>
Result<void> DecodeMap(Decoder& in, const Token& first, void* value) {
  if (first.kind != TokenKind::kBeginObject) return Fail(in.WrongTypeError(first, kMapCodec<T>.description));
  auto& map = *static_cast<std::map<std::string, T>*>(value);
  const Codec& element_codec = CodecFor(Tag<T>{});
  while (true) {
    Result<Token> name = in.Next();
    if (!name) return Fail(name.error());
    if (name->kind == TokenKind::kEndObject) return {};
    std::string key;
    in.AppendString(*name, key);
    Result<Token> token = in.Next();
    if (!token) return Fail(token.error());
    T element{};
    if (Result<void> decoded = in.DecodeValue(element_codec, *token, &element); !decoded) return decoded;
    map.insert_or_assign(std::move(key), std::move(element));
  }
}

// Nested records.
template <JsonRecord T>
Result<void> DecodeRecordValue(Decoder& in, const Token& first, void* value) {
  return in.DecodeRecord(T::JsonTable(), first, value);
}
template <JsonRecord T>
Result<void> EncodeRecordValue(Writer& out, const void* value) {
  return EncodeRecord(out, T::JsonTable(), value);
}
inline bool RecordIsEmpty(const void*) { return false; }
inline constexpr const char* kRecordDescription = "an object field";
template <JsonRecord T>
inline constexpr Codec kRecordCodec{kRecordDescription, Codec::OnNull::kKeep, &DecodeRecordValue<T>,
                                    &EncodeRecordValue<T>, &RecordIsEmpty, nullptr};

}  // namespace binding_internal

template <class T>
const Codec& CodecFor(Tag<std::vector<T>>) {
  return binding_internal::kListCodec<T>;
}

template <class T>
const Codec& CodecFor(Tag<std::optional<T>>) {
  return binding_internal::kOptionalCodec<T>;
}

template <class T>
const Codec& CodecFor(Tag<std::map<std::string, T>>) {
  return binding_internal::kMapCodec<T>;
}

template <JsonRecord T>
const Codec& CodecFor(Tag<T>) {
  return binding_internal::kRecordCodec<T>;
}

template <JsonRecord T>
Result<size_t> DecodeFirstValue(std::string_view text, T& out, const DecodeOptions& options) {
  return binding_internal::DecodeFirstRecord(text, T::JsonTable(), &out, options);
}

template <JsonRecord T>
Result<void> Decode(std::string_view text, T& out, const DecodeOptions& options) {
  Result<size_t> end = DecodeFirstValue(text, out, options);
  if (!end) return Fail(end.error());
  return CheckTrailer(text, *end, options.limits);
}

}  // namespace zarn::json
