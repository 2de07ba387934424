// The server under concurrent keep-alive clients, and Close while they are busy.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <thread>
#include <vector>

#include "mesh/http/request.h"
#include "mesh/http/server.h"
#include "mesh/macro/plain_context.h"

namespace mesh::http {
namespace {

namespace bh = boost::beast::http;
using boost::asio::ip::tcp;

std::shared_ptr<Router> EchoRouter() {
  auto router = std::make_shared<Router>();
  EXPECT_FALSE(router->Any("/echo", [](ResponseWriter& w, const Request& r, const Params&) {
    (void)w.Write(r.path + "?" + r.query + ":" + std::to_string(r.body->Size()));
  }));
  BodyBound loop;
  loop.on_loop = true;
  EXPECT_FALSE(router->Add(
      "GET", "/fast", [](ResponseWriter& w, const Request&, const Params&) { (void)w.Write("f"); }, loop));
  return router;
}

struct Serving {
  Serving() : server(EchoRouter(), macro::PlainContext::Background()) {
    EXPECT_FALSE(server.Listen("127.0.0.1:0"));
    thread = std::thread([this] { ended = server.Serve(); });
  }
  ~Serving() {
    (void)server.Close();
    thread.join();
  }
  Server server;
  std::thread thread;
  cause::Error ended;
};

TEST(HttpServerConcurrencyTest, KeepAliveClientsGetTheirOwnAnswers) {
  Serving s;
  const int port = s.server.Port();
  constexpr int kClients = 8;
  constexpr int kRequests = 50;
  std::atomic<int> right{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      boost::asio::io_context io;
      tcp::socket socket(io);
      socket.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)});
      boost::beast::flat_buffer buffer;
      for (int i = 0; i < kRequests; ++i) {
        const std::string body(static_cast<size_t>(i * 100), 'b');
        const bool fast = i % 3 == 0;
        const std::string target =
            fast ? "/fast" : "/echo?c=" + std::to_string(c) + "&i=" + std::to_string(i);
        std::string request = (fast ? "GET " : "POST ") + target + " HTTP/1.1\r\nHost: t\r\n";
        if (!fast) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        request += "\r\n";
        if (!fast) request += body;
        boost::asio::write(socket, boost::asio::buffer(request));
        bh::response<bh::string_body> res;
        boost::beast::error_code ec;
        bh::read(socket, buffer, res, ec);
        if (ec) return;
        const std::string want = fast ? "f" : target + ":" + std::to_string(body.size());
        if (res.result_int() == 200 && res.body() == want) right.fetch_add(1);
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(right.load(), kClients * kRequests);
}

TEST(HttpServerConcurrencyTest, CloseWhileClientsAreBusyEndsServing) {
  auto s = std::make_unique<Serving>();
  const int port = s->server.Port();
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&] {
      boost::asio::io_context io;
      tcp::socket socket(io);
      boost::system::error_code ec;
      socket.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)}, ec);
      if (ec) return;
      boost::beast::flat_buffer buffer;
      for (int i = 0; i < 10000 && !stop.load(); ++i) {
        const std::string request = "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc";
        boost::asio::write(socket, boost::asio::buffer(request), ec);
        if (ec) return;
        bh::response<bh::string_body> res;
        bh::read(socket, buffer, res, ec);
        if (ec) return;
        answered.fetch_add(1);
      }
    });
  }
  // Close once every client has been answered at least a few times.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (answered.load() < 40 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  s.reset();  // Close, and Serve returns
  stop = true;
  for (auto& t : clients) t.join();
  EXPECT_GE(answered.load(), 40);
}

}  // namespace
}  // namespace mesh::http
