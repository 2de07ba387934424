// Sockets.
#include "mesh/sys/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>

#include "mesh/cause/strings.h"

namespace mesh::sys {

int NewSocket(int family, int type, bool non_blocking) {
  // The flags go in with the type, so the descriptor is close-on-exec from its creation; setting
  // it by a later fcntl would let a fork and exec on another thread inherit it.
  return ::socket(family, type | SOCK_CLOEXEC | (non_blocking ? SOCK_NONBLOCK : 0), 0);
}

int BindListen(const addrinfo& ai, bool dual_stack) {
  const int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol);
  if (fd < 0) return -1;
  // The options are set before bind, since address reuse and the IPv6-only choice must be in place
  // when the address is taken. Their results are not checked.
  const int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The option is set both ways because its default is a setting of the host.
  if (ai.ai_family == AF_INET6)
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, dual_stack ? &zero : &one, sizeof one);
  if (::bind(fd, ai.ai_addr, ai.ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    // Close may change errno, so the value of the failed bind or listen is kept and put back for
    // the caller.
    const int err = errno;
    (void)Close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

Listening ListenOnHost(const std::string& host, const std::string& port, bool dual_stack) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // With AI_NUMERICSERV a port such as "http" is not looked up as a service name; the call fails
  // and the reason lands in unresolved.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  Listening out;
  if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    // Resolver codes are not errno values, so the text is given and err stays 0. Nothing was
    // allocated, so there is nothing to free.
    out.unresolved = ::gai_strerror(rc);
    return out;
  }
  // Addresses are tried in the resolver's order until one listens. When an earlier one failed, err
  // keeps its errno beside a valid fd, so callers must test fd before err.
  for (const addrinfo* ai = found; ai && out.fd < 0; ai = ai->ai_next) {
    out.fd = BindListen(*ai, dual_stack);
    if (out.fd < 0) out.err = errno;
  }
  ::freeaddrinfo(found);
  return out;
}

int BindAnyPort(int fd, int family) {
  if (family == AF_INET6) {
    // This has to come before bind; afterwards the choice can no longer be changed.
    const int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    // Value initialisation leaves the port 0, which asks the system to pick one; LocalAddress then
    // tells which.
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any);
  }
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any);
}

int Connect(int fd, const sockaddr* address, socklen_t size) {
  return ::connect(fd, address, size) == 0 ? 0 : errno;
}

int ConnectOutcome(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  // Reading SO_ERROR also clears it, so the outcome can be fetched once; a second call would
  // report 0 for a failed connect.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

Sys<SocketAddress> LocalAddress(int fd) {
  SocketAddress local;
  // The size goes in as the room available and comes back as the length of the address; left at 0,
  // nothing would be stored.
  local.size = sizeof local.storage;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local.storage), &local.size) != 0) return {{}, errno};
  return {local, 0};
}

std::string HostText(const sockaddr_storage& address) {
  // The array starts as an empty string, which is what a family other than the two below returns.
  // Its size for IPv6 text is enough for IPv4 too.
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr, text, sizeof text);
  } else if (address.ss_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      ::inet_ntop(AF_INET, a.s6_addr + 12, text, sizeof text);
    } else {
      ::inet_ntop(AF_INET6, &a, text, sizeof text);
    }
  }
  return text;
}

int PortOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  return 0;
}

Sys<int> AcceptNonBlocking(int fd, sockaddr* peer, socklen_t* len) {
#if defined(__linux__)
  const int conn = Retried([&] { return ::accept4(fd, peer, len, SOCK_NONBLOCK | SOCK_CLOEXEC); });
  if (conn < 0) return {-1, errno};
  return {conn, 0};
#else
  const int conn = Retried([&] { return ::accept(fd, peer, len); });
  if (conn < 0) return {-1, errno};
  // The present flags are read first so that adding O_NONBLOCK keeps the others.
  const int flags = ::fcntl(conn, F_GETFL);
  if (flags < 0 || ::fcntl(conn, F_SETFL, flags | O_NONBLOCK) != 0 ||
      ::fcntl(conn, F_SETFD, FD_CLOEXEC) != 0) {
    // The caller never learns of this connection, so it is closed here, with errno saved before
    // Close can change it.
    const int err = errno;
    (void)Close(conn);
    return {-1, err};
  }
  return {conn, 0};
#endif
}

void NoSigPipe([[maybe_unused]] int fd) {
#if !defined(MSG_NOSIGNAL) && defined(SO_NOSIGPIPE)
  const int on = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
}

Sys<size_t> Send(int fd, const void* bytes, size_t n) {
#if defined(MSG_NOSIGNAL)
  constexpr int kFlags = MSG_NOSIGNAL;
#else
  constexpr int kFlags = 0;  // the socket carries SO_NOSIGPIPE (NoSigPipe)
#endif
  // A peer that has gone yields EPIPE as the error in place of a signal. Fewer than n bytes may be
  // taken, so the caller must go on from the count returned.
  const ssize_t sent = Retried([&] { return ::send(fd, bytes, n, kFlags); });
  if (sent < 0) return {0, errno};
  return {static_cast<size_t>(sent), 0};
}

Sys<size_t> SendPieces(int fd, iovec* pieces, size_t count) {
#if defined(MSG_NOSIGNAL)
  constexpr int kFlags = MSG_NOSIGNAL;
#else
  constexpr int kFlags = 0;  // the socket carries SO_NOSIGPIPE (NoSigPipe)
#endif
  msghdr msg{};
  msg.msg_iov = pieces;
  // sendmsg refuses a longer array outright, so the count is clipped. With an IOV_MAX of 1024,
  // 1500 pieces send at most the first 1024. The result counts bytes, not pieces, and may end
  // inside a piece, from where the caller has to go on.
  msg.msg_iovlen = std::min<size_t>(count, IOV_MAX);
  const ssize_t sent = Retried([&] { return ::sendmsg(fd, &msg, kFlags); });
  if (sent < 0) return {0, errno};
  return {static_cast<size_t>(sent), 0};
}

int NewStreamPair(int pair[2]) {
  return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) == 0 ? 0 : errno;
}

Sys<size_t> Recv(int fd, void* out, size_t n) {
  const ssize_t got = Retried([&] { return ::recv(fd, out, n, 0); });
  // A count of 0 is a success here and marks the end of the stream; a non-blocking socket with
  // nothing to read gives the error EAGAIN or EWOULDBLOCK instead.
  if (got < 0) return {0, errno};
  return {static_cast<size_t>(got), 0};
}

int Shutdown(int fd, int how) { return ::shutdown(fd, how) == 0 ? 0 : errno; }

bool SplitHostPort(const std::string& address, std::string* host, std::string* port) {
  // The last colon is the separator, since an IPv6 host has colons of its own: "[::1]:80" gives
  // "[::1]" and "80", and the brackets go below. Without a colon neither output is touched.
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  *host = address.substr(0, colon);
  *port = address.substr(colon + 1);
  // The size test comes first because ":80" leaves an empty host, on which front and back are
  // undefined.
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']')
    *host = host->substr(1, host->size() - 2);
  return true;
}

std::string LowerErrnoText(int err) {
  std::string out = cause::ErrnoText(err);
  // tolower is undefined for negative values other than EOF, hence the cast to unsigned char.
  // "Connection refused" becomes "connection refused".
  if (!out.empty()) out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  return out;
}

}  // namespace mesh::sys
