/*
 * Mints random tickets that stand for a loopback address, trades a ticket for a dialled
 * connection, and pumps bytes between that connection and a WebSocket. Issue checks the target and
 * stores its text; Open takes the entry out through Consume and dials that text, so the address is
 * checked once, before it enters the table. The ticket table is the shared state, and mu_ is not
 * held while random bytes are drawn or a dial runs. Relay uses no broker state: it leaves the work
 * to the connection, or runs two copy threads and tears both ends down when the first finishes.
 */
#include "agent/console/broker.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>

#include "base/crypto/random.h"
#include "base/encoding/base64url.h"
#include "base/json/writer.h"
#include "base/text/ascii.h"
#include "base/sync/thread.h"

namespace zarn::console {
namespace {

constexpr size_t kTicketRandomBytes = 32;
constexpr auto kSecondDirectionWait = std::chrono::seconds(1);

const Error& NotHostPort() {
  static const Error error = NewError("console target must be a host:port pair");
  return error;
}
const Error& NotLoopback() {
  static const Error error = NewError("console target must be 127.0.0.1");
  return error;
}
const Error& InvalidPort() {
  static const Error error = NewError("console target has an invalid port");
  return error;
}

// Splits "host:port" or "[host]:port" the way Go's net.SplitHostPort does.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view target) {
  std::string_view host;
  std::string_view port;
  if (!target.empty() && target.front() == '[') {
    size_t close = target.find(']');
    if (close == std::string_view::npos) return Fail(NotHostPort());
    if (close + 1 >= target.size() || target[close + 1] != ':') return Fail(NotHostPort());
    host = target.substr(1, close - 1);
    port = target.substr(close + 2);
    if (host.find('[') != std::string_view::npos || host.find(']') != std::string_view::npos) {
      return Fail(NotHostPort());
    }
  } else {
    size_t colon = target.rfind(':');
    if (colon == std::string_view::npos) return Fail(NotHostPort());
    host = target.substr(0, colon);
    port = target.substr(colon + 1);
    // The split is at the last colon, so another colon in the host means an unbracketed IPv6
    // literal: "::1:5900" gives "::1" and "5900" and is refused here.
    if (host.find(':') != std::string_view::npos) return Fail(NotHostPort());
    if (host.find('[') != std::string_view::npos || host.find(']') != std::string_view::npos) {
      return Fail(NotHostPort());
    }
  }
  if (port.find('[') != std::string_view::npos || port.find(']') != std::string_view::npos) {
    return Fail(NotHostPort());
  }
  return std::pair<std::string, std::string>(std::string(host), std::string(port));
}

// Accepts address literals only: inet_pton does no name lookup, so "localhost" fails both parses.
bool IsConsoleLoopbackAddress(const std::string& host) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return ntohl(v4.s_addr) == 0x7F000001u;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  static constexpr std::array<unsigned char, 16> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
  return std::memcmp(v6.s6_addr, kMapped.data(), kMapped.size()) == 0;
}

// The port of a decimal number or a TCP service name; -1 when neither.
long LookupTcpPort(const std::string& service) {
  // Not -1, but the caller's range of 1 to 65535 refuses both alike.
  if (service.empty()) return 0;
  if (std::all_of(service.begin(), service.end(), IsAsciiDigit)) {
    // std::stol throws when a value does not fit, so long runs of digits are cut off first. Six
    // digits fit any long, and 65536 still reaches the caller's range check.
    if (service.size() > 6) return -1;
    return std::stol(service);
  }
  servent entry{};
  servent* found = nullptr;
  std::array<char, 4096> buffer{};
  // The _r form fills the buffers above instead of static storage, so concurrent lookups do not
  // overwrite each other. An unknown name can return 0 with found left null, hence both tests.
  if (getservbyname_r(service.c_str(), "tcp", &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    return -1;
  }
  return ntohs(static_cast<uint16_t>(found->s_port));
}

}  // namespace

const Error& EndOfStream() {
  static const Error error = NewError("EOF");
  return error;
}

const Error& InvalidTicket() {
  static const Error error = NewError("console ticket is invalid, expired, or already used");
  return error;
}

const Error& TicketCapacityExhausted() {
  static const Error error = NewError("console ticket capacity is exhausted");
  return error;
}

const Error& TextFrameRejected() {
  static const Error error = NewError("text console frame rejected");
  return error;
}

std::string Ticket::ToJson() const {
  std::string out;
  json::Writer writer(out);
  writer.BeginObject();
  writer.Key("ticket");
  writer.String(ticket);
  writer.Key("expires_at");
  writer.String(FormatRfc3339(expires_at));
  writer.EndObject();
  return out;
}

Result<void> ValidateLoopbackTarget(std::string_view target) {
  Result<std::pair<std::string, std::string>> parts = SplitHostPort(target);
  if (!parts) return Fail(parts.error());
  if (!IsConsoleLoopbackAddress(parts->first)) return Fail(NotLoopback());
  long port = LookupTcpPort(parts->second);
  if (port < 1 || port > 65535) return Fail(InvalidPort());
  return {};
}

Broker::Broker(const Clock& clock, TcpDialer dialer, std::chrono::nanoseconds ttl)
    : clock_(clock), dialer_(std::move(dialer)), ttl_(ttl) {}

