/*
 * Runs a Python script as a child process that plays the panel, and creates the certificates it
 * can serve with. Start launches the script with its input and output on pipes, waits for the line
 * that reports its port and builds the base URL from it. After that, each command writes one JSON
 * line and reads one line back, with pending_ keeping any bytes read beyond the newline. Answers
 * are matched to commands by order alone, so commands must not overlap. The certificate directory
 * and the child process are each cleaned up by their owner's destructor.
 */
#include "testing/panel/panel_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/json/binding.h"

// POSIX leaves this declaration to the program. It is passed to posix_spawn so that the child
// inherits the environment.
extern char** environ;

namespace zarn::testing {
namespace {

constexpr const char* kPython = "/usr/bin/python3";
constexpr int kStartTimeoutMs = 15000;
constexpr int kCommandTimeoutMs = 10000;

// The text goes to a shell unquoted, so paths and names in it must hold no spaces or shell
// characters. A nonzero status covers both a failing command and a shell that could not be
// started.
Result<void> RunShell(const std::string& command) {
  const int status = std::system(command.c_str());
  if (status != 0) return Fail(NewError("command failed: " + command));
  return {};
}

// A CA and a server certificate it signs, for 127.0.0.1 and ::1.
Result<void> MakeCa(const std::string& dir, const std::string& name) {
  // The -nodes option leaves the keys unencrypted, as openssl would otherwise stop to ask for a
  // passphrase.
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  // This is a file name prefix: for "main" it yields main-ca.pem, main-server.key and so on, the
  // names MakeTestCertificates relies on.
  const std::string ca = dir + "/" + name;
  if (Result<void> made = RunShell("openssl req -x509 " + ec + " -keyout " + ca + "-ca.key -out " + ca +
                                   "-ca.pem -days 2 -subj /CN=" + name +
                                   "-test-ca -addext basicConstraints=critical,CA:TRUE"
                                   " -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null");
      !made) {
    return made;
  }
  if (Result<void> made = RunShell("openssl req " + ec + " -keyout " + ca + "-server.key -out " + ca +
                                   "-server.csr -subj /CN=panel 2>/dev/null");
      !made) {
    return made;
  }
  // The extensions are passed in a file when signing, because openssl x509 does not take them from
  // the request by default. The subject is just "panel", so clients that connect by address match
  // the subjectAltName entries. The doubled backslash leaves the \n for printf to turn into a line
  // break.
  return RunShell("printf 'subjectAltName=IP:127.0.0.1,IP:::1\\nbasicConstraints=CA:FALSE\\n"
                  "extendedKeyUsage=serverAuth\\n' > " + ca + "-ext.cnf && openssl x509 -req -in " + ca +
                  "-server.csr -CA " + ca + "-ca.pem -CAkey " + ca + "-ca.key -CAcreateserial -out " + ca +
                  "-server.pem -days 2 -extfile " + ca + "-ext.cnf 2>/dev/null");
}

// Mirrors the outer object of the answer to "calls", whose list sits under a single key.
struct CallList {
  std::vector<PanelCall> calls;

