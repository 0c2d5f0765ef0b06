/*
 * Assembles the image-serving host in dependency order: guest images, certificates, the HTTPS
 * server with a route for each image, and last the blank-guest host whose agent is told of the
 * server's CA. Each piece moves into the object as soon as it exists, so an early return destroys
 * just what was made so far.
 */
#include "testing/e2e/image_server_host.h"

#include <utility>

namespace zarn::testing {
namespace {

constexpr char kDiskPath[] = "/guest.qcow2";
constexpr char kIsoPath[] = "/guest.iso";

}  // namespace

Result<std::unique_ptr<ImageServerHost>> ImageServerHost::Start(AgentSystemOptions options,
                                                                const std::string& suffix) {
  std::unique_ptr<ImageServerHost> started(new ImageServerHost());
  Result<TestGuestImages> images = BuildTestGuestImages();
  if (!images) return Fail(images.error());
  started->images_ = std::move(*images);

  Result<ImageServerCertificates> certificates = MakeImageServerCertificates();
  if (!certificates) return Fail(certificates.error());
  // The server gets a raw pointer to these certificates, so they live in a member that is
  // destroyed after server_.
  started->certificates_ = std::make_unique<ImageServerCertificates>(std::move(*certificates));
  Result<std::unique_ptr<ImageServer>> server = ImageServer::Start({.certificates = started->certificates_.get()});
  if (!server) return Fail(server.error());
  started->server_ = std::move(*server);
  if (Result<void> routed = started->server_->Route(kDiskPath, {.file = started->images_.disk}); !routed) {
    return Fail(routed.error());
  }
  if (Result<void> routed = started->server_->Route(kIsoPath, {.file = started->images_.iso}); !routed) {
    return Fail(routed.error());
  }

  // This edits the by-value copy of the options, and must precede Start, which launches the agent
  // with them.
  options.extra_trusted_ca_files.push_back(started->certificates_->ca_file);
  Result<std::unique_ptr<BlankGuestHost>> host = BlankGuestHost::Start(options, suffix);
  if (!host) return Fail(host.error());
  started->host_ = std::move(*host);
  return started;
}

std::string ImageServerHost::DiskUrl() const { return server_->Url(kDiskPath); }
std::string ImageServerHost::IsoUrl() const { return server_->Url(kIsoPath); }

}  // namespace zarn::testing
