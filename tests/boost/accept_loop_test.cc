// The accept loop on an io_context of the caller's, taking its connections up itself: a socket the
// caller bound, each connection handed over as a descriptor with its peer and its hold, and a
// connection past its peer's share answered by the caller before the loop closes it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mesh/boost/accept.h"

namespace mesh::boost {
namespace {

namespace asio = ::boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// A client socket connected to 127.0.0.1:port; -1 when the connect failed.
int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What the client reads until the server closes (at most 30 s, the socket's receive time-out).
std::string ReadToEnd(int fd) {
  timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// What the loop handed over, and a wait for it.
struct Taken {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<int> fds;
  std::vector<std::string> peers;
  std::vector<tool::PeerHold> holds;

  bool WaitFor(size_t count) {
    std::unique_lock l(mu);
    return changed.wait_for(l, 30s, [&] { return fds.size() >= count; });
  }
};

TEST(AcceptLoopTest, TakesUpItsOwnConnectionsAndAnswersThosePastTheirShare) {
  asio::io_context io(1);
  auto work = asio::make_work_guard(io);
  std::thread runner([&io] { io.run(); });

  Taken taken;
  AcceptLoop::Options options;
  options.io = &io;
  options.per_peer = 1;
  options.take = [&taken](int fd, const tcp::endpoint& peer, tool::PeerHold hold) {
    std::lock_guard l(taken.mu);
    taken.fds.push_back(fd);
    taken.peers.push_back(peer.address().to_string());
    taken.holds.push_back(std::move(hold));
    taken.changed.notify_all();
  };
  options.refuse = [](int fd) {
    static const char kNo[] = "no room";
    (void)::send(fd, kNo, sizeof kNo - 1, MSG_NOSIGNAL);
  };
  auto loop = std::make_shared<AcceptLoop>(std::move(options));

  tcp::acceptor listening(io);
  listening.open(tcp::v4());
  listening.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  listening.listen();
  ASSERT_FALSE(loop->Adopt(std::move(listening)));
  const int port = loop->Local().port();
  ASSERT_NE(port, 0);
  loop->Begin("127.0.0.1:" + std::to_string(port));

  // The first connection of the peer is handed over, open, as a descriptor of its own.
  const int first = Connect(port);
  ASSERT_GE(first, 0);
  ASSERT_TRUE(taken.WaitFor(1));
  {
    std::lock_guard l(taken.mu);
    EXPECT_EQ(taken.peers.at(0), "127.0.0.1");
    EXPECT_TRUE(taken.holds.at(0));
    ASSERT_EQ(::write(taken.fds.at(0), "hi", 2), 2);
  }
  char got[2];
  ASSERT_EQ(::read(first, got, 2), 2);
  EXPECT_EQ(std::string(got, 2), "hi");

  // The second is past the peer's share: answered by refuse, then closed, and never handed over.
  const int second = Connect(port);
  ASSERT_GE(second, 0);
  EXPECT_EQ(ReadToEnd(second), "no room");
  ::close(second);

  // A place given back is taken again.
  {
    std::lock_guard l(taken.mu);
    EXPECT_EQ(taken.fds.size(), 1u);
    taken.holds.clear();
  }
  const int third = Connect(port);
  ASSERT_GE(third, 0);
  ASSERT_TRUE(taken.WaitFor(2));

  EXPECT_FALSE(loop->Close());
  {
    std::lock_guard l(taken.mu);
    for (int fd : taken.fds) ::close(fd);
  }
  ::close(first);
  ::close(third);
  work.reset();
  runner.join();
}

}  // namespace
}  // namespace mesh::boost
