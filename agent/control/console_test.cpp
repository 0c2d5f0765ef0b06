// Console opening through the control channel: a broker ticket, the reverse
// console WebSocket to the stand-in gateway, and the relay to a local TCP
// server that speaks like a VNC server.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "agent/control/client.h"
#include "base/encoding/hex.h"
#include "base/json/writer.h"
#include "base/log/log.h"
#include "testing/gateway/gateway_process.h"
#include "testing/panel/panel_process.h"
#include "testing/panel/trusted_certificates.h"

namespace zarn::control {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using zarn::testing::EventInt;
using zarn::testing::EventText;
using zarn::testing::StandInGateway;

const std::string kSecret = "agent-secret-agent-secret-agent-secret-0123";
// Twelve bytes, the RFB version line. The fake server writes it before anything else, so a test
// that receives it knows the relay carries bytes from the console to the gateway.
const std::string kGreeting = "RFB 003.008\n";
constexpr auto kWait = 10s;

// A loopback TCP server that greets like a VNC server and echoes what it
// reads. It counts the connections that were accepted and that ended.
class FakeVncServer {
 public:
  // With `close_after_greeting`, each connection ends right after the
  // greeting, as a console whose VM went away.
  explicit FakeVncServer(bool close_after_greeting = false) : close_after_greeting_(close_after_greeting) {
    // The address is zeroed, so the port is 0 and bind lets the kernel pick a free one;
    // getsockname then reads back the number. Servers in several tests can therefore run side by
    // side without agreeing on a port.
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    listen(listener_, 64);
    // Started after listen, so a client that connects as soon as the constructor returns waits in
    // the backlog even if the thread has not run yet.
    acceptor_ = std::thread([this] { Accept(); });
  }
  // The order matters: the flag goes up first, then shutdown wakes an accept4 that is blocked on
  // Linux. Joining the acceptor before the loop means that connections_ no longer grows while it
  // is walked. Serving threads see the flag within one poll timeout, about 100 ms.
  ~FakeVncServer() {
    stopping_ = true;
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    acceptor_.join();
    for (std::thread& connection : connections_) connection.join();
  }
  // The fixed prefix is ten characters long; RefusalsAreAnswered cuts it off by that length to get
  // the port.
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_.load(); }
  int ended() const { return ended_.load(); }

 private:
  void Accept() {
    while (!stopping_) {
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      // A failed accept ends the thread without a retry; this is also the way out when the
      // destructor shuts the listener down.
      if (fd < 0) return;
      ++accepted_;
      connections_.emplace_back([this, fd] { Serve(fd); });
    }
  }
  // Runs on a thread of its own per connection, so one idle console does not hold up the others.
  // With close_after_greeting_ the loop is skipped and the connection ends at once.
  void Serve(int fd) {
    (void)!write(fd, kGreeting.data(), kGreeting.size());
    char buffer[4096];
    while (!stopping_ && !close_after_greeting_) {
      pollfd readable{fd, POLLIN, 0};
      // A timeout returns 0 and goes back to the loop condition, which is how an idle connection
      // notices stopping_. Any other result falls through to read, which reports the end or the
      // error.
      if (poll(&readable, 1, 100) == 0) continue;
      ssize_t count = read(fd, buffer, sizeof(buffer));
      if (count <= 0) break;
      (void)!write(fd, buffer, static_cast<size_t>(count));
    }
    // Raised just before the close, and also for a connection that ended right after its greeting.
    // Tests poll this count because the thread notices a hangup some time after the gateway does.
    ++ended_;
    close(fd);
  }

  bool close_after_greeting_ = false;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> ended_{0};
  std::thread acceptor_;
  // Only the acceptor thread adds to it, and the destructor touches it after joining that thread,
  // so it needs no lock.
  std::vector<std::thread> connections_;
};

// Fills the client's required handler slot. The tests here send only console_open messages on the
// control channel, so its 404 is not an expected answer anywhere.
class NoApi : public RequestApi {
 public:
  ApiResponse Serve(const Context&, const ApiRequest&) override { return ApiResponse{404, {}, "{}\n"}; }
};

