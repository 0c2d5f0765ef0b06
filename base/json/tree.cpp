/*
 * Builds, copies, compares, destroys, reads and writes JSON trees, keeping pending work in vectors
 * instead of recursing, so deep nesting uses heap rather than call stack. Reading goes from
 * ParseValue to ReadValue, which keeps a stack of OpenContainer objects and hands each finished
 * container to the one around it. Writing goes from ToJson to WriteValue, which keeps a stack of
 * WriteFrame cursors over a tree that must not change meanwhile. Objects are plain vectors of
 * members, so name lookup is a scan except while a large object is being read.
 */
#include "base/json/tree.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "base/json/errors.h"
#include "base/json/number.h"

namespace zarn::json {
namespace {

// Objects up to this size find a repeated name by a linear search; larger
// ones keep an index while they are read.
constexpr size_t kLinearSearchMembers = 16;

bool IsContainer(const Value& value) {
  return value.kind() == Value::Kind::kArray || value.kind() == Value::Kind::kObject;
}

Result<Value> ReadScalar(Reader& reader, const Token& token) {
  switch (token.kind) {
    case TokenKind::kNull:
      return Value();
    case TokenKind::kTrue:
      return Value::FromBool(true);
    case TokenKind::kFalse:
      return Value::FromBool(false);
    case TokenKind::kString:
      return Value::FromString(StringValue(reader.TextOf(token)));
    case TokenKind::kNumber: {
      // A number too large for a double, such as 1e400, yields nothing here and becomes BadNumber
      // at the token's offset. One too small, such as 1e-400, reads as 0.
      std::optional<double> number = ParseDouble(reader.TextOf(token));
      if (!number) return Fail(ErrorAt(BadNumber(), "json: number out of range", token.offset));
      return Value::FromNumber(*number);
    }
    default:
      // Next() never starts a value with a closing token or kEnd.
      return Fail(ErrorAt(InvalidCharacter(), InvalidCharacter().message(), token.offset));
  }
}

// An array or object being read.
class OpenContainer {
 public:
  // Any token kind other than kBeginObject makes an array, so callers must pass one of the two
  // opening kinds.
  explicit OpenContainer(TokenKind begin)
      : value_(begin == TokenKind::kBeginObject ? Value::FromObject({}) : Value::FromArray({})) {}

  // The name waits here until the next Add(). A nested object has its own OpenContainer, so in
  // {"a":{"b":1}} the outer one still holds "a" while the inner one handles "b".
  void SetName(std::string name) { name_ = std::move(name); }

  // Appends an item, or sets the member named by the last SetName(): when
  // the name repeats, the last value wins in the first one's position.
  void Add(Value item) {
    if (Value::Array* items = value_.AsArray()) {
      items->push_back(std::move(item));
      return;
    }
    Value::Object& members = *value_.AsObject();
    if (Value* existing = FindMember(members)) {
      *existing = std::move(item);
      return;
    }
    // Must run before the push_back: name_ is moved away there, and members.size() is still the
    // position the new member will take. An empty index means none has been built yet, so there is
    // nothing to keep up to date.
    if (!index_.empty()) index_.emplace(name_, members.size());
    members.push_back(Member{std::move(name_), std::move(item)});
  }

  // Leaves the container without its content, so it is called once, just before the object is
  // dropped.
  Value Take() { return std::move(value_); }

 private:
  // Returns the member named name_, or nullptr. The pointer holds only until the next push_back,
  // which may move the members. With a limit of 16, the 17th name is still searched linearly; the
  // 18th finds 17 members and builds the index.
  Value* FindMember(Value::Object& members) {
    if (members.size() <= kLinearSearchMembers) {
      for (Member& member : members) {
        if (member.name == name_) return &member.value;
      }
      return nullptr;
    }
    if (index_.empty()) {
      // Indexes the members added so far, once; from then on Add() extends the index. Names are
      // already unique here, so emplace drops none.
      for (size_t i = 0; i < members.size(); ++i) index_.emplace(members[i].name, i);
    }
    auto found = index_.find(name_);
    return found == index_.end() ? nullptr : &members[found->second].value;
  }

