// The worker side of an isolated mutation: the steps of the executable's
// worker mode (--operation-worker) that surround the request API.
//
// A worker process, in order:
//   1. CheckWorkerPaths: the worker journal and receipt paths are clean
//      absolute paths named "journal.db" and "completion.json" in one
//      directory;
//   2. ReadWorkerRequest: reads the request from standard input (bounded,
//      strict), validates it and checks that the directory is named after
//      its operation id;
//   3. sets up configuration, its own journal, authentication, the backend
//      and the request API, and serves the request as a trusted one into a
//      BoundedWorkerResponse (the entry point's wiring);
//   4. WaitForWorkerTerminal: polls its journal every 25 ms until the
//      operation is final (or the API refused the request before it reached
//      the journal) and builds the receipt;
//   5. PublishWorkerReceipt: publishes the receipt and echoes it as one
//      JSON line on standard output.
// The parent reads only the receipt file; the echo is for people.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "agent/operation/journal.h"
#include "agent/worker/protocol.h"
#include "base/context/context.h"
#include "base/error.h"
#include "wire/request.h"

namespace zarn::worker {

// "invalid isolated worker paths"
const Error& InvalidWorkerPaths();
// "read bounded isolated worker request"
const Error& ReadBoundedWorkerRequest();
// "decode isolated worker request"
const Error& DecodeWorkerRequest();
// "isolated worker request contains trailing data"
const Error& WorkerRequestTrailingData();
// "isolated worker directory does not match operation"
const Error& WorkerDirectoryMismatch();
// "encode isolated worker receipt"
const Error& EncodeWorkerReceipt();
// "write isolated worker response"
const Error& WriteWorkerResponse();

inline constexpr std::chrono::milliseconds kWorkerPollInterval{25};
// The longest a worker waits for its operation to become final.
inline constexpr std::chrono::seconds kWorkerTerminalTimeout{7230};

// Step 1: InvalidWorkerPaths() unless both paths are clean absolute paths,
// end in "journal.db" and "completion.json", and share their directory.
Result<void> CheckWorkerPaths(std::string_view journal_path, std::string_view receipt_path);

// Step 2, from descriptor `input_fd`: at most 2,097,152 bytes
// (ReadBoundedWorkerRequest()), one strictly decoded request
// (DecodeWorkerRequest(), cause not kept) with nothing but white space after
// it (WorkerRequestTrailingData()), valid (its own failure), and the
// journal's directory named after its operation id
// (WorkerDirectoryMismatch()).
Result<Request> ReadWorkerRequest(int input_fd, std::string_view journal_path);

// The response writer the request API answers into inside a worker: it
// keeps the first status and at most `limit` bytes of body, dropping any
// write that would not fit whole.
class BoundedWorkerResponse {
 public:
  explicit BoundedWorkerResponse(size_t limit = kMaxReceiptBytes) : limit_(limit) {}

  wire::HeaderList& Header() { return headers_; }
  // Keeps only the first status it is given.
  void WriteHeader(int status);
  // Sets status 200 when none is set; keeps `data` only when it fits whole.
  // Always reports every byte as written.
  size_t Write(std::string_view data);

  int status() const { return status_; }
  const std::string& body() const { return body_; }

 private:
  wire::HeaderList headers_;
  int status_ = 0;
  std::string body_;
  size_t limit_;
};

// Step 4: the receipt to publish for `request`, from the worker journal's
// record once it is final; a refusal document for a status of 400 or more
// when the journal never saw the operation; "result_unconfirmed" when the
// journal cannot be read, the record's receipt would not validate, or `ctx`
// ends first. `poll_interval` is for tests.
Response WaitForWorkerTerminal(const Context& ctx, operation::Journal& journal, const BoundedWorkerResponse& response,
                               const Request& request,
                               std::chrono::milliseconds poll_interval = kWorkerPollInterval);

// Step 5: publishes `receipt` at `receipt_path` ("persist isolated worker
// receipt: %w") and writes its JSON and one line feed to `output_fd`
// (EncodeWorkerReceipt(), WriteWorkerResponse()).
Result<void> PublishWorkerReceipt(const std::string& receipt_path, const Response& receipt, int output_fd);

}  // namespace zarn::worker
