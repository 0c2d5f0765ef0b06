/*
 * Starts child processes for gateway tests and talks to them over loopback TCP. ChildProcess owns
 * a pid, the read end of an output pipe and a reader thread, which appends to output_ under mu_
 * and wakes waiting callers through grew_. StartGatewayBinary and TlsFrontEnd::Start write a
 * configuration file, launch through ChildProcess::Start and hand the process back once its port
 * is up; when a start fails, destroying the ChildProcess kills it. The gateway's port is fixed, so
 * its start also checks through /proc that the listener is its own child. The HTTP helpers work on
 * raw text and keep no state.
 */
#include "testing/gateway/real_gateway.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "base/text/ascii.h"

namespace zarn::testing {
namespace {

using namespace std::chrono_literals;

// Bounds the whole of StartGatewayBinary's retry loop, not a single attempt.
constexpr auto kPortWait = std::chrono::minutes(3);

// Port and address are stored in network byte order, hence htons and htonl. Port 0 is valid here:
// FreeLoopbackPort passes it to let the kernel choose.
sockaddr_in LoopbackAddress(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A connected TCP socket to 127.0.0.1:`port`, or -1.
int ConnectLoopback(uint16_t port) {
  // SOCK_CLOEXEC keeps this descriptor out of programs that another thread may be starting at the
  // same moment.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address = LoopbackAddress(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Polls until something accepts on 127.0.0.1:`port`.
bool WaitAccepting(uint16_t port, std::chrono::milliseconds timeout) {
  // The steady clock keeps the wait correct when the system time is changed.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = ConnectLoopback(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// The inode of the socket listening on 127.0.0.1:`port`, or "".
std::string ListeningSocketInode(uint16_t port) {
  char local_address[32];
  std::snprintf(local_address, sizeof local_address, "0100007F:%04X", port);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column titles
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    // Fields are separated by blanks, so the inode is the tenth; the ones before it are read only
    // to step over them.
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    // State 0A is LISTEN. Without this test a connection accepted on the same port would match
    // too, since it has the same local address.
    if (local == local_address && state == "0A") return inode;
  }
  return "";
}

// Whether process `pid` holds the socket listening on 127.0.0.1:`port`.
bool ProcessListensOn(pid_t pid, uint16_t port) {
  const std::string inode = ListeningSocketInode(port);
  if (inode.empty()) return false;
  // Links in /proc/PID/fd name a socket by its inode, as in "socket:[12345]", which ties the
  // table's row to a process.
  const std::string wanted = "socket:[" + inode + "]";
  std::error_code failure;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", failure)) {
    // A descriptor can be closed between the listing and this read; the link then comes back empty
    // and matches nothing.
    std::error_code link_failure;
    if (std::filesystem::read_symlink(entry.path(), link_failure).string() == wanted) return true;
  }
  return false;
}

// Polls until nothing accepts on 127.0.0.1:`port` (true) or `deadline`.
bool WaitNotAccepting(uint16_t port, std::chrono::steady_clock::time_point deadline) {
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = ConnectLoopback(port);
    // A failed connection of whatever kind counts as nobody listening.
    if (fd < 0) return true;
    ::close(fd);
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

// Binds to port 0, so that the kernel picks an unused port, then reads the choice back with
// getsockname. The probe is closed before returning so that the caller's server can bind the
// number.
Result<uint16_t> FreeLoopbackPort() {
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = LoopbackAddress(0);
  socklen_t length = sizeof address;
  const bool bound = ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  ::close(probe);
  if (!bound) return Fail(NewError("find a free loopback port"));
  return ntohs(address.sin_port);
}

// One location block per entry. nginx's alias replaces the matched prefix with the directory, so
// both need their final "/": with "/novnc/" and "/usr/share/novnc/", a GET of /novnc/a.js reads
// /usr/share/novnc/a.js.
std::string StaticLocations(const std::vector<StaticFiles>& static_files) {
  std::string locations;
  for (const StaticFiles& files : static_files) {
    locations += "    location " + files.url_prefix + " {\n      alias " + files.directory +
                 ";\n      types { text/html html; text/javascript js; text/css css; image/svg+xml svg; "
                 "image/png png; }\n      default_type application/octet-stream;\n    }\n";
  }
  return locations;
}

std::string NginxConfig(const std::string& directory, const TestCertificates& certificates, uint16_t port,
                        const std::vector<StaticFiles>& static_files) {
  // Temporary paths are moved into the test's directory, so nginx need not write to its
  // system-wide ones, which an ordinary user often cannot.
  const std::string temp = "  client_body_temp_path " + directory + "/nginx-body;\n  proxy_temp_path " + directory +
                           "/nginx-proxy;\n  fastcgi_temp_path " + directory + "/nginx-fcgi;\n  uwsgi_temp_path " +
                           directory + "/nginx-uwsgi;\n  scgi_temp_path " + directory + "/nginx-scgi;\n";
  // With daemon and master_process off, nginx stays one process, the very child that was forked.
  // Killing that pid therefore ends the server and closes the output pipe. The map sends
  // "Connection: upgrade" for requests that carry an Upgrade header and "close" for the rest.
  // $http_host passes the Host header on with its port, and the 3600 s read timeout lets a
  // WebSocket stay quiet far longer than nginx's default of 60 s.
  return "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + directory + "/nginx.pid;\n"
         "error_log " + directory + "/nginx-error.log;\nevents { worker_connections 64; }\n"
         "http {\n  access_log off;\n" + temp +
         "  map $http_upgrade $connection_upgrade { default upgrade; '' close; }\n"
         "  server {\n    listen 127.0.0.1:" + std::to_string(port) + " ssl;\n"
         "    ssl_certificate " + certificates.server_certificate + ";\n"
         "    ssl_certificate_key " + certificates.server_key + ";\n"
         "    location ~ ^/(agent/connect|agent/console|engine-console)$ {\n"
         "      proxy_pass http://127.0.0.1:" + std::to_string(kGatewayPort) + ";\n"
         "      proxy_http_version 1.1;\n"
         "      proxy_set_header Upgrade $http_upgrade;\n"
         "      proxy_set_header Connection $connection_upgrade;\n"
         "      proxy_set_header Host $http_host;\n"
         "      proxy_set_header X-Forwarded-Proto $scheme;\n"
         "      proxy_read_timeout 3600s;\n    }\n" + StaticLocations(static_files) + "  }\n}\n";
}

}  // namespace

// ---- ChildProcess ----

Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(std::vector<std::string> argv) {
  if (argv.empty()) return Fail(NewError("no program to start"));
  int pipe_fds[2];
  // O_CLOEXEC keeps both ends out of other children. A stray copy of the write end would hold the
  // pipe open after this child died, and the reader thread would not end.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return Fail(NewError("create output pipe"));
  // Built before the fork: in a process with several threads, the child should not allocate memory
  // before exec. The pointers refer to argv's strings, which outlive the exec call, and execv
  // needs the closing null.
  std::vector<char*> args;
  for (std::string& argument : argv) args.push_back(argument.data());
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return Fail(NewError("fork"));
  }
  // dup2 clears close-on-exec on the copies, so the new program keeps them as its standard output
  // and error. When execv fails, _exit ends the child without running the parent's exit handlers,
  // and WaitExit reports 127.
  if (pid == 0) {
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::dup2(pipe_fds[1], STDERR_FILENO);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  // The parent has closed its write end by now; otherwise read would not report the end of output.
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, pipe_fds[0]));
}

ChildProcess::ChildProcess(pid_t pid, int output_fd) : pid_(pid), output_fd_(output_fd) {
  // The thread starts in the constructor's body because reader_ is declared before mu_, grew_ and
  // output_: here those members exist already.
  reader_ = std::thread([this] { ReadOutput(); });
}

ChildProcess::~ChildProcess() {
  // After WaitExit has reaped the child, its pid may belong to another process, so it must not be
  // signalled again.
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // The descriptor is closed only after the join, so the thread cannot read from a number that has
  // been reused.
  reader_.join();  // the pipe ends with the process
  ::close(output_fd_);
}

void ChildProcess::ReadOutput() {
  char buffer[4096];
  while (true) {
    const ssize_t count = ::read(output_fd_, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    // Zero means that every write end is closed; other read errors also end the collection.
    if (count <= 0) break;
    std::lock_guard lock(mu_);
    output_.append(buffer, static_cast<size_t>(count));
    grew_.notify_all();
  }
}

bool ChildProcess::WaitForOutput(std::string_view text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The predicate is tested before waiting too, so text that arrived earlier counts. The search
  // covers all output so far, and finds text that was split over two reads.
  return grew_.wait_for(lock, timeout, [&] { return output_.find(text) != std::string::npos; });
}

int ChildProcess::WaitExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    // WNOHANG returns 0 while the child runs. The check comes before the deadline test, so a
    // timeout of 0 polls exactly once.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      // A normal exit with 3 gives 3; a death by SIGKILL (9) gives 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(20ms);
  }
}

