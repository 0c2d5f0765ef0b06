/*
 * Carries one request from a descriptor to a published receipt, with the operation id tying the
 * steps together: it must match the journal's directory name, it is the key of the journal lookup,
 * and it is copied with the fingerprint into the receipt. Trouble while checking or reading comes
 * back as an error; once waiting begins, each outcome is a Response, and UnconfirmedResponse
 * stands for whatever cannot be established. CheckWorkerPaths has to run before ReadWorkerRequest,
 * which takes the journal path apart without checking its form.
 */
#include "agent/worker/operation_worker.h"

#include <unistd.h>

#include <cerrno>

#include "base/files/files.h"
#include "base/files/path.h"
#include "base/json/binding.h"
#include "base/json/reader.h"

namespace zarn::worker {

// Built on the first call and kept for the life of the process, so the returned reference stays
// valid; the six errors below work the same way.
const Error& InvalidWorkerPaths() {
  static const Error error = NewError("invalid isolated worker paths");
  return error;
}

const Error& ReadBoundedWorkerRequest() {
  static const Error error = NewError("read bounded isolated worker request");
  return error;
}

const Error& DecodeWorkerRequest() {
  static const Error error = NewError("decode isolated worker request");
  return error;
}

const Error& WorkerRequestTrailingData() {
  static const Error error = NewError("isolated worker request contains trailing data");
  return error;
}

const Error& WorkerDirectoryMismatch() {
  static const Error error = NewError("isolated worker directory does not match operation");
  return error;
}

const Error& EncodeWorkerReceipt() {
  static const Error error = NewError("encode isolated worker receipt");
  return error;
}

const Error& WriteWorkerResponse() {
  static const Error error = NewError("write isolated worker response");
  return error;
}

namespace {

// The request API's error document, as far as a worker reads it.
struct RefusalError {
  std::string code;
  std::string message;

  static const json::Table<RefusalError>& JsonTable() {
    static const json::Table<RefusalError> table{
        json::Field("code", &RefusalError::code),
        json::Field("message", &RefusalError::message),
    };
    return table;
  }
};

// Only "error" is mapped. Other members of the API's answer do not matter, because
// ReceiptFromRefusal decodes leniently.
struct RefusalDocument {
  RefusalError error;

