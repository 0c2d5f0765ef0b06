// A minimal HTTP/1.1 client over one kept-alive loopback TCP connection, for
// load generation: it sends a request as written and reads one answer
// (status and body, framed by Content-Length). It reconnects when the peer
// closed the connection or asked to close it. One thread per connection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zarn::bench {

struct HttpAnswer {
  int status = 0;
  std::string body;
};

class LoopbackHttpConnection {
 public:
  explicit LoopbackHttpConnection(uint16_t port) : port_(port) {}
  ~LoopbackHttpConnection();

  LoopbackHttpConnection(const LoopbackHttpConnection&) = delete;
  LoopbackHttpConnection& operator=(const LoopbackHttpConnection&) = delete;

  // Sends `raw_request` (complete, with its own headers and body) and reads
  // the answer. A connection that fails is closed; the next call opens a
  // new one.
  Result<HttpAnswer> Exchange(std::string_view raw_request);

 private:
  Result<void> Connect();
  Result<void> SendAll(std::string_view bytes);
  // Reads until `buffer_` holds at least `size` bytes.
  Result<void> Fill(size_t size);
  void Close();

  uint16_t port_;
  int fd_ = -1;
  std::string buffer_;  // bytes read past the last answer
};

}  // namespace zarn::bench