void ChildProcess::Signal(int signal_number) {
  if (!reaped_) ::kill(pid_, signal_number);
}

std::string ChildProcess::Output() {
  // Returns a copy made under the lock, because the reader may still be appending.
  std::lock_guard lock(mu_);
  return output_;
}

// ---- the gateway and its front end ----

Result<std::unique_ptr<ChildProcess>> StartGatewayBinary(const GatewayBinaryOptions& options) {
  // The inner block closes the stream, which flushes the file before the binary reads it.
  const std::string config_path = options.directory + "/gateway.json";
  {
    std::ofstream config(config_path);
    config << R"({"listen_address":"127.0.0.1:)" << kGatewayPort << R"(",)"
           << R"("panel_introspection_url":")" << options.panel_base_url
           << R"(/api/internal/cloud/session-introspection",)"
           << R"("panel_agent_auth_url":")" << options.panel_base_url << R"(/api/internal/cloud/agent-auth",)"
           << R"("panel_shared_secret":")" << options.panel_secret << R"(",)"
           << R"("connect_timeout_seconds":)" << options.connect_timeout_seconds << ","
           << R"("agent_request_timeout_seconds":870})";
    if (!config) return Fail(NewError("write the gateway configuration"));
  }
  // Other tests run gateways on the same fixed port: wait for it to be free,
  // and start again when another process took it first.
  const auto deadline = std::chrono::steady_clock::now() + kPortWait;
  std::string last_output;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!WaitNotAccepting(kGatewayPort, deadline)) break;
    Result<std::unique_ptr<ChildProcess>> gateway = ChildProcess::Start({options.binary, "--config", config_path});
    if (!gateway) return gateway;
    // The text repeats kGatewayPort as a literal and must change along with it.
    const bool listening = (*gateway)->WaitForOutput("Agent gateway listening on 127.0.0.1:8001\n", 10s);
    // The port must be this process's: a taken address ends the binary
    // with "stopped unexpectedly" while another gateway answers.
    const auto listen_deadline = std::chrono::steady_clock::now() + 10s;
    // WaitExit(0ms) asks without blocking whether the child still runs. If it has exited, the loop
    // ends and the outer one waits for the port again.
    while (listening && std::chrono::steady_clock::now() < listen_deadline && (*gateway)->WaitExit(0ms) == -1) {
      if (ProcessListensOn((*gateway)->pid(), kGatewayPort)) return gateway;
      std::this_thread::sleep_for(20ms);
    }
    // Copied now, since the ChildProcess is destroyed at the end of this pass.
    last_output = (*gateway)->Output();
    // A binary that did not announce itself gets no second attempt; only one that announced itself
    // without getting hold of the port does.
    if (!listening) break;
  }
  return Fail(NewError("the gateway did not start: " + last_output));
}

