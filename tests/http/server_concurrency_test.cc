// The server under concurrent keep-alive clients, handlers that block, and Close while they are
// busy.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "mesh/http/request.h"
#include "mesh/http/server.h"
#include "mesh/macro/plain_context.h"
#include "mesh/tool/pool.h"

namespace mesh::http {
namespace {

namespace bh = boost::beast::http;
using boost::asio::ip::tcp;

// The /echo route answers with path, query and body size, so a client can tell whether the reply
// belongs to its own request. It is registered without a bound, while /fast is declared to run on
// the loop, and the tests thus cover both ways of running a handler.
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

// The server runs for as long as this object lives. The serving thread captures its address, so it
// must stay where it was built; tests that need to end it early hold it through a unique_ptr.
struct Serving {
  explicit Serving(std::shared_ptr<Router> router = EchoRouter(), ServerOptions options = {})
      : server(std::move(router), macro::PlainContext::Background(), options) {
    // Listening comes before the thread starts, so Port is known and clients can connect as soon
    // as the constructor returns.
    EXPECT_FALSE(server.Listen("127.0.0.1:0"));
    // Started in the body and not in the initializer list, because ended is declared after thread
    // and must exist before Serve's result is stored in it.
    thread = std::thread([this] { ended = server.Serve(); });
  }
  // Close has to come first, as it is what makes Serve return; join would otherwise wait for good.
  // Without the join, destroying a running thread would terminate the program.
  ~Serving() {
    (void)server.Close();
    thread.join();
  }
  Server server;
  std::thread thread;
  // Written by the serving thread, so it may be read only after the join.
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
      // One buffer serves the whole connection, since a read may take in bytes beyond the current
      // response and they belong to the next one.
      boost::beast::flat_buffer buffer;
      for (int i = 0; i < kRequests; ++i) {
        // Sizes grow with i, up to 4900 bytes for the last request. Every third request, starting
        // with the first, goes to /fast and sends no body.
        const std::string body(static_cast<size_t>(i * 100), 'b');
        const bool fast = i % 3 == 0;
        // Client and request numbers are part of the target, so a reply mixed up between
        // connections or out of order does not match. Client 2 expects "/echo?c=2&i=4:400" for its
        // request 4.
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
        // A client that fails simply stops; its missing answers show in the total, which must be 8
        // times 50, or 400.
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
      // The overloads with an error code are used from here on because connections are expected to
      // break when the server closes. An exception leaving a thread would terminate the program.
      socket.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)}, ec);
      if (ec) return;
      boost::beast::flat_buffer buffer;
      // The count bounds the loop even if neither the flag nor a broken connection ends it.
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
  // Set only after the server is gone, so that the clients are still sending while Close runs.
  stop = true;
  for (auto& t : clients) t.join();
  // The counter only grows, so this fails just when the wait above ran into its deadline.
  EXPECT_GE(answered.load(), 40);
}

// Handlers that wait until released, counting those that have begun.
struct Gate {
  // Guards begun and open; cv announces changes to either of them.
  std::mutex mu;
  std::condition_variable cv;
  int begun = 0;
  bool open = false;

  // Waiting releases the mutex, so any number of handlers can be held here at once while the test
  // still gets in to count them.
  void Hold() {
    std::unique_lock l(mu);
    ++begun;
    // Handlers and the test wait on the same variable for different conditions, so all are woken
    // and each checks its own; waking one could pick the wrong waiter.
    cv.notify_all();
    // A safety stop only: the test opens the gate.
    cv.wait_for(l, std::chrono::seconds(60), [this] { return open; });
  }
  // False means that fewer than n handlers began within 30 seconds. That is shorter than the time
  // limit in Hold, so the first handlers are still held when the test gives up.
  bool AwaitBegun(int n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(30), [&] { return begun >= n; });
  }
  void Open() {
    std::lock_guard l(mu);
    // The gate never shuts again: a handler arriving later passes straight through.
    open = true;
    cv.notify_all();
  }
};

// The answer to one request on a new connection; empty when none came within a generous bound.
std::string AskOnce(int port, const std::string& request) {
  boost::asio::io_context io;
  tcp::socket socket(io);
  boost::beast::flat_buffer buffer;
  bh::response<bh::string_body> res;
  std::string body;
  // The steps are chained asynchronously so that a single time limit covers connecting, sending
  // and reading. Blocking calls could hang the test on a server that never answers.
  socket.async_connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)},
                       [&](boost::system::error_code ec) {
                         if (ec) return;
                         boost::asio::async_write(
                             socket, boost::asio::buffer(request), [&](boost::system::error_code ec, size_t) {
                               if (ec) return;
                               bh::async_read(socket, buffer, res, [&](boost::system::error_code ec, size_t) {
                                 // An error at any step leaves body empty; otherwise it reads like
                                 // "200 f", status first.
                                 if (!ec) body = std::to_string(res.result_int()) + " " + res.body();
                               });
                             });
                       });
  // Returns as soon as the chain has no work left, or after 20 seconds. The callbacks refer to
  // locals of this function and run only inside this call.
  io.run_for(std::chrono::seconds(20));
  return body;
}