  static const json::Table<CallList>& JsonTable() {
    static const json::Table<CallList> table{json::Field("calls", &CallList::calls)};
    return table;
  }
};

}  // namespace

TestCertificates::TestCertificates(TestCertificates&& other) noexcept
    : directory(std::move(other.directory)),
      ca_file(std::move(other.ca_file)),
      other_ca_file(std::move(other.other_ca_file)),
      server_certificate(std::move(other.server_certificate)),
      server_key(std::move(other.server_key)),
      foreign_server_certificate(std::move(other.foreign_server_certificate)),
      foreign_server_key(std::move(other.foreign_server_key)) {
  // A moved-from string has no guaranteed content. Without this, the old object's destructor could
  // delete the directory that the new one now owns.
  other.directory.clear();
}

TestCertificates::~TestCertificates() {
  // An empty name means that the object owns no directory, either because it was moved from or
  // because none was created.
  if (directory.empty()) return;
  std::error_code ignored;
  // The overload with an error code does not throw on file system errors, which matters in a
  // destructor.
  std::filesystem::remove_all(directory, ignored);
}

Result<TestCertificates> MakeTestCertificates() {
  // This is a writable array because mkdtemp replaces the X characters in place.
  char pattern[] = "/tmp/zarn_panel_certs.XXXXXX";
  if (mkdtemp(pattern) == nullptr) return Fail(NewError("create certificate directory"));
  TestCertificates certificates;
  // Set before any certificate is made, so that an early return below removes the directory
  // through the destructor.
  certificates.directory = pattern;
  // The two CAs are unrelated, so a server certificate from "other" does not verify against the CA
  // file of "main".
  for (const char* name : {"main", "other"}) {
    if (Result<void> made = MakeCa(certificates.directory, name); !made) return Fail(made.error());
  }
  const std::string& dir = certificates.directory;
  certificates.ca_file = dir + "/main-ca.pem";
  certificates.server_certificate = dir + "/main-server.pem";
  certificates.server_key = dir + "/main-server.key";
  certificates.other_ca_file = dir + "/other-ca.pem";
  certificates.foreign_server_certificate = dir + "/other-server.pem";
  certificates.foreign_server_key = dir + "/other-server.key";
  return certificates;
}

const json::Table<PanelCall>& PanelCall::JsonTable() {
  static const json::Table<PanelCall> table{
      json::Field("endpoint", &PanelCall::endpoint),
      json::Field("verified", &PanelCall::verified),
      json::Field("reason", &PanelCall::reason),
      json::Field("peer_port", &PanelCall::peer_port),
      json::Field("headers", &PanelCall::headers),
      json::Field("body", &PanelCall::body),
      json::Field("document", &PanelCall::document),
  };
  return table;
}

// Takes a line from pending before it reads more: with "a\nb" pending it returns "a" and leaves
// "b" for the next call. The timeout applies to each wait for more bytes, not to the line as a
// whole.
Result<std::string> ReadLine(int fd, std::string& pending, int timeout_ms) {
  while (true) {
    if (const size_t newline = pending.find('\n'); newline != std::string::npos) {
      std::string line = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      return line;
    }
    pollfd readable{.fd = fd, .events = POLLIN, .revents = 0};
    const int ready = poll(&readable, 1, timeout_ms);
    if (ready == 0) return Fail(NewError("stand-in panel did not answer in time"));
    if (ready < 0) return Fail(NewError("poll the stand-in panel"));
    char buffer[65536];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) return Fail(NewError("stand-in panel closed its output"));
    pending.append(buffer, static_cast<size_t>(got));
  }
}

Result<std::unique_ptr<StandInPanel>> StandInPanel::Start(const Options& options) {
  std::vector<std::string> args = {kPython,       ZARN_PANEL_SCRIPT, "--secret",
                                   options.secret, "--host",          options.host,
                                   "--keepalive-timeout", std::to_string(options.keepalive_timeout_seconds)};
  if (!options.calls_log.empty()) args.insert(args.end(), {"--calls-log", options.calls_log});
  if (options.tls) {
    // Checked before the pipes are opened, so there is nothing to close on this path.
    if (options.certificates == nullptr) return Fail(NewError("https needs certificates"));
    const TestCertificates& certs = *options.certificates;
    // Certificate and key must come from the same pair, so both choices test the same option.
    args.insert(args.end(), {"--tls-cert",
                             options.foreign_certificate ? certs.foreign_server_certificate : certs.server_certificate,
                             "--tls-key", options.foreign_certificate ? certs.foreign_server_key : certs.server_key});
  }
  int to_panel[2];
  int from_panel[2];
  // Close-on-exec keeps the parent's pipe ends out of the child. If the child held the write end
  // of its own input, it would never see that input end. The dup2 copies made below do not carry
  // the flag, so descriptors 0 and 1 stay open.
  if (pipe2(to_panel, O_CLOEXEC) != 0) return Fail(NewError("pipe"));
  if (pipe2(from_panel, O_CLOEXEC) != 0) return Fail(NewError("pipe"));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_panel[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_panel[1], 1);
  std::vector<char*> argv;
  // The pointers refer to the strings in args, which must not change until the spawn has returned.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, kPython, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the child's ends. If it kept the write end of the output pipe, a dead child
  // would look silent until the timeout instead of giving end of file.
  close(to_panel[0]);
  close(from_panel[1]);
  if (spawned != 0) {
    close(to_panel[1]);
    close(from_panel[0]);
    return Fail(NewError("start the stand-in panel"));
  }

  std::string pending;
  Result<std::string> first = ReadLine(from_panel[0], pending, kStartTimeoutMs);
  int port = 0;
  // Skips the five characters of "PORT ", so "PORT 8080" gives 8080. Text that is not a number
  // gives 0, which is rejected below.
  if (first && first->starts_with("PORT ")) port = std::atoi(first->c_str() + 5);
  const std::string host = options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host;
  // Built before the port is checked, so that the failure return below closes the pipes and stops
  // the child through the destructor.
  auto panel = std::unique_ptr<StandInPanel>(new StandInPanel(
      pid, to_panel[1], from_panel[0], port,
      std::string(options.tls ? "https" : "http") + "://" + host + ":" + std::to_string(port)));
  panel->pending_ = std::move(pending);
  if (port <= 0) return Fail(NewError("stand-in panel did not report its port"));
  return panel;
}