Result<std::unique_ptr<TlsFrontEnd>> TlsFrontEnd::Start(const std::string& directory,
                                                        const TestCertificates& certificates,
                                                        const std::vector<StaticFiles>& static_files) {
  if (::access(kNginxBinary, X_OK) != 0) return Fail(NewError("nginx is not installed"));
  Result<uint16_t> port = FreeLoopbackPort();
  if (!port) return Fail(port.error());
  const std::string config_path = directory + "/nginx.conf";
  {
    std::ofstream config(config_path);
    config << NginxConfig(directory, certificates, *port, static_files);
    if (!config) return Fail(NewError("write the nginx configuration"));
  }
  // The -e option names the error log for messages written before the configuration is read, so
  // that a bad configuration is reported there as well.
  Result<std::unique_ptr<ChildProcess>> nginx = ChildProcess::Start(
      {kNginxBinary, "-e", directory + "/nginx-error.log", "-c", config_path, "-p", directory});
  if (!nginx) return Fail(nginx.error());
  if (!WaitAccepting(*port, 10s)) {
    std::ifstream log(directory + "/nginx-error.log");
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    return Fail(NewError("nginx did not start: " + (*nginx)->Output() + text));
  }
  return std::unique_ptr<TlsFrontEnd>(new TlsFrontEnd(std::move(*nginx), *port));
}