TEST(HttpServerConcurrencyTest, HandlersThatBlockDelayNoOtherConnection) {
  // More blocked handlers than loop threads, whatever their number: the other connections are
  // still accepted, read and answered, the routes that run on the loop and the others alike.
  for (unsigned loops : {1u, 2u, 4u}) {
    SCOPED_TRACE(loops);
    auto gate = std::make_shared<Gate>();
    std::shared_ptr<Router> router = EchoRouter();
    EXPECT_FALSE(router->Add("GET", "/slow", [gate](ResponseWriter& w, const Request&, const Params&) {
      gate->Hold();
      (void)w.Write("s");
    }));
    ServerOptions options;
    options.loops = loops;
    auto s = std::make_unique<Serving>(router, options);
    const int port = s->server.Port();
    // Must stay above the largest number of loops tried, which is 4, for the blocked handlers to
    // outnumber the loop threads.
    constexpr int kSlow = 6;
    // Sized before the threads start and never resized, so each client can write its own element
    // without a lock; the elements are read after the joins.
    std::vector<std::string> slow(kSlow);
    std::vector<std::thread> clients;
    for (int i = 0; i < kSlow; ++i)
      clients.emplace_back([&, i] { slow[i] = AskOnce(port, "GET /slow HTTP/1.1\r\nHost: t\r\n\r\n"); });
    // All six handlers must be inside the gate before the other requests go out, or those might be
    // answered before anything is blocked.
    EXPECT_TRUE(gate->AwaitBegun(kSlow));
    EXPECT_EQ(AskOnce(port, "POST /echo?a=1 HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nab"),
              "200 /echo?a=1:2");
    EXPECT_EQ(AskOnce(port, "GET /fast HTTP/1.1\r\nHost: t\r\n\r\n"), "200 f");
    // Opened only after both probes were answered, which shows that neither had to wait for a slow
    // handler.
    gate->Open();
    for (auto& t : clients) t.join();
    for (const std::string& answer : slow) EXPECT_EQ(answer, "200 s");
    s.reset();
  }
}

TEST(HttpServerConcurrencyTest, OnlyHandlersDeclaredNeverToBlockRunOnTheLoop) {
  // A route declared for every request, one declared for some of its requests, and one not
  // declared: the handler says where it runs, whatever the number of loops.
  std::shared_ptr<Router> router = EchoRouter();
  // The answer names the kind of thread the handler is running on, so the client can check the
  // choice from outside.
  const Handle where = [](ResponseWriter& w, const Request&, const Params&) {
    (void)w.Write(tool::OnWorker() ? "pool" : "loop");
  };
  BodyBound always;
  always.on_loop = true;
  BodyBound some;
  // Decided anew for each request from its query: /some?declared runs on the loop and /some?other
  // in the pool.
  some.on_loop_for = [](const Request& r) { return r.query == "declared"; };
  EXPECT_FALSE(router->Add("GET", "/always", where, always));
  EXPECT_FALSE(router->Add("GET", "/some", where, some));
  EXPECT_FALSE(router->Add("GET", "/never", where));
  for (unsigned loops : {1u, 3u}) {
    SCOPED_TRACE(loops);
    ServerOptions options;
    options.loops = loops;
    // Both rounds share the router; only the server and its number of loops are new.
    auto s = std::make_unique<Serving>(router, options);
    const int port = s->server.Port();
    // The last case shows that the query means nothing by itself: /never has no predicate to look
    // at it and stays in the pool.
    const std::pair<const char*, const char*> cases[] = {
        {"/always", "200 loop"}, {"/some?declared", "200 loop"},  {"/some?other", "200 pool"},
        {"/never", "200 pool"},  {"/never?declared", "200 pool"},
    };
    for (const auto& [target, answer] : cases)
      EXPECT_EQ(AskOnce(port, std::string("GET ") + target + " HTTP/1.1\r\nHost: t\r\n\r\n"), answer)
          << target;
    s.reset();
  }
}

}  // namespace
}  // namespace mesh::http