// The arguments are pasted in without JSON escaping, so they must not contain quotes or
// backslashes. The session id is the same for every call, which means that several consoles opened
// in one test share it.
std::string ConsoleOpen(const std::string& id, const std::string& ticket, const std::string& token = "session-token-00000001") {
  return R"({"type":"console_open","id":")" + id + R"(","ticket":")" + ticket +
         R"(","session_id":"session-id-0000001","session_token":")" + token + R"("})";
}

// Each test gets its own gateway, client and fake console. SetUp returns with the control channel
// connected, tests drive it through Send and ResponseTo, and the reverse console is followed by
// its own connection number.
class ConsoleOpenTest : public zarn::testing::TrustedCertificatesTest {
 protected:
  void SetUp() override {
    // The gateway has to run first, because its origin is the address the client is built with.
    Result<std::unique_ptr<StandInGateway>> started =
        StandInGateway::Start(certificates_->server_certificate, certificates_->server_key);
    ASSERT_TRUE(started.has_value()) << started.error().message();
    gateway_ = std::move(*started);
    Result<std::shared_ptr<Client>> client = NewClient(ClientOptions{
        .panel_url = gateway_->Origin(),
        .agent_id = "7",
        .agent_secret = kSecret,
        .handler = std::make_shared<NoApi>(),
        .console = broker_,
        .max_body_bytes = 1024,
        .operation_timeout = 5s,
        .completion_outboxes = {}});
    ASSERT_TRUE(client.has_value()) << client.error().message();
    ClientTimings timings;
    timings.redial_delay = 200ms;
    (*client)->SetTimingsForTesting(timings);
    client_ = *client;
    // The lambda holds its own copies of the client pointer and the context, so the running thread
    // does not depend on the fixture's members for them.
    runner_ = std::thread([client = client_, ctx = run_.context] { client->Run(ctx); });
    // Waiting for the first handshake gives Send a connection number to address; without it a test
    // could send before the agent had connected.
    Result<json::Value> handshake = gateway_->Take("handshake", kWait);
    ASSERT_TRUE(handshake.has_value());
    control_ = EventInt(*handshake, "conn");
  }

  // Cancelling comes first, since Run keeps going until its context ends and the join would
  // otherwise hang. The joinable check covers a SetUp that failed before the thread was started.
  void TearDown() override {
    run_.cancel();
    if (runner_.joinable()) runner_.join();
  }

  std::string Ticket() {
    Result<console::Ticket> ticket = broker_->Issue(vnc_.Address());
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value. On failure the test carries on with an empty ticket.
    EXPECT_TRUE(ticket.has_value());
    return ticket ? ticket->ticket : "";
  }

  void Send(const std::string& text) {
    std::string command = R"({"cmd":"send","conn":)" + std::to_string(control_) + R"(,"text":)";
    // The message is itself JSON and travels as a string inside the JSON command, so it is quoted
    // a second time: {"id" becomes "{\"id\" on the way to the gateway.
    json::AppendQuoted(command, text);
    gateway_->Command(command + "}");
  }

  json::Value ResponseTo(const std::string& id) {
    Result<json::Value> event = gateway_->TakeIf(
        [&](const json::Value& e) {
          // Matches raw text, so it relies on the response having no space after the colon. The
          // closing quote is part of the pattern: looking for console-1 does not match
          // console-1000.
          return EventText(e, "event") == "message" && EventText(e, "data").find("\"id\":\"" + id + "\"") != std::string::npos;
        },
        kWait);
    if (!event) {
      ADD_FAILURE() << "no response to " << id;
      return json::Value();
    }
    return *json::ParseValue(EventText(*event, "data"));
  }

  // The reverse console connection opened for the last console_open.
  int ConsoleConnection() {
    // The path test skips handshakes of the control channel, such as one from a redial.
    Result<json::Value> handshake = gateway_->TakeIf(
        [](const json::Value& e) { return EventText(e, "event") == "handshake" && EventText(e, "path") == "/agent/console"; },
        kWait);
    EXPECT_TRUE(handshake.has_value());
    return handshake ? EventInt(*handshake, "conn") : -1;
  }

