/*
 * Settles a HypervisorError's text and chain once, when it is built: NewError passes its arguments
 * to the constructor, which hands both results to the ErrorNode base and keeps the four fields.
 * FindHypervisorError gets the typed node back out of a chain.
 */
#include "agent/hypervisor/hypervisor_error.h"

#include <utility>
#include <vector>

namespace zarn::hypervisor {
namespace {

std::string ErrorText(const Error& kind, const std::string& message, const std::optional<Error>& cause) {
  if (!message.empty()) return message;
  if (cause) return cause->message();
  return kind.message();
}

// The chain below the value: its kind, then its cause.
std::vector<Error> ChainBelow(const Error& kind, const std::optional<Error>& cause) {
  std::vector<Error> below{kind};
  if (cause) below.push_back(*cause);
  return below;
}

}  // namespace

const Error& ErrNotFound() {
  // Built on the first call and then shared, so each caller gets the same value. Comparison by
  // identity depends on this.
  static const Error kind = zarn::NewError("resource not found");
  return kind;
}

const Error& ErrConflict() {
  static const Error kind = zarn::NewError("resource conflict");
  return kind;
}

const Error& ErrInvalidRequest() {
  static const Error kind = zarn::NewError("invalid hypervisor request");
  return kind;
}

const Error& ErrUnavailable() {
  static const Error kind = zarn::NewError("hypervisor is unavailable");
  return kind;
}

const Error& ErrUnsupported() {
  static const Error kind = zarn::NewError("operation is not supported by this backend");
  return kind;
}

// The base is initialised before the members, so ErrorText and ChainBelow read kind, message and
// cause before the moves below empty them.
HypervisorError::HypervisorError(Error kind, std::string code, std::string message, std::optional<Error> cause)
    : ErrorNode(ErrorText(kind, message, cause), ChainBelow(kind, cause)),
      kind_(std::move(kind)),
      code_(std::move(code)),
      message_(std::move(message)),
      cause_(std::move(cause)) {}

Error NewError(const Error& kind, std::string code, std::string message, std::optional<Error> cause) {
  return MakeError<HypervisorError>(kind, std::move(code), std::move(message), std::move(cause));
}

const HypervisorError* FindHypervisorError(const Error& error) { return FindNode<HypervisorError>(error); }

}  // namespace zarn::hypervisor
