// The socket calls on real sockets: accepts, sends without SIGPIPE, pieces, pairs, the address
// split and the errno text.
#include "mesh/sys/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace mesh::sys {
namespace {

TEST(PlatformTest, AcceptedConnectionsAreNonBlockingAndClosedOnExec) {
  // The listener itself is non-blocking, so the accept on the empty queue below returns instead of
  // hanging the test.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in at is still zero, so bind lets the system choose one. getsockname then writes the
  // chosen port back into at, and the client connects to that. The length is passed by pointer
  // because the call both reads the room available and stores the size used.
  socklen_t len = sizeof at;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len), 0);
  EXPECT_EQ(AcceptNonBlocking(listener, nullptr, nullptr).err, EAGAIN);  // nobody waits

  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // This blocking connect ends once the kernel has completed the handshake, before the listener
  // accepts. The connection then waits in the queue for the accept below.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  sockaddr_in client_at{};
  len = sizeof client_at;
  ASSERT_EQ(::getsockname(client, reinterpret_cast<sockaddr*>(&client_at), &len), 0);

  sockaddr_in peer{};
  len = sizeof peer;
  // On Linux an accepted socket does not inherit O_NONBLOCK from its listener, so the flag checks
  // below test what the accept call sets, not what the listener had.
  const sys::Sys<int> conn = AcceptNonBlocking(listener, reinterpret_cast<sockaddr*>(&peer), &len);
  ASSERT_EQ(conn.err, 0);
  EXPECT_NE(::fcntl(conn.value, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(conn.value, F_GETFD) & FD_CLOEXEC, 0);
  // Both ports are in network byte order, so they compare without conversion. Equality shows that
  // the peer address was filled in for this very client.
  EXPECT_EQ(peer.sin_port, client_at.sin_port);
  ::close(conn.value);
  ::close(client);
  ::close(listener);
}

// SIGPIPE stays blocked in this thread, so that a send that raised it leaves it pending here
// instead of ending the process.
TEST(PlatformTest, ASendToAPeerGoneFailsWithoutSigPipe) {
  // The old mask is kept in before and put back at the end, since the signal mask belongs to the
  // thread and would carry over into later tests.
  sigset_t pipe_only, before;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &pipe_only, &before), 0);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  NoSigPipe(pair[0]);
  // The peer is still open here. Nobody reads, but two bytes fit in the socket buffer, so the send
  // succeeds and proves the socket worked before the peer went away.
  const sys::Sys<size_t> sent = Send(pair[0], "ab", 2);
  EXPECT_EQ(sent.err, 0);
  EXPECT_EQ(sent.value, 2u);
  ::close(pair[1]);
  // With pair[1] closed the write has no reader. The failure must arrive as an error value, and
  // the pending set read next tells whether a signal came with it.
  EXPECT_EQ(Send(pair[0], "cd", 2).err, EPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  ASSERT_EQ(sigpending(&pending), 0);
  const bool raised = sigismember(&pending, SIGPIPE) == 1;
  EXPECT_FALSE(raised);
  // A pending SIGPIPE has to be taken before the old mask returns, because unblocking it would
  // deliver it and end the process. The zero timeout makes the wait return at once.
  if (raised) {
    const timespec now{};
    (void)sigtimedwait(&pipe_only, nullptr, &now);
  }
  ::close(pair[0]);
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &before, nullptr), 0);
}

TEST(SocketTest, APairCarriesPiecesAndTellsTheEndOfAShutSide) {
  int pair[2];
  ASSERT_EQ(NewStreamPair(pair), 0);
  for (const int fd : pair) {
    EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  }
  char buffer[16];
  // An empty socket with its peer still open gives EAGAIN. This differs from the end of the stream
  // below, which is no error and zero bytes.
  EXPECT_EQ(Recv(pair[1], buffer, sizeof buffer).err, EAGAIN);  // nothing sent yet
  char a[] = "ab", b[] = "", c[] = "cde";
  // The empty middle piece must neither end the send early nor add to the count: 2 + 0 + 3 gives
  // 5.
  iovec pieces[] = {{a, 2}, {b, 0}, {c, 3}};
  const Sys<size_t> sent = SendPieces(pair[0], pieces, 3);
  EXPECT_EQ(sent.err, 0);
  EXPECT_EQ(sent.value, 5u);
  // A stream keeps no piece boundaries, so one receive returns the three pieces joined in their
  // order. The string is built from the returned length because the buffer has no terminating
  // zero.
  const Sys<size_t> got = Recv(pair[1], buffer, sizeof buffer);
  ASSERT_EQ(got.err, 0);
  EXPECT_EQ(std::string(buffer, got.value), "abcde");
  // Only the writing side is shut, and the descriptor stays open until Close. The reader learns of
  // the end from a receive of zero bytes.
  EXPECT_EQ(Shutdown(pair[0], SHUT_WR), 0);
  const Sys<size_t> end = Recv(pair[1], buffer, sizeof buffer);
  EXPECT_EQ(end.err, 0);
  EXPECT_EQ(end.value, 0u);
  EXPECT_EQ(Shutdown(-1, SHUT_WR), EBADF);
  EXPECT_EQ(Close(pair[0]), 0);
  EXPECT_EQ(Close(pair[1]), 0);
}

