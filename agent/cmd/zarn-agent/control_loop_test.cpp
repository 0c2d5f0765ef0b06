#include "agent/cmd/zarn-agent/control_loop.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/log/log.h"

namespace zarn::agent {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Captures the process log while alive.
class CapturedLog {
 public:
  CapturedLog() {
    EXPECT_EQ(pipe(fds_), 0);
    SetLogDescriptorForTesting(fds_[1]);
  }
  ~CapturedLog() {
    SetLogDescriptorForTesting(-1);
    close(fds_[0]);
    close(fds_[1]);
  }
  // Everything logged so far (the pipe holds far more than a test writes).
  std::string Text() {
    // The log must let go of the pipe and the write end must close first, since read reports the
    // end of the data only once no writer is left. Nothing is captured after this call, so call it
    // once, last.
    SetLogDescriptorForTesting(-1);
    close(fds_[1]);
    // Keeps the destructor from closing this descriptor number a second time, when it may already
    // belong to another file.
    fds_[1] = -1;
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(fds_[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    return text;
  }

 private:
  int fds_[2] = {-1, -1};
};

// A control run that behaves like the client: returns once its context ends.
Result<void> RunUntilDone(const Context& ctx) {
  while (!ctx.Done()) std::this_thread::sleep_for(milliseconds(5));
  return {};
}

TEST(RunControlUntilStoppedTest, StopSignalEndsTheRunWithoutFailure) {
  CapturedLog log;
  Mailbox<Error> failures;
  auto [stop_ctx, stop] = WithCancel(Background());
  std::thread signal([stop = stop] {
    std::this_thread::sleep_for(milliseconds(50));
    stop();
  });
  Result<void> ran = RunControlUntilStopped(stop_ctx, failures, RunUntilDone);
  signal.join();
  EXPECT_TRUE(ran.has_value());
  EXPECT_EQ(log.Text(), "");
}

// The context never ends and no failure is sent, so only the run's own result can end the call.
TEST(RunControlUntilStoppedTest, RunResultIsReturnedAsIs) {
  Mailbox<Error> failures;
  const Error boom = NewError("boom");
  Result<void> ran = RunControlUntilStopped(Background(), failures, [&](const Context&) -> Result<void> {
    return Fail(boom);
  });
  ASSERT_FALSE(ran.has_value());
  EXPECT_TRUE(Is(ran.error(), boom));
}

// The run obeys the cancellation within about 5 ms, well inside the default grace of 5 s, so its
// thread is joined.
TEST(RunControlUntilStoppedTest, FinalizationFailureCancelsTheRunAndIsWrapped) {
  CapturedLog log;
  Mailbox<Error> failures;
  const Error finalization = NewError("record background operation op-1: disk full");
  std::atomic<bool> run_saw_cancel{false};
  std::thread reporter([&] {
    std::this_thread::sleep_for(milliseconds(50));
    failures.TrySend(finalization);
  });
  Result<void> ran = RunControlUntilStopped(Background(), failures, [&](const Context& ctx) {
    Result<void> result = RunUntilDone(ctx);
    run_saw_cancel = true;
    return result;
  });
  reporter.join();
  ASSERT_FALSE(ran.has_value());
  EXPECT_TRUE(Is(ran.error(), finalization));
  EXPECT_EQ(ran.error().message(),
            "durable background operation finalization failed: record background operation op-1: disk full");
  // Reliable without waiting because the call joined the run's thread; the same join makes
  // capturing local variables by reference valid here.
  EXPECT_TRUE(run_saw_cancel);
  const std::string text = log.Text();
  EXPECT_NE(text.find("durable background operation finalization failed; stopping Agent: record background "
                      "operation op-1: disk full\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("did not stop"), std::string::npos) << text;
}

TEST(RunControlUntilStoppedTest, RunThatIgnoresCancellationIsLeftAfterTheGrace) {
  CapturedLog log;
  Mailbox<Error> failures;
  // Sent before the call, so the failure is already waiting when the loop first looks and the
  // grace period starts almost at once.
  failures.TrySend(NewError("finalize"));
  // Shared and captured by value because the detached thread still reads the flag after the call
  // has returned.
  auto release = std::make_shared<std::atomic<bool>>(false);
  const steady_clock::time_point start = steady_clock::now();
  Result<void> ran = RunControlUntilStopped(
      Background(), failures,
      [release](const Context&) -> Result<void> {
        while (!release->load()) std::this_thread::sleep_for(milliseconds(5));
        return {};
      },
      milliseconds(200));
  const auto elapsed = steady_clock::now() - start;
  release->store(true);
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error().message(), "durable background operation finalization failed: finalize");
  // At least 200 ms shows that the grace was waited out; under 2000 ms shows that the value passed
  // in was used, not the default of 5 s.
  EXPECT_GE(elapsed, milliseconds(200));
  EXPECT_LT(elapsed, milliseconds(2000));
  EXPECT_NE(log.Text().find("outbound control channel did not stop within the finalization failure grace period\n"),
            std::string::npos);
  std::this_thread::sleep_for(milliseconds(50));  // let the detached run end before the test exits
}

}  // namespace
}  // namespace zarn::agent
