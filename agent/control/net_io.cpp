/*
 * Runs Asio operations on one background thread and lets other threads wait for them. Runtime owns
 * the io_context and its thread; Await posts the starting function there, and a shared Completion
 * carries the error and byte count back to the waiting caller. StartIo must have succeeded before
 * Await, which would otherwise wait on a queue that no thread serves. With a single thread running
 * handlers, code posted to Io() can use a socket without a lock. ToError then turns the outcome
 * into the caller's error.
 */
#include "agent/control/net_io.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "agent/console/connections.h"
#include "base/sync/thread.h"

namespace zarn::net {
namespace {

namespace asio = boost::asio;

constexpr int kKeepAliveSeconds = 30;

class Runtime {
 public:
  static Runtime& Get() {
    static Runtime* runtime = new Runtime();  // never destroyed: sockets may outlive main
    return *runtime;
  }
  asio::io_context& io() { return io_; }

  Result<void> Start() {
    // Held across the thread start, so two first dials at once cannot launch two loops.
    std::lock_guard lock(mu_);
    if (started_) return {};
    // Nothing waits for the thread: it serves the process until it exits.
    if (Result<void> started = StartThread(BackgroundThreads(), [this] { Loop(); }); !started) {
      return Fail(Wrap("start network I/O thread", started.error()));
    }
    started_ = true;
    return {};
  }

 private:
  // The work guard keeps run() from returning while no operation is pending, such as before the
  // first dial.
  Runtime() : guard_(asio::make_work_guard(io_)) {}

  void Loop() {
    while (true) {
      try {
        // After a throwing handler, run() may be called again without restarting the context;
        // queued work stays in place.
        io_.run();
        return;
      } catch (...) {
        // A handler must never bring the process down; keep serving.
      }
    }
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::mutex mu_;
  bool started_ = false;  // guarded by mu_
};

// The end of one operation, awaited by a caller thread.
struct Completion {
  std::mutex mu;
  std::condition_variable finished;
  bool done = false;
  ErrorCode error;
  size_t bytes = 0;

  void Finish(ErrorCode ec, size_t count) {
    {
      std::lock_guard lock(mu);
      done = true;
      error = ec;
      bytes = count;
    }
    finished.notify_all();
  }
};

}  // namespace

asio::io_context& Io() { return Runtime::Get().io(); }

Result<void> StartIo() { return Runtime::Get().Start(); }

Outcome Await(const Context& ctx, std::function<void(Done)> start, std::function<void()> abort) {
  // Shared with the handler because Finish notifies after unlocking: the waiter may already have
  // returned by then.
  auto completion = std::make_shared<Completion>();
  asio::post(Io(), [start = std::move(start), completion] {
    start([completion](ErrorCode ec, size_t count) { completion->Finish(ec, count); });
  });
  // Registered after the post above, so abort queues behind start and finds an operation to end.
  CancelRegistration on_cancel = ctx.OnCancel([abort = std::move(abort)] { asio::post(Io(), abort); });
  std::unique_lock lock(completion->mu);
  completion->finished.wait(lock, [&] { return completion->done; });
  return Outcome{completion->error, completion->bytes};
}

Error ToError(const Context& ctx, const ErrorCode& ec) {
  // Checked first because abort closes the socket: the code would then only say that the operation
  // was cancelled.
  if (std::optional<Error> ended = ctx.Err()) return *ended;
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return console::EndOfStream();
  if (ec == boost::beast::error::timeout) return NewError("i/o timeout");
  return NewError(ec.message());
}

void EnableKeepAlive(asio::ip::tcp::socket& socket) {
  ErrorCode ignored;
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  // The first probe follows 30 s of silence, later ones come 30 s apart. The number of unanswered
  // probes stays the system's: with 9, a dead peer shows after about 30 + 9 * 30 = 300 s.
  int seconds = kKeepAliveSeconds;
  int fd = socket.native_handle();
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof(seconds));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof(seconds));
}

}  // namespace zarn::net
