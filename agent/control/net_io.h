// Internal to the agent's network layer (net_*.cpp): the process's one I/O
// thread and the bridge from a caller's blocking call to an operation that
// runs on it. Only the network layer's files include this header; it is
// where Asio comes in.
//
//   if (Result<void> running = StartIo(); !running) return Fail(running.error());
//   Outcome outcome = Await(ctx,
//       [&](Done done) { socket.async_read_some(buffer, done); },   // on the I/O thread
//       [&] { socket.close(); });                                   // when ctx ends first
//   if (outcome.error) return Fail(ToError(ctx, outcome.error));
//
// The I/O thread starts on the first StartIo (a dial) and runs until the
// process exits, like the sockets it serves may; a refused start fails that
// call and the next one tries again. A handler that throws does not end it.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <functional>

#include "base/context/context.h"
#include "base/error.h"

namespace zarn::net {

using ErrorCode = boost::system::error_code;

// The I/O thread's context; sockets are made on it.
boost::asio::io_context& Io();

// Starts the I/O thread unless it runs already.
Result<void> StartIo();

// The end of an operation run on the I/O thread.
using Done = std::function<void(ErrorCode, size_t)>;
struct Outcome {
  ErrorCode error;
  size_t bytes = 0;
};

// Runs `start` on the I/O thread and waits until it calls its Done. When
// `ctx` ends first, `abort` runs on the I/O thread (it must make the
// operation finish soon, e.g. by closing the socket) and the wait goes on.
Outcome Await(const Context& ctx, std::function<void(Done)> start, std::function<void()> abort);

// The error of a failed operation: the context's when it ended, else the
// library's text (end of stream as console::EndOfStream()).
Error ToError(const Context& ctx, const ErrorCode& ec);

// TCP keep-alive probes every 30 s.
void EnableKeepAlive(boost::asio::ip::tcp::socket& socket);

}  // namespace zarn::net