  // Returns the payload of the next binary message on this connection, or an empty string when
  // none came within kWait. Callers that loop must treat empty as the end, or they would wait
  // again and again.
  std::string NextBinary(int conn) {
    Result<json::Value> message = gateway_->TakeIf(
        [&](const json::Value& e) {
          return EventText(e, "event") == "message" && EventInt(e, "conn") == conn && EventText(e, "kind") == "binary";
        },
        kWait);
    if (!message) return "";
    return *HexDecode(EventText(*message, "hex"));
  }

  // Declared first and so destroyed last: the console server outlives the client and the broker
  // that may still hold connections to it.
  FakeVncServer vnc_;
  std::unique_ptr<StandInGateway> gateway_;
  // Shared with the client, so a ticket issued by the test is one the client can redeem.
  std::shared_ptr<console::Broker> broker_ = std::make_shared<console::Broker>(
      SystemClock(), net::ConsoleDialer());
  std::shared_ptr<Client> client_;
  CancelableContext run_ = WithCancel(Background());
  std::thread runner_;
  int control_ = 0;
};

TEST_F(ConsoleOpenTest, TicketOpensARelayToTheLocalConsole) {
  std::string ticket = Ticket();
  Send(ConsoleOpen("console-0001", ticket));

  Result<json::Value> handshake = gateway_->TakeIf(
      [](const json::Value& e) { return EventText(e, "path") == "/agent/console"; }, kWait);
  ASSERT_TRUE(handshake.has_value());
  int conn = EventInt(*handshake, "conn");
  // The session token from console_open travels as the suffix of the subprotocol name, here the
  // default token of ConsoleOpen.
  EXPECT_EQ(EventText(*handshake, "subprotocol"), "zarn-agent-console.session-token-00000001");
  std::string headers = *json::ToJson(*handshake->Find("headers"));
  EXPECT_THAT(headers, HasSubstr(R"(["X-Zarn-Agent-Id","7"])"));
  EXPECT_THAT(headers, HasSubstr(R"(["X-Zarn-Session-Id","session-id-0000001"])"));
  EXPECT_THAT(headers, ::testing::Not(HasSubstr("Authorization")));

  json::Value response = ResponseTo("console-0001");
  EXPECT_EQ(EventInt(response, "status"), 200);
  EXPECT_EQ(EventText(response, "body"), R"({"session_id":"session-id-0000001","status":"connected"})");

  EXPECT_EQ(NextBinary(conn), kGreeting);
  // A framebuffer update request goes to the console and its echo comes back.
  gateway_->Command(R"({"cmd":"send_binary","conn":)" + std::to_string(conn) + R"(,"hex":"0300000000000004000300"})");
  // The fake echoes bytes without parsing them, so equal hex shows that both directions leave the
  // payload unchanged.
  EXPECT_EQ(HexLower(NextBinary(conn)), "0300000000000004000300");

  // The ticket is used up.
  Send(ConsoleOpen("console-0002", ticket));
  json::Value again = ResponseTo("console-0002");
  EXPECT_EQ(EventInt(again, "status"), 401);
  EXPECT_THAT(EventText(again, "body"), HasSubstr("invalid_console_ticket"));

  // Ending the control session ends the relay it opened.
  gateway_->Command(R"({"cmd":"drop","conn":)" + std::to_string(control_) + "}");
  // Filtered by the console's connection number, because the dropped control connection closes as
  // well.
  Result<json::Value> closed = gateway_->Take("closed", kWait, conn);
  ASSERT_TRUE(closed.has_value());
  // WebSocket code 1006 is not sent on the wire; it is what an endpoint reports when the
  // connection ended without a close frame.
  EXPECT_EQ(EventInt(*closed, "code"), 1006);
  // Up to 100 waits of 20 ms, so the fake's thread has about two seconds to notice that its peer
  // has gone.
  for (int i = 0; i < 100 && vnc_.ended() < 1; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(vnc_.ended(), 1);
}

// Messages sent back to back reach the console and return from it as one
// stream in order, while earlier pieces are still being written on; each
// message to the gateway holds at most one read of the console.
TEST_F(ConsoleOpenTest, BackToBackBytesComeBackInOrder) {
  Send(ConsoleOpen("console-0001", Ticket()));
  int conn = ConsoleConnection();
  // Takes the greeting off the stream first, so that what follows is purely the echo of the sent
  // bytes.
  EXPECT_EQ(NextBinary(conn), kGreeting);
  std::string sent;
  // The sizes sit one below, at and one above both 4096, the fake's read buffer, and 32768. The 0
  // is an empty message that must not disturb the stream. Together they make 189595 bytes.
  for (size_t size : {1, 4095, 4096, 4097, 32767, 32768, 32769, 70000, 0, 2, 9000}) {
    std::string message(size, '\0');
    // Each byte depends on its position in the whole stream. Multiplying by 7 alone would repeat
    // every 256 bytes; the division breaks that, so position 0 gives 0 but position 256 gives
    // 1793, which is 1 as a byte. Lost or swapped blocks therefore show up.
    for (size_t i = 0; i < size; ++i) message[i] = static_cast<char>((sent.size() + i) * 7 + (sent.size() + i) / 251);
    sent += message;
    gateway_->Command(R"({"cmd":"send_binary","conn":)" + std::to_string(conn) + R"(,"hex":")" + HexLower(message) +
                      R"("})");
  }
  std::string received;
  // Counts bytes and not messages, since the relay may split and join the pieces differently from
  // how they were sent.
  while (received.size() < sent.size()) {
    std::string more = NextBinary(conn);
    ASSERT_FALSE(more.empty()) << "after " << received.size() << " of " << sent.size() << " bytes";
    EXPECT_LE(more.size(), console::kRelayChunkBytes);
    received += more;
  }
  EXPECT_EQ(received.size(), sent.size());
  // Compared as a bool, so a mismatch does not print both long binary strings.
  EXPECT_TRUE(received == sent);
}

