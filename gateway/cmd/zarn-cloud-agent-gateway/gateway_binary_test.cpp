// End-to-end tests of the zarn-cloud-agent-gateway binary on its fixed
// address 127.0.0.1:8001, against the stand-in panel and the stand-in agent.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gateway/internal/protocol/hmac.h"
#include "testing/agent/stand_in_agent.h"
#include "testing/agent/websocket_client.h"
#include "testing/panel/panel_process.h"
#include "wire/signing.h"

namespace zarn::gateway {
namespace {

using namespace std::chrono_literals;

const std::string kPanelSecret = "panel-shared-secret-0123456789-abcdefghij";
const std::string kAgentSecret = "agent-secret-0123456789-abcdefghijkl";
// The number is repeated as text in WriteConfig, in the Host headers and in the expected log
// lines, so they change together. Because the port is fixed, two of these tests cannot run side by
// side.
constexpr uint16_t kGatewayPort = 8001;

// The gateway as a child process with its standard error on a pipe; with a
// descriptor limit, started by a shell that sets it with `ulimit -n`.
class GatewayProcess {
 public:
  explicit GatewayProcess(std::vector<std::string> arguments, int descriptor_limit = 0) {
    int pipe_fds[2];
    // With O_CLOEXEC both pipe ends vanish at exec, while the dup2 copy on standard error does not
    // carry the flag and survives. The child thus keeps just the writing side, and its exit shows
    // up here as end of file.
    EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    std::vector<std::string> command;
    if (descriptor_limit > 0) {
      // For a limit of 1024 the shell runs `ulimit -n 1024 && exec "$0" "$@"`, where $0 is the
      // binary appended below and $@ its arguments. The exec keeps the process id, so signals and
      // waitpid reach the gateway and not a shell in between.
      command = {"/bin/sh", "-c", "ulimit -n " + std::to_string(descriptor_limit) + " && exec \"$0\" \"$@\""};
    }
    command.push_back(ZARN_GATEWAY_BINARY);
    command.insert(command.end(), arguments.begin(), arguments.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(pipe_fds[1], STDERR_FILENO);
      // The pointers refer to the strings in `command`, which stay in place until exec replaces
      // the process; execv needs the closing null pointer.
      std::vector<char*> argv;
      for (std::string& argument : command) argv.push_back(argument.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(pipe_fds[1]);
    // The parent has closed its own writing end by now. Were it still open, reads would not see
    // end of file after the child's exit.
    stderr_fd_ = pipe_fds[0];
  }

  ~GatewayProcess() {
    // A child already reaped by WaitExit is skipped, since its process id may belong to another
    // process by then. Otherwise the kill and the wait free port 8001 for the next test, even
    // after a failed assertion.
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    CloseOutput();
  }

  // Closes the reading end of the gateway's standard error: its next log
  // line goes into a pipe nobody reads.
  void CloseOutput() {
    // The -1 makes a second call, such as the destructor's, do nothing, and tells ReadSome that
    // there is no pipe left.
    if (stderr_fd_ >= 0) ::close(stderr_fd_);
    stderr_fd_ = -1;
  }

  // Reads standard error until `text` appears (true) or `timeout` passes.
  bool WaitForOutput(std::string_view text, std::chrono::milliseconds timeout = 10s) {
    // The deadline is fixed once, so a gateway that keeps logging other lines cannot stretch the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The search covers everything read so far: text that came earlier is found without waiting,
    // and text split over two reads still matches. End of file also gives false, before the time
    // is up.
    while (output_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !ReadSome(static_cast<int>(left.count()))) return false;
    }
    return true;
  }

  // Waits for the exit; the status, or -1 on time-out.
  int WaitExit(std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Alternates a non-blocking waitpid with up to 20 ms of reading. The reading matters: a full
    // pipe would block the gateway in a log write and keep it from exiting.
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        // Collects what was written just before the exit, so tests can search the complete output
        // afterwards. The loop stops at end of file.
        while (ReadSome(100)) {
        }
        // A death by signal is reported the way a shell does it: SIGKILL, number 9, gives 137. It
        // therefore cannot pass for the exit statuses 0, 1 and 2 the tests expect.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      ReadSome(20);
    }
    return -1;
  }

  // Returns without waiting for an effect. Call it before WaitExit has reaped the child, while the
  // process id is still its own.
  void Signal(int signal) { ::kill(pid_, signal); }
  pid_t pid() const { return pid_; }
  const std::string& output() const { return output_; }

 private:
  // Appends one chunk of at most 4096 bytes to `output_`. Time-out, end of file and a read error
  // all give false, and the callers do not tell them apart.
  bool ReadSome(int timeout_ms) {
    // Sleeping for the time-out keeps WaitExit's loop at its usual pace after CloseOutput;
    // returning at once would make it spin.
    if (stderr_fd_ < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
      return false;
    }
    pollfd poll_fd{stderr_fd_, POLLIN, 0};
    if (::poll(&poll_fd, 1, timeout_ms) <= 0) return false;
    char buffer[4096];
    const ssize_t read = ::read(stderr_fd_, buffer, sizeof buffer);
    if (read <= 0) return false;
    output_.append(buffer, static_cast<size_t>(read));
    return true;
  }

  pid_t pid_ = -1;
  int stderr_fd_ = -1;
  // Set once waitpid has collected the child; the destructor relies on it to leave the process id
  // alone.
  bool exited_ = false;
  // Everything read from standard error so far; it is appended to and not cleared, so searches
  // also see old lines.
  std::string output_;
};

// The default of 5 seconds lies in the accepted range of 1 to 30; the start-up test passes 31 to
// be refused. Another call with the same directory overwrites the file.
std::string WriteConfig(const std::string& directory, const testing::StandInPanel& panel, int connect_timeout = 5) {
  const std::string path = directory + "/gateway.json";
  // The stream closes when the function returns, so the file is complete before the caller starts
  // a gateway on it.
  std::ofstream file(path);
  file << R"({"listen_address":"127.0.0.1:8001",)"
       << R"("panel_introspection_url":")" << panel.Url("/api/internal/cloud/session-introspection") << "\","
       << R"("panel_agent_auth_url":")" << panel.Url("/api/internal/cloud/agent-auth") << "\","
       << R"("panel_shared_secret":")" << kPanelSecret << "\","
       << R"("connect_timeout_seconds":)" << connect_timeout << ","
       << R"("agent_request_timeout_seconds":870})";
  return path;
}

