// The HTTP view of the request API: a request record, a body stream and a
// response writer, with no tie to any HTTP library. The control channel
// rebuilds each request message into an HttpRequest; the worker process
// rebuilds its one request the same way.
//
//   HttpRequest request;
//   request.method = "POST";
//   request.url = *wire::ParseRequestUri("/v1/storage/configuration");
//   request.body = std::make_shared<StringBody>(text);
//   CapturingResponseWriter writer(kMaxCapturedBodyBytes);
//   server.ServeHTTP(writer, request);
//   // writer.status(), writer.headers(), writer.body()
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/error.h"
#include "wire/request.h"

namespace zarn::api {

// A request body read in pieces. Read fills at most `capacity` bytes of
// `buffer` and returns how many it wrote; 0 means the end of the body.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual Result<size_t> Read(char* buffer, size_t capacity) = 0;
};

// A body held in memory.
class StringBody : public BodyReader {
 public:
  explicit StringBody(std::string text) : text_(std::move(text)) {}
  Result<size_t> Read(char* buffer, size_t capacity) override;

 private:
  std::string text_;
  size_t offset_ = 0;
};

struct HttpRequest {
  std::string method;
  wire::RequestUrl url;
  wire::HeaderList headers;
  std::shared_ptr<BodyReader> body;  // null: the request has no body
  Context context;                   // default: never cancelled

  // The authentication view of the request (method, URL, headers).
  wire::RequestHead Head() const;
};

// Response headers: one value per name, names compared without regard to
// ASCII case; a set replaces an earlier value under the same name.
class ResponseHeaders {
 public:
  void Set(std::string_view name, std::string_view value);
  // The value, or "" when the header is not set.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  const wire::HeaderList& list() const { return list_; }

 private:
  wire::HeaderList list_;
};

// Where an answer goes: headers first, then the status, then body bytes.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual ResponseHeaders& Header() = 0;
  // Only the first call counts.
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes (the status defaults to 200); a failure is the
  // caller's to ignore.
  virtual Result<void> Write(std::string_view bytes) = 0;
};

// The largest answer body that the in-memory writers keep: 2 MiB.
inline constexpr size_t kMaxCapturedBodyBytes = size_t{2} << 20;

// A writer that keeps the answer in memory: the status, the headers and at
// most `max_body_bytes` of body (later bytes are dropped with an error).
class CapturingResponseWriter : public ResponseWriter {
 public:
  explicit CapturingResponseWriter(size_t max_body_bytes = kMaxCapturedBodyBytes) : max_body_bytes_(max_body_bytes) {}

  ResponseHeaders& Header() override { return headers_; }
  void WriteHeader(int status) override;
  Result<void> Write(std::string_view bytes) override;

  // 0 until a status or body was written.
  int status() const { return status_; }
  const ResponseHeaders& headers() const { return headers_; }
  const std::string& body() const { return body_; }

 private:
  size_t max_body_bytes_;
  ResponseHeaders headers_;
  int status_ = 0;
  std::string body_;
};

}  // namespace zarn::api
