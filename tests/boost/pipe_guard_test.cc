// The byte pipe with plain TCP sides on one event loop: a side whose writes move nothing without
// a failure or a wait ends its direction instead of being tried for ever, and a pipe can be freed
// while its waits are pending.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <latch>
#include <memory>
#include <string>

#include "mesh/boost/loops.h"
#include "mesh/boost/pipe.h"
#include "mesh/boost/trace.h"
#include "mesh/mpc/context.h"
#include "support.h"

namespace mesh::boost {
namespace {

namespace asio = ::boost::asio;
using asio::ip::tcp;
using namespace testing;  // NOLINT: the test support

// A TCP connection whose writes report nothing at all: no bytes, no failure, no wait.
class MutedConn final : public WriteCloser {
 public:
  explicit MutedConn(std::unique_ptr<TcpConn> tcp) : tcp_(std::move(tcp)) {}
  Io Read(std::span<uint8_t> buf) override { return tcp_->Read(buf); }
  bool Drained() const override { return tcp_->Drained(); }
  Io Write(std::span<const uint8_t>) override {
    ++writes;
    return {};
  }
  Io CloseWrite() override { return tcp_->CloseWrite(); }
  cause::Error Close() override { return tcp_->Close(); }
  void AsyncWait(Ready want, std::function<void()> ready) override {
    tcp_->AsyncWait(want, std::move(ready));
  }
  void AsyncEstablished(std::function<void(cause::Error)> done) override {
    tcp_->AsyncEstablished(std::move(done));
  }
  const std::string& LocalAddr() const override { return tcp_->LocalAddr(); }
  const std::string& RemoteAddr() const override { return tcp_->RemoteAddr(); }
  asio::any_io_executor Executor() override { return tcp_->Executor(); }

  int writes = 0;

 private:
  std::unique_ptr<TcpConn> tcp_;
};

class PipeGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acceptor_.listen();
  }
  void TearDown() override {
    OnLoop([this] {
      pipe_.reset();
      acceptor_.close();
    });
  }

  // Runs f on the loop and waits for it.
  template <class F>
  void OnLoop(F f) {
    std::promise<void> ran;
    asio::post(loops_.At(0), [&] {
      f();
      ran.set_value();
    });
    ran.get_future().wait();
  }

  // Connects a client, pipes its connection to service_port and starts the pipe; the client's fd.
  // mute: the dialled side's writes move nothing.
  int Start(uint16_t service_port, bool mute) {
    std::promise<void> started;
    acceptor_.async_accept(loops_.At(0), [&](const ::boost::system::error_code& ec, tcp::socket socket) {
      ASSERT_FALSE(ec);
      auto s = AsWriteCloser(std::move(socket));
      ASSERT_FALSE(s.err);
      asio::co_spawn(
          loops_.At(0),
          [&, s = std::move(s.value)]() mutable -> asio::awaitable<void> {
            auto c = co_await AsyncDial(s->Executor(),
                                        tcp::endpoint(asio::ip::address_v4::loopback(), service_port));
            EXPECT_FALSE(c.err);
            std::unique_ptr<WriteCloser> dialled;
            if (mute) {
              auto muted = std::make_unique<MutedConn>(std::move(c.value));
              muted_ = muted.get();
              dialled = std::move(muted);
            } else {
              dialled = std::move(c.value);
            }
            pipe_ = std::make_unique<Pipe>(std::move(s), std::move(dialled));
            pipe_->Roundtrip(mpc::Context(), [this] {
              counts_.set_value({pipe_->S2CSize(), pipe_->C2SSize()});
              pipe_->C().Close().Text();
              pipe_->S().Close().Text();
            });
            started.set_value();
          },
          asio::detached);
    });
    const int fd = DialTcp(acceptor_.local_endpoint().port());
    started.get_future().wait();
    return fd;
  }

  LogWatch logs_;
  TestService echo_{TestService::Echo()};
  Loops loops_{1};
  tcp::acceptor acceptor_{loops_.At(0)};
  std::unique_ptr<Pipe> pipe_;  // used on the loop only
  MutedConn* muted_ = nullptr;  // the dialled side when muted
  std::promise<std::pair<int64_t, int64_t>> counts_;
};

TEST_F(PipeGuardTest, AWriteThatMovesNothingEndsItsDirection) {
  const int fd = Start(echo_.Port(), true);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "never delivered"));
  // The client's direction fails at its first write; its destination is half-closed, so the
  // service ends, and with it the other direction.
  auto counts = counts_.get_future();
  ASSERT_EQ(counts.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(counts.get(), std::make_pair(int64_t{0}, int64_t{0}));
  EXPECT_EQ(RecvAll(fd), "");
  close(fd);
  int writes = 0;
  OnLoop([&] { writes = muted_->writes; });
  EXPECT_EQ(writes, 1);
  std::vector<std::string> errors;
  for (const auto& line : logs_.At(log::Level::kError)) errors.push_back(line.text);
  EXPECT_EQ(errors, std::vector<std::string>{"Error while handling TCP connection, short write"});
}

// A pipe may be freed at any time on its loop: here while both directions wait and bytes for one
// of them have arrived during a turn that held the loop. Its sides close with it, nothing of it
// runs afterwards (the sanitizer builds watch for that), and the loop goes on.
TEST_F(PipeGuardTest, APipeFreedWhileItsWaitsArePendingLeavesNoOpCompletions) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const int fd = Start(echo_.Port(), false);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, "ping"));
    ASSERT_EQ(RecvFor(fd, 4, 30000), "ping");  // the pipe is up and both directions wait again
    std::latch held(1);
    std::promise<void> holding;
    asio::post(loops_.At(0), [&] {
      holding.set_value();
      held.wait();
    });
    holding.get_future().wait();
    ASSERT_TRUE(SendAll(fd, "pong"));
    pollfd p{fd, POLLOUT, 0};
    poll(&p, 1, 1000);
    std::promise<void> freed;
    asio::post(loops_.At(0), [&] {
      pipe_.reset();  // the sides close with it
      freed.set_value();
    });
    held.count_down();
    freed.get_future().wait();
    EXPECT_EQ(RecvAll(fd), "");
    close(fd);
    counts_ = {};
  }
  bool alive = false;
  OnLoop([&] { alive = true; });
  EXPECT_TRUE(alive);
}

}  // namespace
}  // namespace mesh::boost