// SetUp has to start the panel first, because its URLs go into the configuration a gateway reads
// at start. Gateways and agents are locals of the tests, so they are gone before TearDown removes
// the directory and before the panel ends.
class GatewayBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, hence a writable array and not a string literal.
    char pattern[] = "/tmp/zarn-gateway-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    directory_ = pattern;
    Result<std::unique_ptr<testing::StandInPanel>> panel = testing::StandInPanel::Start({.secret = kPanelSecret});
    ASSERT_TRUE(panel.has_value()) << panel.error().message();
    panel_ = std::move(*panel);
    // Tells the panel which secret agent "7" has; without it the agent's authentication has
    // nothing to match.
    ASSERT_TRUE(panel_->Configure(R"({"agents":{"7":")" + kAgentSecret + R"("}})"));
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  // Starts the gateway (under `ulimit -n descriptor_limit` when not 0) and
  // waits until it accepts connections.
  std::unique_ptr<GatewayProcess> StartGateway(int descriptor_limit = 0) {
    auto gateway = std::make_unique<GatewayProcess>(
        std::vector<std::string>{"--config", WriteConfig(directory_, *panel_)}, descriptor_limit);
    // This line is logged even when the port turns out to be taken, as StartUpFailures shows, so
    // it does not prove that connections are accepted.
    EXPECT_TRUE(gateway->WaitForOutput("zarn-cloud Agent gateway listening on 127.0.0.1:8001\n"));
    // A 404 for "/" is the proof that HTTP is being served. There are up to 200 tries with 20 ms
    // between them; running out of tries is not reported here.
    for (int i = 0; i < 200; ++i) {
      if (testing::StatusOf(testing::RawExchange(kGatewayPort, "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
                                                 2s)) == 404) {
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    return gateway;
  }

  // Sends one signed panel request on its own connection and returns the raw answer, head and
  // body. The nonce comes from the caller so that a test can repeat one on purpose.
  std::string PostSigned(const std::string& body, const std::string& nonce) {
    wire::RequestHead request{"POST", *wire::ParseRequestUri("/internal/agent/request"), {}};
    // The signature covers `body`, so exactly these bytes must be sent. Sign puts its results into
    // the initially empty `request.headers`, which the loop below copies into the raw request.
    EXPECT_TRUE(protocol::Sign(request, body, kPanelSecret, nonce, {.service = "php-panel"}, SystemClock().Now()));
    std::string raw = "POST /internal/agent/request HTTP/1.1\r\nHost: 127.0.0.1:8001\r\nConnection: close\r\n";
    for (const auto& [name, value] : request.headers) raw += name + ": " + value + "\r\n";
    raw += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return testing::RawExchange(kGatewayPort, raw, 10s);
  }

  std::string directory_;
  std::unique_ptr<testing::StandInPanel> panel_;
};

TEST_F(GatewayBinaryTest, StartUpFailures) {
  // A relative path and a missing option end the same way: without --config the path is empty, and
  // an empty path is not absolute. Both are well-formed command lines, so the status is 1 and not
  // 2.
  for (std::vector<std::string> arguments : {std::vector<std::string>{"--config", "relative.json"},
                                            std::vector<std::string>{}}) {
    GatewayProcess gateway(arguments);
    EXPECT_EQ(gateway.WaitExit(), 1);
    EXPECT_NE(gateway.output().find("--config must be an absolute path\n"), std::string::npos);
  }
  {
    // 31 is the first value above the range. The absence of "listening" shows that the
    // configuration is checked before the gateway announces its address.
    GatewayProcess gateway({"--config", WriteConfig(directory_, *panel_, 31)});
    EXPECT_EQ(gateway.WaitExit(), 1);
    EXPECT_NE(gateway.output().find("Agent gateway configuration is invalid: "), std::string::npos);
    EXPECT_NE(gateway.output().find("connect_timeout_seconds must be between 1 and 30"), std::string::npos);
    EXPECT_EQ(gateway.output().find("listening"), std::string::npos);
  }
  {
    // An unknown option is a malformed command line, which exits with 2 and prints the usage text.
    GatewayProcess gateway({"--nope"});
    EXPECT_EQ(gateway.WaitExit(), 2);
    EXPECT_NE(gateway.output().find("absolute path to the JSON configuration"), std::string::npos);
  }
  {
    // The address is taken by someone else.
    const int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
    const int reuse = 1;  // connections of earlier tests may linger in TIME_WAIT
    ::setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kGatewayPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);
    // The blocker is already listening, so the gateway cannot have the port. It logs the listening
    // line first and the failure after it, and both are expected.
    GatewayProcess gateway({"--config", WriteConfig(directory_, *panel_)});
    EXPECT_EQ(gateway.WaitExit(), 1);
    EXPECT_NE(gateway.output().find("zarn-cloud Agent gateway listening on 127.0.0.1:8001\n"), std::string::npos);
    EXPECT_NE(gateway.output().find("Agent gateway stopped unexpectedly: "), std::string::npos);
    ::close(blocker);
  }
}

// True when this process may copy descriptors of its child `pid`.
bool CanTakeDescriptors(pid_t pid) {
  // Copying a descriptor needs the same kind of permission as tracing a process, which containers
  // often deny. Trying it on standard error, which the child has since its dup2, lets the test
  // skip instead of fail.
  const int process = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (process < 0) return false;
  const int copy = static_cast<int>(::syscall(SYS_pidfd_getfd, process, STDERR_FILENO, 0));
  ::close(process);
  if (copy < 0) return false;
  ::close(copy);
  return true;
}

// A copy of the gateway's listening socket on port 8001, taken from the
// process `pid`; -1 when it has none.
int TakeListeningSocket(pid_t pid) {
  const int process = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (process < 0) return -1;
  int found = -1;
  // Tries descriptor numbers 0 to 255 in turn and stops at the first match; numbers the gateway
  // has not opened fail and are passed over.
  for (int target = 0; target < 256 && found < 0; ++target) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_getfd, process, target, 0));
    if (fd < 0) continue;
    int listening = 0;
    socklen_t size = sizeof listening;
    sockaddr_in address{};
    socklen_t address_size = sizeof address;
    // The port alone is not enough, because accepted connections also have local port 8001;
    // SO_ACCEPTCONN is set just for a listening socket. Files and pipes fail the first call.
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening != 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &address_size) == 0 &&
        ntohs(address.sin_port) == kGatewayPort) {
      found = fd;
    } else {
      ::close(fd);
    }
  }
  ::close(process);
  // The caller owns the copy and closes it; copies that did not match were closed in the loop.
  return found;
}

