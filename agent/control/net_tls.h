// Internal to the agent's network layer: the TLS client settings every
// dial shares. TLS 1.2 or later, the host's trusted roots (OpenSSL's default
// paths, so SSL_CERT_FILE applies), the peer's certificate verified against
// the host name (sent as SNI) or the IP address it was dialled by.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <string>

#include "base/error.h"

namespace zarn::net {

// Requires TLS 1.2, loads the default roots and verifies the peer.
Result<void> ConfigureClientTls(boost::asio::ssl::context& tls);

// Names the expected peer on one connection: `host` is a name or an IP
// address (without brackets).
Result<void> ExpectPeer(SSL* connection, const std::string& host);

}  // namespace zarn::net