TEST(SocketTest, AListenerOnPortZeroTakesAConnection) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  // The numeric flags keep the resolver from looking up names, so the test needs no name service.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV | AI_NUMERICHOST;
  addrinfo* found = nullptr;
  ASSERT_EQ(::getaddrinfo("127.0.0.1", "0", &hints, &found), 0);
  const int listener = BindListen(*found, false);
  ::freeaddrinfo(found);
  ASSERT_GE(listener, 0);
  EXPECT_NE(::fcntl(listener, F_GETFL) & O_NONBLOCK, 0);
  sockaddr_in at{};
  socklen_t len = sizeof at;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len), 0);
  // Zero is the same in either byte order, so the check that a real port was assigned needs no
  // conversion.
  EXPECT_NE(at.sin_port, 0);
  // The last argument selects non-blocking mode. With false the socket blocks, yet it is still
  // closed on exec.
  const int client = NewSocket(AF_INET, SOCK_STREAM, false);
  ASSERT_GE(client, 0);
  EXPECT_EQ(::fcntl(client, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(client, F_GETFD) & FD_CLOEXEC, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  // Accepting on this non-blocking listener would give EAGAIN if the connection were not queued
  // yet, so the test first waits until it is readable. Poll returns the number of ready
  // descriptors, here 1.
  pollfd ready{listener, POLLIN, 0};
  ASSERT_EQ(Poll(&ready, 1, 30000), 1);
  const Sys<int> conn = AcceptNonBlocking(listener, nullptr, nullptr);
  ASSERT_EQ(conn.err, 0);
  EXPECT_EQ(Close(conn.value), 0);
  EXPECT_EQ(Close(client), 0);
  EXPECT_EQ(Close(listener), 0);
}

TEST(SocketTest, AListenerOnAHostTellsItsAddressAndWhyNot) {
  const Listening first = ListenOnHost("127.0.0.1", "0", false);
  ASSERT_GE(first.fd, 0) << first.err << " " << first.unresolved;
  const Sys<SocketAddress> at = LocalAddress(first.fd);
  ASSERT_EQ(at.err, 0);
  EXPECT_EQ(HostText(at.value.storage), "127.0.0.1");
  // The port is kept as a number for two later uses: to tell the client's address from the
  // listener's, and to ask for the same port again.
  const int port = PortOf(at.value.storage);
  EXPECT_GT(port, 0);
  // A blocking connect ends at once on loop-back; the client's own address is on loop-back too.
  const int client = NewSocket(AF_INET, SOCK_STREAM, false);
  ASSERT_GE(client, 0);
  EXPECT_EQ(Connect(client, reinterpret_cast<const sockaddr*>(&at.value.storage), at.value.size), 0);
  const Sys<SocketAddress> mine = LocalAddress(client);
  ASSERT_EQ(mine.err, 0);
  EXPECT_EQ(HostText(mine.value.storage), "127.0.0.1");
  // Both ends share the host text, so only the port shows that LocalAddress gave the client's own
  // side and not the peer's.
  EXPECT_NE(PortOf(mine.value.storage), port);

  // The first listener is still open and holds the port, so this bind must fail. The address did
  // resolve, hence the reason is in err while unresolved stays empty.
  const Listening taken = ListenOnHost("127.0.0.1", std::to_string(port), false);
  EXPECT_EQ(taken.fd, -1);
  EXPECT_EQ(taken.err, EADDRINUSE);
  EXPECT_TRUE(taken.unresolved.empty());
  // A port that is not a number is refused by the resolver itself (no name service is asked).
  const Listening unresolved = ListenOnHost("127.0.0.1", "http", false);
  EXPECT_EQ(unresolved.fd, -1);
  EXPECT_FALSE(unresolved.unresolved.empty());
  EXPECT_EQ(LocalAddress(-1).err, EBADF);
  EXPECT_EQ(Close(client), 0);
  EXPECT_EQ(Close(first.fd), 0);
}

TEST(SocketTest, ANonBlockingConnectToAClosedPortEndsRefused) {
  // A port that was just free: bound, read back and closed again.
  const int probe = NewSocket(AF_INET, SOCK_STREAM, false);
  ASSERT_GE(probe, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A zero port asks the system for a free one, which is read back through LocalAddress.
  ASSERT_EQ(::bind(probe, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  const Sys<SocketAddress> bound = LocalAddress(probe);
  ASSERT_EQ(bound.err, 0);
  // PortOf gives host byte order, so the port is converted before it goes into the address. From
  // here on, to names the port that the probe gives up.
  to.sin_port = htons(static_cast<uint16_t>(PortOf(bound.value.storage)));
  EXPECT_EQ(Close(probe), 0);

  const int fd = NewSocket(AF_INET, SOCK_STREAM, true);
  ASSERT_GE(fd, 0);
  // A non-blocking connect may report the refusal at once or say that it is in progress. Both are
  // legal, so the test follows either path to the same ECONNREFUSED.
  const int err = Connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  if (err == EINPROGRESS) {
    // A failed connect also makes the socket ready. Readiness says only that the attempt has
    // ended, and ConnectOutcome tells how.
    pollfd ready{fd, POLLOUT, 0};
    ASSERT_EQ(Poll(&ready, 1, 30000), 1);
    EXPECT_EQ(ConnectOutcome(fd), ECONNREFUSED);
  } else {
    EXPECT_EQ(err, ECONNREFUSED);
  }
  EXPECT_EQ(ConnectOutcome(-1), EBADF);
  EXPECT_EQ(Close(fd), 0);
}

TEST(SocketTest, ABindToAnyPortLetsTheSystemPick) {
  for (const int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    const int fd = NewSocket(family, SOCK_STREAM, false);
    if (fd < 0 && family == AF_INET6) continue;  // a host without IPv6
    ASSERT_GE(fd, 0);
    const int bound = BindAnyPort(fd, family);
    // A host may create IPv6 sockets and still have no IPv6 address to bind. The reason is read
    // from errno, so the test looks at it before Close can change it.
    if (bound != 0 && family == AF_INET6 && errno == EADDRNOTAVAIL) {
      EXPECT_EQ(Close(fd), 0);
      continue;
    }
    ASSERT_EQ(bound, 0) << errno;
    const Sys<SocketAddress> at = LocalAddress(fd);
    ASSERT_EQ(at.err, 0);
    EXPECT_GT(PortOf(at.value.storage), 0);
    EXPECT_EQ(HostText(at.value.storage), family == AF_INET ? "0.0.0.0" : "::");
    if (family == AF_INET6) {
      // Starting from 1 means that the expected 0 must have been written by getsockopt.
      int v6only = 1;
      socklen_t len = sizeof v6only;
      ASSERT_EQ(::getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &len), 0);
      EXPECT_EQ(v6only, 0);  // IPv4 peers too
    }
    EXPECT_EQ(Close(fd), 0);
  }
}

TEST(SocketTest, AddressTextsAndPorts) {
  struct Case {
    int family;
    const char* address;
    // The port is in host byte order here and converted when stored, so PortOf has to convert it
    // back: 80 goes in through htons and must come out as 80.
    uint16_t port;
    std::string host;
  };
  const Case cases[] = {
      {AF_INET, "127.0.0.1", 80, "127.0.0.1"},         {AF_INET6, "::1", 443, "::1"},
      {AF_INET6, "::ffff:10.1.2.3", 7300, "10.1.2.3"},  // an IPv4 peer on a dual-stack socket
      {AF_INET6, "fe80::1:2", 1, "fe80::1:2"},         {AF_UNIX, "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    sockaddr_storage storage{};
    // The family decides how the storage is read. The AF_UNIX case enters neither branch below, so
    // its storage holds nothing but the family and must give an empty host and port 0.
    storage.ss_family = static_cast<sa_family_t>(c.family);
    if (c.family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&storage);
      in->sin_port = htons(c.port);
      ASSERT_EQ(::inet_pton(AF_INET, c.address, &in->sin_addr), 1);
    } else if (c.family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
      in6->sin6_port = htons(c.port);
      ASSERT_EQ(::inet_pton(AF_INET6, c.address, &in6->sin6_addr), 1);
    }
    EXPECT_EQ(HostText(storage), c.host);
    EXPECT_EQ(PortOf(storage), c.port);
  }
}

TEST(SocketTest, SplitsHostAndPort) {
  struct Case {
    std::string address;
    bool ok;
    std::string host, port;
  };
  const Case cases[] = {
      {"127.0.0.1:7300", true, "127.0.0.1", "7300"},
      {":7300", true, "", "7300"},
      {"[::1]:80", true, "::1", "80"},
      {"[::]:0", true, "::", "0"},
      {"::1", true, ":", "1"},  // the last colon splits, as the listeners always did
      {"host:", true, "host", ""},
      {"[v6]", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    // The preset text tells an output that was written as empty from one left alone: ":7300" must
    // set the host to "", not leave "unset".
    std::string host = "unset", port = "unset";
    // Brackets are dropped from the host, so "[::1]:80" gives "::1" and "80". An empty port is
    // accepted, as in "host:", but a text without a colon is refused.
    EXPECT_EQ(SplitHostPort(c.address, &host, &port), c.ok) << c.address;
    // After a refusal the outputs are not compared, so the test sets no rule for what they hold.
    if (!c.ok) continue;
    EXPECT_EQ(host, c.host) << c.address;
    EXPECT_EQ(port, c.port) << c.address;
  }
}

TEST(SocketTest, ErrnoTextStartsLowerCase) {
  // The system's text begins with a capital, "Connection refused", and the rest is kept as it is.
  EXPECT_EQ(LowerErrnoText(ECONNREFUSED), "connection refused");
  EXPECT_EQ(LowerErrnoText(EMFILE), "too many open files");
}

}  // namespace
}  // namespace mesh::sys