TEST_F(GatewayBinaryTest, ListenerFailingAfterStartEndsTheProcess) {
  std::unique_ptr<GatewayProcess> gateway = StartGateway();
  if (!CanTakeDescriptors(gateway->pid())) GTEST_SKIP() << "pidfd_getfd is not allowed here";
  // The copy refers to the same open socket as the gateway's descriptor. Shutting it down
  // therefore acts on the gateway too, whereas closing the copy would leave the gateway's listener
  // working.
  const int listener = TakeListeningSocket(gateway->pid());
  ASSERT_GE(listener, 0) << gateway->output();
  // A listening socket that is shut down fails every accept.
  ASSERT_EQ(::shutdown(listener, SHUT_RDWR), 0);
  ::close(listener);
  // A listener lost while running ends with status 1, unlike the status 0 after a signal, so a
  // supervisor can tell them apart.
  EXPECT_EQ(gateway->WaitExit(), 1);
  EXPECT_NE(gateway->output().find("Agent gateway stopped unexpectedly: accept tcp 127.0.0.1:8001: "),
            std::string::npos)
      << gateway->output();
  // Sanitizer reports go to standard error and contain this word, so a build with one of them
  // fails here even when the exit status looks right.
  EXPECT_EQ(gateway->output().find("Sanitizer"), std::string::npos) << gateway->output();
}

TEST_F(GatewayBinaryTest, AgentRequestsCompletionsAndDrain) {
  std::unique_ptr<GatewayProcess> gateway = StartGateway();

  // An agent connects and is authenticated through the panel; a second
  // session of the same agent is refused and the first stays.
  Result<std::unique_ptr<testing::StandInAgent>> agent =
      testing::StandInAgent::Connect({.port = kGatewayPort, .agent_id = "7", .secret = kAgentSecret});
  ASSERT_TRUE(agent.has_value()) << agent.error().message();
  // Leaves the gateway time to register the first session, so that the next connection is the
  // duplicate.
  std::this_thread::sleep_for(200ms);
  Result<std::unique_ptr<testing::StandInAgent>> duplicate =
      testing::StandInAgent::Connect({.port = kGatewayPort, .agent_id = "7", .secret = kAgentSecret});
  // The duplicate does get its upgrade and is then closed with 1008, the WebSocket code for a
  // policy violation. The wrong secret further down is refused earlier, with a plain HTTP 401.
  ASSERT_TRUE(duplicate.has_value());
  ASSERT_TRUE((*duplicate)->WaitClosed());
  EXPECT_EQ((*duplicate)->close_code(), 1008);
  EXPECT_EQ((*duplicate)->close_reason(), "Agent is already connected");

  // A wrong secret is refused before the upgrade.
  int refused = 0;
  EXPECT_FALSE(testing::StandInAgent::Connect({.port = kGatewayPort, .agent_id = "7", .secret = std::string(40, 'w')},
                                              &refused));
  EXPECT_EQ(refused, 401);

  // A panel request reaches the agent; the answer comes back byte-identical.
  const std::string reply = "{\"operation\": {\"id\":\"op-1\"},  \"status\":\"dispatching\"}";
  (*agent)->SetResponder([&](const testing::AgentRequest&) { return testing::AgentReply{202, reply}; });
  const std::string envelope =
      R"({"agent_id":"7","type":"request","id":"request-0001","method":"POST","request_target":"/v1/vms",)"
      R"("body":"{}","headers":{"Content-Type":"application/json"}})";
  // Kept in a variable because the same nonce is sent twice; the second use is what makes the call
  // a replay.
  const std::string nonce = *wire::RandomNonce();
  std::string answer = PostSigned(envelope, nonce);
  EXPECT_EQ(testing::StatusOf(answer), 202) << answer;
  // The reply has a space after one colon and two spaces before "status", so parsing and rewriting
  // the JSON on the way would change it. The blank line in front pins the start of the body.
  EXPECT_TRUE(answer.ends_with("\r\n\r\n" + reply)) << answer;
  // The same call again is a replay.
  answer = PostSigned(envelope, nonce);
  EXPECT_EQ(testing::StatusOf(answer), 403);
  EXPECT_NE(answer.find(R"({"error":{"code":"gateway_replayed_request","message":)"), std::string::npos);

  // Completions: acknowledged when the panel accepts, retried when not.
  ASSERT_TRUE((*agent)->Send(testing::StandInAgent::CompletionMessage("event-0001", "operation-0001")));
  EXPECT_EQ(*(*agent)->NextGatewayMessage(), R"({"type":"completion_ack","id":"event-0001"})");
  // From here on the panel turns completions down, so the next event must come back as a retry
  // under its own id.
  ASSERT_TRUE(panel_->Configure(R"({"accepted":false})"));
  ASSERT_TRUE((*agent)->Send(testing::StandInAgent::CompletionMessage("event-0002", "operation-0002")));
  EXPECT_EQ(*(*agent)->NextGatewayMessage(), R"({"type":"completion_retry","id":"event-0002"})");
  // The agent may have its message before the log line has been read from the pipe, hence a wait
  // and not a search of `output()`.
  EXPECT_TRUE(gateway->WaitForOutput(
      " completion_delivery phase=gateway_ack_sent operation_id=operation-0001 event_id=event-0001\n"));
  EXPECT_TRUE(gateway->WaitForOutput(
      " completion_delivery phase=gateway_retry_sent operation_id=operation-0002 event_id=event-0002\n"));

  // SIGTERM with nothing running: the idle agent is cut at once, exit 0.
  const auto signalled = std::chrono::steady_clock::now();
  gateway->Signal(SIGTERM);
  EXPECT_TRUE((*agent)->WaitClosed(5s));
  EXPECT_EQ(gateway->WaitExit(), 0);
  // The 3 s bound lies well under the 10 s drain seen in the console test: an idle agent must not
  // hold up the exit.
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 3s);
  const size_t listening = gateway->output().find("listening on");
  // "listening on" is 12 characters long, so the search starts behind it and skips the "Agent
  // gateway" of the start-up line. A later message with these words, such as "Agent gateway
  // stopped unexpectedly", would be found.
  EXPECT_EQ(gateway->output().find("Agent gateway", listening + 12), std::string::npos) << gateway->output();
  EXPECT_EQ(gateway->output().find("Sanitizer"), std::string::npos) << gateway->output();
}

