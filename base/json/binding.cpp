/*
 * Converts between JSON objects and C++ records, driven by tables instead of code per record. A
 * table entry joins a key to a codec, a set of functions over void pointers, and to a function
 * that finds the member. DecodeRecord matches each name and passes the value's first token to
 * DecodeValue, which settles null before calling the codec. A codec must consume exactly its own
 * value, because the loop then expects the next name or the closing brace. Members are written as
 * they are read, so a failure can leave a record partly filled. Encoding walks the same table in
 * order.
 */
#include "base/json/binding.h"

#include <cstdint>
#include <limits>
#include <utility>

#include "base/json/number.h"
#include "base/text/casefold.h"

namespace zarn::json {
namespace {

// "a string", "an object", ... for messages.
const char* DescribeToken(TokenKind kind) {
  switch (kind) {
    case TokenKind::kBeginObject:
      return "an object";
    case TokenKind::kBeginArray:
      return "an array";
    case TokenKind::kString:
      return "a string";
    case TokenKind::kNumber:
      return "a number";
    case TokenKind::kTrue:
    case TokenKind::kFalse:
      return "a boolean";
    case TokenKind::kNull:
      return "null";
    default:
      return "a token";
  }
}

// The cast is unchecked: a field's codec and its locate function must agree on the member type, or
// the memory is read as the wrong type.
template <class T>
T& As(void* value) {
  return *static_cast<T*>(value);
}

template <class T>
const T& As(const void* value) {
  return *static_cast<const T*>(value);
}

// ---- std::string ----

Result<void> DecodeString(Decoder& in, const Token& first, void* value);
Result<void> EncodeString(Writer& out, const void* value) {
  out.String(As<std::string>(value));
  return {};
}
bool StringIsEmpty(const void* value) { return As<std::string>(value).empty(); }
// Placed between the declaration and the body of DecodeString because each refers to the other:
// the codec holds the function, and the function takes its message text from the codec. The last
// entry, reset, may be null since DecodeValue calls it only under kReset.
constexpr Codec kStringCodec{"a string field", Codec::OnNull::kKeep, &DecodeString, &EncodeString, &StringIsEmpty,
                             nullptr};

Result<void> DecodeString(Decoder& in, const Token& first, void* value) {
  if (first.kind != TokenKind::kString) return Fail(in.WrongTypeError(first, kStringCodec.description));
  std::string& text = As<std::string>(value);
  // AppendString only appends, so a default of "a" and an input of "b" would give "ab" without
  // this.
  text.clear();
  in.AppendString(first, text);
  return {};
}

// ---- bool ----

Result<void> DecodeBool(Decoder& in, const Token& first, void* value);
Result<void> EncodeBool(Writer& out, const void* value) {
  out.Bool(As<bool>(value));
  return {};
}
// false counts as empty, so a kOmitEmpty field is left out when false.
bool BoolIsEmpty(const void* value) { return !As<bool>(value); }
constexpr Codec kBoolCodec{"a boolean field", Codec::OnNull::kKeep, &DecodeBool, &EncodeBool, &BoolIsEmpty, nullptr};

Result<void> DecodeBool(Decoder& in, const Token& first, void* value) {
  if (first.kind != TokenKind::kTrue && first.kind != TokenKind::kFalse) {
    return Fail(in.WrongTypeError(first, kBoolCodec.description));
  }
  As<bool>(value) = first.kind == TokenKind::kTrue;
  return {};
}

// ---- integers ----

// Reads an integer number token into T, which is int32_t, int64_t or uint64_t.
template <class T>
Result<void> DecodeInteger(Decoder& in, const Token& first, const Codec& codec, void* value) {
  if (first.kind != TokenKind::kNumber) return Fail(in.WrongTypeError(first, codec.description));
  std::string_view text = in.reader().TextOf(first);
  // Checked before parsing so that the two failures get different messages: 1.5 is called
  // non-integral, while an integer with too many digits passes here and is reported as out of
  // range.
  if (!IsIntegerText(text)) return Fail(in.BadNumberError(first, codec.description, /*integral=*/false));
  // Unsigned values need their own parser: 9223372036854775808 fits uint64_t but is one more than
  // int64_t can hold.
  if constexpr (std::is_same_v<T, uint64_t>) {
    std::optional<uint64_t> number = ParseUint64(text);
    if (!number) return Fail(in.BadNumberError(first, codec.description, /*integral=*/true));
    As<T>(value) = *number;
  } else {
    std::optional<int64_t> number = ParseInt64(text);
    // The narrower type is checked after parsing as 64 bits: 2147483648 parses but is refused for
    // int32_t. For int64_t itself the bounds exclude nothing.
    if (!number || *number < std::numeric_limits<T>::min() || *number > std::numeric_limits<T>::max()) {
      return Fail(in.BadNumberError(first, codec.description, /*integral=*/true));
    }
    As<T>(value) = static_cast<T>(*number);
  }
  return {};
}

template <class T>
bool IntegerIsEmpty(const void* value) {
  return As<T>(value) == 0;
}

Result<void> DecodeInt32(Decoder& in, const Token& first, void* value);
Result<void> EncodeInt32(Writer& out, const void* value) {
  out.Int(As<int32_t>(value));
  return {};
}
constexpr Codec kInt32Codec{"a 32-bit integer field", Codec::OnNull::kKeep, &DecodeInt32, &EncodeInt32,
                            &IntegerIsEmpty<int32_t>, nullptr};
Result<void> DecodeInt32(Decoder& in, const Token& first, void* value) {
  // Supplies the type and the codec that the shared template needs, while keeping the plain
  // signature the codec table stores.
  return DecodeInteger<int32_t>(in, first, kInt32Codec, value);
}

Result<void> DecodeInt64(Decoder& in, const Token& first, void* value);
Result<void> EncodeInt64(Writer& out, const void* value) {
  out.Int(As<int64_t>(value));
  return {};
}
constexpr Codec kInt64Codec{"a 64-bit integer field", Codec::OnNull::kKeep, &DecodeInt64, &EncodeInt64,
                            &IntegerIsEmpty<int64_t>, nullptr};
Result<void> DecodeInt64(Decoder& in, const Token& first, void* value) {
  return DecodeInteger<int64_t>(in, first, kInt64Codec, value);
}

Result<void> DecodeUint64(Decoder& in, const Token& first, void* value);
Result<void> EncodeUint64(Writer& out, const void* value) {
  out.Uint(As<uint64_t>(value));
  return {};
}
constexpr Codec kUint64Codec{"an unsigned 64-bit integer field", Codec::OnNull::kKeep, &DecodeUint64, &EncodeUint64,
                             &IntegerIsEmpty<uint64_t>, nullptr};
Result<void> DecodeUint64(Decoder& in, const Token& first, void* value) {
  return DecodeInteger<uint64_t>(in, first, kUint64Codec, value);
}

// ---- double ----

Result<void> DecodeDouble(Decoder& in, const Token& first, void* value);
// Passes on the writer's own result, so a value the writer refuses fails the whole record.
Result<void> EncodeDouble(Writer& out, const void* value) { return out.Double(As<double>(value)); }
// Negative zero compares equal to zero, so it counts as empty as well.
bool DoubleIsEmpty(const void* value) { return As<double>(value) == 0; }
constexpr Codec kDoubleCodec{"a floating-point field", Codec::OnNull::kKeep, &DecodeDouble, &EncodeDouble,
                             &DoubleIsEmpty, nullptr};

Result<void> DecodeDouble(Decoder& in, const Token& first, void* value) {
  if (first.kind != TokenKind::kNumber) return Fail(in.WrongTypeError(first, kDoubleCodec.description));
  std::optional<double> number = ParseDouble(in.reader().TextOf(first));
  // A fraction is fine here, so the flag is true to select the "out of range" wording.
  if (!number) return Fail(in.BadNumberError(first, kDoubleCodec.description, /*integral=*/true));
  As<double>(value) = *number;
  return {};
}

// ---- RawValue: null is kept as the text "null" ----

Result<void> DecodeRaw(Decoder& in, const Token& first, void* value) {
  // The first token has already been read. SkipRest moves past the remainder of the value, and the
  // span it returns covers the source text to copy.
  Result<Span> span = in.reader().SkipRest(first);
  if (!span) return Fail(span.error());
  As<RawValue>(value).text = std::string(in.reader().TextOf(*span));
  return {};
}
Result<void> EncodeRaw(Writer& out, const void* value) { return out.Raw(As<RawValue>(value).text); }
bool RawIsEmpty(const void* value) { return As<RawValue>(value).empty(); }
// kDecode sends null to DecodeRaw like other values; kKeep would leave the old text in place and
// lose the fact that null was given.
constexpr Codec kRawCodec{"a raw field", Codec::OnNull::kDecode, &DecodeRaw, &EncodeRaw, &RawIsEmpty, nullptr};

// ---- Value: null reads as a null value ----

Result<void> DecodeTree(Decoder& in, const Token& first, void* value) {
  Result<Value> tree = ReadValue(in.reader(), first);
  if (!tree) return Fail(tree.error());
  // Assigned only after the whole tree was read, so a failure inside it leaves the old value
  // untouched.
  As<Value>(value) = std::move(*tree);
  return {};
}
Result<void> EncodeTree(Writer& out, const void* value) { return WriteValue(out, As<Value>(value)); }
// Only null is empty: a tree holding false, 0 or "" is still written under kOmitEmpty.
bool TreeIsEmpty(const void* value) { return As<Value>(value).is_null(); }
constexpr Codec kTreeCodec{"a generic field", Codec::OnNull::kDecode, &DecodeTree, &EncodeTree, &TreeIsEmpty,
                           nullptr};

}  // namespace

// The empty-handed Tag argument only selects an overload by type at compile time. The codecs have
// static storage, so the references stay valid for the life of the program.
const Codec& CodecFor(Tag<std::string>) { return kStringCodec; }
const Codec& CodecFor(Tag<bool>) { return kBoolCodec; }
const Codec& CodecFor(Tag<int32_t>) { return kInt32Codec; }
const Codec& CodecFor(Tag<int64_t>) { return kInt64Codec; }
const Codec& CodecFor(Tag<uint64_t>) { return kUint64Codec; }
const Codec& CodecFor(Tag<double>) { return kDoubleCodec; }
const Codec& CodecFor(Tag<RawValue>) { return kRawCodec; }
const Codec& CodecFor(Tag<Value>) { return kTreeCodec; }

// ---- tables ----

RecordTable::RecordTable(std::vector<FieldDescriptor> fields) : fields_(std::move(fields)) {}

const FieldDescriptor* RecordTable::Match(std::string_view name) const {
  // An exact match anywhere in the table beats a case-insensitive one: with keys "ID" and "id",
  // the name "id" finds the second. In the folded pass the first entry in table order wins. The
  // result points into this table and is valid only as long as it.
  for (const FieldDescriptor& field : fields_) {
    if (field.key == name) return &field;
  }
  for (const FieldDescriptor& field : fields_) {
    if (EqualFold(field.key, name)) return &field;
  }
  return nullptr;
}

// ---- Decoder ----

Result<void> Decoder::DecodeValue(const Codec& codec, const Token& first, void* value) {
  if (first.kind == TokenKind::kNull) {
    switch (codec.on_null) {
      // The member keeps what it held, so a default set before decoding survives an explicit null.
      case Codec::OnNull::kKeep:
        return {};
      case Codec::OnNull::kReset:
        codec.reset(value);
        return {};
      case Codec::OnNull::kDecode:
        // Leaves the switch only, so the codec below sees the null token.
        break;
    }
  }
  return codec.decode(*this, first, value);
}

Result<void> Decoder::DecodeRecord(const RecordTable& table, const Token& first, void* record) {
  // Nested records come through here too, with their opening token already read by the caller.
  if (first.kind != TokenKind::kBeginObject) {
    return Fail(WrongTypeError(first, binding_internal::kRecordDescription));
  }
  while (true) {
    Result<Token> name = Next();
    if (!name) return Fail(name.error());
    if (name->kind == TokenKind::kEndObject) return {};
    // scratch_ is passed again for each name, so the view is used at once and only the field
    // pointer is kept.
    const FieldDescriptor* field = table.Match(StringView(reader_.input(), *name, scratch_));
    Result<Token> value = Next();
    if (!value) return Fail(value.error());

    if (field == nullptr) {
      if (mode_ == Mode::kStrict) {
        std::string what = "json: unknown field";
        // The path is that of the enclosing record, for example "a.b"; at the top level it is
        // empty and the phrase is left out.
        if (!path_.empty()) what += " in \"" + Path() + "\"";
        return Fail(ErrorAt(UnknownField(), what, name->offset));
      }
      // The whole value must be consumed, nested objects and arrays included, or its contents
      // would be taken for names of this record.
      if (Result<Span> skipped = reader_.SkipRest(*value); !skipped) return Fail(skipped.error());
      continue;
    }

    // Errors raised inside the value read path_ to name the field, so the key is on it only during
    // decoding. It is the table's spelling, not the input's. Repeated names are not tracked: each
    // is decoded into the same member, so for a plain number the last one that is not null wins.
    path_.push_back(field->key);
    Result<void> decoded = DecodeValue(*field->codec, *value, field->locate(record));
    path_.pop_back();
    if (!decoded) return decoded;
  }
}

void Decoder::AppendString(const Token& token, std::string& out) const {
  std::string_view text = reader_.TextOf(token);
  if (!token.has_escapes) {
    // The token text includes its quotes: for "abc" it is five characters long, and three are
    // taken from position 1.
    out.append(text.substr(1, text.size() - 2));
    return;
  }
  AppendStringValue(text, out);
}

std::string Decoder::Path() const {
  std::string path;
  for (std::string_view key : path_) {
    if (!path.empty()) path.push_back('.');
    path.append(key);
  }
  return path;
}

// For a string given to a boolean member b of a, the text reads: json: cannot decode a string into
// a boolean field "a.b".
Error Decoder::WrongTypeError(const Token& first, const char* description) const {
  std::string what = "json: cannot decode ";
  what.append(DescribeToken(first.kind)).append(" into ").append(description);
  if (!path_.empty()) what.append(" \"").append(Path()).append("\"");
  return ErrorAt(WrongType(), what, first.offset);
}

Error Decoder::BadNumberError(const Token& first, const char* description, bool integral) const {
  std::string what = integral ? "json: number out of range for " : "json: cannot decode a non-integral number into ";
  what.append(description);
  if (!path_.empty()) what.append(" \"").append(Path()).append("\"");
  return ErrorAt(BadNumber(), what, first.offset);
}

// ---- entry points ----

namespace binding_internal {

Result<size_t> DecodeFirstRecord(std::string_view text, const RecordTable& table, void* record,
                                 const DecodeOptions& options) {
  Reader reader(text, options.limits);
  Result<Token> first = reader.Next();
  if (!first) return Fail(first.error());
  // Checked here so that the outermost value gets its own wording; DecodeRecord's similar check
  // then matters for nested records.
  if (first->kind != TokenKind::kBeginObject) {
    std::string what = "json: cannot decode ";
    what.append(DescribeToken(first->kind)).append(" into a record");
    return Fail(ErrorAt(WrongType(), what, first->offset));
  }
  Decoder decoder(reader, options.mode);
  if (Result<void> decoded = decoder.DecodeRecord(table, *first, record); !decoded) return Fail(decoded.error());
  // The position reached after the closing brace. Text beyond it is not examined, so a caller that
  // allows only one record must check the rest.
  return reader.position();
}

Result<void> EncodeRecord(Writer& out, const RecordTable& table, const void* record) {
  out.BeginObject();
  for (const FieldDescriptor& field : table.fields()) {
    // locate takes a mutable pointer, so const is cast away for the call and put back on the
    // result; the member is only read.
    const void* member = field.locate(const_cast<void*>(record));
    // Decided before the key is written, since a key without a value would spoil the object.
    if (field.option == FieldOption::kOmitEmpty && field.codec->is_empty(member)) continue;
    out.Key(field.key);
    // A failure returns with the object still open, so the output so far is not complete JSON.
    if (Result<void> written = field.codec->encode(out, member); !written) return written;
  }
  out.EndObject();
  return {};
}

}  // namespace binding_internal
}  // namespace zarn::json
