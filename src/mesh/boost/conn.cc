// Connections with half-close: the TCP connection.
#include "mesh/boost/conn.h"

#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/post.hpp>

#include "mesh/boost/net_error.h"
#include "mesh/boost/text.h"

namespace mesh::boost {

namespace asio = ::boost::asio;

TcpConn::TcpConn(asio::ip::tcp::socket socket, std::string local, std::string remote)
    : socket_(std::move(socket)), local_(std::move(local)), remote_(std::move(remote)) {}

TcpConn::~TcpConn() {
  ::boost::system::error_code ignored;
  socket_.close(ignored);
}

Io TcpConn::Read(std::span<uint8_t> buf) {
  for (;;) {
    const ssize_t n = ::recv(socket_.native_handle(), buf.data(), buf.size(), 0);
    if (n > 0) return Io::Moved(static_cast<size_t>(n));
    if (n == 0) return Io::End();
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Io::Wait(Ready::kRead);
    return Io::Failed(SocketError("read", *this, "read", errno));
  }
}

Io TcpConn::Write(std::span<const uint8_t> buf) {
  for (;;) {
    const ssize_t n = ::send(socket_.native_handle(), buf.data(), buf.size(), MSG_NOSIGNAL);
    if (n >= 0) return Io::Moved(static_cast<size_t>(n));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Io::Wait(Ready::kWrite);
    return Io::Failed(SocketError("write", *this, "write", errno));
  }
}

Io TcpConn::CloseWrite() {
  if (::shutdown(socket_.native_handle(), SHUT_WR) != 0) return Io::Failed(SocketError("close", *this, "shutdown", errno));
  return {};
}

cause::Error TcpConn::Close() {
  ::boost::system::error_code ec;
  socket_.close(ec);
  if (ec) return NetErrorOf("close", local_, remote_, "close", ec);
  return {};
}

void TcpConn::AsyncWait(Ready want, std::function<void()> ready) { WaitSocket(socket_, want, std::move(ready)); }

void TcpConn::AsyncEstablished(std::function<void(cause::Error)> done) {
  asio::post(socket_.get_executor(), [done = std::move(done)] { done({}); });
}

asio::ip::tcp::socket TcpConn::Release() { return std::move(socket_); }

cause::Result<std::unique_ptr<TcpConn>> AsWriteCloser(asio::ip::tcp::socket socket,
                                                      const asio::ip::tcp::endpoint* peer) {
  ::boost::system::error_code ec;
  const asio::ip::tcp::endpoint local = socket.local_endpoint(ec);
  asio::ip::tcp::endpoint remote;
  if (!ec) remote = peer != nullptr ? *peer : socket.remote_endpoint(ec);
  if (!ec) socket.non_blocking(true, ec);
  if (!ec) socket.set_option(asio::ip::tcp::no_delay(true), ec);
  if (ec) {
    auto err = NetErrorOf("accept", "", "", "getsockname", ec);
    ::boost::system::error_code ignored;
    socket.close(ignored);
    return {nullptr, err};
  }
  return {std::make_unique<TcpConn>(std::move(socket), AddressText(local), AddressText(remote)), {}};
}

std::span<uint8_t> ThreadBuffer() {
  constexpr size_t kSize = 64 * 1024;
  thread_local std::unique_ptr<uint8_t[]> buffer;
  if (!buffer) buffer.reset(new uint8_t[kSize]);
  return {buffer.get(), kSize};
}

void WaitSocket(asio::ip::tcp::socket& socket, Ready want, std::function<void()> ready) {
  socket.async_wait(want == Ready::kWrite ? asio::socket_base::wait_write : asio::socket_base::wait_read,
                    [ready = std::move(ready)](const ::boost::system::error_code& ec) {
                      if (ec != asio::error::operation_aborted) ready();
                    });
}

cause::Error SocketError(std::string op, const WriteCloser& conn, std::string syscall, int errno_value) {
  return NewNetError(std::move(op), conn.LocalAddr(), conn.RemoteAddr(), std::move(syscall), errno_value);
}

}  // namespace mesh::boost