TEST_F(ConsoleOpenTest, TextFrameOnTheConsoleClosesIt1003) {
  Send(ConsoleOpen("console-0001", Ticket()));
  int conn = ConsoleConnection();
  EXPECT_EQ(NextBinary(conn), kGreeting);
  gateway_->Command(R"({"cmd":"send","conn":)" + std::to_string(conn) + R"(,"text":"hello"})");
  Result<json::Value> closed = gateway_->Take("closed", kWait, conn);
  ASSERT_TRUE(closed.has_value());
  // 1003 is the WebSocket code for a data type the endpoint does not accept.
  EXPECT_EQ(EventInt(*closed, "code"), 1003);
  EXPECT_EQ(EventText(*closed, "reason"), "binary frames required");
  for (int i = 0; i < 100 && vnc_.ended() < 1; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(vnc_.ended(), 1);
}

TEST_F(ConsoleOpenTest, GatewayClosingTheConsoleEndsTheRelay) {
  Send(ConsoleOpen("console-0001", Ticket()));
  int conn = ConsoleConnection();
  EXPECT_EQ(NextBinary(conn), kGreeting);
  gateway_->Command(R"({"cmd":"close","conn":)" + std::to_string(conn) + R"(,"code":1000})");
  // Waits for the local connection to end before asking for the next console.
  for (int i = 0; i < 100 && vnc_.ended() < 1; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(vnc_.ended(), 1);
  // The console slot is free again: the control session is still up.
  Send(ConsoleOpen("console-0002", Ticket()));
  EXPECT_EQ(EventInt(ResponseTo("console-0002"), "status"), 200);
}

TEST_F(ConsoleOpenTest, ConsoleClosingItsConnectionDropsTheWebSocket) {
  FakeVncServer closing(/*close_after_greeting=*/true);
  // Issued directly, because Ticket() points at the fixture's own server, which stays open after
  // greeting.
  Result<console::Ticket> ticket = broker_->Issue(closing.Address());
  ASSERT_TRUE(ticket.has_value());
  Send(ConsoleOpen("console-0001", ticket->ticket));
  int conn = ConsoleConnection();
  // The greeting must still arrive although the console hung up right behind it: bytes already
  // read are passed on before the drop.
  EXPECT_EQ(NextBinary(conn), kGreeting);
  Result<json::Value> closed = gateway_->Take("closed", kWait, conn);
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(EventInt(*closed, "code"), 1006) << "dropped without a close frame";
}

// Walks through the refusals on one control session, from malformed input to a spent ticket. The
// 42 characters of the first ticket carry 6 bits each in base64, 252 bits in all, which is 31
// whole bytes.
TEST_F(ConsoleOpenTest, RefusalsAreAnswered) {
  // Malformed: a ticket of 31 bytes, a session id of 15 characters.
  Send(ConsoleOpen("console-0001", std::string(42, 'A')));
  // The ticket is freshly issued and the token is the usual one, so the short session id is what
  // causes this refusal.
  Send(R"({"type":"console_open","id":"console-0002","ticket":")" + Ticket() +
       R"(","session_id":"short-session-1","session_token":"session-token-00000001"})");
  for (const char* id : {"console-0001", "console-0002"}) {
    json::Value response = ResponseTo(id);
    EXPECT_EQ(EventInt(response, "status"), 400) << id;
    EXPECT_EQ(EventText(response, "body"),
              R"({"error":{"code":"invalid_console_request","message":"Agent control request failed","retryable":false}})");
  }

  // Nothing listens on the ticket's port: 502 console_unavailable.
  int closed_port;
  {
    // Lives only for this block: it borrows a free port from the kernel and gives it back, leaving
    // a port number with no listener behind it.
    FakeVncServer gone;
    closed_port = std::stoi(gone.Address().substr(10));
  }
  // Issuing succeeds although nothing listens there; the failure appears only when the ticket is
  // redeemed.
  Result<console::Ticket> dead = broker_->Issue("127.0.0.1:" + std::to_string(closed_port));
  ASSERT_TRUE(dead.has_value());
  Send(ConsoleOpen("console-0003", dead->ticket));
  json::Value unavailable = ResponseTo("console-0003");
  EXPECT_EQ(EventInt(unavailable, "status"), 502);
  EXPECT_THAT(EventText(unavailable, "body"), HasSubstr(R"("code":"console_unavailable")"));

  // The gateway selects another subprotocol: 502, and the ticket is gone.
  gateway_->Command(R"({"cmd":"handshake","path":"/agent/console","subprotocol":"zarn-agent-console.other"})");
  std::string ticket = Ticket();
  Send(ConsoleOpen("console-0004", ticket));
  json::Value mismatch = ResponseTo("console-0004");
  EXPECT_EQ(EventInt(mismatch, "status"), 502);
  EXPECT_THAT(EventText(mismatch, "body"), HasSubstr(R"("code":"console_gateway_unavailable")"));
  // The earlier cases did not reach this server, so the single ended connection belongs to
  // console-0004. It was dialled locally even though the gateway side then failed.
  for (int i = 0; i < 100 && vnc_.ended() < 1; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(vnc_.ended(), 1) << "the local console connection was closed";
  // A ticket is spent by the attempt and not by success, so using it again gives 401 and not
  // another 502.
  Send(ConsoleOpen("console-0005", ticket));
  EXPECT_EQ(EventInt(ResponseTo("console-0005"), "status"), 401);
}

TEST_F(ConsoleOpenTest, SixteenConsolesAtMost) {
  for (int i = 0; i < 16; ++i) {
    std::string id = "console-" + std::to_string(1000 + i);
    Send(ConsoleOpen(id, Ticket()));
    // Each answer is awaited before the next request, so all sixteen relays are known to be open
    // when the seventeenth is asked for. Nothing closes them in between.
    ASSERT_EQ(EventInt(ResponseTo(id), "status"), 200) << i;
  }
  Send(ConsoleOpen("console-full", Ticket()));
  json::Value full = ResponseTo("console-full");
  EXPECT_EQ(EventInt(full, "status"), 503);
  EXPECT_THAT(EventText(full, "body"), HasSubstr(R"("code":"console_capacity_exhausted")"));
}

}  // namespace
}  // namespace zarn::control