StandInPanel::StandInPanel(pid_t pid, int to_panel, int from_panel, int port, std::string base_url)
    : pid_(pid), to_panel_(to_panel), from_panel_(from_panel), port_(port), base_url_(std::move(base_url)) {}

StandInPanel::~StandInPanel() {
  close(to_panel_);  // the panel stops at the end of its input
  // Polls 100 times at 50 ms intervals, which gives the child about five seconds to exit on its
  // own.
  for (int waited_ms = 0; waited_ms < 5000; waited_ms += 50) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      close(from_panel_);
      return;
    }
    usleep(50 * 1000);
  }
  kill(pid_, SIGKILL);
  // A blocking wait is fine here because SIGKILL cannot be caught or ignored. It also reaps the
  // child, so no zombie is left.
  waitpid(pid_, nullptr, 0);
  close(from_panel_);
}

std::string StandInPanel::Url(std::string_view path) const { return base_url_ + std::string(path); }

// The line must not contain a newline of its own: the script would see two commands, and later
// answers would no longer line up. A partial write counts as a failure.
Result<std::string> StandInPanel::Command(const std::string& line) {
  const std::string with_newline = line + "\n";
  if (write(to_panel_, with_newline.data(), with_newline.size()) != static_cast<ssize_t>(with_newline.size())) {
    return Fail(NewError("write to the stand-in panel"));
  }
  return ReadLine(from_panel_, pending_, kCommandTimeoutMs);
}

Result<void> StandInPanel::Configure(std::string_view settings_json) {
  // The settings are inserted as they are, so they must be a complete JSON value on a single line.
  Result<std::string> answer = Command(R"({"cmd":"configure","settings":)" + std::string(settings_json) + "}");
  if (!answer) return Fail(answer.error());
  // The answer is compared as text, so even the space after the colon has to match.
  if (*answer != R"({"ok": true})") return Fail(NewError("configure the stand-in panel: " + *answer));
  return {};
}

Result<void> StandInPanel::Reset() {
  // The answer has to be read even though its text is not used, or the next command would take it
  // as its own.
  Result<std::string> answer = Command(R"({"cmd":"reset"})");
  if (!answer) return Fail(answer.error());
  return {};
}

Result<std::vector<PanelCall>> StandInPanel::Calls() {
  Result<std::string> answer = Command(R"({"cmd":"calls"})");
  if (!answer) return Fail(answer.error());
  CallList list;
  if (Result<void> decoded = json::DecodeStrict(*answer, list); !decoded) return Fail(decoded.error());
  // The explicit move is needed because calls is a member of a local, not a local itself, and
  // would otherwise be copied.
  return std::move(list.calls);
}

}  // namespace zarn::testing
