// What passes between the agent and an isolated mutation worker, and the
// files that outlive both processes.
//
// A worker is a short-lived child of the agent's own executable that runs
// exactly one mutation. The agent writes a `Request` to its standard input
// and, before the child starts, publishes a `RequestIdentity`
// ("request-identity.json") in the operation worker directory. The child
// publishes its `Response`, the receipt ("completion.json"), once the
// operation is final:
//
//   <state dir>/<operation id>/request-identity.json   agent, mode 0600
//   <state dir>/<operation id>/journal.db              child (worker journal)
//   <state dir>/<operation id>/completion.json         child, mode 0600
//
// Files are published through a temporary name and a hard link that never
// replaces an existing file; they are read back bounded and strictly. A
// reader that gets InvalidWorkerReceipt() or InvalidRecoveryIdentity()
// (directly or inside a chain) knows the file holds no valid record; any
// other error is a failure to read it.
//
// A failure of an isolated mutation reaches the journal as a `WorkerError`,
// the only error that may ask for an execution fence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent/auth/actor.h"
#include "base/error.h"
#include "base/json/binding.h"

namespace zarn::worker {

inline constexpr int64_t kProtocolVersion = 1;

// Size limits.
inline constexpr size_t kMaxRequestBytes = 2'097'152;   // encoded request, and its body
inline constexpr size_t kMaxIdentityBytes = 4096;
inline constexpr size_t kMaxReceiptBytes = 2'097'152;
inline constexpr size_t kMaxErrorCodeBytes = 64;
inline constexpr size_t kMaxErrorMessageBytes = 1024;
inline constexpr size_t kMaxReceiptResultBytes = 1'048'576;

// File names inside an operation worker directory.
inline constexpr std::string_view kIdentityFileName = "request-identity.json";
inline constexpr std::string_view kReceiptFileName = "completion.json";
inline constexpr std::string_view kWorkerJournalFileName = "journal.db";

inline constexpr std::string_view kStatusSucceeded = "succeeded";
inline constexpr std::string_view kStatusFailed = "failed";

// ---- fixed errors ----

// "invalid worker receipt": the receipt file holds no valid receipt.
const Error& InvalidWorkerReceipt();
// "invalid worker recovery identity": the identity file (or the identity
// record) is not valid.
const Error& InvalidRecoveryIdentity();
// "invalid worker request identity"
const Error& InvalidRequestIdentity();
// "worker request must be a mutation"
const Error& RequestNotMutation();
// "invalid worker request target"
const Error& InvalidRequestTarget();
// "worker actor operation ID does not match request"
const Error& ActorOperationMismatch();
// "worker request fingerprint does not match target and body"
const Error& FingerprintMismatch();
// "worker recovery identity must describe a mutation"
const Error& IdentityNotMutation();
// "invalid worker response identity"
const Error& InvalidResponseIdentity();
// "worker response is not terminal"
const Error& ResponseNotTerminal();
// "worker response result is invalid JSON"
const Error& ResponseResultInvalid();
// "successful worker response contains failure semantics"
const Error& SuccessWithFailureSemantics();
// "failed worker response is incomplete"
const Error& FailedResponseIncomplete();
// "ambiguous worker response cannot be resubmitted"
const Error& AmbiguousResponse();
// "encode bounded worker receipt"
const Error& EncodeBoundedReceipt();

// ---- records ----

// The worker request, written to the child's standard input.
struct Request {
  int64_t version = kProtocolVersion;
  std::string method;
  std::string request_target;  // canonical form (wire::RequestTarget)
  std::string body;
  auth::Actor actor;
  std::string operation_id;
  std::string fingerprint;

  // Checks in order: version, id, fingerprint pattern and body size
  // (InvalidRequestIdentity()); the method is PUT, POST, PATCH or DELETE
  // exactly (RequestNotMutation()); the target (ValidateRequestTarget); the
  // actor ("invalid worker actor: <cause>"); the actor's operation id is the
  // request's (ActorOperationMismatch()); the fingerprint is that of method,
  // target and body (FingerprintMismatch()).
  Result<void> Validate() const;

  static const json::Table<Request>& JsonTable();
  friend bool operator==(const Request&, const Request&) = default;
};

// The worker recovery identity: which request an operation worker
// directory belongs to.
struct RequestIdentity {
  int64_t version = kProtocolVersion;
  std::string operation_id;
  int64_t actor_user_id = 0;
  std::string method;
  std::string request_target;
  std::string body_sha256;
  std::string fingerprint;
  std::string integrity_sha256;

  // Checks in order: version, patterns and actor_user_id >= 0, then the
  // integrity digest (both InvalidRecoveryIdentity()); the method
  // (IdentityNotMutation()); the target (InvalidRequestTarget()).
  Result<void> Validate() const;

  static const json::Table<RequestIdentity>& JsonTable();
  friend bool operator==(const RequestIdentity&, const RequestIdentity&) = default;
};

// The isolated worker receipt.
struct Response {
  int64_t version = kProtocolVersion;
  std::string operation_id;
  std::string fingerprint;
  std::string status;    // "succeeded" or "failed"
  json::RawValue result;  // omitted when empty
  std::string error_code;
  std::string error_message;
  bool effect_may_have_applied = false;
  bool safe_to_resubmit = false;