  Value value_;
  std::string name_;
  std::unordered_map<std::string, size_t> index_;  // name -> position, for large objects
};

// An array or object being written, with its members in writing order.
struct WriteFrame {
  const Value* value;
  size_t next = 0;
  // Filled for objects and left empty for arrays. The pointers lead into the value being written.
  std::vector<const Member*> sorted_members;
};

WriteFrame BeginContainer(Writer& writer, const Value& value) {
  WriteFrame frame{.value = &value, .next = 0, .sorted_members = {}};
  if (const Value::Object* members = value.AsObject()) {
    frame.sorted_members.reserve(members->size());
    // Sorting pointers leaves the value itself in input order and copies no members.
    for (const Member& member : *members) frame.sorted_members.push_back(&member);
    // std::string compares bytes as unsigned, so "B" < "a" < "ab" < "b" < "é". The stable sort
    // keeps equal names, which FromObject() lets through, in their given order.
    std::stable_sort(frame.sorted_members.begin(), frame.sorted_members.end(),
                     [](const Member* a, const Member* b) { return a->name < b->name; });
    writer.BeginObject();
  } else {
    writer.BeginArray();
  }
  return frame;
}

// Callers sort out containers with IsContainer() first; one passed here would be written as null.
// Of these cases, only a number can fail.
Result<void> WriteScalar(Writer& writer, const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kBool:
      writer.Bool(*value.AsBool());
      return {};
    case Value::Kind::kNumber:
      return writer.Double(*value.AsNumber());
    case Value::Kind::kString:
      writer.String(*value.AsString());
      return {};
    default:
      writer.Null();
      return {};
  }
}

// Both values must be of the same kind, or the string case would dereference null. Numbers follow
// double comparison: NaN differs from itself, while 0 and -0 are equal although they are written
// differently.
bool SameScalar(const Value& a, const Value& b) {
  switch (a.kind()) {
    case Value::Kind::kNull:
      return true;
    case Value::Kind::kBool:
      return a.AsBool() == b.AsBool();
    case Value::Kind::kNumber:
      return a.AsNumber() == b.AsNumber();
    case Value::Kind::kString:
      return *a.AsString() == *b.AsString();
    default:
      return false;
  }
}

}  // namespace

// ---- Value ----

Value::Value(const Value& other) {
  // Each pending pair is a source and the (null) value it is copied into.
  std::vector<std::pair<const Value*, Value*>> pending{{&other, this}};
  while (!pending.empty()) {
    auto [from, to] = pending.back();
    // The pair was copied out above, so removing it and growing the list below cannot disturb
    // `from` and `to`.
    pending.pop_back();
    if (const Array* items = from->AsArray()) {
      // Gives the copy its full size at once, filled with nulls. It is not resized afterwards, so
      // the addresses of its elements stay valid while they wait in `pending`.
      to->data_ = Array(items->size());
      Array& copies = *to->AsArray();
      for (size_t i = 0; i < items->size(); ++i) pending.emplace_back(&(*items)[i], &copies[i]);
    } else if (const Object* members = from->AsObject()) {
      to->data_ = Object(members->size());
      Object& copies = *to->AsObject();
      for (size_t i = 0; i < members->size(); ++i) {
        copies[i].name = (*members)[i].name;
        pending.emplace_back(&(*members)[i].value, &copies[i].value);
      }
    } else {
      // Reached for scalars only, so the variant's own copy never descends into children.
      to->data_ = from->data_;
    }
  }
}

Value::Value() = default;
Value::Value(Value&& other) noexcept = default;
Value& Value::operator=(Value&& other) noexcept = default;

Value& Value::operator=(const Value& other) {
  // The copy is finished before the old content is dropped, so assigning a value from one of its
  // own descendants works, and a copy that throws leaves this value unchanged.
  if (this != &other) *this = Value(other);
  return *this;
}

