// A BlankGuestHost (vm_host.h) whose agent downloads from a local HTTPS
// image server (testing/https/image_server.h): the server runs with a test
// CA of its own, which the agent trusts besides the system's.
//
//   if (std::string why = BlankGuestHostUnavailable(); !why.empty()) GTEST_SKIP() << why;
//   Result<std::unique_ptr<ImageServerHost>> started = ImageServerHost::Start(system_options, suffix);
//   ImageServerHost& images = **started;
//   images.server().Route("/guest.qcow2", {.file = path});
//   ... "source_url": images.server().Url("/guest.qcow2") ...
//   images.host().CreateRunningGuest(request, actor);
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

 private:
  ImageServerHost() = default;

  // Destroyed in the reverse order: the host, the server, the certificates.
  std::unique_ptr<ImageServerCertificates> certificates_;
  std::unique_ptr<ImageServer> server_;
  std::unique_ptr<BlankGuestHost> host_;
};

}  // namespace zarn::testing