TEST_F(GatewayBinaryTest, DrainWaitsForARunningDispatchAndRefusesNewWork) {
  std::unique_ptr<GatewayProcess> gateway = StartGateway();
  Result<std::unique_ptr<testing::StandInAgent>> agent =
      testing::StandInAgent::Connect({.port = kGatewayPort, .agent_id = "7", .secret = kAgentSecret});
  ASSERT_TRUE(agent.has_value());
  std::this_thread::sleep_for(200ms);
  const std::string envelope =
      R"({"agent_id":"7","type":"request","id":"request-0001","method":"GET","request_target":"/v1/vms","body":""})";
  // PostSigned blocks until the agent answers, so it needs a thread of its own while this one
  // sends the signals.
  std::thread caller([&] {
    const std::string answer = PostSigned(envelope, *wire::RandomNonce());
    EXPECT_EQ(testing::StatusOf(answer), 200) << answer;
  });
  // The request must have reached the agent before SIGTERM; otherwise the gateway could be idle
  // and exit at once.
  ASSERT_TRUE((*agent)->WaitForRequests(1));
  gateway->Signal(SIGTERM);
  // Gives the gateway time to act on the signal before a new agent tries to connect.
  std::this_thread::sleep_for(300ms);
  // New agents are refused while the dispatch runs.
  int refused = 0;
  // The id "8" avoids the refusal for an agent that is already connected. The expected 503 differs
  // from the 401 for bad credentials, so it points to the drain.
  EXPECT_FALSE(
      testing::StandInAgent::Connect({.port = kGatewayPort, .agent_id = "8", .secret = kAgentSecret}, &refused));
  EXPECT_EQ(refused, 503);
  // A second signal changes nothing.
  gateway->Signal(SIGINT);
  // Here -1 is the wanted result: the gateway is still running 300 ms after the second signal.
  EXPECT_EQ(gateway->WaitExit(300ms), -1);
  // The answer ends the one running dispatch. The caller must still receive its 200, and then the
  // process may exit.
  ASSERT_TRUE((*agent)->Respond("request-0001", 200, "{}"));
  caller.join();
  EXPECT_EQ(gateway->WaitExit(), 0);
}

TEST_F(GatewayBinaryTest, ThirtyThirdPendingRequestIsRefusedAtOnce) {
  std::unique_ptr<GatewayProcess> gateway = StartGateway();
  Result<std::unique_ptr<testing::StandInAgent>> agent =
      testing::StandInAgent::Connect({.port = kGatewayPort, .agent_id = "7", .secret = kAgentSecret});
  ASSERT_TRUE(agent.has_value());
  std::this_thread::sleep_for(200ms);
  auto envelope = [](const std::string& id) {
    return R"({"agent_id":"7","type":"request","id":")" + id +
           R"(","method":"GET","request_target":"/v1/vms","body":""})";
  };
  // Gives "request-1000" to "request-1031" for the 32 callers. The extra request uses
  // "request-2000", so it cannot be refused for repeating a pending id.
  auto request_id = [](int index) { return "request-" + std::to_string(1000 + index); };

  // The agent leaves every request unanswered until all 32 places are taken.
  constexpr int kPendingLimit = 32;
  // Sized before the threads start, so the elements stay in place and each thread writes its own
  // without a lock. They are read after the joins.
  std::vector<std::string> answers(kPendingLimit);
  std::vector<std::thread> callers;
  for (int i = 0; i < kPendingLimit; ++i) {
    callers.emplace_back([&, i] { answers[i] = PostSigned(envelope(request_id(i)), *wire::RandomNonce()); });
  }
  const bool all_pending = (*agent)->WaitForRequests(kPendingLimit);
  EXPECT_TRUE(all_pending) << (*agent)->Requests().size() << " requests reached the agent";
  // The refusal can be judged only when the 32 places are really taken; with fewer, the extra
  // request would be forwarded and wait for an answer.
  if (all_pending) {
    const auto sent = std::chrono::steady_clock::now();
    const std::string busy = PostSigned(envelope("request-2000"), *wire::RandomNonce());
    // The short bound shows that a request over the limit is refused and not queued until a place
    // comes free.
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 2s);
    EXPECT_EQ(testing::StatusOf(busy), 503) << busy;
    EXPECT_TRUE(busy.ends_with("\r\n\r\n"
                               R"({"error":{"code":"agent_busy","dispatch_state":"not_dispatched",)"
                               R"("message":"host Agent is unavailable","retryable":false}})"
                               "\n"))
        << busy;
    // Still 32 at the agent: the refused request was not passed on, which fits the
    // "not_dispatched" in its answer.
    EXPECT_EQ((*agent)->Requests().size(), static_cast<size_t>(kPendingLimit));
  }

  // The agent answers every request it holds; the waiting calls complete
  // with their own answers.
  for (const testing::AgentRequest& request : (*agent)->Requests()) {
    EXPECT_TRUE((*agent)->Respond(request.id, 200, R"({"id":")" + request.id + "\"}"));
  }
  if (!all_pending) (*agent)->Drop();  // releases calls that never reached the agent
  for (std::thread& caller : callers) caller.join();
  for (int i = 0; i < kPendingLimit; ++i) {
    EXPECT_EQ(testing::StatusOf(answers[i]), 200) << answers[i];
    // The agent put the request's id into each answer, so a reply handed to the wrong waiter would
    // show up here.
    EXPECT_TRUE(answers[i].ends_with(R"({"id":")" + request_id(i) + "\"}")) << answers[i];
  }

  gateway->Signal(SIGTERM);
  EXPECT_EQ(gateway->WaitExit(), 0);
  EXPECT_EQ(gateway->output().find("Sanitizer"), std::string::npos) << gateway->output();
}

// Compared with the whole body after the blank line, so the order of the members and the final
// line feed count too.
const std::string kInvalidRequestDocument =
    R"({"error":{"code":"gateway_request_invalid","dispatch_state":"not_dispatched",)"
    R"("message":"Agent gateway request is invalid","retryable":false}})"
    "\n";

