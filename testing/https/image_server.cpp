/*
 * Runs an HTTPS server as a Python child process and steers it over two pipes, and makes the
 * certificates it serves with. MakeImageServerCertificates comes first: it fills a temporary
 * directory that must outlive the servers started from it, because they are given file paths.
 * Start spawns the script and waits for its port line; after that each call writes one JSON line
 * to the child's input and reads one line back. The structs with a JsonTable are the shape of
 * those lines. Closing the input pipe is the signal to stop.
 */
#include "testing/https/image_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/encoding/hex.h"
#include "base/json/binding.h"
#include "base/text/ascii.h"
#include "testing/panel/panel_process.h"

// Handed to posix_spawn so that the child runs with this process's environment.
extern char** environ;

namespace zarn::testing {
namespace {

constexpr const char* kPython = "/usr/bin/python3";
constexpr int kStartTimeoutMs = 15000;
constexpr int kCommandTimeoutMs = 10000;

using Headers = std::vector<std::vector<std::string>>;

// Any non-zero status counts as failure, including that of a command the shell could not find.
Result<void> RunShell(const std::string& command) {
  if (std::system(command.c_str()) != 0) return Fail(NewError("command failed: " + command));
  return {};
}

// The CA's settings for `openssl ca`, with one extension section per
// certificate kind.
constexpr std::string_view kCaConfig = R"([ca]
default_ca = test
[test]
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = any
[any]
commonName = supplied
[valid_names]
subjectAltName = DNS:localhost,DNS:images.test,IP:127.0.0.1,IP:::1
basicConstraints = CA:FALSE
extendedKeyUsage = serverAuth
[wrong_names]
subjectAltName = DNS:wrong-host.test
basicConstraints = CA:FALSE
extendedKeyUsage = serverAuth
)";

// Signs a new key pair `name`.key / `name`.pem in `dir` with the CA.
Result<void> Sign(const std::string& dir, const std::string& name, const std::string& names,
                  const std::string& validity) {
  // The settings name their files relative to the working directory, so each openssl command first
  // changes into it. The other arguments go into the command line unquoted and must be plain
  // words, as the literals passed below are.
  const std::string in_dir = "cd '" + dir + "' && ";
  // The key is written without a passphrase (-nodes), so nothing has to prompt for one when it is
  // loaded.
  if (Result<void> made = RunShell(in_dir + "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
                                   name + ".key -out " + name + ".csr -subj /CN=" + name + " 2>/dev/null");
      !made) {
    return made;
  }
  // The extension section chosen by `names` decides the host names in the certificate; `validity`
  // is a piece of the command line, either a number of days or explicit start and end dates.
  return RunShell(in_dir + "openssl ca -batch -notext -config ca.cnf -cert ca.pem -keyfile ca.key -in " + name +
                  ".csr -out " + name + ".pem -extensions " + names + " " + validity + " >/dev/null 2>&1");
}

// One route as it travels to the script. The optional numbers and the file are left out of the
// JSON when empty, so an absent key is told apart from an explicit 0.
struct RouteDocument {
  int64_t status = 200;
  Headers headers;
  std::string file;
  // Hex, because a JSON string cannot carry arbitrary bytes.
  std::string body_hex;
  std::optional<int64_t> content_length;
  bool no_content_length = false;
  std::optional<int64_t> body_length;
  double header_delay = 0;

  static const json::Table<RouteDocument>& JsonTable() {
    static const json::Table<RouteDocument> table{
        json::Field("status", &RouteDocument::status),
        json::Field("headers", &RouteDocument::headers),
        json::Field("file", &RouteDocument::file, json::kOmitEmpty),
        json::Field("body_hex", &RouteDocument::body_hex),
        json::Field("content_length", &RouteDocument::content_length, json::kOmitEmpty),
        json::Field("no_content_length", &RouteDocument::no_content_length),
        json::Field("body_length", &RouteDocument::body_length, json::kOmitEmpty),
        json::Field("header_delay", &RouteDocument::header_delay),
    };
    return table;
  }
};

struct RouteCommand {
  std::string cmd = "route";
  std::string path;
  RouteDocument route;

  static const json::Table<RouteCommand>& JsonTable() {
    static const json::Table<RouteCommand> table{
        json::Field("cmd", &RouteCommand::cmd),
        json::Field("path", &RouteCommand::path),
        json::Field("route", &RouteCommand::route),
    };
    return table;
  }
};

// A request as the script reports it, each header being a list of name and value; Requests turns
// these into pairs.
struct RequestDocument {
  std::string path;
  Headers headers;

  static const json::Table<RequestDocument>& JsonTable() {
    static const json::Table<RequestDocument> table{
        json::Field("path", &RequestDocument::path),
        json::Field("headers", &RequestDocument::headers),
    };
    return table;
  }
};

struct RequestList {
  std::vector<RequestDocument> requests;

  static const json::Table<RequestList>& JsonTable() {
    static const json::Table<RequestList> table{json::Field("requests", &RequestList::requests)};
    return table;
  }
};

}  // namespace