Result<Ticket> Broker::Issue(std::string_view target) {
  if (Result<void> valid = ValidateLoopbackTarget(target); !valid) return Fail(valid.error());
  Result<std::string> random = RandomBytes(kTicketRandomBytes);
  if (!random) return Fail(Wrap("generate console ticket", random.error()));
  Ticket ticket{.ticket = Base64UrlEncode(*random), .expires_at = {}};

  std::lock_guard lock(mu_);
  Time now = clock_.Now();
  // Purging before the count keeps expired tickets from using up capacity.
  PurgeLocked(now);
  if (tickets_.size() >= kMaxLiveTickets) return Fail(TicketCapacityExhausted());
  ticket.expires_at = now + ttl_;
  tickets_[ticket.ticket] = Entry{std::string(target), ticket.expires_at};
  return ticket;
}

// Lookup and erase happen under one hold of mu_, so when two threads present the same ticket, the
// second finds the entry gone.
std::optional<std::string> Broker::Consume(std::string_view ticket) {
  std::lock_guard lock(mu_);
  Time now = clock_.Now();
  PurgeLocked(now);
  auto found = tickets_.find(ticket);
  if (found == tickets_.end() || found->second.expires_at <= now) return std::nullopt;
  std::string address = std::move(found->second.address);
  tickets_.erase(found);
  return address;
}

void Broker::PurgeLocked(Time now) {
  std::erase_if(tickets_, [now](const auto& item) { return item.second.expires_at <= now; });
}

size_t Broker::LiveTicketCount() {
  std::lock_guard lock(mu_);
  PurgeLocked(clock_.Now());
  return tickets_.size();
}

Result<std::shared_ptr<LocalConnection>> Broker::Open(const Context& ctx, std::string_view ticket) {
  // The ticket is gone and mu_ is free again before the dial begins, so a slow dial does not hold
  // up Issue or another Open.
  std::optional<std::string> address = Consume(ticket);
  if (!address) return Fail(InvalidTicket());
  Result<std::unique_ptr<LocalConnection>> connection = dialer_(ctx, *address);
  if (!connection) return Fail(Wrap("dial local console", connection.error()));
  return std::shared_ptr<LocalConnection>(std::move(*connection));
}

Error CopyWebSocketToTcp(const Context& ctx, MessageConnection& websocket, LocalConnection& local) {
  while (true) {
    Result<Message> message = websocket.ReadMessage(ctx);
    if (!message) return message.error();
    if (message->kind != MessageKind::kBinary) {
      websocket.CloseWith(1003, "binary frames required");
      return TextFrameRejected();
    }
    if (Result<void> written = local.Write(ctx, message->payload); !written) return written.error();
  }
}

Error CopyTcpToWebSocket(const Context& ctx, MessageConnection& websocket, LocalConnection& local) {
  std::string buffer(kRelayChunkBytes, '\0');
  while (true) {
    // The read is ended by closing the connection, not by the context, so
    // that bytes already read are still sent.
    Result<size_t> count = local.Read(Background(), buffer);
    // A read that succeeds with zero bytes sends nothing and the loop reads again.
    if (count && *count > 0) {
      Result<void> sent = websocket.WriteMessage(ctx, MessageKind::kBinary, std::string_view(buffer).substr(0, *count));
      if (!sent) return sent.error();
    }
    if (!count) return count.error();
  }
}

namespace {

// Results of the two copy directions; never blocks a sender.
struct RelayResults {
  std::mutex mu;
  std::condition_variable changed;
  int finished = 0;

  void Add() {
    {
      std::lock_guard lock(mu);
      ++finished;
    }
    changed.notify_all();
  }
  // Waits until `count` results are in, or until `deadline`.
  void WaitFor(int count, std::optional<SteadyTime> deadline) {
    std::unique_lock lock(mu);
    // Tested under the lock before sleeping and after each wake, so an Add that came before the
    // wait is not missed and a spurious wake does not count.
    auto enough = [&] { return finished >= count; };
    if (deadline) {
      changed.wait_until(lock, *deadline, enough);
    } else {
      changed.wait(lock, enough);
    }
  }
};

}  // namespace

void Broker::Relay(const Context& ctx, std::shared_ptr<MessageConnection> websocket,
                   std::shared_ptr<LocalConnection> local) {
  if (websocket->RelayWith(ctx, *local)) return;
  auto [relay_ctx, cancel_relay] = WithCancel(ctx);
  // Shared with the threads, because one still running after the timed wait calls Add when Relay
  // has already returned.
  auto results = std::make_shared<RelayResults>();

  // The copies own shares of both connections, so a direction that outlives
  // the 1 s wait below still has valid objects to finish on. A direction
  // whose thread does not start counts as ended at once, which ends the
  // relay as any ended direction does.
  for (auto copy : {&CopyWebSocketToTcp, &CopyTcpToWebSocket}) {
    Result<void> started = StartThread(BackgroundThreads(), [copy, relay_ctx, websocket, local, results] {
      copy(relay_ctx, *websocket, *local);
      results->Add();
    });
    if (!started) results->Add();
  }

  // The first direction to end, or the end of the relay's context (which
  // ends the WebSocket direction, whose end then closes the TCP side below).
  results->WaitFor(1, std::nullopt);
  // Cancelling reaches the WebSocket calls and the TCP writes, but the TCP read runs under
  // Background() and needs the close of local to end.
  cancel_relay();
  local->Close();
  websocket->Drop();
  // Returns at once if both results are in, as when neither thread started. On a time-out Relay
  // returns anyway and the other thread finishes by itself.
  results->WaitFor(2, std::chrono::steady_clock::now() + kSecondDirectionWait);
}

}  // namespace zarn::console
