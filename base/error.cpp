/*
 * Builds error nodes and searches their chains. The builders compose the full text up front and
 * store the causes beside it, so reading a message never walks the chain. What a node lists as a
 * cause decides what Is can find later; text alone carries no identity.
 */
#include "base/error.h"

#include <utility>

namespace zarn {

Error::Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

const std::string& Error::message() const { return node_->message(); }

ErrorNode::ErrorNode(std::string message, std::vector<Error> causes)
    : message_(std::move(message)), causes_(std::move(causes)) {}

ErrorNode::~ErrorNode() = default;

Error NewError(std::string message) { return MakeError<ErrorNode>(std::move(message)); }

Error Wrap(std::string_view step, const Error& cause) {
  std::string text;
  text.reserve(step.size() + 2 + cause.message().size());
  text.append(step).append(": ").append(cause.message());
  return MakeError<ErrorNode>(std::move(text), std::vector<Error>{cause});
}

Error WithDetail(const Error& first, std::string_view detail) {
  std::string text = first.message();
  text.append(": ").append(detail);
  // Only `first` becomes a cause.
  return MakeError<ErrorNode>(std::move(text), std::vector<Error>{first});
}

// Passes on just the text of `detail`, so Is does not find `detail` in the result.
Error WithDetail(const Error& first, const Error& detail) { return WithDetail(first, detail.message()); }

Error WrapWithText(std::string full_text, const Error& cause) {
  return MakeError<ErrorNode>(std::move(full_text), std::vector<Error>{cause});
}

std::optional<Error> Join(std::span<const std::optional<Error>> members) {
  std::vector<Error> present;
  std::string text;
  for (const std::optional<Error>& member : members) {
    if (!member) continue;
    // Tests the members kept so far, not the text, so a first member with an empty message still
    // gets its line feed.
    if (!present.empty()) text.push_back('\n');
    text.append(member->message());
    present.push_back(*member);
  }
  if (present.empty()) return std::nullopt;
  // Even a single member gets a new node around it, so the result matches that member through Is
  // but not through SameAs.
  return MakeError<ErrorNode>(std::move(text), std::move(present));
}

std::optional<Error> Join(std::initializer_list<std::optional<Error>> members) {
  // Naming the span type selects the other overload; the list's array lives until the call
  // returns.
  return Join(std::span<const std::optional<Error>>(members.begin(), members.size()));
}

bool Is(const Error& error, const Error& target) {
  const ErrorNode* wanted = &target.node();
  // Compares addresses, so equal texts in separate nodes do not match.
  auto same = [wanted](const ErrorNode& node) { return &node == wanted; };
  return error_internal::FindFirst(error, same) != nullptr;
}

const Error& Canceled() {
  // Created once and kept, so each call returns the same node and Is can match it.
  static const Error error = NewError("context canceled");
  return error;
}

const Error& DeadlineExceeded() {
  static const Error error = NewError("context deadline exceeded");
  return error;
}

}  // namespace zarn
