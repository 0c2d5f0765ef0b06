#include "testing/e2e/image_server_host.h"

#include <utility>

namespace zarn::testing {

Result<std::unique_ptr<ImageServerHost>> ImageServerHost::Start(AgentSystemOptions options,
                                                                const std::string& suffix) {
  std::unique_ptr<ImageServerHost> started(new ImageServerHost());
  Result<ImageServerCertificates> certificates = MakeImageServerCertificates();
  if (!certificates) return Fail(certificates.error());
  started->certificates_ = std::make_unique<ImageServerCertificates>(std::move(*certificates));
  Result<std::unique_ptr<ImageServer>> server = ImageServer::Start({.certificates = started->certificates_.get()});
  if (!server) return Fail(server.error());
  started->server_ = std::move(*server);

  options.extra_trusted_ca_files.push_back(started->certificates_->ca_file);
  Result<std::unique_ptr<BlankGuestHost>> host = BlankGuestHost::Start(options, suffix);
  if (!host) return Fail(host.error());
  started->host_ = std::move(*host);
  return started;
}

}  // namespace zarn::testing