namespace zarn::control {
namespace {

// Runs a shell command; its standard output, or std::nullopt on failure.
std::optional<std::string> Shell(const std::string& command) {
  // The redirection is appended to the text, so in a compound command it would cover only the last
  // part. A program that is not installed still gives a pipe and shows up as a non-zero status at
  // pclose.
  FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[256];
  while (size_t count = fread(buffer, 1, sizeof(buffer), pipe)) out.append(buffer, count);
  if (pclose(pipe) != 0) return std::nullopt;
  return out;
}

// A transient KVM domain with a blank disk and VNC on 127.0.0.1, destroyed
// with the object.
class BlankDomain {
 public:
  // Returns null as soon as a step fails. The half-built object is then destroyed and cleans up
  // what its fields say exists, so each field is set only once its step is done.
  static std::unique_ptr<BlankDomain> Start() {
    auto domain = std::unique_ptr<BlankDomain>(new BlankDomain());
    char pattern[] = "/tmp/zarn_control_vnc.XXXXXX";
    // mkdtemp writes the chosen name into its argument, so the pattern has to be a writable array.
    if (mkdtemp(pattern) == nullptr) return nullptr;
    domain->directory_ = pattern;
    // mkdtemp makes the directory with mode 0700; the hypervisor may run as another user and has
    // to be able to enter it.
    chmod(pattern, 0755);
    domain->name_ = "zarn-control-vnc-" + std::to_string(getpid());
    std::string disk = domain->directory_ + "/disk.qcow2";
    if (!Shell("qemu-img create -f qcow2 " + disk + " 64M >/dev/null")) return nullptr;
    chmod(disk.c_str(), 0644);
    std::string xml = domain->directory_ + "/domain.xml";
    FILE* file = fopen(xml.c_str(), "w");
    if (file == nullptr) return nullptr;
    // KVM when the hypervisor's user can open /dev/kvm, else QEMU's own
    // emulation: the VNC server is the same.
    struct stat kvm {};
    // The mask picks the read and write bits of group and others: mode 0660 leaves 0060 and
    // selects KVM, while 0600 leaves 0 and selects emulation.
    bool use_kvm = stat("/dev/kvm", &kvm) == 0 && (kvm.st_mode & 0066) != 0;
    fprintf(file,
            "<domain type='%s'><name>%s</name><memory unit='MiB'>64</memory><vcpu>1</vcpu>"
            "<os><type arch='x86_64' machine='pc'>hvm</type></os><devices>"
            "<disk type='file' device='disk'><driver name='qemu' type='qcow2'/><source file='%s'/>"
            "<target dev='vda' bus='virtio'/></disk>"
            "<graphics type='vnc' autoport='yes' listen='127.0.0.1'/></devices></domain>",
            use_kvm ? "kvm" : "qemu", domain->name_.c_str(), disk.c_str());
    // Closing flushes the buffered XML, which must be on disk before virsh reads it.
    fclose(file);
    if (!Shell("virsh -c qemu:///system create " + xml + " >/dev/null")) return nullptr;
    // Set only after the create succeeded, so the destructor does not try to destroy a domain that
    // this object did not start.
    domain->started_ = true;
    std::optional<std::string> display = Shell("virsh -c qemu:///system vncdisplay " + domain->name_);
    if (!display || display->find(':') == std::string::npos) return nullptr;
    domain->port_ = 5900 + std::stoi(display->substr(display->find(':') + 1));
    return domain;
  }
  // The domain goes before the directory, because its disk image lies in there. An empty
  // directory_ means that mkdtemp failed and there is nothing to remove.
  ~BlankDomain() {
    if (started_) Shell("virsh -c qemu:///system destroy " + name_ + " >/dev/null");
    if (!directory_.empty()) Shell("rm -rf " + directory_);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  BlankDomain() = default;
  std::string directory_;
  std::string name_;
  bool started_ = false;
  int port_ = 0;
};

// The bytes 02 D0 give 0x0200 | 0xD0 = 720. Without the unsigned casts a byte above 7F could be
// sign-extended and overwrite the high half. The caller must make sure that at + 1 is inside the
// string.
uint16_t BigEndian16(std::string_view bytes, size_t at) {
  return static_cast<uint16_t>((static_cast<unsigned char>(bytes[at]) << 8) | static_cast<unsigned char>(bytes[at + 1]));
}

// Speaks the client side of RFB 3.8 by hand over the relay. The steps follow the protocol's order,
// and each read has to take exactly its field, or every later one is out of step.
TEST_F(ConsoleOpenTest, RelayReachesARealVncServer) {
  std::unique_ptr<BlankDomain> domain = BlankDomain::Start();
  if (!domain) GTEST_SKIP() << "no KVM domain with VNC could be started here";
  Result<console::Ticket> ticket = broker_->Issue(domain->Address());
  ASSERT_TRUE(ticket.has_value());
  Send(ConsoleOpen("console-0001", ticket->ticket));
  int conn = ConsoleConnection();
  ASSERT_EQ(EventInt(ResponseTo("console-0001"), "status"), 200);

  // Console bytes arrive in messages of any split: gather until `count`.
  std::string pending;
  auto read_bytes = [&](size_t count) {
    while (pending.size() < count) {
      std::string more = NextBinary(conn);
      if (more.empty()) break;
      pending += more;
    }
    // Hands out at most `count` bytes and keeps the rest: asking for 24 when 40 are pending leaves
    // 16 for the next call. After a timeout the result is shorter, which the size assertions
    // catch.
    std::string taken = pending.substr(0, std::min(count, pending.size()));
    pending.erase(0, taken.size());
    return taken;
  };
  auto send_hex = [&](const std::string& hex) {
    gateway_->Command(R"({"cmd":"send_binary","conn":)" + std::to_string(conn) + R"(,"hex":")" + hex + "\"}");
  };

