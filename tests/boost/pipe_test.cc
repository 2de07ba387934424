// Tests of the byte pipe as the outbound end of a tunnel uses it: a plain TCP side and a TLS
// client side (to the gateway), on one event loop.
#include "mesh/boost/pipe.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <string>

#include "mesh/boost/loops.h"
#include "mesh/boost/tls.h"
#include "mesh/boost/trace.h"
#include "mesh/mpc/context.h"
#include "support.h"

namespace mesh::boost {
namespace {

namespace asio = ::boost::asio;
using asio::ip::tcp;
using namespace testing;  // NOLINT: the test support

// A client configuration that trusts the test CA, or (trusting false) no CA at all.
TlsConfig ClientTls(bool trusting = true) {
  TlsConfig config(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (trusting) SSL_CTX_load_verify_locations(config.get(), TestPki().ca.c_str(), nullptr);
  SSL_CTX_set_verify(config.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_mode(config.get(), SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                                     SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_options(config.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  return config;
}

// One outbound tunnel: a local client's connection piped to the gateway over TLS.
struct Outbound {
  std::unique_ptr<TcpConn> s;  // until the pipe takes it
  std::unique_ptr<Pipe> pipe;
  std::promise<std::pair<int64_t, int64_t>> counts;
};

class PipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gateway_ = StartGateway(TestOptions({{"zuvado", echo_.Port()}, {"closed", ClosedPort()}}));
    ASSERT_NE(gateway_, nullptr);
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acceptor_.listen();
  }
  void TearDown() override {
    std::promise<void> closed;
    asio::post(loops_.At(0), [&] {
      acceptor_.close();
      closed.set_value();
    });
    closed.get_future().wait();
  }

  // Accepts one local client and pipes it to the gateway with server_name.
  std::future<std::pair<int64_t, int64_t>> Serve(const std::string& server_name) {
    auto out = std::make_shared<Outbound>();
    auto result = out->counts.get_future();
    acceptor_.async_accept(
        loops_.At(0), [this, out, server_name](const ::boost::system::error_code& ec, tcp::socket socket) {
          ASSERT_FALSE(ec);
          auto s = AsWriteCloser(std::move(socket));
          ASSERT_FALSE(s.err);
          out->s = std::move(s.value);
          const uint16_t port = gateway_->PortForTesting();
          asio::co_spawn(
              loops_.At(0),
              [this, out, server_name, port]() -> asio::awaitable<void> {
                auto dialled = co_await AsyncDial(out->s->Executor(),
                                                  tcp::endpoint(asio::ip::address_v4::loopback(), port));
                EXPECT_FALSE(dialled.err);
                if (dialled.err) co_return;
                auto tls = TlsConn::Client(tls_, std::move(dialled.value), server_name);
                EXPECT_FALSE(tls.err);
                out->pipe = std::make_unique<Pipe>(std::move(out->s), std::move(tls.value));
                out->pipe->Roundtrip(mpc::Context(), [out] {
                  out->counts.set_value({out->pipe->S2CSize(), out->pipe->C2SSize()});
                  out->pipe->S().Close().Text();
                  out->pipe->C().Close().Text();
                });
              },
              asio::detached);
        });
    return result;
  }

  LogWatch logs_;
  TestService echo_{TestService::Echo()};
  std::unique_ptr<Gateway> gateway_;
  Loops loops_{1};
  tcp::acceptor acceptor_{loops_.At(0)};
  TlsConfig tls_ = ClientTls();
};

TEST_F(PipeTest, CarriesBothDirectionsThroughATlsClientSide) {
  auto counts = Serve("zuvado.node.inst.mesh.test");
  const int fd = DialTcp(acceptor_.local_endpoint().port());
  ASSERT_GE(fd, 0);
  // More than the socket buffers hold: the pipe must keep what a side cannot take yet.
  std::string request(8 << 20, '\0');
  for (size_t i = 0; i < request.size(); ++i) request[i] = static_cast<char>(i * 7 + i / 4096);
  std::thread writer([&] {
    SendAll(fd, request);
    shutdown(fd, SHUT_WR);
  });
  const std::string answer = RecvAll(fd);
  writer.join();
  close(fd);
  EXPECT_EQ(answer.size(), request.size());
  EXPECT_TRUE(answer == request);
  ASSERT_EQ(counts.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto [s2c, c2s] = counts.get();
  EXPECT_EQ(s2c, static_cast<int64_t>(request.size()));
  EXPECT_EQ(c2s, static_cast<int64_t>(request.size()));
  // The gateway's end of the same tunnel.
  const auto digests = logs_.WaitDigests(1);
  ASSERT_EQ(digests.size(), 1u);
  EXPECT_EQ(DigestFields(digests[0].text)[5], std::to_string(request.size()));
  EXPECT_TRUE(logs_.At(log::Level::kError).empty());
}

TEST_F(PipeTest, AFailedHandshakeEndsBothDirectionsAndIsToldOnce) {
  tls_ = ClientTls(false);  // the gateway's certificate cannot be verified
  auto counts = Serve("zuvado.node.inst.mesh.test");
  const int fd = DialTcp(acceptor_.local_endpoint().port());
  ASSERT_TRUE(SendAll(fd, "held until the tunnel is up"));
  EXPECT_EQ(RecvAll(fd), "");
  close(fd);
  ASSERT_EQ(counts.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto [s2c, c2s] = counts.get();
  EXPECT_EQ(s2c, 0);
  EXPECT_EQ(c2s, 0);
  int told = 0;
  for (const auto& line : logs_.Lines()) {
    if (line.text ==
        "Error while handling TCP connection, tls: certificate verify failed (unable to get local issuer "
        "certificate)")
      ++told;
  }
  EXPECT_EQ(told, 1);
  // The gateway had dialled its service (it dials before its handshake), and its end failed on the
  // client's alert.
  EXPECT_TRUE(logs_.WaitFor("Error while handling TCP connection, tls: tlsv1 alert unknown ca"));
}

}  // namespace
}  // namespace mesh::boost
