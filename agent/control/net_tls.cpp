/*
 * Makes TLS clients check whom they talk to: ConfigureClientTls sets what a context's connections
 * share, ExpectPeer names the peer of one connection. ExpectPeer must run before the handshake,
 * which sends the name and checks the certificate.
 */
#include "agent/control/net_tls.h"

#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

#include "agent/control/net_io.h"

namespace zarn::net {

Result<void> ConfigureClientTls(boost::asio::ssl::context& tls) {
  if (SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION) != 1) {
    return Fail(NewError("configure TLS: cannot require TLS 1.2"));
  }
  ErrorCode ignored;
  tls.set_default_verify_paths(ignored);
  tls.set_verify_mode(boost::asio::ssl::verify_peer);
  return {};
}

Result<void> ExpectPeer(SSL* connection, const std::string& host) {
  SSL_set_verify(connection, SSL_VERIFY_PEER, nullptr);
  ErrorCode not_ip;
  boost::asio::ip::make_address(host, not_ip);
  // An address is matched against the certificate's IP entries and not sent as SNI, which carries
  // names only.
  if (!not_ip) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(connection), host.c_str()) != 1) {
      return Fail(NewError("set certificate address"));
    }
    return {};
  }
  if (SSL_set_tlsext_host_name(connection, host.c_str()) != 1 || SSL_set1_host(connection, host.c_str()) != 1) {
    return Fail(NewError("set certificate host name"));
  }
  return {};
}

}  // namespace zarn::net