  EXPECT_EQ(read_bytes(12), "RFB 003.008\n");
  send_hex(HexLower("RFB 003.008\n"));
  std::string count = read_bytes(1);
  ASSERT_EQ(count.size(), 1u);
  // The first byte is the number of security types that follow, one byte each. A count of 0 gives
  // an empty list and fails the next assertion.
  std::string types = read_bytes(static_cast<unsigned char>(count[0]));
  ASSERT_NE(types.find('\x01'), std::string::npos) << "security type None offered";
  send_hex("01");
  EXPECT_EQ(HexLower(read_bytes(4)), "00000000");  // security result: OK
  send_hex("01");                                   // ClientInit, shared
  // The fixed part of ServerInit: width and height with 2 bytes each, 16 bytes of pixel format and
  // a 4-byte name length at offset 20. The name itself follows.
  std::string server_init = read_bytes(24);
  ASSERT_EQ(server_init.size(), 24u);
  uint16_t width = BigEndian16(server_init, 0);
  uint16_t height = BigEndian16(server_init, 2);
  uint32_t name_length = (static_cast<unsigned char>(server_init[20]) << 24) |
                         (static_cast<unsigned char>(server_init[21]) << 16) |
                         (static_cast<unsigned char>(server_init[22]) << 8) | static_cast<unsigned char>(server_init[23]);
  // The desktop name is read and dropped, so that the next read starts at the server's next
  // message.
  read_bytes(name_length);
  EXPECT_GT(width, 0);
  EXPECT_GT(height, 0);

  // FramebufferUpdateRequest for the whole screen; the answer is a
  // FramebufferUpdate (message type 0).
  std::string request("\x03\x00\x00\x00\x00\x00", 6);
  // The six bytes so far are type 3, incremental 0 and the position 0,0; incremental 0 asks for
  // the full content even if nothing changed. Width and height follow high byte first, so 720 is
  // sent as 02 D0, and the request is 10 bytes long.
  request += static_cast<char>(width >> 8);
  request += static_cast<char>(width & 0xFF);
  request += static_cast<char>(height >> 8);
  request += static_cast<char>(height & 0xFF);
  send_hex(HexLower(request));
  // Type, one byte of padding and the rectangle count at offset 2; the pixel data behind them is
  // left unread.
  std::string update = read_bytes(4);
  ASSERT_EQ(update.size(), 4u);
  EXPECT_EQ(update[0], '\x00');
  EXPECT_GE(BigEndian16(update, 2), 1) << "at least one rectangle";
}

}  // namespace
}  // namespace zarn::control
