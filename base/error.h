// Errors are values. An `Error` is an immutable, cheaply copied handle to a
// node in a chain: each node has its full text and zero or more causes.
//
//   NewError("operation not found")          a fixed text; keep it in a
//                                             constant and test by identity
//   Wrap("open journal", cause)               "open journal: <cause>"
//   WithDetail(kNonceStoreUnavailable, err)   "<first>: <detail>", is <first>
//   Join({a, b})                              "<a>\n<b>", is a and is b
//
// `Is` walks the chain depth first (members of a join in order) comparing node
// identity, so two errors with the same text are still different errors.
// `FindNode<T>` returns the first node of a given type. Node types answer
// the optional questions below (public code and message, failure semantics,
// execution fence); `FindAnswer` asks them along the chain.
//
// Errors never cross module boundaries as exceptions: functions return
// `Result<T>` (std::expected<T, Error>, marked [[nodiscard]]: a result is
// handled, or dropped with `(void)` and a comment saying why that is right).
#pragma once

#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace zarn {

class ErrorNode;

class Error {
 public:
  explicit Error(std::shared_ptr<const ErrorNode> node);

  // The full text, causes included.
  const std::string& message() const;
  const ErrorNode& node() const { return *node_; }

  // True when both handles name the same node.
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

// Whether a failed mutation may have changed anything, and whether the same
// request may be sent again under a new operation id.
struct FailureSemantics {
  bool effect_may_have_applied = true;
  bool safe_to_resubmit = false;

  friend bool operator==(const FailureSemantics&, const FailureSemantics&) = default;
};

// One node of an error chain. Subclass it for typed errors; the constructor
// takes the node's full text and its causes (what the node wraps).
class ErrorNode {
 public:
  explicit ErrorNode(std::string message, std::vector<Error> causes = {});
  virtual ~ErrorNode();

  ErrorNode(const ErrorNode&) = delete;
  ErrorNode& operator=(const ErrorNode&) = delete;

  const std::string& message() const { return message_; }
  std::span<const Error> causes() const { return causes_; }

  // Optional answers. std::nullopt means "this node does not answer".
  virtual std::optional<std::string> PublicCode() const { return std::nullopt; }
  virtual std::optional<std::string> PublicMessage() const { return std::nullopt; }
  virtual std::optional<FailureSemantics> Semantics() const { return std::nullopt; }
  virtual std::optional<bool> RequiresExecutionFence() const { return std::nullopt; }

 private:
  std::string message_;
  std::vector<Error> causes_;
};

// std::expected<T, Error> that may not be dropped silently (an alias cannot
// carry [[nodiscard]], so it is a class with all of std::expected's
// constructors).
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
};

// Shorthand for returning a failure: `return Fail(Wrap("step", err));`
inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }

// A plain error with a fixed text and no cause.
Error NewError(std::string message);

// Builds a typed node: `MakeError<HypervisorError>(kind, code, ...)`.
template <class Node, class... Args>
Error MakeError(Args&&... args) {
  return Error(std::make_shared<const Node>(std::forward<Args>(args)...));
}

// "step: cause" — the failure of `step`, caused by `cause`.
Error Wrap(std::string_view step, const Error& cause);

// "first: detail" — is `first`; `detail` only adds text (a "%w: %v" form).
Error WithDetail(const Error& first, std::string_view detail);
Error WithDetail(const Error& first, const Error& detail);

// An error with an arbitrary full text whose chain continues with `cause`,
// for formats where the cause's text is not simply appended.
Error WrapWithText(std::string full_text, const Error& cause);

// Joins the present members in order; their texts are joined by line feeds.
// Returns std::nullopt when no member is present.
std::optional<Error> Join(std::span<const std::optional<Error>> members);
std::optional<Error> Join(std::initializer_list<std::optional<Error>> members);

// True when `target`'s node appears anywhere in `error`'s chain.
bool Is(const Error& error, const Error& target);

// The first node (depth first) of dynamic type T, or nullptr.
template <class T>
const T* FindNode(const Error& error);

// The first answer (depth first) that `ask` gives for a node, or nullopt.
// `ask` takes a const ErrorNode& and returns a std::optional<...>.
template <class Ask>
auto FindAnswer(const Error& error, Ask&& ask) -> decltype(ask(error.node()));

// The two fixed errors of an ended context.
const Error& Canceled();          // "context canceled"
const Error& DeadlineExceeded();  // "context deadline exceeded"

// ---- implementation of the templates ----

namespace error_internal {
template <class Visit>
const ErrorNode* FindFirst(const Error& error, Visit& visit) {
  const ErrorNode& node = error.node();
  if (visit(node)) return &node;
  for (const Error& cause : node.causes()) {
    if (const ErrorNode* found = FindFirst(cause, visit)) return found;
  }
  return nullptr;
}
}  // namespace error_internal

template <class T>
const T* FindNode(const Error& error) {
  auto is_t = [](const ErrorNode& node) {
    if constexpr (std::is_base_of_v<T, ErrorNode>) {
      return true;  // every node is a T
    } else {
      return dynamic_cast<const T*>(&node) != nullptr;
    }
  };
  return static_cast<const T*>(error_internal::FindFirst(error, is_t));
}

template <class Ask>
auto FindAnswer(const Error& error, Ask&& ask) -> decltype(ask(error.node())) {
  decltype(ask(error.node())) answer;
  auto answers = [&](const ErrorNode& node) {
    answer = ask(node);
    return answer.has_value();
  };
  error_internal::FindFirst(error, answers);
  return answer;
}

}  // namespace zarn
