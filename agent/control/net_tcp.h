// Internal to the agent's network layer: the plain TCP connection that
// DialTcp hands out, so that the console relay (net_console_relay.cpp) can
// run it on the I/O thread. Only the network layer's files include this.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <span>
#include <string_view>

#include "agent/console/connections.h"
#include "agent/control/net_io.h"

namespace zarn::net {

class TcpConnection : public console::LocalConnection, public std::enable_shared_from_this<TcpConnection> {
 public:
  TcpConnection();

  Result<void> Connect(const Context& ctx, std::string_view address);
  Result<size_t> Read(const Context& ctx, std::span<char> buffer) override;
  Result<void> Write(const Context& ctx, std::string_view bytes) override;
  void Close() override;

  // On the I/O thread only.
  boost::asio::ip::tcp::socket& socket() { return socket_; }
  // On the I/O thread: closes the socket, which ends every operation on it.
  void CloseOnIo();

 private:
  boost::asio::ip::tcp::socket socket_;
  boost::asio::ip::tcp::resolver resolver_;
};

// The TCP connection behind `local` when DialTcp made it, else nullptr.
std::shared_ptr<TcpConnection> TcpConnectionOf(console::LocalConnection& local);

}  // namespace zarn::net
