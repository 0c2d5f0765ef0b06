/*
 * Drives StorageStreamTransfer and the download helpers against a scripted stream, with no libvirt
 * daemon. A test gets a transfer from NewTransfer, queues results on the fake behind it, runs one
 * operation, and compares the recorded call names with the expected order. The log belongs to the
 * fixture, so it can still be read once the transfer has destroyed its stream. Blocking is
 * simulated with kStreamWouldBlock results, and waits are ended by notifying the event broadcaster
 * or cancelling the context. The last test checks the rollback context on its own.
 */
#include "agent/hypervisor/storage/stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "agent/operation/failure.h"

namespace zarn::hypervisor {
namespace {

using namespace std::chrono_literals;

// A stream that answers from scripts and records every call by name.
struct FakeStream : StorageStream {
  // Points at the caller's vector, which must outlive the fake. Tests read it after the transfer,
  // and the fake with it, has been destroyed.
  std::vector<std::string>* calls;
  // Results are used up from the front. Once the queue is empty, Send accepts everything it is
  // offered.
  std::deque<Result<int64_t>> send_results;
  // Each entry: a count (the bytes are 'x') or an error.
  std::deque<Result<int64_t>> recv_results;
  // One result per removal attempt, so a first failure and its retry can differ. An empty queue
  // means success.
  std::deque<Result<void>> remove_results;
  Result<void> add_result{};
  Result<void> abort_result{};
  Result<void> finish_result{};
  Result<void> free_result{};
  // Event masks from both EventAddCallback and EventUpdateCallback, in call order.
  std::vector<int> armed_events;
  std::vector<size_t> send_sizes;

  explicit FakeStream(std::vector<std::string>* calls) : calls(calls) {}

  Result<void> Abort() override { return Note("Abort", abort_result); }
  Result<void> EventAddCallback(int events) override {
    armed_events.push_back(events);
    return Note("EventAddCallback", add_result);
  }
  Result<void> EventRemoveCallback() override {
    Result<void> result{};
    if (!remove_results.empty()) {
      result = remove_results.front();
      remove_results.pop_front();
    }
    return Note("EventRemoveCallback", result);
  }
  Result<void> EventUpdateCallback(int events) override {
    armed_events.push_back(events);
    // Re-arming always succeeds; no script can make it fail.
    return Note("EventUpdateCallback", {});
  }
  Result<void> Finish() override { return Note("Finish", finish_result); }
  Result<void> Free() override { return Note("Free", free_result); }
  Result<int64_t> Recv(std::span<char> buffer) override {
    calls->push_back("Recv");
    // An exhausted script reads as end of input, so {3, 2} is a five-byte stream that then ends
    // cleanly.
    if (recv_results.empty()) return Fail(StreamEndOfInput());
    Result<int64_t> next = std::move(recv_results.front());
    recv_results.pop_front();
    // The fill is capped at the buffer size but the count is returned as scripted. A script can
    // thus claim more bytes than fit without writing past the buffer.
    if (next && *next > 0) std::fill_n(buffer.data(), std::min<size_t>(*next, buffer.size()), 'x');
    return next;
  }
  Result<int64_t> Send(std::span<const char> bytes) override {
    calls->push_back("Send");
    send_sizes.push_back(bytes.size());
    if (send_results.empty()) return static_cast<int64_t>(bytes.size());
    Result<int64_t> next = send_results.front();
    send_results.pop_front();
    return next;
  }

  // Logs the call before handing back its result, so failed calls appear in the record too.
  Result<void> Note(const char* name, Result<void> result) {
    calls->push_back(name);
    return result;
  }
};

// Gives each test a fresh loop, broadcaster and call log. A transfer refers to events_, so it must
// be gone before the fixture is; tests ensure this by holding it in a local variable.
class StorageStreamTest : public ::testing::Test {
 protected:
  StorageStreamTest() : loop_([] {}), events_(loop_) {}

