/*
 * Admits browser console requests and joins each one to its agent's reverse WebSocket. ServeHTTP
 * checks the headers, registers the console with Begin, has the ticket inspected, opens the
 * agent's side, upgrades the browser and then blocks in RelayConsole until the console ends. There
 * five tasks share one context, and the first to end stops the others. Begin, Release, BeginDrain
 * and Close share the draining flag and the table of cancel functions under lifecycle_mutex_,
 * while active_ counts the consoles that Wait and the destructor wait for.
 */
#include "gateway/console/relay.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <condition_variable>
#include <vector>

#include "base/sync/thread.h"
#include "base/sync/wait.h"
#include "base/text/ascii.h"
#include "wire/agent_credentials.h"
#include "base/sync/wait_group.h"

namespace zarn::gateway::console {

const Error& InactiveConsoleSession() {
  static const Error error = NewError("inactive or malformed console session");
  return error;
}
const Error& InvalidAgentTicketExpiry() {
  static const Error error = NewError("agent console ticket expiry is invalid");
  return error;
}
const Error& ConsoleSessionRevoked() {
  static const Error error = NewError("console session revoked");
  return error;
}
const Error& ConsoleHeartbeatFailed() {
  static const Error error = NewError("console heartbeat failed");
  return error;
}
const Error& InvalidHeartbeatTiming() {
  static const Error error = NewError("console heartbeat timing is invalid");
  return error;
}
const Error& TextConsoleFrames() {
  static const Error error = NewError("text console frames are forbidden");
  return error;
}

namespace {

// The furthest ahead that an agent ticket's expiry may lie when the console starts.
constexpr std::chrono::seconds kMaxTicketLifetime{120};
constexpr std::chrono::seconds kLastReportWait{1};
// The most of one message that a copy holds at a time.
constexpr size_t kCopyPieceBytes = 65536;

// Strips only spaces and tabs, the optional white space HTTP allows around list items. The result
// is a view into `text`.
std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Every comma-separated item of every line of `name`, trimmed.
std::vector<std::string_view> HeaderItems(const server::HttpRequest& request, std::string_view name) {
  // The items are views of the header text, so they must not outlive the request.
  std::vector<std::string_view> items;
  for (std::string_view line : request.HeaderValues(name)) {
    while (true) {
      const size_t comma = line.find(',');
      // Without a comma the position is npos and substr takes the whole rest. Empty items are
      // kept: "a,,b" gives "a", "" and "b", so callers that mind have to remove them.
      items.push_back(TrimBlanks(line.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      line.remove_prefix(comma + 1);
    }
  }
  return items;
}

// Compares whole items without regard to case: "keep-alive, Upgrade" holds the token "upgrade",
// but "upgraded" does not.
bool HeaderHasToken(const server::HttpRequest& request, std::string_view name, std::string_view token) {
  std::vector<std::string_view> items = HeaderItems(request, name);
  return std::any_of(items.begin(), items.end(), [&](std::string_view item) { return EqualsAsciiIgnoreCase(item, token); });
}

void Refuse(server::ResponseWriter& writer, int status, std::string_view text) {
  server::RespondText(writer, status, text);
}

// A queue of task endings with room for every task, so no task waits.
class Reports {
 public:
  // Only the number of endings is kept, not which task ended or with what result.
  void Add() {
    std::lock_guard lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  // Waits until more than `seen` reports have arrived or `deadline` passes.
  bool WaitBeyond(size_t seen, std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(mutex_);
    // Comparing the count also covers reports that came in before the wait began, as well as
    // spurious wake-ups.
    auto ready = [&] { return count_ > seen; };
    if (!deadline) {
      changed_.wait(lock, ready);
      return true;
    }
    // False means the deadline passed with still no more than `seen` reports.
    return changed_.wait_until(lock, *deadline, ready);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t count_ = 0;
};

}  // namespace

// The alphabet has no comma or blank, so a token always stays one item of a comma-separated
// header.
bool ValidConsoleToken(std::string_view token) {
  return token.size() >= 32 && token.size() <= 256 && std::all_of(token.begin(), token.end(), [](char c) {
           return IsAsciiAlnum(c) || c == '_' || c == '-';
         });
}

// Requires the Origin's scheme to equal X-Forwarded-Proto and its host and port to equal Host. The
// ports are compared as text: an https origin without a port does not match a Host that ends in
// ":443".
bool ValidSameOrigin(const server::HttpRequest& request) {
  std::vector<std::string_view> origins = request.HeaderValues("Origin");
  // Two Origin lines or a comma-joined value leave it open which origin counts, so both are
  // refused.
  if (origins.size() != 1 || origins.front().find(',') != std::string_view::npos) return false;
  // parse_uri requires a scheme, so the literal "null" that browsers send for an opaque origin
  // fails here.
  boost::system::result<boost::urls::url_view> origin = boost::urls::parse_uri(origins.front());
  if (!origin) return false;
  if (origin->has_userinfo() || origin->has_query() || origin->has_fragment()) return false;
  if (!origin->encoded_path().empty() && origin->encoded_path() != "/") return false;
  std::string host(origin->encoded_host_and_port());
  if (host.empty()) return false;
  // The header value has to be lower case already, as only the origin's scheme is lowered before
  // the comparison.
  std::vector<std::string_view> protos = request.HeaderValues("X-Forwarded-Proto");
  if (protos.size() != 1 || (protos.front() != "https" && protos.front() != "http")) return false;
  if (AsciiLower(origin->scheme()) != protos.front()) return false;
  std::vector<std::string_view> hosts = request.HeaderValues("Host");
  return hosts.size() == 1 && EqualsAsciiIgnoreCase(host, hosts.front());
}

// Checks only what this relay needs before it goes on. Just the first version and key lines count,
// and the key only has to be non-empty.
bool ValidWebSocketUpgrade(const server::HttpRequest& request) {
  if (!HeaderHasToken(request, "Connection", "upgrade") || !HeaderHasToken(request, "Upgrade", "websocket")) {
    return false;
  }
  std::vector<std::string_view> versions = request.HeaderValues("Sec-WebSocket-Version");
  std::vector<std::string_view> keys = request.HeaderValues("Sec-WebSocket-Key");
  return !versions.empty() && versions.front() == "13" && !keys.empty() && !keys.front().empty();
}

// The browser carries its ticket in the name of a subprotocol. Empty items, as left by a trailing
// comma, are ignored, but a second real item is refused even if the first one fits. The ticket is
// returned as a copy, independent of the request's header text.
std::optional<std::string> RequestedTicket(const server::HttpRequest& request) {
  std::vector<std::string_view> items = HeaderItems(request, "Sec-WebSocket-Protocol");
  std::erase_if(items, [](std::string_view item) { return item.empty(); });
  if (items.size() != 1 || !items.front().starts_with(kBrowserProtocolPrefix)) return std::nullopt;
  std::string_view ticket = items.front().substr(kBrowserProtocolPrefix.size());
  if (!ValidConsoleToken(ticket)) return std::nullopt;
  return std::string(ticket);
}

// The expiry has to lie after `now` and at most 120 s ahead. At 10:00:00 an expiry of 10:02:00
// passes, while 10:02:01 and 10:00:00 itself fail.
Result<void> ValidateInitialResult(const IntrospectionResult& result, Time now) {
  if (!result.active || !ValidConsoleToken(result.connection_id) || !wire::ValidAgentId(result.agent_id) ||
      !ValidConsoleToken(result.agent_ticket)) {
    return Fail(InactiveConsoleSession());
  }
  Result<Time> expires = ParseRfc3339(result.agent_expires_at);
  if (!expires || *expires <= now || *expires > now + kMaxTicketLifetime) return Fail(InvalidAgentTicketExpiry());
  return {};
}

// ---- the relay ----

Relay::Relay(std::unique_ptr<SessionIntrospector> introspector, ReverseConsoleConnector* connector,
             RelaySettings settings)
    : introspector_(std::move(introspector)), connector_(connector), settings_(settings) {}

// Close has to come first: it cancels the running consoles, where waiting alone could last as long
// as a console does. The wait then keeps the members alive until each console has been released.
Relay::~Relay() {
  Close();
  (void)active_.Wait(Background());
}

// The draining check, the stored cancel function and the count change under one lock. So a console
// is either refused or in the table when Close collects it, and active_ cannot grow once draining
// has begun.
std::optional<Relay::Started> Relay::Begin(const Context& parent) {
  std::lock_guard lock(lifecycle_mutex_);
  if (draining_) return std::nullopt;
  CancelableContext console = WithCancel(parent);
  const uint64_t number = ++next_;
  cancels_[number] = console.cancel;
  active_.Add(1);
  return Started{console.context, number};
}

// A number that is no longer in the table returns early, so active_ is counted down once for each
// Begin.
void Relay::Release(uint64_t number) {
  CancelFunc cancel;
  {
    std::lock_guard lock(lifecycle_mutex_);
    auto found = cancels_.find(number);
    if (found == cancels_.end()) return;
    cancel = found->second;
    cancels_.erase(found);
  }
  // Called after the lock is released, so nothing that cancelling sets off runs with
  // lifecycle_mutex_ held. Done comes last because a waiting destructor may go on after it.
  cancel();
  active_.Done();
}

// Stops new consoles only. Running ones go on, and Wait tells when the last has been released.
void Relay::BeginDrain() {
  std::lock_guard lock(lifecycle_mutex_);
  draining_ = true;
}

Result<void> Relay::Wait(const Context& ctx) { return active_.Wait(ctx); }

// Copies the cancel functions under the lock and calls them outside it. The entries stay until
// each console calls Release, so a console's cancel function can run more than once. Close itself
// does not wait.
void Relay::Close() {
  std::vector<CancelFunc> cancels;
  {
    std::lock_guard lock(lifecycle_mutex_);
    draining_ = true;
    for (const auto& [number, cancel] : cancels_) cancels.push_back(cancel);
  }
  for (const CancelFunc& cancel : cancels) cancel();
}

// The checks that need only the headers come first. Begin precedes the inspection, so a draining
// gateway answers 503 without asking the panel to consume the ticket.
void Relay::ServeHTTP(server::HttpRequest& request, server::ResponseWriter& writer) {
  if (request.method != "GET" || request.target != "/engine-console") return Refuse(writer, 404, "not found");
  if (!ValidSameOrigin(request)) return Refuse(writer, 403, "origin rejected");
  if (!ValidWebSocketUpgrade(request)) return Refuse(writer, 400, "websocket upgrade required");
  std::optional<std::string> ticket = RequestedTicket(request);
  if (!ticket) return Refuse(writer, 401, "console ticket required");

  std::optional<Started> console = Begin(request.context);
  if (!console) return Refuse(writer, 503, "console gateway is draining");
  // Declared before the sockets and so destroyed after them: a console counts as finished only
  // when both its connections are gone. It also covers every early return below.
  struct ReleaseOnExit {
    Relay* relay;
    uint64_t number;
    ~ReleaseOnExit() { relay->Release(number); }
  } release{this, console->number};

  // The only request with consume set. The connection_id in its answer goes into each later
  // recheck.
  Result<IntrospectionResult> session =
      introspector_->Inspect(console->context, IntrospectionRequest{.ticket = *ticket, .connection_id = "", .consume = true});
  // A failed lookup, an inactive session and a bad expiry all give the same 401, so the browser
  // does not learn which it was.
  if (!session || !ValidateInitialResult(*session, settings_.clock->Now())) {
    return Refuse(writer, 401, "console authorization failed");
  }
  // The agent is reached before the browser is upgraded, because a failure can be answered with an
  // HTTP status only until then.
  Result<std::unique_ptr<server::WebSocket>> agent =
      connector_->OpenConsole(console->context, session->agent_id, session->agent_ticket, session->connection_id);
  if (!agent || !*agent) return Refuse(writer, 502, "console host unavailable");
  (*agent)->SetReadLimit(settings_.max_frame);

  server::UpgradeOptions upgrade;
  // Repeats the one subprotocol the browser offered; browsers fail a connection whose handshake
  // selects none of those they asked for.
  upgrade.subprotocols = {std::string(kBrowserProtocolPrefix) + *ticket};
  upgrade.same_origin = false;  // checked above, against X-Forwarded-Proto as well
  upgrade.share_strand_with = agent->get();  // both directions relay on one thread
  Result<std::unique_ptr<server::WebSocket>> browser = writer.Upgrade(upgrade);
  // The agent's connection is open already and has no peer to relay to, so it is dropped here.
  if (!browser) {
    (*agent)->Drop();
    return;
  }
  (*browser)->SetReadLimit(settings_.max_frame);
  RelayConsole(console->context, **browser, **agent, *ticket, session->connection_id);
}

void Relay::RelayConsole(const Context& console_ctx, server::WebSocket& browser, server::WebSocket& agent,
                         const std::string& ticket, const std::string& connection_id) {
  // A child of the console's context: cancelling it ends this relay's tasks, and cancelling the
  // console from Close or Release ends them too.
  CancelableContext relay = WithCancel(console_ctx);
  const Context ctx = relay.context;
  Reports reports;
  WaitGroup tasks;
  // A task whose thread does not start reports at once, which ends the
  // relay as any ended task does.
  auto start = [&](std::function<Result<void>()> task) {
    // The task's result is discarded; that it ended is all the relay acts on.
    Result<void> started = StartThread(tasks, [task = std::move(task), &reports] {
      (void)task();
      reports.Add();
    });
    if (!started) reports.Add();
  };
  // One copy for each direction, one recheck of the session and one heartbeat for each side. None
  // of them ends while the console is in order, so any ending means the console is over.
  start([&] { return CopyBinary(ctx, browser, agent); });
  start([&] { return CopyBinary(ctx, agent, browser); });
  start([&] { return Revalidate(ctx, ticket, connection_id); });
  start([&] { return Heartbeat(ctx, browser); });
  start([&] { return Heartbeat(ctx, agent); });

  reports.WaitBeyond(0, std::nullopt);
  // Cancelled before the sockets are dropped, so Heartbeat and Revalidate find the context done
  // and return its error instead of reporting a failure of their own.
  relay.cancel();
  browser.Drop();
  agent.Drop();
  // Returns as soon as a second task has reported, or after one second. The outcome does not
  // matter, as the wait below covers all tasks.
  reports.WaitBeyond(1, std::chrono::steady_clock::now() + kLastReportWait);
  // Every task ends promptly now that the context is cancelled and both
  // connections are dropped; they share this frame, so wait for them.
  (void)tasks.Wait(Background());  // Background never ends: only the tasks end this wait
}

// Copies piece by piece, reading the next piece while the last one is
// written: a message is never held whole, and each message from `from`
// becomes one message on `to` of the same bytes.
Result<void> Relay::CopyBinary(const Context& ctx, server::WebSocket& from, server::WebSocket& to) {
  Result<void> relayed = from.RelayBinaryTo(ctx, to, kCopyPieceBytes);
  // Only the text-frame error is translated; any other passes through unchanged.
  if (!relayed && Is(relayed.error(), server::WebSocketTextMessage())) return Fail(TextConsoleFrames());
  return relayed;
}

Result<void> Relay::Revalidate(const Context& ctx, const std::string& ticket, const std::string& connection_id) {
  while (true) {
    // Sleeps before the first recheck, since ServeHTTP has just inspected the ticket. A revocation
    // is therefore noticed after at most about one interval plus the time of the call.
    if (Result<void> slept = Sleep(ctx, settings_.recheck_every); !slept) return Fail(slept.error());
    Result<IntrospectionResult> session =
        introspector_->Inspect(ctx, IntrospectionRequest{.ticket = ticket, .connection_id = connection_id, .consume = false});
    // Has to come before the result is judged: a lookup cut short by cancellation fails as well
    // and would otherwise be reported as a revocation.
    if (ctx.Done()) return Fail(*ctx.Err());
    // A single failed lookup ends the console just as a revocation does; there is no second try.
    // Of the answer only the active flag is looked at.
    if (!session || !session->active) return Fail(ConsoleSessionRevoked());
  }
}

Result<void> Relay::Heartbeat(const Context& ctx, server::WebSocket& socket) {
  // Returning at once counts as an ended task, so a bad setting ends the relay right after it
  // starts.
  if (settings_.heartbeat_every <= std::chrono::nanoseconds::zero() ||
      settings_.heartbeat_timeout <= std::chrono::nanoseconds::zero()) {
    return Fail(InvalidHeartbeatTiming());
  }
  while (true) {
    if (Result<void> slept = Sleep(ctx, settings_.heartbeat_every); !slept) return Fail(slept.error());
    auto [ping_ctx, cancel] = WithTimeout(ctx, settings_.heartbeat_timeout);
    Result<void> answered = socket.Ping(ping_ctx);
    // Ends the time-out context of this round, so that none is left over while the loop sleeps.
    cancel();
    // Tests the relay's context, not ping_ctx. If only the ping timed out, ctx is still live and
    // the next line reports a failed heartbeat; if the relay is ending, its own error is returned.
    if (ctx.Done()) return Fail(*ctx.Err());
    if (!answered) return Fail(WithDetail(ConsoleHeartbeatFailed(), answered.error()));
  }
}

}  // namespace zarn::gateway::console
