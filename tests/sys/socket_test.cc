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
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len), 0);
  EXPECT_EQ(AcceptNonBlocking(listener, nullptr, nullptr).err, EAGAIN);  // nobody waits

  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  sockaddr_in client_at{};
  len = sizeof client_at;
  ASSERT_EQ(::getsockname(client, reinterpret_cast<sockaddr*>(&client_at), &len), 0);

  sockaddr_in peer{};
  len = sizeof peer;
  const sys::Sys<int> conn = AcceptNonBlocking(listener, reinterpret_cast<sockaddr*>(&peer), &len);
  ASSERT_EQ(conn.err, 0);
  EXPECT_NE(::fcntl(conn.value, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(conn.value, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(peer.sin_port, client_at.sin_port);
  ::close(conn.value);
  ::close(client);
  ::close(listener);
}

// SIGPIPE stays blocked in this thread, so that a send that raised it leaves it pending here
// instead of ending the process.
TEST(PlatformTest, ASendToAPeerGoneFailsWithoutSigPipe) {
  sigset_t pipe_only, before;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &pipe_only, &before), 0);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  NoSigPipe(pair[0]);
  const sys::Sys<size_t> sent = Send(pair[0], "ab", 2);
  EXPECT_EQ(sent.err, 0);
  EXPECT_EQ(sent.value, 2u);
  ::close(pair[1]);
  EXPECT_EQ(Send(pair[0], "cd", 2).err, EPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  ASSERT_EQ(sigpending(&pending), 0);
  const bool raised = sigismember(&pending, SIGPIPE) == 1;
  EXPECT_FALSE(raised);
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
  EXPECT_EQ(Recv(pair[1], buffer, sizeof buffer).err, EAGAIN);  // nothing sent yet
  char a[] = "ab", b[] = "", c[] = "cde";
  iovec pieces[] = {{a, 2}, {b, 0}, {c, 3}};
  const Sys<size_t> sent = SendPieces(pair[0], pieces, 3);
  EXPECT_EQ(sent.err, 0);
  EXPECT_EQ(sent.value, 5u);
  const Sys<size_t> got = Recv(pair[1], buffer, sizeof buffer);
  ASSERT_EQ(got.err, 0);
  EXPECT_EQ(std::string(buffer, got.value), "abcde");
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
  EXPECT_NE(at.sin_port, 0);
  const int client = NewSocket(AF_INET, SOCK_STREAM, false);
  ASSERT_GE(client, 0);
  EXPECT_EQ(::fcntl(client, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(client, F_GETFD) & FD_CLOEXEC, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  pollfd ready{listener, POLLIN, 0};
  ASSERT_EQ(Poll(&ready, 1, 30000), 1);
  const Sys<int> conn = AcceptNonBlocking(listener, nullptr, nullptr);
  ASSERT_EQ(conn.err, 0);
  EXPECT_EQ(Close(conn.value), 0);
  EXPECT_EQ(Close(client), 0);
  EXPECT_EQ(Close(listener), 0);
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
    std::string host = "unset", port = "unset";
    EXPECT_EQ(SplitHostPort(c.address, &host, &port), c.ok) << c.address;
    if (!c.ok) continue;
    EXPECT_EQ(host, c.host) << c.address;
    EXPECT_EQ(port, c.port) << c.address;
  }
}

TEST(SocketTest, ErrnoTextStartsLowerCase) {
  EXPECT_EQ(LowerErrnoText(ECONNREFUSED), "connection refused");
  EXPECT_EQ(LowerErrnoText(EMFILE), "too many open files");
}

}  // namespace
}  // namespace mesh::sys
