// Sockets: creation, bind-and-listen (to a host's address or to any port), connect, non-blocking
// accept, sends without SIGPIPE, receives, local addresses and their texts, the split of
// "host:port" and the errno text of network errors.
//
// The calls that differ between POSIX hosts have one function each, with the form for other hosts
// beside the Linux one under #if (accept, then fcntl; SO_NOSIGPIPE where a send cannot say
// MSG_NOSIGNAL). Only the Linux forms are built and tested here. Every socket made here is
// close-on-exec.
//
// Thread-safe: each function is a system call on a descriptor that the caller owns, or pure.
#pragma once

#include <netdb.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <string>

#include "mesh/sys/fd.h"

namespace mesh::sys {

// A close-on-exec socket of family and type (SOCK_STREAM, SOCK_DGRAM), non-blocking when asked; -1
// with errno set when none can be made.
int NewSocket(int family, int type, bool non_blocking);

// A non-blocking socket bound to ai and listening, its address reusable at once after a restart
// and its accepted connections without send delay (TCP_NODELAY); an IPv6 one takes IPv4 peers too
// when dual_stack. -1 with errno set on failure.
int BindListen(const addrinfo& ai, bool dual_stack);

// A socket listening (BindListen) on the first address that host and the numeric port resolve to
// (getaddrinfo(3), passive), or why there is none: unresolved holds the resolver's text when host
// does not resolve; else err holds the errno value of the last address that would not bind.
struct Listening {
  int fd = -1;
  int err = 0;
  std::string unresolved;
};
Listening ListenOnHost(const std::string& host, const std::string& port, bool dual_stack);

// Binds the socket fd of family (AF_INET or AF_INET6) to port 0 of every interface, so that the
// system picks the port; an IPv6 one takes IPv4 peers too. 0, or -1 with errno set.
int BindAnyPort(int fd, int family);

// connect(2) of the socket fd to address (size bytes): 0 or the errno value. EINPROGRESS says that
// a non-blocking connect goes on; ConnectOutcome tells how it ended once fd is writable.
int Connect(int fd, const sockaddr* address, socklen_t size);

// The outcome of a non-blocking connect of fd once the socket is writable (SO_ERROR): 0 or the
// errno value.
int ConnectOutcome(int fd);

// A socket's address as the system gives it.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t size = 0;
};

// getsockname(2) of fd: the address the socket is bound to.
Sys<SocketAddress> LocalAddress(int fd);

// The host of an IPv4 or IPv6 address without its port ("127.0.0.1", "::1"), an IPv4 address
// mapped into IPv6 told as IPv4; empty for any other family.
std::string HostText(const sockaddr_storage& address);

// The port of an IPv4 or IPv6 address; 0 for any other family.
int PortOf(const sockaddr_storage& address);

// Accepts one connection on the listening socket fd as a non-blocking, close-on-exec descriptor,
// retried on interruption; peer and len as accept(2) takes them (both may be null).
Sys<int> AcceptNonBlocking(int fd, sockaddr* peer, socklen_t* len);

// Marks the socket fd so that a Send to a peer that has gone raises no SIGPIPE, on hosts that mark
// this per socket (SO_NOSIGPIPE); nothing on hosts where each send says it.
void NoSigPipe(int fd);

// One send(2) of at most n bytes on the connected socket fd, raising no SIGPIPE, retried on
// interruption.
Sys<size_t> Send(int fd, const void* bytes, size_t n);

// One sendmsg(2) of the pieces (at most IOV_MAX of them) on the connected socket fd, raising no
// SIGPIPE, retried on interruption.
Sys<size_t> SendPieces(int fd, iovec* pieces, size_t count);

// A connected pair of non-blocking, close-on-exec local stream sockets into pair: 0 or the errno
// value.
int NewStreamPair(int pair[2]);

// One recv(2) of at most n bytes from the connected socket fd, retried on interruption: 0 at the
// end of the peer's stream.
Sys<size_t> Recv(int fd, void* out, size_t n);

// shutdown(2) of the socket fd: how is SHUT_RD, SHUT_WR or SHUT_RDWR. 0 or the errno value.
int Shutdown(int fd, int how);

// The host and port of "host:port" ("[v6]:port" too, the brackets dropped); false when there is no
// colon. The port may be empty.
bool SplitHostPort(const std::string& address, std::string* host, std::string* port);

// The system's text of an error number, starting lower case as network error texts do.
std::string LowerErrnoText(int err);

}  // namespace mesh::sys
