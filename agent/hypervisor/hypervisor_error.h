// The hypervisor backend's error value and its five kinds.
//
// Every failure the backend reports with a public code is a HypervisorError
// node: a kind (one of the five fixed errors below, compared by identity),
// a public code in lower snake case, a public message (may be empty) and an
// optional cause.
//
//   return Fail(NewError(ErrNotFound(), "vm_not_found", "virtual machine was not found", cause));
//   if (Is(err, ErrNotFound())) ...                 // kind anywhere in the chain
//
// Contract:
//   - Text: the message when it is not empty, else the cause's text when
//     there is a cause, else the kind's text.
//   - The chain continues with the kind and then the cause, so `Is(err, K)`
//     holds when this value or any error below it has kind K, and an error
//     with the same text as a kind is never that kind.
//   - Answers PublicCode (the code) and PublicMessage (the message, also
//     when empty); no other question, so the journal applies its defaults
//     for failure semantics and the execution fence.
//   - Immutable once built; share freely between threads.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace zarn::hypervisor {

// The plain constructor stays visible beside the four-field one below.
using zarn::NewError;

// The five kinds, one fixed error value each.
const Error& ErrNotFound();        // "resource not found"
const Error& ErrConflict();        // "resource conflict"
const Error& ErrInvalidRequest();  // "invalid hypervisor request"
const Error& ErrUnavailable();     // "hypervisor is unavailable"
const Error& ErrUnsupported();     // "operation is not supported by this backend"

class HypervisorError : public ErrorNode {
 public:
  HypervisorError(Error kind, std::string code, std::string message, std::optional<Error> cause);

  const Error& kind() const { return kind_; }
  const std::string& code() const { return code_; }
  const std::string& public_message() const { return message_; }
  const std::optional<Error>& cause() const { return cause_; }

  std::optional<std::string> PublicCode() const override { return code_; }
  std::optional<std::string> PublicMessage() const override { return message_; }

 private:
  Error kind_;
  std::string code_;
  std::string message_;
  std::optional<Error> cause_;
};

// A new HypervisorError. `kind` must be one of the five kinds.
Error NewError(const Error& kind, std::string code, std::string message, std::optional<Error> cause = std::nullopt);

// The first HypervisorError in `error`'s chain, or nullptr.
const HypervisorError* FindHypervisorError(const Error& error);

}  // namespace zarn::hypervisor