// The source must end with an empty directory name: a moved-from string has no specified value,
// and the source's destructor would otherwise remove the directory the new object now owns.
ImageServerCertificates::ImageServerCertificates(ImageServerCertificates&& other) noexcept
    : directory(std::move(other.directory)),
      ca_file(std::move(other.ca_file)),
      server_certificate(std::move(other.server_certificate)),
      server_key(std::move(other.server_key)),
      wrong_host_certificate(std::move(other.wrong_host_certificate)),
      wrong_host_key(std::move(other.wrong_host_key)),
      expired_certificate(std::move(other.expired_certificate)),
      expired_key(std::move(other.expired_key)) {
  other.directory.clear();
}

// An empty name means there is nothing to remove: the object was moved from or no directory was
// made. Errors are dropped, as a destructor has no way to report them.
ImageServerCertificates::~ImageServerCertificates() {
  if (directory.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(directory, ignored);
}

Result<ImageServerCertificates> MakeImageServerCertificates() {
  // mkdtemp replaces the X characters in place, so this has to be a writable array.
  char pattern[] = "/tmp/zarn_image_certs.XXXXXX";
  if (mkdtemp(pattern) == nullptr) return Fail(NewError("create certificate directory"));
  ImageServerCertificates certs;
  // From here the object owns the directory, so each early return below removes it together with
  // what was written.
  certs.directory = pattern;
  const std::string& dir = certs.directory;
  {
    // The inner scope closes the settings file, and so flushes it, before openssl reads it.
    std::ofstream config(dir + "/ca.cnf");
    config << kCaConfig;
    // `openssl ca` needs its database file to exist, even empty, and a first serial number to
    // count from.
    std::ofstream(dir + "/index.txt").flush();
    std::ofstream(dir + "/serial") << "01\n";
    if (!config) return Fail(NewError("write the test CA's settings"));
  }
  // The CA comes before the loop because Sign reads ca.pem and ca.key.
  if (Result<void> made = RunShell("cd '" + dir +
                                   "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                                   " -keyout ca.key -out ca.pem -days 2 -subj /CN=image-test-ca"
                                   " -addext basicConstraints=critical,CA:TRUE"
                                   " -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null");
      !made) {
    return Fail(made.error());
  }
  // The expired pair differs from the valid one only in its dates, so a refusal of it can be put
  // down to expiry and not to the host name. Likewise the wrong-host pair is current and differs
  // in its names.
  for (auto [name, names, validity] : {
           std::tuple{"server", "valid_names", "-days 2"},
           std::tuple{"wrong-host", "wrong_names", "-days 2"},
           std::tuple{"expired", "valid_names", "-startdate 20200101000000Z -enddate 20200102000000Z"},
       }) {
    if (Result<void> made = Sign(dir, name, names, validity); !made) return Fail(made.error());
  }
  certs.ca_file = dir + "/ca.pem";
  certs.server_certificate = dir + "/server.pem";
  certs.server_key = dir + "/server.key";
  certs.wrong_host_certificate = dir + "/wrong-host.pem";
  certs.wrong_host_key = dir + "/wrong-host.key";
  certs.expired_certificate = dir + "/expired.pem";
  certs.expired_key = dir + "/expired.key";
  return certs;
}

// Headers are searched in the order received, so of a repeated header the first one is returned.
std::string ImageRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualsAsciiIgnoreCase(key, name)) return value;
  }
  return "";
}