Value::~Value() {
  if (!IsContainer(*this)) return;
  // Destroy the tree breadth-first from a list rather than by recursion:
  // each value is destroyed only once its children have been taken out.
  std::vector<Value> pending;
  TakeChildren(pending);
  while (!pending.empty()) {
    // Moved to a local first, because TakeChildren() appends to the same list and may reallocate
    // it. The local is destroyed at the end of each round, when its children are already in the
    // list.
    Value value = std::move(pending.back());
    pending.pop_back();
    value.TakeChildren(pending);
  }
}

// Scalars stay behind and die in clear(). Containers that were moved out leave empty vectors, so
// their destructors find no children and the nesting of destructor calls stays bounded.
void Value::TakeChildren(std::vector<Value>& pending) {
  if (Array* items = AsArray()) {
    for (Value& item : *items) {
      if (IsContainer(item)) pending.push_back(std::move(item));
    }
    items->clear();
  } else if (Object* members = AsObject()) {
    for (Member& member : *members) {
      if (IsContainer(member.value)) pending.push_back(std::move(member.value));
    }
    members->clear();
  }
}

// The type assigned to data_ selects the variant's alternative, and kind() is that alternative's
// index. The alternatives must therefore stay in the order of Kind.
Value Value::FromBool(bool value) {
  Value v;
  v.data_ = value;
  return v;
}

Value Value::FromNumber(double value) {
  Value v;
  v.data_ = value;
  return v;
}

Value Value::FromString(std::string value) {
  Value v;
  v.data_ = std::move(value);
  return v;
}

Value Value::FromArray(Array items) {
  Value v;
  v.data_ = std::move(items);
  return v;
}

// Takes the members as given, without looking for repeated names. With duplicates, Find() sees the
// first, while writing puts out all of them.
Value Value::FromObject(Object members) {
  Value v;
  v.data_ = std::move(members);
  return v;
}

std::optional<bool> Value::AsBool() const {
  if (const bool* value = std::get_if<bool>(&data_)) return *value;
  return std::nullopt;
}

std::optional<double> Value::AsNumber() const {
  if (const double* value = std::get_if<double>(&data_)) return *value;
  return std::nullopt;
}

const std::string* Value::AsString() const { return std::get_if<std::string>(&data_); }
const Value::Array* Value::AsArray() const { return std::get_if<Array>(&data_); }
Value::Array* Value::AsArray() { return std::get_if<Array>(&data_); }
const Value::Object* Value::AsObject() const { return std::get_if<Object>(&data_); }
Value::Object* Value::AsObject() { return std::get_if<Object>(&data_); }

const Value* Value::Find(std::string_view name) const {
  const Object* members = AsObject();
  if (!members) return nullptr;
  for (const Member& member : *members) {
    if (member.name == name) return &member.value;
  }
  return nullptr;
}

Value* Value::Find(std::string_view name) {
  // The cast to const picks the other overload; without it this would call itself. Removing const
  // from the result is valid because this object is not const.
  return const_cast<Value*>(static_cast<const Value*>(this)->Find(name));
}

// `name` is moved only when the member is appended, after Find() has used it. Appending may
// reallocate the members, so pointers obtained earlier from Find() may no longer hold.
void Value::Set(std::string name, Value value) {
  Object* members = AsObject();
  if (!members) return;
  if (Value* existing = Find(name)) {
    *existing = std::move(value);
    return;
  }
  members->push_back(Member{std::move(name), std::move(value)});
}

bool operator==(const Value& a, const Value& b) {
  std::vector<std::pair<const Value*, const Value*>> pending{{&a, &b}};
  while (!pending.empty()) {
    auto [left, right] = pending.back();
    pending.pop_back();
    // Equal kinds are what allow the unchecked dereferences of `right` below.
    if (left->kind() != right->kind()) return false;
    if (const Value::Array* items = left->AsArray()) {
      const Value::Array& others = *right->AsArray();
      if (items->size() != others.size()) return false;
      for (size_t i = 0; i < items->size(); ++i) pending.emplace_back(&(*items)[i], &others[i]);
    } else if (const Value::Object* members = left->AsObject()) {
      const Value::Object& others = *right->AsObject();
      if (members->size() != others.size()) return false;
      for (size_t i = 0; i < members->size(); ++i) {
        // Names are compared position by position, so objects with the same members in a different
        // order are unequal.
        if ((*members)[i].name != others[i].name) return false;
        pending.emplace_back(&(*members)[i].value, &others[i].value);
      }
    } else if (!SameScalar(*left, *right)) {
      return false;
    }
  }
  return true;
}

