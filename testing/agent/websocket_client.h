// Test clients of the gateway's listener: raw HTTP exchanges and a WebSocket
// client that can break the protocol on purpose. Every call is bounded by a
// time-out so that a failing test never hangs.
//
//   std::string answer = RawExchange(port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
//   Result<std::unique_ptr<TestWebSocket>> socket = TestWebSocket::Connect(
//       {.port = port, .path = "/agent/connect", .subprotocols = {"zarn-agent-control.v3"},
//        .headers = {{"X-Zarn-Agent-ID", "7"}}});
//   (*socket)->SendText(R"({"type":"response",...})");
//   Result<TestMessage> message = (*socket)->Read();
//   if (!message && (*socket)->close_code() == 1008) ...
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zarn::testing {

using TestHeaders = std::vector<std::pair<std::string, std::string>>;

// Connects to 127.0.0.1:`port`, writes `request` and reads until the server
// closes the connection or `quiet` passes without a byte. Gives what was
// read.
std::string RawExchange(uint16_t port, std::string_view request,
                        std::chrono::milliseconds quiet = std::chrono::milliseconds(1500));

// The status code of the first answer in `raw` (0 when none).
int StatusOf(std::string_view raw);

// What a RawConnection read: the bytes, and whether the server closed (or
// reset) the connection, as against falling quiet.
struct RawReply {
  std::string bytes;
  bool closed = false;
};

// A plain TCP connection to 127.0.0.1:`port` that a test writes in pieces or
// holds open (many of them: one descriptor each, no thread). The
// destructor closes it.
class RawConnection {
 public:
  static Result<RawConnection> Open(uint16_t port);
  RawConnection(RawConnection&& other) noexcept;
  RawConnection& operator=(RawConnection&& other) noexcept;
  ~RawConnection();

  // Writes all of `bytes` (false when the connection failed).
  bool Send(std::string_view bytes);
  // Reads until the server closes or `quiet` passes without a byte.
  RawReply Read(std::chrono::milliseconds quiet);

 private:
  explicit RawConnection(int fd) : fd_(fd) {}
  int fd_ = -1;
};

struct TestConnectOptions {
  uint16_t port = 0;
  std::string path = "/";
  std::string host{};                      // Host header; default "127.0.0.1:<port>"
  std::vector<std::string> subprotocols{}; // one Sec-WebSocket-Protocol line, comma separated
  TestHeaders headers{};                   // extra header lines
  std::chrono::milliseconds timeout = std::chrono::seconds(10);
};

struct TestMessage {
  bool binary = false;
  std::string data;
};

class TestWebSocket {
 public:
  // The handshake. On a refused upgrade the error's text holds the HTTP
  // status ("upgrade refused: 401") and handshake_status() tells it too.
  static Result<std::unique_ptr<TestWebSocket>> Connect(const TestConnectOptions& options,
                                                        int* refused_status = nullptr,
                                                        std::string* refused_body = nullptr);

  ~TestWebSocket();

  const std::string& subprotocol() const;

  Result<void> SendText(std::string_view text);
  Result<void> SendBinary(std::string_view bytes);
  Result<void> Ping();

  // The next message, within the time-out. After a failure close_code()
  // gives the code of a close frame received (0: none, the connection just
  // ended or timed out).
  Result<TestMessage> Read(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  uint16_t close_code() const;
  const std::string& close_reason() const;
  // Pongs received (counted while Read runs).
  uint64_t pongs() const;

  // A close frame with `code`, waiting for the answer at most 2 s.
  void Close(uint16_t code = 1000);
  // Closes the TCP connection at once.
  void Drop();

  class Impl;

 private:
  explicit TestWebSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zarn::testing
