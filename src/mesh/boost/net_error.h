// Errors of sockets: the failed network operation and the clean end of a stream.
//
// Every socket failure of the tunnel becomes one `NetError` here, made in one place from the
// platform's error number, with the operation, the addresses and the error's text in the form
// "read tcp 127.0.0.1:7300->127.0.0.1:50412: read: connection reset by peer". The end of a
// stream is the one value `Eof()` ("EOF"). The predicates look through the mesh errors that
// wrap such a value.
//
// Thread-safe: error values never change after construction.
#pragma once

#include <boost/system/error_code.hpp>
#include <string>
#include <string_view>

#include "mesh/cause/error.h"

namespace mesh::boost {

// A failed network operation.
class NetError final : public cause::ErrorValue {
 public:
  // op: "read", "write", "dial", "accept", "shutdown" or "close"; local and remote may be empty;
  // syscall: the system call that failed ("read", "connect", ...), empty to leave it out; with
  // no system call, ETIMEDOUT is a deadline that passed ("i/o timeout").
  NetError(std::string op, std::string local, std::string remote, std::string syscall, int errno_value);
  std::string Text() const override;
  const std::string& Op() const { return op_; }
  int Errno() const { return errno_; }
  // The operation ran out of time (ETIMEDOUT).
  bool Timeout() const;

 private:
  const std::string op_;
  const std::string local_;
  const std::string remote_;
  const std::string syscall_;
  const int errno_;
};

cause::Error NewNetError(std::string op, std::string local, std::string remote, std::string syscall,
                         int errno_value);
// The same from an error code of the socket library; end of file becomes Eof().
cause::Error NetErrorOf(std::string op, std::string local, std::string remote, std::string syscall,
                        const ::boost::system::error_code& ec);

// The end of a stream: "EOF".
cause::Error Eof();

// The error is EOF, or its innermost wrapped error is.
bool IsEof(const cause::Error& err);
// The NetError that err is, or that it wraps innermost; null for any other error.
const NetError* AsNetError(const cause::Error& err);
// A network error that is not a time-out: a peek does not log these.
bool IsQuietNetError(const cause::Error& err);
// A read that failed because the peer reset the connection (ECONNRESET).
bool isReadConnResetError(const cause::Error& err);
// An operation on a socket that is no longer connected (ENOTCONN).
bool isSocketNotConnectedError(const cause::Error& err);

}  // namespace mesh::boost
