/*
 * Builds, checks, stores and reads back the records that tie a mutation to its isolated worker,
 * and turns a receipt into the mutation's outcome. A request is validated and reduced to an
 * identity, which is published as a file before it can be read again; a receipt is published the
 * same way. Both file types are read through one bounded, strict reader that ends in the record's
 * own validation, so the writers and the readers apply the same rules. Failures are shared error
 * objects that callers compare against, which keeps a file with bad contents apart from a file
 * that could not be read.
 */
#include "agent/worker/protocol.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <re2/re2.h>

#include "agent/operation/operation_spec.h"
#include "base/crypto/sha256.h"
#include "base/files/files.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "wire/request.h"
#include "wire/signing.h"

namespace zarn::worker {
// Built on first use and shared by each later call. ReadTrustedReceipt matches it with Is() to
// tell bad contents from a failed read, so returning a different error for bad contents would
// change what that function gives back.
const Error& InvalidWorkerReceipt() {
  static const Error error = NewError("invalid worker receipt");
  return error;
}

const Error& InvalidRecoveryIdentity() {
  static const Error error = NewError("invalid worker recovery identity");
  return error;
}

const Error& InvalidRequestIdentity() {
  static const Error error = NewError("invalid worker request identity");
  return error;
}

const Error& RequestNotMutation() {
  static const Error error = NewError("worker request must be a mutation");
  return error;
}

const Error& InvalidRequestTarget() {
  static const Error error = NewError("invalid worker request target");
  return error;
}

const Error& ActorOperationMismatch() {
  static const Error error = NewError("worker actor operation ID does not match request");
  return error;
}

const Error& FingerprintMismatch() {
  static const Error error = NewError("worker request fingerprint does not match target and body");
  return error;
}

const Error& IdentityNotMutation() {
  static const Error error = NewError("worker recovery identity must describe a mutation");
  return error;
}

const Error& InvalidResponseIdentity() {
  static const Error error = NewError("invalid worker response identity");
  return error;
}

const Error& ResponseNotTerminal() {
  static const Error error = NewError("worker response is not terminal");
  return error;
}

const Error& ResponseResultInvalid() {
  static const Error error = NewError("worker response result is invalid JSON");
  return error;
}

const Error& SuccessWithFailureSemantics() {
  static const Error error = NewError("successful worker response contains failure semantics");
  return error;
}

const Error& FailedResponseIncomplete() {
  static const Error error = NewError("failed worker response is incomplete");
  return error;
}

const Error& AmbiguousResponse() {
  static const Error error = NewError("ambiguous worker response cannot be resubmitted");
  return error;
}

const Error& EncodeBoundedReceipt() {
  static const Error error = NewError("encode bounded worker receipt");
  return error;
}

namespace {

// Allocated once and never freed, so the pattern stays usable even while static objects are
// destroyed at exit. The set has no "/" or ".", so an accepted id cannot be more than one path
// component.
const RE2& OperationIDPattern() {
  static const RE2* const pattern = new RE2("^[A-Za-z0-9_-]{8,80}$");
  return *pattern;
}

// Only lower case is accepted, so a digest has one spelling and the string comparisons in the
// Validate methods are enough.
const RE2& DigestPattern() {
  static const RE2* const pattern = new RE2("^[0-9a-f]{64}$");
  return *pattern;
}

// The comparison is case-sensitive: "POST" passes, "post" and "GET" do not.
bool MutationMethod(std::string_view method) {
  return method == "PUT" || method == "POST" || method == "PATCH" || method == "DELETE";
}

// True when `text` is exactly one JSON value (white space around allowed).
bool ValidJsonValue(std::string_view text) {
  // The compacted text is thrown away; only whether the parser accepted the input matters here.
  std::string compact;
  return json::AppendCompact(compact, text).has_value();
}

// "dir/name" -> ("dir", "name"); a path without "/" lies in ".".
std::pair<std::string, std::string> SplitPath(const std::string& path) {
  // The last slash splits the path: "a/b/c.json" gives ("a/b", "c.json"). For "/c.json" the slash
  // is at 0, where substr would give an empty directory, so the root is named explicitly.
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  std::string directory = slash == 0 ? "/" : path.substr(0, slash);
  return {directory, path.substr(slash + 1)};
}

// Reads one strictly decoded record from at most `limit` bytes of `path`.
// Records that are not valid give `invalid` (with the cause as detail).
template <class Record>
Result<Record> ReadBoundedRecord(const std::string& path, size_t limit, const Error& invalid) {
  // An open failure is returned as it is, which lets a caller see that the file is missing instead
  // of taking it for a damaged one.
  Result<UniqueFd> fd = OpenForReading(path);
  if (!fd) return Fail(fd.error());
  Result<std::string> bytes = ReadAllBounded(fd->get(), limit);
  if (!bytes) {
    // Being over the limit is a fact about the contents, so it becomes `invalid`; other read
    // failures say nothing about the contents and pass through unchanged.
    if (FindNode<FileTooLargeError>(bytes.error()) != nullptr) return Fail(invalid);
    return Fail(bytes.error());
  }
  Record record;
  // `end` is the offset just past the first value, which is where the check for leftover bytes
  // starts.
  Result<size_t> end = json::DecodeFirstValue(*bytes, record);
  if (!end) return Fail(WithDetail(invalid, end.error()));
  // Only white space may follow the record. A trailing line feed is accepted, while a second value
  // such as " {}" stops at its "{" and makes the whole file invalid.
  for (size_t i = *end; i < bytes->size(); ++i) {
    if (!json::IsSpace((*bytes)[i])) return Fail(invalid);
  }
  // Validation comes last, because a well-formed JSON record can still break the protocol's rules.
  // The cause is attached as detail, so Is() with `invalid` still holds for the caller.
  if (Result<void> valid = record.Validate(); !valid) return Fail(WithDetail(invalid, valid.error()));
  return record;
}

}  // namespace

// ---- records ----

const json::Table<Request>& Request::JsonTable() {
  // The order of the entries is the order of the keys in the encoded request.
  static const json::Table<Request> table{
      json::Field("version", &Request::version),
      json::Field("method", &Request::method),
      json::Field("request_target", &Request::request_target),
      json::Field("body", &Request::body),
      json::Field("actor", &Request::actor),
      json::Field("operation_id", &Request::operation_id),
      json::Field("fingerprint", &Request::fingerprint),
  };
  return table;
}

const json::Table<RequestIdentity>& RequestIdentity::JsonTable() {
  // The integrity digest is computed from the field values and not from this encoding, so key
  // order and spacing do not affect it.
  static const json::Table<RequestIdentity> table{
      json::Field("version", &RequestIdentity::version),
      json::Field("operation_id", &RequestIdentity::operation_id),
      json::Field("actor_user_id", &RequestIdentity::actor_user_id),
      json::Field("method", &RequestIdentity::method),
      json::Field("request_target", &RequestIdentity::request_target),
      json::Field("body_sha256", &RequestIdentity::body_sha256),
      json::Field("fingerprint", &RequestIdentity::fingerprint),
      json::Field("integrity_sha256", &RequestIdentity::integrity_sha256),
  };
  return table;
}

const json::Table<Response>& Response::JsonTable() {
  // An empty result, code or message leaves its key out, but both flags are written even when
  // false, so a receipt states them explicitly.
  static const json::Table<Response> table{
      json::Field("version", &Response::version),
      json::Field("operation_id", &Response::operation_id),
      json::Field("fingerprint", &Response::fingerprint),
      json::Field("status", &Response::status),
      json::Field("result", &Response::result, json::kOmitEmpty),
      json::Field("error_code", &Response::error_code, json::kOmitEmpty),
      json::Field("error_message", &Response::error_message, json::kOmitEmpty),
      json::Field("effect_may_have_applied", &Response::effect_may_have_applied),
      json::Field("safe_to_resubmit", &Response::safe_to_resubmit),
  };
  return table;
}

Result<void> Request::Validate() const {
  // The body may have exactly kMaxRequestBytes bytes; one more is refused. Testing the size here
  // also keeps an oversized body from being hashed below.
  if (version != kProtocolVersion || !ValidWorkerOperationID(operation_id) || !ValidDigest(fingerprint) ||
      body.size() > kMaxRequestBytes) {
    return Fail(InvalidRequestIdentity());
  }
  if (!MutationMethod(method)) return Fail(RequestNotMutation());
  if (Result<void> target = ValidateRequestTarget(request_target); !target) return Fail(target.error());
  if (Result<void> valid_actor = actor.Validate(); !valid_actor) {
    return Fail(Wrap("invalid worker actor", valid_actor.error()));
  }
  // The actor carries its own copy of the operation id, and the two must agree so that the work is
  // not recorded under another operation.
  if (actor.operation_id.empty() || actor.operation_id != operation_id) return Fail(ActorOperationMismatch());
  // Recomputed from the three parts, so a method, target or body changed after the fingerprint was
  // taken is noticed. It runs last because it hashes the whole body.
  if (Fingerprint(method, request_target, body) != fingerprint) return Fail(FingerprintMismatch());
  return {};
}

Result<void> RequestIdentity::Validate() const {
  // User id 0 is accepted. The fingerprint is checked for form only, since the identity keeps a
  // digest of the body and not the body that would be needed to recompute it.
  if (version != kProtocolVersion || !ValidWorkerOperationID(operation_id) || actor_user_id < 0 ||
      !ValidDigest(body_sha256) || !ValidDigest(fingerprint) || !ValidDigest(integrity_sha256)) {
    return Fail(InvalidRecoveryIdentity());
  }
  // Checked before the method and target, so a record altered in either field is reported as an
  // invalid identity and not as a wrong method or target.
  if (integrity_sha256 != RequestIdentityDigest(*this)) return Fail(InvalidRecoveryIdentity());
  if (!MutationMethod(method)) return Fail(IdentityNotMutation());
  return ValidateRequestTarget(request_target);
}

Result<void> Response::Validate() const {
  // The fingerprint need only look like a digest; the receipt does not hold the request parts to
  // recompute it from.
  if (version != kProtocolVersion || !ValidWorkerOperationID(operation_id) || !ValidDigest(fingerprint)) {
    return Fail(InvalidResponseIdentity());
  }
  // A receipt describes a finished operation, so a status for work still under way is refused.
  if (status != kStatusSucceeded && status != kStatusFailed) return Fail(ResponseNotTerminal());
  // An empty result means there is none and is allowed for both outcomes; anything else has to
  // parse as JSON.
  if (!result.empty() && !ValidJsonValue(result.text)) return Fail(ResponseResultInvalid());
  if (status == kStatusSucceeded) {
    // Code, message and both flags describe a failure, so a success that sets even one of them
    // contradicts itself.
    if (!error_code.empty() || !error_message.empty() || effect_may_have_applied || safe_to_resubmit) {
      return Fail(SuccessWithFailureSemantics());
    }
    return {};
  }
  // The code is required but the message may be empty, in which case WorkerError supplies a
  // general text. A code of 64 bytes passes and one of 65 does not.
  if (error_code.empty() || error_code.size() > kMaxErrorCodeBytes || error_message.size() > kMaxErrorMessageBytes) {
    return Fail(FailedResponseIncomplete());
  }
  // If the effect may exist, repeating the mutation could apply it twice. The other three
  // combinations of the flags are allowed, both false included.
  if (effect_may_have_applied && safe_to_resubmit) return Fail(AmbiguousResponse());
  return {};
}

// ---- the worker error ----

namespace {
std::string WorkerErrorText(const std::string& message) {
  return message.empty() ? std::string("isolated mutation failed") : message;
}
}  // namespace

// The base class is initialized before the members, so WorkerErrorText reads `message` before it
// is moved into public_message_. With an empty message the error text is the general one, while
// public_message_ stays empty.
WorkerError::WorkerError(std::string code, std::string message, bool effect_may_have_applied, bool resubmit_allowed,
                         bool execution_fenced, std::string result)
    : ErrorNode(WorkerErrorText(message)),
      code_(std::move(code)),
      public_message_(std::move(message)),
      effect_may_have_applied_(effect_may_have_applied),
      resubmit_allowed_(resubmit_allowed),
      execution_fenced_(execution_fenced),
      result_(std::move(result)) {}

// The optional is always filled, even when both flags are false, so this error gives a definite
// answer instead of leaving the question open.
std::optional<FailureSemantics> WorkerError::Semantics() const {
  return FailureSemantics{.effect_may_have_applied = effect_may_have_applied_,
                          .safe_to_resubmit = resubmit_allowed_};
}

Error WorkerStartFailedError() {
  // The three flags are effect, resubmission and fence. No worker ran, so nothing can have been
  // applied and trying again is allowed.
  return MakeError<WorkerError>("worker_start_failed", "isolated mutation worker could not be started", false, true,
                                false, "");
}

Error WorkerReapUnconfirmedError() {
  // The child may still be running, so its effect is uncertain: resubmission is refused and the
  // fence is requested.
  return MakeError<WorkerError>("worker_reap_unconfirmed",
                                "isolated mutation worker did not exit after forced termination", true, false, true,
                                "");
}

// ---- functions ----

std::string Fingerprint(std::string_view method, std::string_view request_target, std::string_view body) {
  return operation::Fingerprint(method, request_target, body);
}

bool ValidWorkerOperationID(std::string_view id) { return RE2::FullMatch(id, OperationIDPattern()); }

bool ValidDigest(std::string_view text) { return RE2::FullMatch(text, DigestPattern()); }

Result<void> ValidateRequestTarget(std::string_view target) {
  // These bytes are looked for in the raw target before it is parsed. An escaped blank, "%20", is
  // not matched here, but a literal one is refused.
  for (char c : target) {
    if (c == '\0' || c == '\r' || c == '\n' || c == '\\' || c == '#' || c == ' ') return Fail(InvalidRequestTarget());
  }
  Result<wire::RequestUrl> url = wire::ParseRequestUri(target);
  if (!url) return Fail(InvalidRequestTarget());
  // The closing slash is part of the prefix, so "/v1" and "/v10/x" are refused. Testing the parsed
  // path keeps a "/v1/" inside the query from counting.
  if (!url->path.starts_with("/v1/")) return Fail(InvalidRequestTarget());
  return {};
}

std::string RequestIdentityDigest(const RequestIdentity& identity) {
  // The order and the line feeds are part of the stored format: changing them would make
  // identities already on disk fail validation. In a valid identity none of the fields can hold a
  // line feed, so the joined text splits in only one way. The digest field itself is left out,
  // since it cannot cover its own value.
  std::string text = fmt::format("{}\n{}\n{}\n{}\n{}\n{}\n{}", identity.version, identity.operation_id,
                                 identity.actor_user_id, identity.method, identity.request_target,
                                 identity.body_sha256, identity.fingerprint);
  return Sha256Hex(text);
}

Result<RequestIdentity> RequestIdentityFromRequest(const Request& request) {
  // Validating first means the fingerprint copied below is known to match the method, target and
  // body.
  if (Result<void> valid = request.Validate(); !valid) return Fail(valid.error());
  RequestIdentity identity;
  identity.version = kProtocolVersion;
  identity.operation_id = request.operation_id;
  identity.actor_user_id = request.actor.user_id;
  identity.method = request.method;
  identity.request_target = request.request_target;
  identity.body_sha256 = wire::BodyDigest(request.body);
  identity.fingerprint = request.fingerprint;
  // Must follow the other assignments, because the digest covers all seven of them; a field set
  // later would make the validation below fail.
  identity.integrity_sha256 = RequestIdentityDigest(identity);
  if (Result<void> valid = identity.Validate(); !valid) return Fail(valid.error());
  return identity;
}

Response UnconfirmedResponse(std::string_view operation_id, std::string_view fingerprint) {
  // The id and fingerprint are copied unchecked; WriteReceipt and ResultOf validate them when the
  // receipt is used. The flags form the pair that Validate accepts for an uncertain effect.
  Response receipt;
  receipt.version = kProtocolVersion;
  receipt.operation_id = std::string(operation_id);
  receipt.fingerprint = std::string(fingerprint);
  receipt.status = std::string(kStatusFailed);
  receipt.error_code = "result_unconfirmed";
  receipt.error_message = "operation result could not be confirmed before the worker deadline";
  receipt.effect_may_have_applied = true;
  receipt.safe_to_resubmit = false;
  return receipt;
}

MutationOutcome ResultOf(const Response& receipt) {
  // Nothing is taken from an invalid receipt, so its result text cannot reach the caller beside
  // the validation error.
  if (Result<void> valid = receipt.Validate(); !valid) return MutationOutcome{"", valid.error()};
  if (receipt.status == kStatusSucceeded) return MutationOutcome{receipt.result.text, std::nullopt};
  // A receipt has no field for the fence, so an error made from one never asks for it.
  Error failure = MakeError<WorkerError>(receipt.error_code, receipt.error_message, receipt.effect_may_have_applied,
                                         receipt.safe_to_resubmit, false, receipt.result.text);
  return MutationOutcome{receipt.result.text, failure};
}

std::string BoundedWorkerText(std::string_view text) {
  if (text.size() <= kMaxErrorMessageBytes) return std::string(text);
  // text[cut] is the first byte left out. When it continues a character,
  // that character would be split: cut before its lead byte instead. A
  // UTF-8 character has at most three continuation bytes; a longer run is
  // not UTF-8 and is cut where the limit falls.
  size_t cut = kMaxErrorMessageBytes;
  // At most three steps back reach the lead byte of a four-byte character. With 1022 ASCII bytes
  // and then such a character, text[1024] is its third byte, so `cut` moves from 1024 to 1023 to
  // 1022 and stops at the lead byte. Reading text[cut] is in range because the text is longer than
  // the limit.
  for (int back = 0; back < 3 && cut > 0; ++back) {
    if ((static_cast<unsigned char>(text[cut]) & 0xC0) != 0x80) break;
    --cut;
  }
  // Still on a continuation byte after three steps means the input is not UTF-8, so backing up
  // gained nothing and the plain limit is restored.
  if ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut = kMaxErrorMessageBytes;
  return std::string(text.substr(0, cut));
}

std::string BoundedWorkerResult(std::string_view result) {
  // The result is dropped whole because a shortened JSON value would usually no longer parse, and
  // the receipt would then fail validation. The limit is half of kMaxReceiptBytes, which leaves
  // room for the other fields.
  if (result.size() > kMaxReceiptResultBytes) return "";
  return std::string(result);
}

// ---- files ----

Result<std::string> EncodeRequest(const Request& request) { return json::Encode(request); }

Result<std::string> EncodeResponse(const Response& receipt) { return json::Encode(receipt); }

Result<void> WriteRequestIdentity(const std::string& path, const RequestIdentity& identity) {
  if (Result<void> valid = identity.Validate(); !valid) return Fail(valid.error());
  Result<std::string> encoded = json::Encode(identity);
  // A failed encoding and an oversized one give the same error. The limit is the one
  // ReadRequestIdentity applies, so a file that was written can also be read back.
  if (!encoded || encoded->size() > kMaxIdentityBytes) return Fail(InvalidRecoveryIdentity());
  auto [directory, name] = SplitPath(path);
  return PublishFile(directory, name, *encoded, ".identity-", PublishMode::kLinkNoReplace);
}

Result<void> WriteReceipt(const std::string& path, const Response& receipt) {
  // Done before the directory is made, so a refused receipt leaves nothing on disk.
  if (Result<void> valid = receipt.Validate(); !valid) return Fail(valid.error());
  Result<std::string> encoded = json::Encode(receipt);
  if (!encoded || encoded->size() > kMaxReceiptBytes) return Fail(EncodeBoundedReceipt());
  auto [directory, name] = SplitPath(path);
  if (Result<void> made = MakeDirectories(directory, 0700); !made) return Fail(made.error());
  return PublishFile(directory, name, *encoded, ".completion-", PublishMode::kLinkNoReplace);
}

Result<RequestIdentity> ReadRequestIdentity(const std::string& path) {
  return ReadBoundedRecord<RequestIdentity>(path, kMaxIdentityBytes, InvalidRecoveryIdentity());
}

Result<Response> ReadReceipt(const std::string& path) {
  return ReadBoundedRecord<Response>(path, kMaxReceiptBytes, InvalidWorkerReceipt());
}

Result<bool> TrustedWorkerPath(const std::string& path, bool want_directory) {
  // lstat looks at the path itself; stat would follow a final link and report the mode and owner
  // of its target.
  struct stat status{};
  if (::lstat(path.c_str(), &status) != 0) return Fail(SystemCallFailure("lstat " + path, errno));
  if (S_ISLNK(status.st_mode)) return false;
  if (want_directory ? !S_ISDIR(status.st_mode) : !S_ISREG(status.st_mode)) return false;
  // Only write permission for others matters: mode 0644 passes, 0620 does not.
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
  return status.st_uid == ::geteuid();
}

Result<std::optional<Response>> ReadTrustedReceipt(const std::string& path, std::string_view operation_id) {
  Result<bool> trusted = TrustedWorkerPath(path, /*want_directory=*/false);
  if (!trusted) {
    const SystemCallError* failure = FindNode<SystemCallError>(trusted.error());
    // Only ENOENT counts as "no receipt yet". Another failure, such as a denied search permission,
    // does not show that the file is absent and is returned as an error.
    if (failure != nullptr && failure->error_number() == ENOENT) return std::optional<Response>();
    return Fail(trusted.error());
  }
  if (!*trusted) return std::optional<Response>();
  Result<Response> receipt = ReadReceipt(path);
  if (!receipt) {
    // Bad contents count as no receipt, whether the error came alone or with a cause attached;
    // failures to open or read are passed on.
    if (Is(receipt.error(), InvalidWorkerReceipt())) return std::optional<Response>();
    return Fail(receipt.error());
  }
  // A valid receipt left by a different operation must not be taken as this one's outcome.
  if (receipt->operation_id != operation_id) return std::optional<Response>();
  return std::optional<Response>(std::move(*receipt));
}

}  // namespace zarn::worker