// ---- reading and writing ----

Result<Value> ReadValue(Reader& reader, const Token& first) {
  if (first.kind != TokenKind::kBeginArray && first.kind != TokenKind::kBeginObject) {
    return ReadScalar(reader, first);
  }
  std::vector<OpenContainer> open;  // innermost last
  open.emplace_back(first.kind);
  std::string scratch;
  while (true) {
    // Relies on the reader to match brackets and to alternate names and values; nothing here
    // checks them again.
    Result<Token> token = reader.Next();
    if (!token) return Fail(token.error());
    switch (token->kind) {
      case TokenKind::kEndArray:
      case TokenKind::kEndObject: {
        Value done = open.back().Take();
        open.pop_back();
        // Returns as soon as the outermost container closes, without asking for another token, so
        // whatever follows is left to the caller.
        if (open.empty()) return done;
        // The finished child has been popped, so back() is now its parent. For [1,[2]] the inner
        // array gets 2, closes, and is then added after 1.
        open.back().Add(std::move(done));
        break;
      }
      case TokenKind::kBeginArray:
      case TokenKind::kBeginObject:
        open.emplace_back(token->kind);
        break;
      default: {
        // A name is also a string token, so it must be caught before ReadScalar() would take it
        // for a value.
        if (token->is_key) {
          // The name is copied into its own string because `scratch` is shared by all names of the
          // document.
          open.back().SetName(std::string(StringView(reader.input(), *token, scratch)));
          break;
        }
        Result<Value> scalar = ReadScalar(reader, *token);
        if (!scalar) return scalar;
        open.back().Add(std::move(*scalar));
        break;
      }
    }
  }
}

Result<Value> ParseValue(std::string_view text, const ReaderOptions& options) {
  Reader reader(text, options);
  Result<Token> first = reader.Next();
  if (!first) return Fail(first.error());
  Result<Value> value = ReadValue(reader, *first);
  if (!value) return value;
  // Runs after the whole value has been read; if it fails, that value is discarded and only the
  // error is returned.
  if (Result<void> trailer = CheckTrailer(text, reader.position(), options); !trailer) {
    return Fail(trailer.error());
  }
  return value;
}

Result<void> WriteValue(Writer& writer, const Value& value) {
  if (!IsContainer(value)) return WriteScalar(writer, value);
  std::vector<WriteFrame> open;  // innermost last
  open.push_back(BeginContainer(writer, value));
  while (!open.empty()) {
    WriteFrame& frame = open.back();
    const Value* child = nullptr;
    if (const Value::Array* items = frame.value->AsArray()) {
      // Tested before taking a child, so an empty container closes on its first visit.
      if (frame.next == items->size()) {
        writer.EndArray();
        open.pop_back();
        continue;
      }
      // The cursor moves on before the child is entered, so when the child's frame is popped this
      // one resumes at the next item.
      child = &(*items)[frame.next++];
    } else {
      if (frame.next == frame.sorted_members.size()) {
        writer.EndObject();
        open.pop_back();
        continue;
      }
      const Member* member = frame.sorted_members[frame.next++];
      writer.Key(member->name);
      child = &member->value;
    }
    if (IsContainer(*child)) {
      open.push_back(BeginContainer(writer, *child));  // `frame` is not used after this
    } else if (Result<void> written = WriteScalar(writer, *child); !written) {
      // Stops with the open containers unclosed, so the writer's output is not complete JSON.
      return written;
    }
  }
  return {};
}

Result<std::string> ToJson(const Value& value) {
  std::string text;
  Writer writer(text);
  // On failure the partial text is dropped with the local string, so callers get either the full
  // text or an error.
  if (Result<void> written = WriteValue(writer, value); !written) return Fail(written.error());
  return text;
}

}  // namespace zarn::json
