// Connections with half-close, driven without blocking on the tunnel's event loops.
//
// A `WriteCloser` is one side of a tunnel: a TCP connection, or a TLS connection over one. Its
// operations never block: each either moves bytes, reports the end of the peer's stream or a
// failure, or says which readiness of the socket to wait for (`AsyncWait`) before it is called
// again with the same arguments. Nothing is buffered by the connection itself while it waits, so
// an idle connection costs its socket and a few words. `CloseWrite` ends the write side only:
// the peer reads end of file and reading goes on. `AsWriteCloser` is the one way an accepted or
// dialled TCP socket becomes a connection.
//
// Thread-safe: no. A connection belongs to the event loop of its socket's executor; every
// operation and every callback runs there.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "mesh/cause/error.h"

namespace mesh::boost {

// How the tunnel's coroutines await an operation: its error code comes back in a tuple beside
// the result instead of being thrown.
inline constexpr auto kAwait = ::boost::asio::as_tuple(::boost::asio::use_awaitable);

// Which readiness of the socket an operation waits for.
enum class Ready : uint8_t { kNone, kRead, kWrite };

// What one operation came to.
struct Io {
  size_t n = 0;               // bytes moved (Read, Write)
  Ready wait = Ready::kNone;  // nothing moved: call again, with the same arguments, once ready
  bool eof = false;           // Read: the peer has ended its stream
  cause::Error err;           // the operation failed; the connection carries no more data that way

  static Io Moved(size_t n) {
    Io io;
    io.n = n;
    return io;
  }
  static Io Wait(Ready want) {
    Io io;
    io.wait = want;
    return io;
  }
  static Io End() {
    Io io;
    io.eof = true;
    return io;
  }
  static Io Failed(cause::Error err) {
    Io io;
    io.err = std::move(err);
    return io;
  }
};

class WriteCloser {
 public:
  virtual ~WriteCloser() = default;

  // Reads what has arrived into buf (not empty).
  virtual Io Read(std::span<uint8_t> buf) = 0;
  // More bytes can be read at once without the socket (TLS records already received).
  virtual bool Buffered() const { return false; }
  // The last read took everything the socket held: the next read would only find nothing, so a
  // reader waits for the socket instead. A TCP connection that has not been read counts as drained.
  virtual bool Drained() const = 0;
  // Writes a prefix of buf (not empty); n > 0 unless waiting or failed. A write never reports an
  // end: once the peer has gone, it fails.
  virtual Io Write(std::span<const uint8_t> buf) = 0;
  // Ends the write side. May ask to wait; then call again.
  virtual Io CloseWrite() = 0;
  // Closes the connection; a wait still pending is cancelled and never calls back.
  virtual cause::Error Close() = 0;

  // Calls ready once the socket is ready for want, or the socket failed (the next operation then
  // reports it). REQUIRES: want is not kNone.
  virtual void AsyncWait(Ready want, std::function<void()> ready) = 0;
  // Calls done, never from inside this call, once the connection can carry data: at once for TCP;
  // after the handshake for TLS, which a Read drives (done gets the handshake's failure, or EOF
  // when the peer left before it ended).
  virtual void AsyncEstablished(std::function<void(cause::Error)> done) = 0;

  // "host:port" of this end and of the peer, as they were when the connection was made.
  virtual const std::string& LocalAddr() const = 0;
  virtual const std::string& RemoteAddr() const = 0;
  virtual ::boost::asio::any_io_executor Executor() = 0;
};

// A plain TCP connection.
class TcpConn final : public WriteCloser {
 public:
  // REQUIRES: socket is open; local and remote are its addresses (see AsWriteCloser).
  TcpConn(::boost::asio::ip::tcp::socket socket, std::string local, std::string remote);
  ~TcpConn() override;

  Io Read(std::span<uint8_t> buf) override;
  bool Drained() const override { return drained_; }
  Io Write(std::span<const uint8_t> buf) override;
  Io CloseWrite() override;
  cause::Error Close() override;
  void AsyncWait(Ready want, std::function<void()> ready) override;
  void AsyncEstablished(std::function<void(cause::Error)> done) override;
  const std::string& LocalAddr() const override { return local_; }
  const std::string& RemoteAddr() const override { return remote_; }
  ::boost::asio::any_io_executor Executor() override { return socket_.get_executor(); }

  ::boost::asio::ip::tcp::socket& Socket() { return socket_; }
  // Hands the socket over (to a TLS connection); this connection is left closed.
  ::boost::asio::ip::tcp::socket Release();

 private:
  ::boost::asio::ip::tcp::socket socket_;
  const std::string local_;
  const std::string remote_;
  bool drained_ = true;  // the last read was shorter than asked, or there was none
};

// Takes a connected TCP socket as a connection with half-close (non-blocking, no delay); its
// addresses are read once here, the peer's from peer when the caller has it from the accept.
// Fails when the socket's addresses cannot be read (the socket is then closed).
cause::Result<std::unique_ptr<TcpConn>> AsWriteCloser(::boost::asio::ip::tcp::socket socket,
                                                      const ::boost::asio::ip::tcp::endpoint* peer = nullptr);
// The same for a socket whose file is non-blocking already (from accept4 or a non-blocking
// socket), on the loop of executor. The file is closed when this fails.
cause::Result<std::unique_ptr<TcpConn>> AdoptSocket(const ::boost::asio::any_io_executor& executor, int fd,
                                                    const ::boost::asio::ip::tcp::endpoint* peer);
// For tests: every AdoptSocket fails from now on as its registration with the loop would fail
// with errnum (0 ends that).
void FailAdoptSocketForTesting(int errnum);

// Connects to address on the loop of executor. A connect that the system completes at once (as
// on the loopback interface) waits for nothing. Fails with "dial tcp ADDRESS: connect: ...".
::boost::asio::awaitable<cause::Result<std::unique_ptr<TcpConn>>> AsyncDial(
    ::boost::asio::any_io_executor executor, ::boost::asio::ip::tcp::endpoint address);

// io, or the failure it is when it moved nothing and reports neither an end, a failure nor a
// wait: its caller would otherwise call again at once, for ever. A write that reports an end is
// such a write too. The failures are "short write" and "multiple Read calls return no data or
// error", the texts of a stream copy that meets them.
Io Progressed(Io io, bool write);

// The read buffer of the calling thread (64 KiB). Valid until the thread's next wait: whatever
// must outlive that is copied out.
std::span<uint8_t> ThreadBuffer();

// Waits on a socket for want and then calls ready; shared by every connection kind.
void WaitSocket(::boost::asio::ip::tcp::socket& socket, Ready want, std::function<void()> ready);

// The error of a failed system call on a connection's socket.
cause::Error SocketError(std::string op, const WriteCloser& conn, std::string syscall, int errno_value);

}  // namespace mesh::boost