  // Checks in order: InvalidResponseIdentity(), ResponseNotTerminal(),
  // ResponseResultInvalid(), then for "succeeded"
  // SuccessWithFailureSemantics(), for "failed" FailedResponseIncomplete()
  // (code 1 to 64 bytes, message at most 1024) and AmbiguousResponse().
  Result<void> Validate() const;

  static const json::Table<Response>& JsonTable();
  friend bool operator==(const Response&, const Response&) = default;
};

// ---- the worker error ----

// The failure of an isolated mutation. Its text is its message, or
// "isolated mutation failed" when that is empty. It answers all four
// failure questions; it is the only error that answers
// RequiresExecutionFence.
class WorkerError : public ErrorNode {
 public:
  WorkerError(std::string code, std::string message, bool effect_may_have_applied, bool resubmit_allowed,
              bool execution_fenced, std::string result);

  const std::string& code() const { return code_; }
  const std::string& public_message() const { return public_message_; }
  bool effect_may_have_applied() const { return effect_may_have_applied_; }
  bool resubmit_allowed() const { return resubmit_allowed_; }
  bool execution_fenced() const { return execution_fenced_; }
  const std::string& result() const { return result_; }

  std::optional<std::string> PublicCode() const override { return code_; }
  std::optional<std::string> PublicMessage() const override { return public_message_; }
  std::optional<FailureSemantics> Semantics() const override;
  std::optional<bool> RequiresExecutionFence() const override { return execution_fenced_; }

 private:
  std::string code_;
  std::string public_message_;
  bool effect_may_have_applied_;
  bool resubmit_allowed_;
  bool execution_fenced_;
  std::string result_;
};

// "worker_start_failed": not applied, resubmission allowed.
Error WorkerStartFailedError();
// "worker_reap_unconfirmed": may have applied, execution fenced.
Error WorkerReapUnconfirmedError();

// ---- functions ----

// Lower-case hex SHA-256 of the upper-cased method, "\n", the target, "\n"
// and the body; the journal's request fingerprint.
std::string Fingerprint(std::string_view method, std::string_view request_target, std::string_view body);

bool ValidWorkerOperationID(std::string_view id);
bool ValidDigest(std::string_view text);

// An origin-form target ("/path?query") with well-formed escapes in the
// path, no control bytes, a decoded path under "/v1/", and none of NUL, CR,
// LF, "\", "#" or space; else InvalidRequestTarget().
Result<void> ValidateRequestTarget(std::string_view target);

// The integrity digest of an identity over its other seven fields.
std::string RequestIdentityDigest(const RequestIdentity& identity);

// Validates the request and builds its identity (digest computed last),
// returning it only when it validates.
Result<RequestIdentity> RequestIdentityFromRequest(const Request& request);

// The receipt of an operation whose outcome is unknown:
// "result_unconfirmed", effect possibly applied, not safe to resubmit.
Response UnconfirmedResponse(std::string_view operation_id, std::string_view fingerprint);

// What the mutation returns for a receipt: its result bytes ("" for none)
// and, for a failed receipt, a WorkerError carrying the result too. An
// invalid receipt gives its validation failure and no result.
struct MutationOutcome {
  std::string result;
  std::optional<Error> failure;
};
MutationOutcome ResultOf(const Response& receipt);

// Cuts `text` to at most 1024 bytes, at the end of the last whole UTF-8
// character that fits, so the cut text stays valid UTF-8.
std::string BoundedWorkerText(std::string_view text);
// The result when it has at most 1,048,576 bytes, else "" (left out).
std::string BoundedWorkerResult(std::string_view result);

// ---- files ----

// Publishes the identity as `path`; its directory must exist. Validation
// failures come back unchanged; an encoding over 4096 bytes gives
// InvalidRecoveryIdentity(); an existing file is never replaced.
Result<void> WriteRequestIdentity(const std::string& path, const RequestIdentity& identity);
// Publishes the receipt as `path`, creating its directory (and parents)
// with mode 0700 when missing. An encoding over 2,097,152 bytes gives
// EncodeBoundedReceipt(); an existing file is never replaced.
Result<void> WriteReceipt(const std::string& path, const Response& receipt);

// Reads a file back, bounded and strictly (see the file comment). Open and
// read failures come back unchanged, so a missing file can be told apart.
Result<RequestIdentity> ReadRequestIdentity(const std::string& path);
Result<Response> ReadReceipt(const std::string& path);

// The trusted-file rule: `path` itself (a final symbolic link not followed)
// is trusted when it is not a link, is a directory exactly when
// `want_directory` (else a regular file), is neither group- nor
// other-writable and belongs to the effective user. A failure to look at it
// (a missing path too) is the error.
Result<bool> TrustedWorkerPath(const std::string& path, bool want_directory);

// A trusted, valid receipt at `path` whose operation id is `operation_id`,
// or std::nullopt when the file is missing, untrusted, invalid or another
// operation's. Other failures are returned.
Result<std::optional<Response>> ReadTrustedReceipt(const std::string& path, std::string_view operation_id);

// Encodes a record compactly (no trailing line feed).
Result<std::string> EncodeRequest(const Request& request);
Result<std::string> EncodeResponse(const Response& receipt);

}  // namespace zarn::worker
