// A BlankGuestHost (vm_host.h) whose agent downloads the test guest's
// images (testing/guest) from a local HTTPS image server
// (testing/https/image_server.h): the server runs with a test CA of its
// own, which the agent trusts besides the system's, and serves the guest's
// QCOW2 disk and bootable ISO.
//
//   if (std::string why = BlankGuestHostUnavailable(); !why.empty()) GTEST_SKIP() << why;
//   Result<std::unique_ptr<ImageServerHost>> started = ImageServerHost::Start(system_options, suffix);
//   ImageServerHost& served = **started;
//   ... POST /v1/templates with "source_url": served.DiskUrl() ...
//   served.host().CreateRunningGuest(request, actor);
//   served.server().Route("/other", {.body = "x"});               // more routes, as a test needs
//
// The agent must be a build whose imports may download from loopback. The
// destructor removes the host first (guests, pools, network, the system's
// directory), then stops the server and removes its certificates; a Start
// that fails part way removes what it made.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "testing/e2e/agent_system.h"
#include "testing/e2e/vm_host.h"
#include "testing/guest/guest_template.h"
#include "testing/https/image_server.h"

namespace zarn::testing {

class ImageServerHost {
 public:
  // `options` as BlankGuestHost::Start takes them; the server's CA is added
  // to their extra_trusted_ca_files.
  static Result<std::unique_ptr<ImageServerHost>> Start(AgentSystemOptions options, const std::string& suffix);

  ImageServerHost(const ImageServerHost&) = delete;
  ImageServerHost& operator=(const ImageServerHost&) = delete;

  BlankGuestHost& host() { return *host_; }
  ImageServer& server() { return *server_; }

  // The files served, and their URLs.
  const TestGuestImages& images() const { return images_; }
  std::string DiskUrl() const;
  std::string IsoUrl() const;

 private:
  ImageServerHost() = default;

  TestGuestImages images_;
  // Destroyed in the reverse order: the host, the server, the certificates.
  std::unique_ptr<ImageServerCertificates> certificates_;
  std::unique_ptr<ImageServer> server_;
  std::unique_ptr<BlankGuestHost> host_;
};

}  // namespace zarn::testing