// A chunked body whose framing cannot be read is an unreadable request like
// any other: 400 "gateway_request_invalid", and the gateway serves on.
TEST_F(GatewayBinaryTest, MalformedChunkedBodyIsAnsweredInvalid) {
  std::unique_ptr<GatewayProcess> gateway = StartGateway();
  // The head carries no signature headers, and the expected answer is still the one for an invalid
  // request: the unreadable body decides.
  const std::string head =
      "POST /internal/agent/request HTTP/1.1\r\nHost: 127.0.0.1:8001\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string chunks;
  };
  // "4g" stops being hexadecimal at its second character. A 1 with 16 zeros is 2 to the power of
  // 64, one more than 64 bits hold; a parser that wrapped round would read 0 and take it for the
  // last chunk. "-2" catches a number parser that accepts signs.
  for (const Case& test : {Case{"size not hex", "4g\r\n{}{}\r\n0\r\n\r\n"},
                           Case{"size overflows 64 bits", "10000000000000000\r\n{}\r\n0\r\n\r\n"},
                           Case{"size with a sign", "-2\r\n{}\r\n0\r\n\r\n"}}) {
    const std::string answer = testing::RawExchange(kGatewayPort, head + test.chunks, 5s);
    EXPECT_EQ(testing::StatusOf(answer), 400) << test.name << ": " << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" + kInvalidRequestDocument)) << test.name << ": " << answer;
  }
  // A normal request after the three bad ones shows that they left the gateway in working order.
  Result<std::unique_ptr<testing::StandInAgent>> agent =
      testing::StandInAgent::Connect({.port = kGatewayPort, .agent_id = "7", .secret = kAgentSecret});
  ASSERT_TRUE(agent.has_value()) << agent.error().message();
  (*agent)->SetResponder([](const testing::AgentRequest&) { return testing::AgentReply{200, "{}"}; });
  std::this_thread::sleep_for(200ms);
  const std::string answer = PostSigned(
      R"({"agent_id":"7","type":"request","id":"request-0001","method":"GET","request_target":"/v1/vms","body":""})",
      *wire::RandomNonce());
  EXPECT_EQ(testing::StatusOf(answer), 200) << answer;
  gateway->Signal(SIGTERM);
  EXPECT_EQ(gateway->WaitExit(), 0);
  EXPECT_EQ(gateway->output().find("Sanitizer"), std::string::npos) << gateway->output();
}

