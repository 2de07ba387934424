// Connections with half-close: the TCP connection.
#include "mesh/boost/conn.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

#include "mesh/boost/address_text.h"
#include "mesh/boost/net_error.h"
#include "mesh/cause/log_text.h"
#include "mesh/sys/fd.h"
#include "mesh/sys/socket.h"

namespace mesh::boost {

namespace asio = ::boost::asio;

TcpConn::TcpConn(asio::ip::tcp::socket socket, std::string local, std::string remote)
    : socket_(std::move(socket)), local_(std::move(local)), remote_(std::move(remote)) {}

TcpConn::~TcpConn() {
  ::boost::system::error_code ignored;
  // The overload with an error code does not throw, which a destructor must not do. After Release
  // or Close there is nothing left to close.
  socket_.close(ignored);
}

Io TcpConn::Read(std::span<uint8_t> buf) {
  const auto [n, err] = sys::Read(socket_.native_handle(), buf.data(), buf.size());
  // Set only by a read that moved some bytes but did not fill buf, such as 100 bytes into 4096. A
  // full buffer, the end of the stream or an error clears it.
  drained_ = !err && n > 0 && n < buf.size();
  // Zero bytes without an error is the peer's end of stream, so buf must have room: a read into an
  // empty one would look the same.
  if (!err) return n > 0 ? Io::Moved(n) : Io::End();
  if (err == EAGAIN || err == EWOULDBLOCK) return Io::Wait(Ready::kRead);
  return Io::Failed(SocketError("read", *this, "read", err));
}

Io TcpConn::Write(std::span<const uint8_t> buf) {
  const auto [n, err] = sys::Send(socket_.native_handle(), buf.data(), buf.size());
  // May move fewer bytes than buf holds; the caller has to send the rest.
  if (!err) return Io::Moved(n);
  if (err == EAGAIN || err == EWOULDBLOCK) return Io::Wait(Ready::kWrite);
  return Io::Failed(SocketError("write", *this, "write", err));
}

Io TcpConn::CloseWrite() {
  // Shuts down only the sending side: the peer sees the end of the stream, while Read still
  // delivers what it sends.
  if (const int err = sys::Shutdown(socket_.native_handle(), SHUT_WR))
    return Io::Failed(SocketError("close", *this, "shutdown", err));
  return {};
}

cause::Error TcpConn::Close() {
  ::boost::system::error_code ec;
  // Also cancels the waits pending on the socket; WaitSocket then drops their callbacks without
  // running them.
  socket_.close(ec);
  if (ec) return NetErrorOf("close", local_, remote_, "close", ec);
  return {};
}

void TcpConn::AsyncWait(Ready want, std::function<void()> ready) {
  WaitSocket(socket_, want, std::move(ready));
}

void TcpConn::AsyncEstablished(std::function<void(cause::Error)> done) {
  // A TCP connection has no handshake of its own left to do, so this succeeds at once. It is
  // posted so that done never runs inside this call, and it captures only done, so the connection
  // may be gone by then.
  asio::post(socket_.get_executor(), [done = std::move(done)] { done({}); });
}

// The connection keeps its address texts but no open socket, so it must not be read or written
// afterwards.
asio::ip::tcp::socket TcpConn::Release() { return std::move(socket_); }

namespace {

cause::Result<std::unique_ptr<TcpConn>> Adopt(asio::ip::tcp::socket socket,
                                              const asio::ip::tcp::endpoint* peer) {
  ::boost::system::error_code ec;
  // Turns off Nagle's algorithm, so that small writes are not held back until earlier data is
  // acknowledged.
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  sys::NoSigPipe(socket.native_handle());
  asio::ip::tcp::endpoint local, remote;
  if (!ec) local = socket.local_endpoint(ec);
  // Each step runs only while ec is clear, so the first failure is the one reported. A known peer
  // saves the system call and does not fail if the peer has already disconnected.
  if (!ec) remote = peer != nullptr ? *peer : socket.remote_endpoint(ec);
  if (ec) {
    ::boost::system::error_code ignored;
    socket.close(ignored);
    return {nullptr, NetErrorOf("accept", "", peer != nullptr ? AddressText(*peer) : "", "getsockname", ec)};
  }
  return {std::make_unique<TcpConn>(std::move(socket), AddressText(local), AddressText(remote)), {}};
}

}  // namespace

cause::Result<std::unique_ptr<TcpConn>> AsWriteCloser(asio::ip::tcp::socket socket,
                                                      const asio::ip::tcp::endpoint* peer) {
  ::boost::system::error_code ec;
  // Read and Write call the system directly and count on EAGAIN to return Io::Wait; on a blocking
  // socket they would hold up the loop's thread.
  socket.non_blocking(true, ec);
  if (ec) {
    ::boost::system::error_code ignored;
    socket.close(ignored);
    return {nullptr, NetErrorOf("accept", "", "", "ioctl", ec)};
  }
  return Adopt(std::move(socket), peer);
}

namespace {
std::atomic<int> adopt_failure{0};
}  // namespace

void FailAdoptSocketForTesting(int errnum) { adopt_failure.store(errnum, std::memory_order_relaxed); }

// Takes over fd in every outcome. Unlike AsWriteCloser it does not make fd non-blocking, so the
// caller must have done so.
cause::Result<std::unique_ptr<TcpConn>> AdoptSocket(const asio::any_io_executor& executor, int fd,
                                                    const asio::ip::tcp::endpoint* peer) {
  asio::ip::tcp::socket socket(executor);
  ::boost::system::error_code ec;
  // A set test failure skips assign, so fd is still unowned and goes through the same cleanup as
  // after a real one.
  if (const int errnum = adopt_failure.load(std::memory_order_relaxed)) {
    ec.assign(errnum, ::boost::system::system_category());
  } else {
    socket.assign(peer != nullptr ? peer->protocol() : asio::ip::tcp::v4(), fd, ec);
  }
  // A failed assign leaves fd with the caller, so it is closed here by hand; after a successful
  // one, Adopt closes it through the socket.
  if (ec) {
    (void)sys::Close(fd);
    return {nullptr, NetErrorOf("accept", "", peer != nullptr ? AddressText(*peer) : "", "epoll_ctl", ec)};
  }
  return Adopt(std::move(socket), peer);
}

asio::awaitable<cause::Result<std::unique_ptr<TcpConn>>> AsyncDial(asio::any_io_executor executor,
                                                                   asio::ip::tcp::endpoint address) {
  using Out = cause::Result<std::unique_ptr<TcpConn>>;
  const std::string to = AddressText(address);
  const int fd = sys::NewSocket(address.protocol().family(), SOCK_STREAM, true);
  if (fd < 0) co_return Out{nullptr, NewNetError("dial", "", to, "socket", errno)};
  // The result is kept and judged only further down, once the socket owns fd and every later
  // return closes it.
  int err = sys::Connect(fd, address.data(), static_cast<socklen_t>(address.size()));
  asio::ip::tcp::socket socket(executor);
  ::boost::system::error_code ec;
  socket.assign(address.protocol(), fd, ec);
  if (ec) {
    (void)sys::Close(fd);
    co_return Out{nullptr, NetErrorOf("dial", "", to, "epoll_ctl", ec)};
  }
  if (err == EINPROGRESS) {
    pollfd ready{fd, POLLOUT, 0};
    // A look without waiting: a connect that has already finished, as on loopback, skips the wait
    // in the reactor.
    if (sys::Poll(&ready, 1, 0) != 1) {
      // Not done yet: wait for it (the socket stays registered for writability then).
      auto [wait_ec] = co_await socket.async_wait(asio::socket_base::wait_write, kAwait);
      if (wait_ec) co_return Out{nullptr, NetErrorOf("dial", "", to, "connect", wait_ec)};
    }
    // Writable means only that the attempt is over. Whether it connected or was refused, say, has
    // to be asked of the socket.
    err = sys::ConnectOutcome(fd);
  }
  if (err != 0) co_return Out{nullptr, NewNetError("dial", "", to, "connect", err)};
  co_return Adopt(std::move(socket), &address);
}

Io Progressed(Io io, bool write) {
  // Passes on a result that moved bytes, failed, asks to wait or, for a read, ended. What is left
  // would make a caller's loop spin, so it becomes an error; an end without bytes from a write
  // counts as a short write.
  if (io.n > 0 || io.err || io.wait != Ready::kNone || (io.eof && !write)) return io;
  return Io::Failed(
      cause::Error::Plain(write ? "short write" : "multiple Read calls return no data or error"));
}

std::span<uint8_t> ThreadBuffer() {
  constexpr size_t kSize = 64 * 1024;
  // One buffer per thread, allocated at first use and shared by whatever runs there. Its contents
  // hold only until other code on the thread uses it, so they must not be kept across a
  // suspension.
  thread_local std::unique_ptr<uint8_t[]> buffer;
  if (!buffer) buffer.reset(new uint8_t[kSize]);
  return {buffer.get(), kSize};
}

void WaitSocket(asio::ip::tcp::socket& socket, Ready want, std::function<void()> ready) {
  socket.async_wait(want == Ready::kWrite ? asio::socket_base::wait_write : asio::socket_base::wait_read,
                    [ready = std::move(ready)](const ::boost::system::error_code& ec) {
                      // An aborted wait means the socket was closed or the wait cancelled, and
                      // ready may not expect to run then. Other errors do call it, so that the
                      // next read or write reports them.
                      if (ec != asio::error::operation_aborted) ready();
                    });
}

cause::Error SocketError(std::string op, const WriteCloser& conn, std::string syscall, int errno_value) {
  return NewNetError(std::move(op), conn.LocalAddr(), conn.RemoteAddr(), std::move(syscall), errno_value);
}

}  // namespace mesh::boost
