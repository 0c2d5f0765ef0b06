// Test support: a real HTTPS server on 127.0.0.1 (image_server.py) that
// serves images to download tests, with the certificates of a test CA.
//
//   Result<ImageServerCertificates> certs = MakeImageServerCertificates();
//   setenv("SSL_CERT_FILE", certs->ca_file.c_str(), 1);          // trust the test CA
//   Result<std::unique_ptr<ImageServer>> server = ImageServer::Start({.certificates = &*certs});
//   (*server)->Route("/a.qcow2", {.file = path});                  // exact bytes, streamed
//   (*server)->Route("/slow", {.body = "x", .header_delay_seconds = 5});
//   (*server)->RedirectChain("/hop", 4, (*server)->Url("/a.qcow2"));   // /hop1 -> ... -> /hop4 -> target
//   std::string url = (*server)->Url("/a.qcow2");                  // "https://127.0.0.1:<port>/a.qcow2"
//   std::vector<ImageRequest> seen = *(*server)->Requests();
//
// The valid certificate names localhost, images.test, 127.0.0.1 and ::1;
// the wrong-host one only wrong-host.test; the expired one the valid names,
// but its time ended in 2020. A server runs until its object is destroyed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zarn::testing {

struct ImageServerCertificates {
  std::string directory;  // removed by the destructor
  std::string ca_file;
  std::string server_certificate;
  std::string server_key;
  std::string wrong_host_certificate;
  std::string wrong_host_key;
  std::string expired_certificate;
  std::string expired_key;

  ImageServerCertificates() = default;
  ImageServerCertificates(ImageServerCertificates&& other) noexcept;
  ImageServerCertificates& operator=(ImageServerCertificates&&) = delete;
  ImageServerCertificates(const ImageServerCertificates&) = delete;
  ~ImageServerCertificates();
};

// Made with the openssl command.
Result<ImageServerCertificates> MakeImageServerCertificates();

// What the server answers on one path.
struct ImageRoute {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};  // sent as given
  std::string file{};  // the body: this file's bytes, streamed
  std::string body{};  // the body when there is no file
  std::optional<int64_t> content_length{};  // the Content-Length to send (default: the body's length)
  bool no_content_length = false;         // none; the body ends with the connection
  std::optional<int64_t> body_length{};     // send exactly this many bytes (cut, or padded with zeros)
  double header_delay_seconds = 0;        // wait before the status line
};

// One request the server received.
struct ImageRequest {
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;

  // The first value of `name` (ignoring case); "" when absent.
  std::string Header(std::string_view name) const;
};

class ImageServer {
 public:
  enum class Certificate { kValid, kWrongHost, kExpired };
  struct Options {
    const ImageServerCertificates* certificates = nullptr;
    Certificate certificate = Certificate::kValid;
  };

  static Result<std::unique_ptr<ImageServer>> Start(const Options& options);
  ~ImageServer();
  ImageServer(const ImageServer&) = delete;
  ImageServer& operator=(const ImageServer&) = delete;

  uint16_t port() const { return port_; }
  // "https://127.0.0.1:<port>" + path.
  std::string Url(std::string_view path) const;
  // The same path on another host name (which the test resolves to 127.0.0.1).
  std::string UrlOn(std::string_view host, std::string_view path) const;

  Result<void> Route(std::string_view path, const ImageRoute& route);
  // `count` redirects (302): prefix + "1" -> prefix + "2" -> ... -> prefix + count -> `target`.
  // Returns the URL of the first.
  Result<std::string> RedirectChain(std::string_view prefix, int count, std::string_view target);
  Result<std::vector<ImageRequest>> Requests();

 private:
  ImageServer(pid_t pid, int to_server, int from_server, uint16_t port);
  Result<std::string> Command(const std::string& line);

  pid_t pid_;
  int to_server_;
  int from_server_;
  uint16_t port_;
  std::string pending_;  // bytes read past the last line
};

}  // namespace zarn::testing