// Raises this process's soft limit on descriptors to at least `wanted`;
// false when the hard limit is lower.
bool RaiseOwnDescriptorLimit(rlim_t wanted) {
  // A process may raise its soft limit up to the hard limit without privileges. Children inherit
  // the raised value, which is why the flood test gives the gateway a limit of its own.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= wanted) return true;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) return false;
  limit.rlim_cur = wanted;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// A local client opens 2,000 connections to the internal endpoint, each
// announcing a 4 MB body and sending one byte, at a gateway that may hold
// 1,024 descriptors (384 connections, the rest in reserve). Those over the cap
// are refused at once; the agent already connected keeps its session, and
// its completion still reaches the panel during the flood (the reserve);
// the held connections are cut once their bodies stall for 5 s, and then a
// signed request, which re-checks the agent with the panel, completes.
TEST_F(GatewayBinaryTest, SlowBodyFloodLeavesTheConnectedAgentServed) {
  constexpr int kDescriptorLimit = 1024;
  constexpr size_t kConnectionCap = 384;
  constexpr int kFlood = 2000;
  // The 2,000 connections plus 512 spare descriptors make 2,512, which this process needs because
  // it holds the client ends.
  if (!RaiseOwnDescriptorLimit(kFlood + 512)) GTEST_SKIP() << "the test cannot hold 2,000 connections";
  // `ulimit -n` in the child's shell brings the limit down to 1,024 for the gateway and leaves
  // this process at the raised value.
  std::unique_ptr<GatewayProcess> gateway = StartGateway(kDescriptorLimit);
  Result<std::unique_ptr<testing::StandInAgent>> agent =
      testing::StandInAgent::Connect({.port = kGatewayPort, .agent_id = "7", .secret = kAgentSecret});
  // The agent connects before the flood and so has its place under the cap; afterwards it could be
  // among the refused.
  ASSERT_TRUE(agent.has_value()) << agent.error().message();
  std::this_thread::sleep_for(200ms);

  // Of the announced 4,000,000 bytes one is sent, so the gateway keeps waiting for the other
  // 3,999,999.
  const std::string slow_head =
      "POST /internal/agent/request HTTP/1.1\r\nHost: 127.0.0.1:8001\r\nContent-Length: 4000000\r\n\r\n{";
  std::vector<testing::RawConnection> flood;
  for (int i = 0; i < kFlood; ++i) {
    Result<testing::RawConnection> connection = testing::RawConnection::Open(kGatewayPort);
    ASSERT_TRUE(connection.has_value()) << i << ": " << connection.error().message();
    (void)connection->Send(slow_head);  // a refused connection may already be closed
    // The vector keeps the connections open; one that went out of scope would free its place
    // again.
    flood.push_back(std::move(*connection));
  }
  std::this_thread::sleep_for(1s);

  // Each connection is either held, unanswered, or refused with the 503.
  std::vector<testing::RawConnection*> held;
  size_t refused = 0;
  for (testing::RawConnection& connection : flood) {
    // With a time-out of 0 ms this takes what has already arrived, so a silent connection counts
    // as held at once. Waiting here would run into the time at which stalled bodies are cut.
    const testing::RawReply reply = connection.Read(0ms);
    if (!reply.closed && reply.bytes.empty()) {
      held.push_back(&connection);
    } else if (reply.closed && reply.bytes.starts_with("HTTP/1.1 503 Service Unavailable\r\n") &&
               reply.bytes.ends_with("\r\n\r\ntoo many open connections\n")) {
      ++refused;
    } else {
      ADD_FAILURE() << "neither held nor refused: " << reply.bytes;
    }
  }
  EXPECT_LE(held.size(), kConnectionCap - 1);  // the agent's session holds one place
  // Together the bounds allow 368 to 383 held connections: 384 less the agent's own place, with
  // some slack below. With 383 held, 1,617 must have been refused.
  EXPECT_GE(held.size(), kConnectionCap - 16);
  EXPECT_EQ(refused + held.size(), flood.size());

  // The connected agent is still served: its completion goes out to the
  // panel and the panel's verdict comes back.
  ASSERT_TRUE((*agent)->Send(testing::StandInAgent::CompletionMessage("event-0001", "operation-0001")));
  EXPECT_EQ((*agent)->NextGatewayMessage(), R"({"type":"completion_ack","id":"event-0001"})");

  // The stalled bodies are cut without an answer.
  for (testing::RawConnection* connection : held) {
    // The bodies stall at the same time, so reading one connection after another does not add up
    // to 10 s for each. The empty reply means that the cut comes without an HTTP answer.
    const testing::RawReply reply = connection->Read(10s);
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(reply.bytes, "");
  }
  EXPECT_FALSE((*agent)->closed());
  (*agent)->SetResponder([](const testing::AgentRequest&) { return testing::AgentReply{200, R"({"served":true})"}; });
  // PostSigned opens a new connection, so this works only after the cut bodies have given their
  // places back.
  const std::string answer = PostSigned(
      R"({"agent_id":"7","type":"request","id":"request-0001","method":"GET","request_target":"/v1/vms","body":""})",
      *wire::RandomNonce());
  EXPECT_EQ(testing::StatusOf(answer), 200) << answer;
  EXPECT_TRUE(answer.ends_with(R"({"served":true})")) << answer;

  gateway->Signal(SIGTERM);
  EXPECT_EQ(gateway->WaitExit(), 0);
  EXPECT_EQ(gateway->output().find("Sanitizer"), std::string::npos) << gateway->output();
  EXPECT_EQ(gateway->output().find("stopped unexpectedly"), std::string::npos) << gateway->output();
}

// Nobody reads the gateway's log any more (`… 2>&1 | head -1`): its next log
// line fails to be written, and the gateway goes on serving.
TEST_F(GatewayBinaryTest, ClosedLogPipeDoesNotStopTheGateway) {
  std::unique_ptr<GatewayProcess> gateway = StartGateway();
  Result<std::unique_ptr<testing::StandInAgent>> agent =
      testing::StandInAgent::Connect({.port = kGatewayPort, .agent_id = "7", .secret = kAgentSecret});
  ASSERT_TRUE(agent.has_value()) << agent.error().message();
  std::this_thread::sleep_for(200ms);
  (*agent)->SetResponder([](const testing::AgentRequest&) { return testing::AgentReply{200, "{}"}; });
  // From now on a log write meets a pipe without a reader, which raises SIGPIPE. Its default
  // action ends the process; WaitExit would report that as 128 + 13 = 141.
  gateway->CloseOutput();

  // Each delivered completion writes a log line.
  for (const char* event : {"event-0001", "event-0002"}) {
    ASSERT_TRUE((*agent)->Send(testing::StandInAgent::CompletionMessage(event, "operation-0001")));
    EXPECT_EQ((*agent)->NextGatewayMessage(), std::string(R"({"type":"completion_ack","id":")") + event + "\"}");
  }
  const std::string answer = PostSigned(
      R"({"agent_id":"7","type":"request","id":"request-0001","method":"GET","request_target":"/v1/vms","body":""})",
      *wire::RandomNonce());
  EXPECT_EQ(testing::StatusOf(answer), 200) << answer;
  gateway->Signal(SIGTERM);
  // There is no output left to read, so WaitExit paces itself by the sleep in ReadSome.
  EXPECT_EQ(gateway->WaitExit(), 0);
}

// The stand-in panel's call log is what people attach to bug reports: the
// agent's secret and the console tickets, which its calls and answers carry,
// are written redacted.
TEST_F(GatewayBinaryTest, PanelCallLogHoldsNoCredentials) {
  const std::string log_path = directory_ + "/panel-calls.jsonl";
  // Ends the panel from SetUp, which was started without a call log. The replacement must be in
  // place before StartGateway, which writes the panel's URLs into the configuration.
  panel_.reset();
  Result<std::unique_ptr<testing::StandInPanel>> panel =
      testing::StandInPanel::Start({.secret = kPanelSecret, .calls_log = log_path});
  ASSERT_TRUE(panel.has_value()) << panel.error().message();
  panel_ = std::move(*panel);
  const std::string ticket = "browserTicket-0123456789abcdefghijklmnopqrst";
  const std::string agent_ticket = "agentTicket-0123456789abcdefghijklmnopqrstuv";
  // The new panel knows nothing of the old one's settings, so agent "7" is registered again, now
  // with a console session filed under the browser's ticket. That session's answer carries the
  // agent ticket, so both tickets pass through the calls.
  ASSERT_TRUE(panel_->Configure(R"({"agents":{"7":")" + kAgentSecret + R"("},"sessions":{")" + ticket +
                                R"(":{"connection_id":")" + std::string(40, 'c') + R"(","agent_id":"7",)" +
                                R"("agent_ticket":")" + agent_ticket + R"(","agent_expires_at":")" +
                                FormatRfc3339(SystemClock().Now() + 60s) + R"("}}})"));
  std::unique_ptr<GatewayProcess> gateway = StartGateway();
  Result<std::unique_ptr<testing::StandInAgent>> agent =
      testing::StandInAgent::Connect({.port = kGatewayPort, .agent_id = "7", .secret = kAgentSecret});
  ASSERT_TRUE(agent.has_value()) << agent.error().message();
  (*agent)->SetConsoleBehaviour({.enabled = true, .status = 503, .dial = false});
  std::this_thread::sleep_for(200ms);
  const std::string host = "127.0.0.1:8001";
  int refused = 0;
  EXPECT_FALSE(testing::TestWebSocket::Connect({.port = kGatewayPort,
                                                .path = "/engine-console",
                                                .host = host,
                                                .subprotocols = {"cloud-ticket." + ticket},
                                                .headers = {{"Origin", "http://" + host}, {"X-Forwarded-Proto", "http"}}},
                                               &refused));
  // The agent answers the console opening with 503, which the browser sees as 502. Getting that
  // far means the panel has been asked about the ticket, so the introspection call and its answer
  // are there to be logged.
  EXPECT_EQ(refused, 502);
  ASSERT_TRUE((*agent)->Send(testing::StandInAgent::CompletionMessage("event-0001", "operation-0001")));
  EXPECT_EQ((*agent)->NextGatewayMessage(), R"({"type":"completion_ack","id":"event-0001"})");

  std::string log;
  // Reads the file afresh up to 100 times, 50 ms apart, about 5 s in all. The completion is the
  // last call the test causes, so its name is the sign to stop.
  for (int i = 0; i < 100; ++i) {  // the panel appends each call once it has answered
    std::ifstream file(log_path);
    log.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    if (log.find("operation-completion") != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  // Checked first, because a log without these calls would hold no credentials either and prove
  // nothing.
  for (const char* endpoint : {"\"agent-auth\"", "\"session-introspection\"", "\"operation-completion\""}) {
    EXPECT_NE(log.find(endpoint), std::string::npos) << endpoint << " is not logged: " << log;
  }
  for (const std::string& credential : {kAgentSecret, ticket, agent_ticket}) {
    EXPECT_EQ(log.find(credential), std::string::npos) << credential << " is in the log: " << log;
  }
  EXPECT_NE(log.find(R"("agent_secret": "[redacted]")"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("ticket": "[redacted]")"), std::string::npos) << log;
  // The panel's answer is stored as a string inside the log's JSON, so its quotes are escaped. The
  // redaction has to work inside that text as well as on the call's own members.
  EXPECT_NE(log.find(R"(\"agent_ticket\":\"[redacted]\")"), std::string::npos) << log;  // in the answer's text
}

// Runs a shell command; its standard output, or nullopt when it failed.
std::optional<std::string> Shell(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string output;
  char buffer[512];
  while (size_t read = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, read);
  // Covers a failing command and one stopped by `timeout`, which then exits with a non-zero
  // status.
  if (::pclose(pipe) != 0) return std::nullopt;
  return output;
}

// A transient KVM domain without disks whose VNC server listens on
// 127.0.0.1; destroyed with the object.
class VncDomain {
 public:
  // The process id in the name keeps two test runs on one host from asking libvirt for the same
  // domain.
  explicit VncDomain(const std::string& directory) : name_("zarn-gateway-vnc-" + std::to_string(::getpid())) {
    const std::string xml = directory + "/domain.xml";
    // The temporary stream is closed at the end of this statement, so virsh finds the complete
    // file.
    std::ofstream(xml) << "<domain type='kvm'><name>" << name_
                       << "</name><memory unit='MiB'>64</memory><vcpu>1</vcpu>"
                          "<os><type arch='x86_64'>hvm</type></os>"
                          "<devices><graphics type='vnc' autoport='yes' listen='127.0.0.1'/></devices></domain>";
    created_ = Shell("timeout 60 virsh -q -c qemu:///system create " + xml + " 2>&1").has_value();
    if (!created_) return;
    // `autoport` lets libvirt choose the port, so it has to be asked for afterwards.
    std::optional<std::string> display = Shell("timeout 20 virsh -q -c qemu:///system vncdisplay " + name_);
    if (!display) return;
    const size_t colon = display->rfind(':');
    if (colon != std::string::npos) port_ = static_cast<uint16_t>(5900 + std::atoi(display->c_str() + colon + 1));
  }
  ~VncDomain() {
    // A domain whose display could not be read was still created, so this depends on `created_`
    // and not on the port.
    if (created_) (void)Shell("timeout 60 virsh -q -c qemu:///system destroy " + name_ + " >/dev/null 2>&1");
  }
  uint16_t port() const { return port_; }

 private:
  std::string name_;
  bool created_ = false;
  // Stays 0 when the domain or its display is not available; the test checks for that before using
  // it.
  uint16_t port_ = 0;
};

TEST_F(GatewayBinaryTest, BrowserConsoleReachesARealVncServer) {
  if (!Shell("timeout 20 virsh -q -c qemu:///system version >/dev/null 2>&1")) {
    GTEST_SKIP() << "libvirt is not reachable at qemu:///system";
  }
  // Declared before the gateway and the agent, so the VNC server outlives both and they do not
  // lose it in the middle of the test.
  VncDomain domain(directory_);
  ASSERT_NE(domain.port(), 0) << "the VNC domain did not start";
  const std::string ticket(43, 'b');
  const std::string connection_id(40, 'c');
  const std::string expires = FormatRfc3339(SystemClock().Now() + 60s);
  // Sets the sessions alone. The agent below still has to authenticate, which relies on the
  // registration made in SetUp.
  ASSERT_TRUE(panel_->Configure(R"({"sessions":{")" + ticket + R"(":{"connection_id":")" + connection_id +
                                R"(","agent_id":"7","agent_ticket":")" + std::string(43, 'a') +
                                R"(","agent_expires_at":")" + expires + R"("}}})"));
  std::unique_ptr<GatewayProcess> gateway = StartGateway();
  Result<std::unique_ptr<testing::StandInAgent>> agent =
      testing::StandInAgent::Connect({.port = kGatewayPort, .agent_id = "7", .secret = kAgentSecret});
  ASSERT_TRUE(agent.has_value());
  (*agent)->SetConsoleBehaviour({.enabled = true, .vnc_port = domain.port()});
  std::this_thread::sleep_for(200ms);

  const std::string host = "127.0.0.1:8001";
  Result<std::unique_ptr<testing::TestWebSocket>> browser =
      testing::TestWebSocket::Connect({.port = kGatewayPort,
                                       .path = "/engine-console",
                                       .host = host,
                                       .subprotocols = {"cloud-ticket." + ticket},
                                       .headers = {{"Origin", "http://" + host}, {"X-Forwarded-Proto", "http"}}});
  ASSERT_TRUE(browser.has_value()) << browser.error().message() << gateway->output();
  Result<testing::TestMessage> greeting = (*browser)->Read();
  ASSERT_TRUE(greeting.has_value());
  EXPECT_TRUE(greeting->binary);
  // A VNC server speaks first, with this 12-byte version line. Receiving it proves the whole way
  // from server through agent and gateway to the browser before the browser has sent anything.
  EXPECT_EQ(greeting->data, "RFB 003.008\n");

  // SIGTERM with the console open: the drain waits its full 10 s (a console
  // does not end by itself), then closes the console and the agent's channel.
  const auto signalled = std::chrono::steady_clock::now();
  gateway->Signal(SIGTERM);
  // The server is now waiting for the browser's version, so no further message is due, and the
  // read ends when the console is closed. Its 20 s leave room for the 10 s drain.
  EXPECT_FALSE((*browser)->Read(20s).has_value());
  const auto console_closed = std::chrono::steady_clock::now() - signalled;
  // Half a second under the 10 s allows for timer differences; the upper bound of 13 s catches a
  // drain that does not stop.
  EXPECT_GE(console_closed, 9500ms);
  EXPECT_LT(console_closed, 13s);
  EXPECT_TRUE((*agent)->WaitClosed(5s));
  EXPECT_EQ(gateway->WaitExit(), 0);
  // Refused and ended consoles are never logged.
  EXPECT_EQ(gateway->output().find("console"), std::string::npos) << gateway->output();
}

