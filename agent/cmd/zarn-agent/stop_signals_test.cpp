/*
 * Raises real SIGTERM and SIGINT in the test process to check that a StopSignals listener ends its
 * context instead of letting them kill the process. Signal dispositions are process-wide, so each
 * case must leave the defaults restored for the next. The case where the signal must kill runs in
 * a death-test child.
 */
#include "agent/cmd/zarn-agent/stop_signals.h"

#include <signal.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace zarn::agent {
namespace {

using namespace std::chrono_literals;

bool WaitDone(const Context& ctx) {
  // Waits at most 400 × 5 ms, about two seconds, because the context need not have ended when
  // raise() returns.
  for (int i = 0; i < 400 && !ctx.Done(); ++i) std::this_thread::sleep_for(5ms);
  return ctx.Done();
}

bool HasDefaultAction(int signal_number) {
  struct sigaction current = {};
  // With a null new action, sigaction only reports the current disposition.
  sigaction(signal_number, nullptr, &current);
  return current.sa_handler == SIG_DFL;
}

TEST(StopSignalsTest, FirstSignalEndsTheContextLaterOnesAreAbsorbed) {
  for (int signal_number : {SIGTERM, SIGINT}) {
    ASSERT_TRUE(HasDefaultAction(SIGINT));
    ASSERT_TRUE(HasDefaultAction(SIGTERM));
    Result<std::unique_ptr<StopSignals>> listening = StopSignals::Listen();
    ASSERT_TRUE(listening.has_value()) << listening.error().message();
    std::unique_ptr<StopSignals> signals = std::move(*listening);
    EXPECT_FALSE(signals->context().Done());
    EXPECT_FALSE(HasDefaultAction(signal_number));

    ASSERT_EQ(raise(signal_number), 0);
    EXPECT_TRUE(WaitDone(signals->context())) << signal_number;
    // A second signal while listening does not end the test process.
    ASSERT_EQ(raise(SIGINT), 0);
    ASSERT_EQ(raise(SIGTERM), 0);
    // Leaves time for a late effect of either signal to show while still listening.
    std::this_thread::sleep_for(20ms);

    signals->StopListening();
    EXPECT_TRUE(HasDefaultAction(SIGINT));
    EXPECT_TRUE(HasDefaultAction(SIGTERM));
  }
}

TEST(StopSignalsTest, ContextStaysLiveWithoutASignal) {
  Result<std::unique_ptr<StopSignals>> listening = StopSignals::Listen();
  ASSERT_TRUE(listening.has_value()) << listening.error().message();
  std::unique_ptr<StopSignals> signals = std::move(*listening);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(signals->context().Done());
  signals.reset();  // stops listening
  EXPECT_TRUE(HasDefaultAction(SIGTERM));
}

TEST(StopSignalsDeathTest, AfterStopListeningASignalEndsTheProcess) {
  // If SIGTERM did not kill the child, it would exit with 0 after a second and fail the
  // KilledBySignal check.
  EXPECT_EXIT(
      {
        std::unique_ptr<StopSignals> signals = StopSignals::Listen().value();
        signals->StopListening();
        raise(SIGTERM);
        std::this_thread::sleep_for(1s);
        std::_Exit(0);
      },
      testing::KilledBySignal(SIGTERM), "");
}

}  // namespace
}  // namespace zarn::agent
