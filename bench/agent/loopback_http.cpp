/*
 * Sends a prepared request over a blocking loopback socket and cuts one answer out of the byte
 * stream. Exchange connects if there is no socket, sends, reads up to the blank line, then reads
 * as many body bytes as Content-Length names. The buffer persists between calls because a read may
 * return more than one answer needs. Any failure while sending or reading closes the socket and
 * drops the buffer, so the next call starts on a clean stream.
 */
#include "bench/agent/loopback_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "base/files/system_error.h"
#include "base/text/ascii.h"

namespace zarn::bench {
namespace {

// The value of header `name` in `head` (the lines after the status line),
// or "".
std::string_view HeaderValue(std::string_view head, std::string_view name) {
  // Starting at the first line break skips the status line. The last header line has no break
  // after it, so line_end becomes npos there and ends the loop once that line was examined.
  size_t line_start = head.find("\r\n");
  while (line_start != std::string_view::npos && line_start + 2 < head.size()) {
    line_start += 2;
    const size_t line_end = head.find("\r\n", line_start);
    std::string_view line = head.substr(line_start, line_end == std::string_view::npos ? line_end : line_end - line_start);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && EqualsAsciiIgnoreCase(line.substr(0, colon), name)) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return value;
    }
    line_start = line_end;
  }
  return {};
}

}  // namespace

LoopbackHttpConnection::~LoopbackHttpConnection() { Close(); }

void LoopbackHttpConnection::Close() {
  // Safe to repeat, since fd_ is -1 afterwards. Leftover bytes are dropped because they would
  // otherwise be read as the start of the next connection's answer.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buffer_.clear();
}

Result<void> LoopbackHttpConnection::Connect() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return Fail(SystemCallFailure("socket", errno));
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port_);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // Saved first, because the close inside Close may overwrite errno.
    const int error_number = errno;
    Close();
    return Fail(SystemCallFailure("connect", error_number));
  }
  return {};
}

Result<void> LoopbackHttpConnection::SendAll(std::string_view bytes) {
  while (!bytes.empty()) {
    // The kernel may take fewer bytes than offered, hence the loop. MSG_NOSIGNAL turns a closed
    // peer into an EPIPE error, where SIGPIPE would end the benchmark.
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return Fail(SystemCallFailure("send", errno));
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return {};
}

Result<void> LoopbackHttpConnection::Fill(size_t size) {
  char chunk[16384];
  while (buffer_.size() < size) {
    const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got == 0) return Fail(NewError("connection closed by the peer"));
    if (got < 0) return Fail(SystemCallFailure("recv", errno));
    buffer_.append(chunk, static_cast<size_t>(got));
  }
  return {};
}

Result<HttpAnswer> LoopbackHttpConnection::Exchange(std::string_view raw_request) {
  if (fd_ < 0) {
    if (Result<void> connected = Connect(); !connected) return Fail(connected.error());
  }
  auto failed = [this](const Error& error) -> Result<HttpAnswer> {
    Close();
    return Fail(error);
  };
  if (Result<void> sent = SendAll(raw_request); !sent) return failed(sent.error());

  size_t head_end;
  while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    // Asking for one byte more than is buffered forces at least one recv before the next search.
    if (Result<void> more = Fill(buffer_.size() + 1); !more) return failed(more.error());
  }
  const std::string head = buffer_.substr(0, head_end);
  HttpAnswer answer;
  // The prefix takes 9 bytes and the status code the 3 after it: in "HTTP/1.1 200" the digits lie
  // at offsets 9 to 11, so a shorter head cannot be parsed.
  if (head.size() < 12 || !head.starts_with("HTTP/1.1 ")) return failed(NewError("not an HTTP/1.1 answer"));
  std::from_chars(head.data() + 9, head.data() + 12, answer.status);

  size_t length = 0;
  const std::string_view length_text = HeaderValue(head, "Content-Length");
  std::from_chars(length_text.data(), length_text.data() + length_text.size(), length);
  const size_t body_start = head_end + 4;
  // With head_end 80 and length 15 the body starts at 84 and the buffer must hold 99 bytes. Bytes
  // beyond that stay for the next call.
  if (Result<void> body = Fill(body_start + length); !body) return failed(body.error());
  answer.body = buffer_.substr(body_start, length);
  buffer_.erase(0, body_start + length);
  // The header is looked up in the copied head, which the erase above does not touch.
  if (EqualsAsciiIgnoreCase(HeaderValue(head, "Connection"), "close")) Close();
  return answer;
}

}  // namespace zarn::bench