// A child process with its standard output on a pipe.
class ChildProcess {
 public:
  // Works like GatewayProcess but captures standard output and leaves standard error shared with
  // the test. execv does not search PATH, so argv[0] must be a full path.
  explicit ChildProcess(std::vector<std::string> argv) {
    int pipe_fds[2];
    EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(pipe_fds[1], STDOUT_FILENO);
      std::vector<char*> args;
      for (std::string& argument : argv) args.push_back(argument.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(pipe_fds[1]);
    stdout_fd_ = pipe_fds[0];
  }
  // Kills without asking whether the child is still alive: nothing else in the class reaps it, so
  // its process id remains its own until the waitpid here.
  ~ChildProcess() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(stdout_fd_);
  }
  bool WaitForOutput(std::string_view text, std::chrono::milliseconds timeout = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Same accumulating search as in GatewayProcess: a match may span two reads, and end of file
    // gives false early.
    while (output_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd poll_fd{stdout_fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&poll_fd, 1, static_cast<int>(left.count())) <= 0) return false;
      char buffer[512];
      const ssize_t read = ::read(stdout_fd_, buffer, sizeof buffer);
      if (read <= 0) return false;
      output_.append(buffer, static_cast<size_t>(read));
    }
    return true;
  }

 private:
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  std::string output_;
};

