/*
 * Drives Broker on a clock that the tests set by hand, so expiry can be checked to the nanosecond
 * without waiting. The ticket tests go through Issue and Open with a dialer that notes each
 * address and can be told to fail. The relay tests feed fake connections while Relay runs on a
 * second thread, and join it before checking how both ends were left. The last test calls the two
 * copy directions directly, since Relay discards the errors they return.
 */
#include "agent/console/broker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "agent/console/fake_connections.h"
#include "base/encoding/base64url.h"

namespace zarn::console {
namespace {

using testing::FakeLocal;
using testing::FakeWebSocket;

// This is 2023-11-14T22:13:20Z, so a ticket issued at this instant expires at 22:14:20Z, the time
// in the expected JSON.
constexpr Time kStart = Time(std::chrono::seconds(1'700'000'000));

// A dialer that records the addresses it was asked for and hands out
// FakeLocal connections, or fails when `fail` is set.
struct RecordingDialer {
  // Held through shared pointers because the broker gets its own dialer closure: both sides see
  // the same list and flag, so a test can read addresses or flip fail after the broker is built.
  std::shared_ptr<std::vector<std::string>> addresses = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::atomic<bool>> fail = std::make_shared<std::atomic<bool>>(false);

  TcpDialer Dialer() const {
    return [addresses = addresses, fail = fail](const Context&, std::string_view address)
               -> Result<std::unique_ptr<LocalConnection>> {
      addresses->push_back(std::string(address));
      if (*fail) return Fail(NewError("connection refused"));
      return std::unique_ptr<LocalConnection>(std::make_unique<FakeLocal>());
    };
  }
};

class BrokerTest : public ::testing::Test {
 protected:
  FakeClock clock_{kStart};
  RecordingDialer dialer_;
  // Declared last because it keeps a reference to clock_: members are built in order and destroyed
  // in reverse, so the clock exists first and goes last.
  Broker broker_{clock_, dialer_.Dialer()};
};

TEST_F(BrokerTest, IssueMintsA43CharacterTicketValidFor60Seconds) {
  Result<Ticket> ticket = broker_.Issue("127.0.0.1:5900");
  ASSERT_TRUE(ticket.has_value()) << ticket.error().message();
  EXPECT_EQ(ticket->ticket.size(), 43u);
  // 32 bytes are 256 bits; at 6 bits a character that takes 43, the last one carrying 4 bits.
  Result<std::string> raw = Base64UrlDecode(ticket->ticket);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->size(), 32u);
  EXPECT_EQ(ticket->expires_at, kStart + std::chrono::seconds(60));
  EXPECT_EQ(ticket->ToJson(), R"({"ticket":")" + ticket->ticket + R"(","expires_at":"2023-11-14T22:14:20Z"})");

  // Target and clock reading are the same as before, so only the random bytes can make the two
  // tickets differ.
  Result<Ticket> other = broker_.Issue("127.0.0.1:5900");
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(other->ticket, ticket->ticket);
}

TEST_F(BrokerTest, ExpiryKeepsNanosecondsInJson) {
  // 120,000 ns is 0.00012 s; the fraction is expected without trailing zeros.
  clock_.Set(kStart + std::chrono::nanoseconds(120'000));
  Result<Ticket> ticket = broker_.Issue("127.0.0.1:5900");
  ASSERT_TRUE(ticket.has_value());
  EXPECT_THAT(ticket->ToJson(), ::testing::HasSubstr(R"("expires_at":"2023-11-14T22:14:20.00012Z")"));
}

TEST(ValidateLoopbackTargetTest, AcceptsOnly127001WithAValidPort) {
  struct Case {
    const char* target;
    const char* error;  // nullptr: accepted
  };
  // The wanted text shows which check refused. ":5900" splits well and fails on its empty host,
  // while "::1:5900" already fails the split. "-1" is not all digits, so it is looked up as a
  // service name and not found; an empty port counts as 0 and falls outside the range.
  const Case cases[] = {
      {"127.0.0.1:5900", nullptr},
      {"[::ffff:127.0.0.1]:5900", nullptr},
      {"127.0.0.1:1", nullptr},
      {"127.0.0.1:65535", nullptr},
      {"127.0.0.1:ssh", nullptr},
      {"localhost:5900", "console target must be 127.0.0.1"},
      {"127.0.0.2:5900", "console target must be 127.0.0.1"},
      {"[::1]:5900", "console target must be 127.0.0.1"},
      {"0.0.0.0:5900", "console target must be 127.0.0.1"},
      {"127.000.0.1:5900", "console target must be 127.0.0.1"},
      {"[fe80::1%eth0]:5900", "console target must be 127.0.0.1"},
      {":5900", "console target must be 127.0.0.1"},
      {"127.0.0.1", "console target must be a host:port pair"},
      {"::1:5900", "console target must be a host:port pair"},
      {"[::ffff:127.0.0.1]5900", "console target must be a host:port pair"},
      {"", "console target must be a host:port pair"},
      {"127.0.0.1:0", "console target has an invalid port"},
      {"127.0.0.1:65536", "console target has an invalid port"},
      {"127.0.0.1:", "console target has an invalid port"},
      {"127.0.0.1:-1", "console target has an invalid port"},
      {"127.0.0.1:no-such-service-here", "console target has an invalid port"},
      {"127.0.0.1:99999999999999999999", "console target has an invalid port"},
  };
  for (const Case& c : cases) {
    Result<void> result = ValidateLoopbackTarget(c.target);
    if (c.error == nullptr) {
      EXPECT_TRUE(result.has_value()) << c.target << ": " << result.error().message();
    } else {
      ASSERT_FALSE(result.has_value()) << c.target;
      EXPECT_EQ(result.error().message(), c.error) << c.target;
    }
  }
}

TEST_F(BrokerTest, RefusedTargetStoresNothing) {
  Result<Ticket> ticket = broker_.Issue("localhost:5900");
  ASSERT_FALSE(ticket.has_value());
  EXPECT_EQ(ticket.error().message(), "console target must be 127.0.0.1");
  EXPECT_EQ(broker_.LiveTicketCount(), 0u);
}

TEST_F(BrokerTest, CapacityIs256LiveTicketsUntilOneExpires) {
  for (int i = 0; i < 256; ++i) {
    ASSERT_TRUE(broker_.Issue("127.0.0.1:5900").has_value()) << i;
    // Only the first ticket is issued at kStart; the other 255 come one second later.
    if (i == 0) clock_.Advance(std::chrono::seconds(1));
  }
  Result<Ticket> refused = broker_.Issue("127.0.0.1:5900");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(Is(refused.error(), TicketCapacityExhausted()));

  // The first ticket expires at start + 60 s; the others a second later.
  clock_.Set(kStart + std::chrono::seconds(60));
  // The purge at 60 s drops one ticket and leaves 255, so this call fills the table to 256 again
  // and the next one is refused.
  EXPECT_TRUE(broker_.Issue("127.0.0.1:5900").has_value());
  EXPECT_FALSE(broker_.Issue("127.0.0.1:5900").has_value());
}

TEST_F(BrokerTest, TicketIsRedeemedOnce) {
  Result<Ticket> ticket = broker_.Issue("127.0.0.1:5901");
  ASSERT_TRUE(ticket.has_value());
  Result<std::shared_ptr<LocalConnection>> first = broker_.Open(Background(), ticket->ticket);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_THAT(*dialer_.addresses, ::testing::ElementsAre("127.0.0.1:5901"));

  Result<std::shared_ptr<LocalConnection>> second = broker_.Open(Background(), ticket->ticket);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(Is(second.error(), InvalidTicket()));
  EXPECT_FALSE(broker_.Open(Background(), "unknown").has_value());
}

TEST_F(BrokerTest, TicketAtItsExpiryInstantIsRefused) {
  Result<Ticket> ticket = broker_.Issue("127.0.0.1:5900");
  ASSERT_TRUE(ticket.has_value());
  clock_.Set(ticket->expires_at - std::chrono::nanoseconds(1));
  // This call purges one nanosecond before the first ticket's expiry. Its own ticket lives almost
  // 60 s longer, so the purge in the Open below must remove one and keep the other.
  Result<Ticket> still_live = broker_.Issue("127.0.0.1:5900");
  ASSERT_TRUE(still_live.has_value());

  clock_.Set(ticket->expires_at);
  Result<std::shared_ptr<LocalConnection>> opened = broker_.Open(Background(), ticket->ticket);
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(Is(opened.error(), InvalidTicket()));
  EXPECT_TRUE(broker_.Open(Background(), still_live->ticket).has_value());
}

TEST_F(BrokerTest, FailedDialUsesTheTicketUp) {
  *dialer_.fail = true;
  Result<Ticket> ticket = broker_.Issue("127.0.0.1:5900");
  ASSERT_TRUE(ticket.has_value());
  Result<std::shared_ptr<LocalConnection>> opened = broker_.Open(Background(), ticket->ticket);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().message(), "dial local console: connection refused");
  EXPECT_FALSE(Is(opened.error(), InvalidTicket()));

  *dialer_.fail = false;
  // The dialer works again, so a refusal now can come only from the used ticket.
  Result<std::shared_ptr<LocalConnection>> again = broker_.Open(Background(), ticket->ticket);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(Is(again.error(), InvalidTicket()));
}

TEST_F(BrokerTest, ConcurrentOpensOfOneTicketYieldExactlyOneConnection) {
  Result<Ticket> ticket = broker_.Issue("127.0.0.1:5900");
  ASSERT_TRUE(ticket.has_value());
  std::atomic<int> opened{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // The dialer's address list has no lock of its own; that is enough while a single thread
      // gets past Consume and reaches the dialer.
      if (broker_.Open(Background(), ticket->ticket).has_value()) ++opened;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(opened.load(), 1);
}

// ---- relay ----

class RelayTest : public BrokerTest {
 protected:
  std::shared_ptr<FakeWebSocket> websocket_ = std::make_shared<FakeWebSocket>();
  std::shared_ptr<FakeLocal> local_ = std::make_shared<FakeLocal>();

  // Runs Relay on a thread; join() waits for it.
  std::thread StartRelay(const Context& ctx) {
    // The thread has its own copy of ctx but uses the fixture through this, so each test must join
    // before it ends. Destroying a std::thread that is still joinable would also terminate the
    // process.
    return std::thread([this, ctx] { broker_.Relay(ctx, websocket_, local_); });
  }
};

TEST_F(RelayTest, CarriesBytesBothWaysAndEndsWhenTheConsoleCloses) {
  std::thread relay = StartRelay(Background());
  websocket_->Feed(Message{MessageKind::kBinary, "RFB 003.008\n"});
  // The length is explicit because the second byte is NUL, where a plain literal would stop. With
  // the 12 bytes of the first message it makes the 14 awaited below.
  websocket_->Feed(Message{MessageKind::kBinary, std::string("\x03\x00", 2)});
  // The console's end stops both directions: let the browser's bytes
  // arrive first.
  EXPECT_TRUE(local_->WaitWritten(14, std::chrono::seconds(10)));
  std::string big(100'000, '\0');
  // Steps of 7 modulo 256 pass through every byte value, so NUL and bytes above 0x7F are carried
  // too.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  local_->Feed(big);
  local_->FeedEnd();
  relay.join();

  EXPECT_EQ(local_->written(), std::string("RFB 003.008\n\x03\x00", 14));
  // Where messages split depends on how the reads fall, so the payloads are joined before the
  // comparison.
  std::string received;
  for (const Message& message : websocket_->sent()) {
    EXPECT_EQ(message.kind, MessageKind::kBinary);
    EXPECT_LE(message.payload.size(), kRelayChunkBytes);
    received += message.payload;
  }
  EXPECT_EQ(received, big);
  // Three full chunks hold 98,304 bytes, so 100,000 bytes need at least a fourth message.
  EXPECT_GE(websocket_->sent().size(), 4u);
  EXPECT_TRUE(local_->closed());
  EXPECT_TRUE(websocket_->dropped());
  EXPECT_EQ(websocket_->close_code(), 0) << "dropped without a close frame";
}

TEST_F(RelayTest, TextMessageClosesWith1003) {
  std::thread relay = StartRelay(Background());
  websocket_->Feed(Message{MessageKind::kText, "hello"});
  relay.join();
  EXPECT_EQ(websocket_->close_code(), 1003);
  EXPECT_EQ(websocket_->close_reason(), "binary frames required");
  EXPECT_TRUE(local_->closed());
  // The kind is checked before the write, so none of the text reaches the console.
  EXPECT_EQ(local_->written(), "");
}

TEST_F(RelayTest, EndOfTheSessionContextEndsTheRelay) {
  auto [session, end_session] = WithCancel(Background());
  std::thread relay = StartRelay(session);
  // These bytes may or may not be relayed before the cancel, so nothing is asserted about them.
  local_->Feed("abc");
  end_session();
  relay.join();
  EXPECT_TRUE(local_->closed());
  EXPECT_TRUE(websocket_->dropped());
}

TEST_F(RelayTest, GatewaySideDropEndsTheRelay) {
  std::thread relay = StartRelay(Background());
  // The relay thread may not have begun yet; the relay must end whether the drop comes before it
  // or during it.
  websocket_->Drop();
  relay.join();
  EXPECT_TRUE(local_->closed());
}

TEST(CopyTest, DirectionsReportWhatEndedThem) {
  FakeWebSocket websocket;
  FakeLocal local;
  local.FeedEnd();
  EXPECT_TRUE(Is(CopyTcpToWebSocket(Background(), websocket, local), EndOfStream()));

  FakeWebSocket text_socket;
  text_socket.Feed(Message{MessageKind::kText, "x"});
  // Reusing the ended local is fine here: the text message is refused before anything is written
  // to it.
  EXPECT_TRUE(Is(CopyWebSocketToTcp(Background(), text_socket, local), TextFrameRejected()));
}

}  // namespace
}  // namespace zarn::console