  static const json::Table<RefusalDocument>& JsonTable() {
    static const json::Table<RefusalDocument> table{json::Field("error", &RefusalDocument::error)};
    return table;
  }
};

// "/a/op-1/journal.db" gives "/a/op-1" here and "journal.db" from BaseOf. Without a slash both
// return the whole path: npos takes everything as a length, and npos + 1 wraps to 0.
std::string_view DirectoryOf(std::string_view path) { return path.substr(0, path.rfind('/')); }
std::string_view BaseOf(std::string_view path) { return path.substr(path.rfind('/') + 1); }

// The receipt of a final record, or std::nullopt while it is not final.
std::optional<Response> ReceiptFromRecord(const operation::Record& record, const Request& request) {
  if (!operation::TerminalState(record.state)) return std::nullopt;
  Response receipt;
  receipt.operation_id = request.operation_id;
  receipt.fingerprint = request.fingerprint;
  receipt.status = record.state;
  receipt.result.text = BoundedWorkerResult(record.result);
  receipt.effect_may_have_applied = record.effect_may_have_applied;
  receipt.safe_to_resubmit = record.safe_to_resubmit;
  if (record.error) {
    receipt.error_code = record.error->code;
    // The code is copied whole but the message is bounded.
    receipt.error_message = BoundedWorkerText(record.error->message);
  }
  // The record is final and polling again would not help, so this answers unconfirmed;
  // std::nullopt would keep the caller waiting until its context ends.
  if (!receipt.Validate()) return UnconfirmedResponse(request.operation_id, request.fingerprint);
  return receipt;
}

// The receipt of a request the API refused before the journal saw it.
Response ReceiptFromRefusal(const BoundedWorkerResponse& response, const Request& request) {
  RefusalDocument document;
  // A body whose only write was dropped for size is empty, fails to decode and ends up unconfirmed
  // too.
  if (!json::DecodeLenient(response.body(), document) || document.error.code.empty() ||
      document.error.code.size() > kMaxErrorCodeBytes) {
    return UnconfirmedResponse(request.operation_id, request.fingerprint);
  }
  Response receipt;
  receipt.operation_id = request.operation_id;
  receipt.fingerprint = request.fingerprint;
  receipt.status = std::string(kStatusFailed);
  receipt.error_code = document.error.code;
  receipt.error_message = BoundedWorkerText(document.error.message);
  // These two flags hold only because the caller has already seen OperationNotFound for this
  // operation.
  receipt.effect_may_have_applied = false;
  receipt.safe_to_resubmit = true;
  if (!receipt.Validate()) return UnconfirmedResponse(request.operation_id, request.fingerprint);
  return receipt;
}

}  // namespace

Result<void> CheckWorkerPaths(std::string_view journal_path, std::string_view receipt_path) {
  // Cleanness is tested first so that directories can be compared as text: "/a/../a" and "/a" are
  // one directory but different strings.
  if (!cleanAbsolutePath(journal_path) || !cleanAbsolutePath(receipt_path) ||
      BaseOf(journal_path) != kWorkerJournalFileName || BaseOf(receipt_path) != kReceiptFileName ||
      DirectoryOf(journal_path) != DirectoryOf(receipt_path)) {
    return Fail(InvalidWorkerPaths());
  }
  return {};
}

Result<Request> ReadWorkerRequest(int input_fd, std::string_view journal_path) {
  Result<std::string> input = ReadAllBounded(input_fd, kMaxRequestBytes);
  if (!input) return Fail(ReadBoundedWorkerRequest());
  Request request;
  Result<size_t> end = json::DecodeFirstValue(*input, request);
  if (!end) return Fail(DecodeWorkerRequest());
  // `end` is the offset just past the first value, so for two requests back to back this loop
  // stops at the second one's opening brace.
  for (size_t i = *end; i < input->size(); ++i) {
    if (!json::IsSpace((*input)[i])) return Fail(WorkerRequestTrailingData());
  }
  if (Result<void> valid = request.Validate(); !valid) return Fail(valid.error());
  // For "/state/op-1/journal.db" the inner call gives "/state/op-1" and the outer one "op-1".
  if (BaseOf(DirectoryOf(journal_path)) != request.operation_id) return Fail(WorkerDirectoryMismatch());
  return request;
}

void BoundedWorkerResponse::WriteHeader(int status) {
  if (status_ == 0) status_ = status;
}

size_t BoundedWorkerResponse::Write(std::string_view data) {
  if (status_ == 0) status_ = 200;
  // A dropped write does not close the body: a later, shorter one may still fit, so the body can
  // have gaps but never exceeds the limit.
  if (body_.size() + data.size() <= limit_) body_.append(data);
  return data.size();
}

Response WaitForWorkerTerminal(const Context& ctx, operation::Journal& journal, const BoundedWorkerResponse& response,
                               const Request& request, std::chrono::milliseconds poll_interval) {
  while (true) {
    // The journal is asked before the response is looked at, so a recorded operation is judged by
    // its record whatever the status says. A record that is not final falls through to the sleep.
    Result<operation::Record> record = journal.Get(request.operation_id);
    if (record) {
      if (std::optional<Response> receipt = ReceiptFromRecord(*record, request)) return *receipt;
    } else if (!Is(record.error(), operation::OperationNotFound())) {
      return UnconfirmedResponse(request.operation_id, request.fingerprint);
    } else if (response.status() >= 400) {
      return ReceiptFromRefusal(response, request);
    }
    if (!Sleep(ctx, poll_interval)) return UnconfirmedResponse(request.operation_id, request.fingerprint);
  }
}

Result<void> PublishWorkerReceipt(const std::string& receipt_path, const Response& receipt, int output_fd) {
  // The file comes first: if it fails nothing is echoed, and if the echo fails the receipt is
  // already published although this returns an error.
  if (Result<void> written = WriteReceipt(receipt_path, receipt); !written) {
    return Fail(Wrap("persist isolated worker receipt", written.error()));
  }
  Result<std::string> encoded = EncodeResponse(receipt);
  if (!encoded) return Fail(EncodeWorkerReceipt());
  std::string line = *encoded + "\n";
  size_t written = 0;
  while (written < line.size()) {
    ssize_t n = ::write(output_fd, line.data() + written, line.size() - written);
    // This test must precede the next, which would turn an interrupted write into a failure. Short
    // writes just advance `written`.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(WriteWorkerResponse());
    written += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace zarn::worker
