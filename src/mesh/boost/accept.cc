#include "mesh/boost/accept.h"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <future>

#include "mesh/boost/net_error.h"
#include "mesh/boost/trace.h"

namespace mesh::boost {

namespace asio = ::boost::asio;
using asio::ip::tcp;

AcceptLoop::AcceptLoop(asio::io_context& io, Loops& loops, Options options)
    : loops_(loops), options_(std::move(options)), acceptor_(io), pause_(io) {}

cause::Error AcceptLoop::Listen(const tcp::endpoint& endpoint, const std::string& shown) {
  ::boost::system::error_code ec;
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec && options_.reuse_address) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(tcp::socket::max_listen_connections, ec);
  if (!ec) acceptor_.non_blocking(true, ec);
  if (!ec) local_ = acceptor_.local_endpoint(ec);
  if (ec) {
    ::boost::system::error_code ignored;
    acceptor_.close(ignored);
    return NetErrorOf("listen", "", shown, "bind", ec);
  }
  return {};
}

void AcceptLoop::Begin(std::string address, Take take) {
  address_ = std::move(address);
  gate_.emplace(address_);
  take_ = std::move(take);
  asio::post(acceptor_.get_executor(), [self = shared_from_this()] { self->Next(); });
}

cause::Error AcceptLoop::Close() {
  std::promise<cause::Error> closed;
  auto result = closed.get_future();
  asio::dispatch(acceptor_.get_executor(), [this, &closed] {
    ::boost::system::error_code ec;
    acceptor_.close(ec);
    pause_.cancel();
    closed.set_value(ec ? NetErrorOf("close", address_, "", "close", ec) : cause::Error());
  });
  return result.get();
}

void AcceptLoop::Next() {
  if (!acceptor_.is_open()) return Ended();
  acceptor_.async_wait(
      tcp::acceptor::wait_read,
      [self = shared_from_this()](const ::boost::system::error_code& ec) { self->Accept(ec); });
}

void AcceptLoop::Accept(const ::boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return Ended();
  try {
    // Every connection that waits, up to a batch.
    for (int i = 0; i < kBatch; ++i) {
      const tool::AcceptGate::Step before = gate_->Before();
      Tell(before);
      if (!before.accept) return Pause(before.pause);
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      const int fd = ::accept4(acceptor_.native_handle(), reinterpret_cast<sockaddr*>(&peer), &len,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        // A connection that ended before it was taken, and a signal, are passed over.
        if (errno == ECONNABORTED || errno == EINTR || errno == EPROTO) continue;
        const tool::AcceptGate::Step failed = gate_->Failed(errno);
        Tell(failed);
        return Pause(failed.pause);
      }
      Tell(gate_->Accepted());
      tcp::endpoint endpoint;
      std::memcpy(endpoint.data(), &peer, std::min<size_t>(len, endpoint.capacity()));
      endpoint.resize(std::min<size_t>(len, endpoint.capacity()));
      // The loop with the fewest connections takes it: handshakes spread over the loops that have
      // time for them.
      const size_t index = loops_.LeastBusy();
      loops_.Took(index);
      take_(index, fd, endpoint);
    }
  } catch (const std::exception& e) {
    // A connection that could not be taken up (no memory, say) is lost; the listener goes on.
    Logf(options_.log_ctx, log::Level::kError, "accept tcp %s: %s", address_, e.what());
  }
  Next();
}

void AcceptLoop::Tell(const tool::AcceptGate::Step& step) {
  if (!step.warn.empty()) Logf(options_.log_ctx, log::Level::kWarn, "%s", step.warn);
  if (!step.info.empty()) Logf(options_.log_ctx, log::Level::kInfo, "%s", step.info);
}

void AcceptLoop::Pause(std::chrono::milliseconds pause) {
  pause_.expires_after(pause);
  // A pause cut short by Close finds the listener closed.
  pause_.async_wait([self = shared_from_this()](const ::boost::system::error_code&) { self->Next(); });
}

void AcceptLoop::Ended() {
  if (options_.ended) options_.ended(address_);
}

}  // namespace mesh::boost
