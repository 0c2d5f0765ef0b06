// Test helpers around the stand-in panel (panel.py): a test CA with a server
// certificate for 127.0.0.1 and ::1, made with the openssl command at test
// time, and the panel as a child process on a free loopback port.
//
//   Result<TestCertificates> certs = MakeTestCertificates();
//   Result<std::unique_ptr<StandInPanel>> panel =
//       StandInPanel::Start({.secret = kSecret, .tls = true, .certificates = &*certs});
//   (*panel)->Configure(R"({"agents":{"7":"secret"}})");
//   std::string url = (*panel)->Url("/api/internal/cloud/agent-auth");
//   std::vector<PanelCall> calls = (*panel)->Calls();
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/raw_value.h"

namespace zarn::json {
template <class Record>
class Table;
}  // namespace zarn::json

namespace zarn::testing {

struct TestCertificates {
  std::string directory;    // removed by the destructor
  std::string ca_file;      // the CA that signed the server certificate
  std::string other_ca_file;  // an unrelated CA
  std::string server_certificate;
  std::string server_key;
  std::string foreign_server_certificate;  // signed by the unrelated CA
  std::string foreign_server_key;

  TestCertificates() = default;
  TestCertificates(TestCertificates&& other) noexcept;
  TestCertificates& operator=(TestCertificates&&) = delete;
  TestCertificates(const TestCertificates&) = delete;
  ~TestCertificates();
};

Result<TestCertificates> MakeTestCertificates();

// One call the panel received, as it recorded it.
struct PanelCall {
  std::string endpoint;  // "agent-auth", "operation-completion", "session-introspection"
  bool verified = false;
  std::string reason;    // why verification failed
  int64_t peer_port = 0; // the gateway's side of the connection
  std::vector<std::vector<std::string>> headers;
  std::string body;
  json::RawValue document;

  static const json::Table<PanelCall>& JsonTable();
};

class StandInPanel {
 public:
  struct Options {
    std::string secret{};
    bool tls = false;
    std::string host = "127.0.0.1";
    const TestCertificates* certificates = nullptr;
    bool foreign_certificate = false;  // serve the certificate of the unrelated CA
    double keepalive_timeout_seconds = 75;  // how long an idle connection is kept open
    std::string calls_log{};  // a file each answered call is appended to, credentials redacted (panel.py)
  };

  static Result<std::unique_ptr<StandInPanel>> Start(const Options& options);
  ~StandInPanel();

  int port() const { return port_; }
  // scheme://host:port followed by `path` (IPv6 hosts in brackets).
  std::string Url(std::string_view path) const;

  // Merges `settings_json` (an object, see panel.py) into the settings.
  Result<void> Configure(std::string_view settings_json);
  Result<void> Reset();
  Result<std::vector<PanelCall>> Calls();

 private:
  StandInPanel(pid_t pid, int to_panel, int from_panel, int port, std::string base_url);
  Result<std::string> Command(const std::string& line);

  pid_t pid_;
  int to_panel_;
  int from_panel_;
  int port_;
  std::string base_url_;
  std::string pending_;  // bytes read past the last line
};

// Reads one line (without "\n") from `fd`, waiting at most `timeout_ms`.
Result<std::string> ReadLine(int fd, std::string& pending, int timeout_ms);

}  // namespace zarn::testing