// Picks the key pair, spawns the script and returns once it has reported its port, so a test can
// connect as soon as it holds the server. Certificates are required; only their paths are passed
// on, so the object behind the pointer must live while the child may read them.
Result<std::unique_ptr<ImageServer>> ImageServer::Start(const Options& options) {
  if (options.certificates == nullptr) return Fail(NewError("the image server needs certificates"));
  const ImageServerCertificates& certs = *options.certificates;
  std::string certificate = certs.server_certificate;
  std::string key = certs.server_key;
  if (options.certificate == Certificate::kWrongHost) {
    certificate = certs.wrong_host_certificate;
    key = certs.wrong_host_key;
  } else if (options.certificate == Certificate::kExpired) {
    certificate = certs.expired_certificate;
    key = certs.expired_key;
  }
  std::vector<std::string> args = {kPython, ZARN_IMAGE_SERVER_SCRIPT, "--cert", certificate, "--key", key};

  int to_server[2];
  int from_server[2];
  // Close-on-exec keeps the parent's pipe ends out of this child and of later ones. If a child
  // held a copy of the write end, closing it in the destructor would not end the server's input.
  if (pipe2(to_server, O_CLOEXEC) != 0) return Fail(NewError("pipe"));
  if (pipe2(from_server, O_CLOEXEC) != 0) {
    close(to_server[0]);
    close(to_server[1]);
    return Fail(NewError("pipe"));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates on descriptors 0 and 1 do not carry the close-on-exec flag, so they are what
  // the child keeps.
  posix_spawn_file_actions_adddup2(&actions, to_server[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_server[1], 1);
  std::vector<char*> argv;
  // The pointers lead into the strings of `args`, which therefore must stay unchanged until the
  // spawn is done.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, kPython, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent gives up the child's ends: with from_server[1] still open here, the end of the
  // child's output would never show.
  close(to_server[0]);
  close(from_server[1]);
  if (spawned != 0) {
    close(to_server[1]);
    close(from_server[0]);
    return Fail(NewError("start the image server"));
  }

  std::string pending;
  Result<std::string> first = ReadLine(from_server[0], pending, kStartTimeoutMs);
  int port = 0;
  // The number follows the five characters of "PORT ", so "PORT 45123" gives 45123. A timeout or
  // another line leaves 0.
  if (first && first->starts_with("PORT ")) port = std::atoi(first->c_str() + 5);
  // The object is built before the port is checked, so on failure its destructor closes the pipes
  // and reaps the child.
  auto server = std::unique_ptr<ImageServer>(new ImageServer(pid, to_server[1], from_server[0], port));
  // Bytes that arrived after the port line are kept, or the first command's answer could lose its
  // start.
  server->pending_ = std::move(pending);
  if (port <= 0 || port > 65535) return Fail(NewError("the image server did not report its port"));
  return server;
}

ImageServer::ImageServer(pid_t pid, int to_server, int from_server, uint16_t port)
    : pid_(pid), to_server_(to_server), from_server_(from_server), port_(port) {}

ImageServer::~ImageServer() {
  close(to_server_);  // the server stops at the end of its input
  // Polls up to 100 times, 50 ms apart, about five seconds in all. A child that is still running
  // then is killed and waited for, so no zombie remains.
  for (int waited_ms = 0; waited_ms < 5000; waited_ms += 50) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      close(from_server_);
      return;
    }
    usleep(50 * 1000);
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  close(from_server_);
}

std::string ImageServer::Url(std::string_view path) const { return UrlOn("127.0.0.1", path); }

std::string ImageServer::UrlOn(std::string_view host, std::string_view path) const {
  return "https://" + std::string(host) + ":" + std::to_string(port_) + std::string(path);
}

// One line out, one line back. Answers carry no identification and are matched by order alone, so
// calls on one server must not overlap.
Result<std::string> ImageServer::Command(const std::string& line) {
  const std::string with_newline = line + "\n";
  if (write(to_server_, with_newline.data(), with_newline.size()) != static_cast<ssize_t>(with_newline.size())) {
    return Fail(NewError("write to the image server"));
  }
  return ReadLine(from_server_, pending_, kCommandTimeoutMs);
}

// Sets the answer for one path by copying the route into its wire form. It returns after the
// script has confirmed, so a request made afterwards meets the new route.
Result<void> ImageServer::Route(std::string_view path, const ImageRoute& route) {
  RouteCommand command;
  command.path = std::string(path);
  command.route.status = route.status;
  for (const auto& [name, value] : route.headers) command.route.headers.push_back({name, value});
  command.route.file = route.file;
  command.route.body_hex = HexLower(route.body);
  command.route.content_length = route.content_length;
  command.route.no_content_length = route.no_content_length;
  command.route.body_length = route.body_length;
  command.route.header_delay = route.header_delay_seconds;
  Result<std::string> line = json::Encode(command);
  if (!line) return Fail(line.error());
  Result<std::string> answer = Command(*line);
  if (!answer) return Fail(answer.error());
  // The comparison is exact, down to the space after the colon; another answer is reported as the
  // error text.
  if (*answer != R"({"ok": true})") return Fail(NewError("configure the image server: " + *answer));
  return {};
}

// With the prefix "/hop" and a count of 2, /hop1 points to the URL of /hop2 and /hop2 to `target`,
// and the URL of /hop1 is returned. The count must be at least 1, since the returned URL is that
// of the first hop.
Result<std::string> ImageServer::RedirectChain(std::string_view prefix, int count, std::string_view target) {
  for (int hop = 1; hop <= count; ++hop) {
    const std::string next = hop == count ? std::string(target) : Url(std::string(prefix) + std::to_string(hop + 1));
    if (Result<void> routed =
            Route(std::string(prefix) + std::to_string(hop), {.status = 302, .headers = {{"Location", next}}});
        !routed) {
      return Fail(routed.error());
    }
  }
  return Url(std::string(prefix) + "1");
}

Result<std::vector<ImageRequest>> ImageServer::Requests() {
  Result<std::string> answer = Command(R"({"cmd":"requests"})");
  if (!answer) return Fail(answer.error());
  RequestList list;
  // Strict decoding makes an answer of another shape an error instead of an empty list.
  if (Result<void> decoded = json::DecodeStrict(*answer, list); !decoded) return Fail(decoded.error());
  std::vector<ImageRequest> requests;
  for (const RequestDocument& seen : list.requests) {
    ImageRequest request{.path = seen.path, .headers = {}};
    for (const std::vector<std::string>& pair : seen.headers) {
      // An entry that is not a name and value pair is dropped.
      if (pair.size() == 2) request.headers.emplace_back(pair[0], pair[1]);
    }
    requests.push_back(std::move(request));
  }
  return requests;
}

}  // namespace zarn::testing