// The port stays 0 in the address, so the kernel picks a free one at bind and getsockname reads it
// back. The socket is closed again before returning, so that nginx can bind the port itself.
uint16_t FreeLoopbackPort() {
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(probe);
  return ntohs(address.sin_port);
}

// nginx terminating TLS with the test CA's server certificate and forwarding
// the three WebSocket paths to the gateway with Host unchanged and
// X-Forwarded-Proto set, as the panel's front end does.
std::string NginxConfig(const std::string& directory, const testing::TestCertificates& certificates, uint16_t port) {
  // Without daemon and master process, nginx stays the one process that ChildProcess started, so
  // killing it leaves no worker behind. The temporary paths lie in the test's directory, which
  // needs no special rights. The map turns a request with an Upgrade header into "Connection:
  // upgrade" and others into "close", and $http_host keeps the port in Host. The read time-out of
  // an hour replaces the default 60 s, which would cut a quiet agent channel.
  return "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + directory + "/nginx.pid;\n"
         "error_log " + directory + "/nginx-error.log;\nevents { worker_connections 64; }\n"
         "http {\n  access_log off;\n"
         "  client_body_temp_path " + directory + "/nginx-body;\n  proxy_temp_path " + directory + "/nginx-proxy;\n"
         "  fastcgi_temp_path " + directory + "/nginx-fcgi;\n  uwsgi_temp_path " + directory + "/nginx-uwsgi;\n"
         "  scgi_temp_path " + directory + "/nginx-scgi;\n"
         "  map $http_upgrade $connection_upgrade { default upgrade; '' close; }\n"
         "  server {\n    listen 127.0.0.1:" + std::to_string(port) + " ssl;\n"
         "    ssl_certificate " + certificates.server_certificate + ";\n"
         "    ssl_certificate_key " + certificates.server_key + ";\n"
         "    location ~ ^/(agent/connect|agent/console|engine-console)$ {\n"
         "      proxy_pass http://127.0.0.1:8001;\n      proxy_http_version 1.1;\n"
         "      proxy_set_header Upgrade $http_upgrade;\n      proxy_set_header Connection $connection_upgrade;\n"
         "      proxy_set_header Host $http_host;\n      proxy_set_header X-Forwarded-Proto $scheme;\n"
         "      proxy_read_timeout 3600s;\n    }\n  }\n}\n";
}

TEST_F(GatewayBinaryTest, AgentThroughATlsFrontEnd) {
  if (::access("/usr/sbin/nginx", X_OK) != 0) GTEST_SKIP() << "nginx is not installed";
  Result<testing::TestCertificates> certificates = testing::MakeTestCertificates();
  ASSERT_TRUE(certificates.has_value()) << certificates.error().message();
  const uint16_t front_port = FreeLoopbackPort();
  const std::string config = directory_ + "/nginx.conf";
  // The stream is a temporary, so the configuration is on disk before nginx starts on the next
  // line.
  std::ofstream(config) << NginxConfig(directory_, *certificates, front_port);
  ChildProcess nginx({"/usr/sbin/nginx", "-c", config, "-p", directory_});
  std::unique_ptr<GatewayProcess> gateway = StartGateway();
  // Up to 100 tries, 50 ms apart, so about 5 s. A fresh socket is used for each, since one whose
  // connect failed should not be used again.
  for (int i = 0; i < 100; ++i) {  // until the front end accepts connections
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(front_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool up = ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(probe);
    if (up) break;
    std::this_thread::sleep_for(50ms);
  }

  // The agent is a Python script with its own TLS client. It gets the address of the front end,
  // the test CA to verify nginx against, the agent id and the secret.
  ChildProcess agent({"/usr/bin/python3", ZARN_WSS_AGENT_SCRIPT,
                      "wss://127.0.0.1:" + std::to_string(front_port) + "/agent/connect", certificates->ca_file, "7",
                      kAgentSecret});
  // Printed by the script; the gateway's log goes into the failure message because a refusal would
  // come from that side.
  ASSERT_TRUE(agent.WaitForOutput("connected\n")) << gateway->output();
  std::this_thread::sleep_for(200ms);
  const std::string envelope =
      R"({"agent_id":"7","type":"request","id":"request-0001","method":"GET","request_target":"/v1/health","body":""})";
  // This call goes straight to port 8001. Just the agent's channel runs through TLS and nginx.
  const std::string answer = PostSigned(envelope, *wire::RandomNonce());
  EXPECT_EQ(testing::StatusOf(answer), 200) << answer;
  // The "via" member is the script's own mark, and the id is the one from the envelope, so the
  // answer came back over the TLS channel. No signal follows: the destructors end the agent, the
  // gateway and then nginx.
  EXPECT_TRUE(answer.ends_with(R"({"via":"tls","id":"request-0001"})")) << answer;
}

}  // namespace
}  // namespace zarn::gateway