// ---- raw HTTP ----

std::string HttpExchange(uint16_t port, std::string_view request, std::chrono::milliseconds timeout) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) return "";
  size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL turns a connection closed by the peer into an error instead of a SIGPIPE that
    // would end the test. A partial send continues from where it stopped.
    const ssize_t count = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (count <= 0) break;
    sent += static_cast<size_t>(count);
  }
  std::string answer;
  // One deadline covers the whole answer, so a peer that trickles bytes cannot extend it. It
  // starts after the request is sent, and whatever arrived by then is returned.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd poll_fd{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&poll_fd, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[4096];
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count <= 0) break;
    answer.append(buffer, static_cast<size_t>(count));
  }
  ::close(fd);
  return answer;
}

int HttpStatus(std::string_view answer) {
  // "HTTP/1.1 " takes 9 characters and the code 3, hence at least 12: "HTTP/1.1 101 Switching
  // Protocols" gives 101. Another protocol version gives 0.
  if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return 0;
  return std::atoi(std::string(answer.substr(9, 3)).c_str());
}

std::string HttpBody(std::string_view answer) {
  const size_t end = answer.find("\r\n\r\n");
  // The separator is 4 bytes long. The body is returned as sent, so chunked framing stays in it.
  return end == std::string_view::npos ? std::string() : std::string(answer.substr(end + 4));
}

std::string HttpHeader(std::string_view answer, std::string_view name) {
  // Cutting at the blank line keeps body text from being taken for a header. Without one, find
  // gives npos and the whole answer is searched.
  std::string_view head = answer.substr(0, answer.find("\r\n\r\n"));
  // Starting at the first line break skips the status line.
  size_t line_start = head.find("\r\n");
  while (line_start != std::string_view::npos) {
    line_start += 2;
    const size_t line_end = head.find("\r\n", line_start);
    std::string_view line = head.substr(line_start, line_end - line_start);
    const size_t colon = line.find(':');
    // Comparing the colon's position with the name's length rules out longer names that merely
    // start with it, and lines without a colon.
    if (colon == name.size()) {
      if (EqualsAsciiIgnoreCase(line.substr(0, colon), name)) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        return std::string(value);
      }
    }
    // On the last line this is npos, which ends the loop.
    line_start = line_end;
  }
  return "";
}

}  // namespace zarn::testing
