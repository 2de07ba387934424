// Errors of sockets.
#include "mesh/boost/net_error.h"

#include <boost/asio/error.hpp>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

#include "mesh/cause/strings.h"
#include "mesh/sys/socket.h"

namespace mesh::boost {
namespace {

// Told apart by its type, not its text: another error that reads "EOF" does not satisfy IsEof.
class EofError final : public cause::ErrorValue {
 public:
  std::string Text() const override { return "EOF"; }
};

}  // namespace

NetError::NetError(std::string op, std::string local, std::string remote, std::string syscall,
                   int errno_value)
    : op_(std::move(op)),
      local_(std::move(local)),
      remote_(std::move(remote)),
      syscall_(std::move(syscall)),
      errno_(errno_value) {}

std::string NetError::Text() const {
  std::string out = op_ + " tcp ";
  if (!local_.empty() && !remote_.empty()) {
    out += local_ + "->" + remote_;
  } else {
    out += local_ + remote_;
  }
  out += ": ";
  if (!syscall_.empty()) out += syscall_ + ": ";
  // A time-out that no system call reported is the tunnel's own deadline.
  out += syscall_.empty() && errno_ == ETIMEDOUT ? "i/o timeout" : sys::LowerErrnoText(errno_);
  return out;
}

// Also true when a system call reported ETIMEDOUT, though Text then names the call instead of
// saying "i/o timeout".
bool NetError::Timeout() const { return errno_ == ETIMEDOUT; }

cause::Error NewNetError(std::string op, std::string local, std::string remote, std::string syscall,
                         int errno_value) {
  return cause::Error(std::make_shared<NetError>(std::move(op), std::move(local), std::move(remote),
                                                 std::move(syscall), errno_value));
}

cause::Error NetErrorOf(std::string op, std::string local, std::string remote, std::string syscall,
                        const ::boost::system::error_code& ec) {
  // Tested first, because Asio's eof is not in the system category and would become EIO below. The
  // operation and addresses are dropped.
  if (ec == ::boost::asio::error::eof) return Eof();
  // Only system category values are errno numbers. A resolver failure has its own numbering, which
  // would read as some unrelated errno, so it is told as EIO.
  const int value = ec.category() == ::boost::system::system_category() ? ec.value() : EIO;
  return NewNetError(std::move(op), std::move(local), std::move(remote), std::move(syscall), value);
}

cause::Error Eof() {
  // Never deleted, so the value stays usable while other statics are destroyed at exit.
  static const cause::Error* const eof = new cause::Error(std::make_shared<EofError>());
  return *eof;
}

bool IsEof(const cause::Error& err) {
  return err.As<EofError>() != nullptr || cause::DeError(err).As<EofError>() != nullptr;
}

const NetError* AsNetError(const cause::Error& err) {
  // The pointer returned belongs to the error value, so use it only while err is held.
  if (const NetError* e = err.As<NetError>()) return e;
  return cause::DeError(err).As<NetError>();
}

bool IsQuietNetError(const cause::Error& err) {
  const NetError* e = AsNetError(err);
  // EOF and errors of other kinds give null and so are not quiet; ECONNRESET is, ETIMEDOUT is not.
  return e != nullptr && !e->Timeout();
}

bool isReadConnResetError(const cause::Error& err) {
  const NetError* e = AsNetError(err);
  // The operation counts, not the system call: ECONNRESET from a "write" gives false.
  return e != nullptr && e->Op() == "read" && e->Errno() == ECONNRESET;
}

bool isSocketNotConnectedError(const cause::Error& err) {
  const NetError* e = AsNetError(err);
  return e != nullptr && e->Errno() == ENOTCONN;
}

}  // namespace mesh::boost