  // A transfer over a new fake; `fake_` points at the fake it owns.
  std::unique_ptr<StorageStreamTransfer> NewTransfer() {
    auto stream = std::make_unique<FakeStream>(&calls_);
    // Taken before the move, since the transfer becomes the owner. fake_ is valid only while that
    // transfer lives, and the next NewTransfer points it at another fake.
    fake_ = stream.get();
    return std::make_unique<StorageStreamTransfer>(std::move(stream), events_);
  }

  // Must stay declared before events_, whose constructor is given this loop.
  LibvirtEventLoop loop_;
  StorageStreamEventBroadcaster events_;
  std::vector<std::string> calls_;
  FakeStream* fake_ = nullptr;
};

TEST_F(StorageStreamTest, SendOfNothingTouchesNoStream) {
  auto transfer = NewTransfer();
  StreamSendResult sent = transfer->Send(Background(), {});
  EXPECT_EQ(sent.sent, 0u);
  EXPECT_FALSE(sent.error);
  // An empty input returns before the stream is reached, so not even a zero-length Send is logged.
  EXPECT_TRUE(calls_.empty());
  transfer->Abort(NewError("done"));
}

TEST_F(StorageStreamTest, PartialSendsComplete) {
  auto transfer = NewTransfer();
  // The script accepts 3 + 1 + 2 = 6 of the 10 bytes. The fourth Send is offered the remaining 4
  // and, with the queue empty, takes them all.
  fake_->send_results = {3, 1, 2};
  std::string bytes(10, 'a');
  StreamSendResult sent = transfer->Send(Background(), bytes);
  EXPECT_FALSE(sent.error);
  EXPECT_EQ(sent.sent, 10u);
  EXPECT_EQ(calls_, (std::vector<std::string>{"Send", "Send", "Send", "Send"}));
  ASSERT_TRUE(transfer->Finish(Background()));
  EXPECT_TRUE(transfer->closed());
}

TEST_F(StorageStreamTest, LargeInputGoesOutInBoundedPieces) {
  auto transfer = NewTransfer();
  std::string bytes(2 * kStorageStreamSendLimit + 5, 'a');
  StreamSendResult sent = transfer->Send(Background(), bytes);
  EXPECT_FALSE(sent.error);
  EXPECT_EQ(sent.sent, bytes.size());
  // Two full pieces and the five bytes left over. This checks what each Send was offered, not just
  // the total.
  EXPECT_EQ(fake_->send_sizes, (std::vector<size_t>{kStorageStreamSendLimit, kStorageStreamSendLimit, 5}));
  transfer->Abort(NewError("done"));
}

TEST_F(StorageStreamTest, CountsOutsideTheRestAreNoProgress) {
  // With 10 bytes offered, 0 and -5 move nothing and 11 claims more than there was. Taking any of
  // them as progress would loop forever or run past the end of the input.
  for (int64_t bad : {int64_t{0}, int64_t{-5}, int64_t{11}}) {
    auto transfer = NewTransfer();
    fake_->send_results = {bad};
    std::string bytes(10, 'a');
    StreamSendResult sent = transfer->Send(Background(), bytes);
    ASSERT_TRUE(sent.error) << bad;
    EXPECT_TRUE(Is(*sent.error, StreamNoProgress())) << bad;
    transfer->Abort(*sent.error);
  }
}

TEST_F(StorageStreamTest, FirstWouldBlockRegistersThenLaterOnesWait) {
  auto transfer = NewTransfer();
  // The first would-block only registers the callback and tries again at once, since the stream
  // may have become ready before the registration. The second re-arms the callback and waits for a
  // notification, after which Send takes all 4 bytes.
  fake_->send_results = {kStreamWouldBlock, kStreamWouldBlock, 4};
  std::thread waker([this] {
    // The second would-block waits; wake it once it has started waiting.
    std::this_thread::sleep_for(100ms);
    // Plays the part of the stream callback, which notifies the same broadcaster.
    events_.Notify();
  });
  std::string bytes(4, 'a');
  auto started = std::chrono::steady_clock::now();
  StreamSendResult sent = transfer->Send(Background(), bytes);
  waker.join();
  EXPECT_FALSE(sent.error);
  EXPECT_EQ(sent.sent, 4u);
  // Proves that Send really waited. The bound is below the waker's 100 ms because its sleep may
  // begin before `started` is taken.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 90ms);
  EXPECT_EQ(calls_, (std::vector<std::string>{"Send", "EventAddCallback", "Send", "EventUpdateCallback", "Send"}));
  // One mask from the registration and one from the re-arm; both must ask for the same events.
  EXPECT_EQ(fake_->armed_events, (std::vector<int>{14, 14}));
  EXPECT_TRUE(transfer->callback_registered());
  ASSERT_TRUE(transfer->Finish(Background()));
  EXPECT_EQ(calls_.back(), "Free");
  // Finish removes the callback as part of closing and frees the stream last.
  EXPECT_FALSE(transfer->callback_registered());
}

TEST_F(StorageStreamTest, ReceiveArmsReadable) {
  auto transfer = NewTransfer();
  // A single would-block leads to registration and an immediate retry, so no thread is needed to
  // wake the call.
  fake_->recv_results = {kStreamWouldBlock, 5};
  std::string buffer(8, '\0');
  Result<size_t> count = transfer->Recv(Background(), buffer);
  ASSERT_TRUE(count);
  // Recv returns as soon as it has some bytes; it does not go on to fill the 8-byte buffer.
  EXPECT_EQ(*count, 5u);
  // 13 is 8 + 4 + 1, while a send arms 14, which is 8 + 4 + 2. The directions differ only in the
  // two lowest bits.
  EXPECT_EQ(fake_->armed_events, (std::vector<int>{13}));
  transfer->Abort(NewError("done"));
}

TEST_F(StorageStreamTest, CancelWhileWaitingReturnsBytesSentSoFar) {
  auto transfer = NewTransfer();
  // Two bytes go out, the next result registers the callback and the one after that makes Send
  // wait. The last entry keeps the stream blocked should Send try once more before it sees the
  // cancel.
  fake_->send_results = {2, kStreamWouldBlock, kStreamWouldBlock, kStreamWouldBlock};
  auto [ctx, cancel] = WithCancel(Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  std::string bytes(6, 'a');
  StreamSendResult sent = transfer->Send(ctx, bytes);
  canceller.join();
  ASSERT_TRUE(sent.error);
  EXPECT_TRUE(Is(*sent.error, Canceled()));
  // The count is reported along with the error, so the caller knows that 2 of the 6 bytes were
  // taken.
  EXPECT_EQ(sent.sent, 2u);

  Error aborted = transfer->Abort(*sent.error);
  EXPECT_TRUE(Is(aborted, Canceled()));
  // Only the tail is compared, as the calls before it belong to the send. The callback goes first,
  // so that no event can arrive for a stream being torn down, and Free comes last.
  EXPECT_EQ(std::vector<std::string>(calls_.end() - 3, calls_.end()),
            (std::vector<std::string>{"EventRemoveCallback", "Abort", "Free"}));
  EXPECT_TRUE(transfer->closed());
}

TEST_F(StorageStreamTest, AbortOfClosedTransferReturnsCauseAndTouchesNothing) {
  auto transfer = NewTransfer();
  ASSERT_TRUE(transfer->Finish(Background()));
  // Drops what Finish logged, so any later entry must come from Abort.
  calls_.clear();
  Error cause = NewError("late");
  Error result = transfer->Abort(cause);
  // The very same error comes back, with nothing wrapped around it.
  EXPECT_TRUE(result.SameAs(cause));
  EXPECT_TRUE(calls_.empty());
}

TEST_F(StorageStreamTest, AbortOutcomes) {
  Error cause = NewError("the cause");
  // One way for the teardown to go. `teardown` is the exact call list expected, `texts` are
  // fragments the message must contain, and empty `texts` means the message is the cause alone.
  struct Case {
    const char* name;
    std::deque<Result<void>> remove_results;
    Result<void> abort_result;
    Result<void> free_result;
    bool uncertain;
    std::vector<std::string> teardown;
    std::vector<std::string> texts;
  };
  Error remove_failed = NewError("remove failed");
  Error abort_failed = NewError("abort failed");
  Error free_failed = NewError("free failed");
  // Removal gets one retry. If that fails too, neither Abort nor Free is called, and a failed
  // Abort likewise skips Free. Both leave the outcome uncertain. A failed Free does not, because
  // the stream was already aborted by then.
  std::vector<Case> cases = {
      {"clean", {}, {}, {}, false, {"EventRemoveCallback", "Abort", "Free"}, {}},
      {"retry of removal succeeds",
       {Fail(remove_failed), Result<void>{}},
       {},
       {},
       false,
       {"EventRemoveCallback", "EventRemoveCallback", "Abort", "Free"},
       {}},
      {"removal fails twice",
       {Fail(remove_failed), Fail(remove_failed)},
       {},
       {},
       true,
       {"EventRemoveCallback", "EventRemoveCallback"},
       {"remove callback storage stream: remove failed", "remove callback retry storage stream: remove failed"}},
      {"abort fails", {}, Fail(abort_failed), {}, true, {"EventRemoveCallback", "Abort"},
       {"abort storage stream: abort failed"}},
      {"free fails", {}, {}, Fail(free_failed), false, {"EventRemoveCallback", "Abort", "Free"},
       {"free storage stream: free failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls_.clear();
    auto transfer = NewTransfer();
    // The would-block is what makes EventRemoveCallback part of the expected teardown; the 1 then
    // accepts the single byte.
    fake_->send_results = {kStreamWouldBlock, 1};  // registers the callback
    ASSERT_FALSE(transfer->Send(Background(), std::string("a")).error);
    calls_.clear();
    fake_->remove_results = c.remove_results;
    fake_->abort_result = c.abort_result;
    fake_->free_result = c.free_result;

    Error result = transfer->Abort(cause);
    // The original cause must still be found in the chain after teardown errors have been added to
    // it.
    EXPECT_TRUE(Is(result, cause));
    EXPECT_NE(result.message().find("the cause"), std::string::npos);
    EXPECT_EQ(operation::IsUncertain(result), c.uncertain);
    EXPECT_EQ(calls_, c.teardown);
    for (const std::string& text : c.texts) {
      EXPECT_NE(result.message().find(text), std::string::npos) << text;
    }
    if (c.texts.empty()) {
      EXPECT_EQ(result.message(), "the cause");
    }
    // Closed even if removal or abort failed, so a second teardown is never attempted.
    EXPECT_TRUE(transfer->closed());
    calls_.clear();
    transfer.reset();  // a closed transfer is not aborted again
    EXPECT_TRUE(calls_.empty());
  }
}

TEST_F(StorageStreamTest, FinishFailuresAbort) {
  {
    auto transfer = NewTransfer();
    auto [ctx, cancel] = WithCancel(Background());
    cancel();
    Result<void> finished = transfer->Finish(ctx);
    ASSERT_FALSE(finished);
    EXPECT_TRUE(Is(finished.error(), Canceled()));
    // A context that is already cancelled means the stream's Finish is never called. No callback
    // was registered, so there is none to remove.
    EXPECT_EQ(calls_, (std::vector<std::string>{"Abort", "Free"}));
  }
  {
    calls_.clear();
    auto transfer = NewTransfer();
    fake_->finish_result = Fail(NewError("finish failed"));
    Result<void> finished = transfer->Finish(Background());
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error().message(), "finish failed");
    // A failed Finish falls through to Abort and Free, and the caller still gets the Finish error
    // unchanged.
    EXPECT_EQ(calls_, (std::vector<std::string>{"Finish", "Abort", "Free"}));
  }
  {
    calls_.clear();
    auto transfer = NewTransfer();
    Error free_failed = NewError("free failed");
    fake_->free_result = Fail(free_failed);
    Result<void> finished = transfer->Finish(Background());
    ASSERT_FALSE(finished);
    // When only Free fails, its error is returned as it is, and the transfer still counts as
    // closed.
    EXPECT_TRUE(finished.error().SameAs(free_failed));
    EXPECT_TRUE(transfer->closed());
  }
}

TEST_F(StorageStreamTest, OpenTransferIsAbortedWhenDropped) {
  auto transfer = NewTransfer();
  // Destroying an open transfer must release its stream, and an unfinished one is aborted, not
  // finished.
  transfer.reset();
  EXPECT_EQ(calls_, (std::vector<std::string>{"Abort", "Free"}));
}

TEST_F(StorageStreamTest, DownloadReceivesExactLength) {
  auto transfer = NewTransfer();
  // 3 + 2 bytes make up the requested 5. The would-block in between is retried at once because it
  // is the first one.
  fake_->recv_results = {3, kStreamWouldBlock, 2};  // then end of input
  Result<std::string> bytes = ReceiveStorageDownload(Background(), *transfer, 5);
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(*bytes, "xxxxx");
  EXPECT_EQ(calls_.back(), "Free");
  EXPECT_TRUE(transfer->closed());
}

TEST_F(StorageStreamTest, DownloadShortLongAndStalled) {
  struct Case {
    const char* name;
    std::deque<Result<int64_t>> recv_results;
    // Null means that any failure will do.
    const Error* expected;
  };
  std::vector<Case> cases = {
      {"ends early", {3}, &StreamUnexpectedEndOfInput()},
      {"too many bytes", {3, 3}, &StorageDownloadExceededLength()},
      {"zero count", {0}, &StreamNoProgress()},
      {"stream error", {Fail(NewError("stream broke"))}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls_.clear();
    auto transfer = NewTransfer();
    fake_->recv_results = c.recv_results;
    Result<std::string> bytes = ReceiveStorageDownload(Background(), *transfer, 5);
    ASSERT_FALSE(bytes);
    if (c.expected != nullptr) {
      EXPECT_TRUE(Is(bytes.error(), *c.expected)) << bytes.error().message();
    }
    // Each failure ends in Abort and Free, not Finish. No case blocks, so there is no callback
    // removal among the calls.
    EXPECT_EQ(std::vector<std::string>(calls_.end() - 2, calls_.end()), (std::vector<std::string>{"Abort", "Free"}));
  }
}

TEST_F(StorageStreamTest, DownloadLengthIsCheckedBeforeAnyStream) {
  // An empty table: any libvirt call would crash.
  LibvirtApi no_libvirt;
  // The values just outside each end of the allowed range, 1 to kMaxStorageDownloadLength.
  for (uint64_t length : {uint64_t{0}, kMaxStorageDownloadLength + 1}) {
    Result<std::string> bytes = DownloadStorageVolume(Background(), no_libvirt, nullptr, nullptr, 0, length);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().message(), "invalid storage download length: " + std::to_string(length));
  }
}

TEST_F(StorageStreamTest, CallbackDisarmsAndWakes) {
  std::vector<std::string> calls;
  FakeStream stream(&calls);
  uint64_t before = events_.Snapshot();
  // Mask 0 silences the stream until a transfer arms it again through EventUpdateCallback. The
  // changed snapshot is how a waiter sees that something happened since it last looked.
  StorageStreamEventReady(stream, events_);
  EXPECT_EQ(stream.armed_events, (std::vector<int>{0}));
  EXPECT_NE(events_.Snapshot(), before);
}

// Cleanup often runs because the request was cancelled, so its context must not inherit that
// cancel. It still needs a deadline of its own, or a stuck rollback could hang.
TEST(StorageRollbackContextTest, LiveAfterCancelledParentAndExpiresIn30Seconds) {
  auto [parent, cancel] = WithCancel(Background());
  cancel();
  auto started = std::chrono::steady_clock::now();
  CancelableContext rollback = StorageRollbackContext(parent);
  EXPECT_FALSE(rollback.context.Done());
  ASSERT_TRUE(rollback.context.Deadline());
  // `started` is taken before the context exists, so a 30-second limit measures slightly over 30
  // here; the window allows a second either way.
  auto left = *rollback.context.Deadline() - started;
  EXPECT_GE(left, 29s);
  EXPECT_LE(left, 31s);
  // Cancelling the rollback context itself ends it at once, long before its deadline.
  rollback.cancel();
  EXPECT_TRUE(rollback.context.Done());
}

}  // namespace
}  // namespace zarn::hypervisor
