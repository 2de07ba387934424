#include "mesh/boost/accept.h"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <future>

#include "mesh/boost/address_text.h"
#include "mesh/boost/net_error.h"
#include "mesh/log/sys.h"
#include "mesh/tool/platform.h"

namespace mesh::boost {

namespace asio = ::boost::asio;
using asio::ip::tcp;

AcceptLoop::AcceptLoop(Loops& loops, Options options) : loops_(loops), options_(std::move(options)) {}

cause::Error AcceptLoop::Listen(const tcp::endpoint& endpoint, const std::string& shown) {
  const size_t index = options_.io ? kNoLoop : loops_.NextIndex();
  member_ = std::make_unique<Member>(options_.io ? *options_.io : loops_.At(index), index);
  Member& member = *member_;
  ::boost::system::error_code ec;
  member.acceptor.open(endpoint.protocol(), ec);
  if (!ec && options_.reuse_address) member.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) member.acceptor.bind(endpoint, ec);
  if (!ec) member.acceptor.listen(tcp::socket::max_listen_connections, ec);
  if (!ec) member.acceptor.non_blocking(true, ec);
  if (!ec) local_ = member.acceptor.local_endpoint(ec);
  if (ec) {
    ::boost::system::error_code ignored;
    member.acceptor.close(ignored);
    return NetErrorOf("listen", "", shown, "bind", ec);
  }
  return {};
}

void AcceptLoop::Begin(std::string address, Serve serve) {
  address_ = std::move(address);
  gate_.emplace(address_);
  serve_ = std::move(serve);
  begun_ = true;
  asio::post(member_->acceptor.get_executor(), [self = shared_from_this()] { self->Next(*self->member_); });
}

cause::Error AcceptLoop::Close() {
  if (!member_) return {};
  std::promise<cause::Error> closed;
  auto result = closed.get_future();
  asio::dispatch(member_->acceptor.get_executor(), [this, &closed] {
    ::boost::system::error_code ec;
    member_->acceptor.close(ec);
    member_->pause.cancel();
    // The socket and the timer belong to their loop, which may end before this object does (a
    // connection still on its way to a tunnel loop holds it): they go on their own loop, after
    // the handlers that the close and the cancel have queued there.
    const asio::any_io_executor executor = member_->acceptor.get_executor();
    asio::post(executor, [member = std::move(member_)] {});
    closed.set_value(ec ? NetErrorOf("close", address_, "", "close", ec) : cause::Error());
  });
  auto err = result.get();
  if (begun_ && options_.ended) options_.ended(address_);
  begun_ = false;
  return err;
}

void AcceptLoop::Next(Member& member) {
  if (!member.acceptor.is_open()) return;
  member.acceptor.async_wait(tcp::acceptor::wait_read,
                             [self = shared_from_this(), &member](const ::boost::system::error_code& ec) {
                               self->Accept(member, ec);
                             });
}

void AcceptLoop::Accept(Member& member, const ::boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted || !member.acceptor.is_open()) return;
  try {
    // Every connection that waits, up to a batch.
    for (int i = 0; i < kBatch; ++i) {
      const tool::AcceptGate::Step before = gate_->Before();
      Tell(before);
      if (!before.accept) return Pause(member, before.pause);
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      const log::Sys<int> accepted =
          tool::AcceptNonBlocking(member.acceptor.native_handle(), reinterpret_cast<sockaddr*>(&peer), &len);
      if (accepted.err) {
        if (accepted.err == EAGAIN || accepted.err == EWOULDBLOCK) break;
        // A connection that ended before it was taken is passed over.
        if (accepted.err == ECONNABORTED || accepted.err == EPROTO) continue;
        const tool::AcceptGate::Step failed = gate_->Failed(accepted.err);
        Tell(failed);
        return Pause(member, failed.pause);
      }
      const int fd = accepted.value;
      Tell(gate_->Accepted());
      tcp::endpoint endpoint;
      std::memcpy(endpoint.data(), &peer, std::min<size_t>(len, endpoint.capacity()));
      endpoint.resize(std::min<size_t>(len, endpoint.capacity()));
      // The loop with the fewest connections takes it: handshakes spread over the loops that
      // have time for them.
      const size_t index = loops_.LeastBusy();
      loops_.Took(index);
      if (index == member.index) {
        Take(index, fd, endpoint);
      } else {
        asio::post(loops_.At(index),
                   [self = shared_from_this(), index, fd, endpoint] { self->Take(index, fd, endpoint); });
      }
    }
  } catch (const std::exception& e) {
    // A connection that could not be taken up (no memory, say) is lost; the listener goes on.
    Logf(options_.log_ctx, log::Level::kError, "accept tcp %s: %s", address_, e.what());
  }
  Next(member);
}

void AcceptLoop::Take(size_t index, int fd, const tcp::endpoint& peer) {
  asio::io_context& loop = loops_.At(index);
  try {
    // Read first: a failed adoption closes the socket. A listener bound to one address accepts
    // at that address.
    const std::string local = local_.address().is_unspecified() ? LocalAddressText(fd) : AddressText(local_);
    auto conn = AdoptSocket(loop.get_executor(), fd, &peer);
    if (conn.err) {
      loops_.Left(index);
      Logf(nullptr, options_.lost_level, "Unexpected TCP connection %s -> %s, %v", AddressText(peer), local,
           conn.err);
      return;
    }
    serve_(loop, index, std::move(conn.value));
  } catch (const std::exception& e) {
    Logf(options_.log_ctx, log::Level::kError, "accept tcp %s: %s", address_, e.what());
  }
}

void AcceptLoop::Tell(const tool::AcceptGate::Step& step) {
  if (!step.warn.empty()) Logf(options_.log_ctx, log::Level::kWarn, "%s", step.warn);
  if (!step.info.empty()) Logf(options_.log_ctx, log::Level::kInfo, "%s", step.info);
}

void AcceptLoop::Pause(Member& member, std::chrono::milliseconds pause) {
  member.pause.expires_after(pause);
  // A pause cut short by Close finds the listener closed.
  member.pause.async_wait(
      [self = shared_from_this(), &member](const ::boost::system::error_code&) { self->Next(member); });
}

asio::awaitable<cause::Error> Guarded(const macro::ContextPtr& ctx, asio::awaitable<cause::Error> steps) {
  try {
    co_return co_await std::move(steps);
  } catch (const std::exception& e) {
    // A crash of the steps is told, and ends them as their error.
    Logf(ctx, log::Level::kError, "%s", e.what());
    co_return cause::Errorf("%s", e.what());
  } catch (...) {
    Logf(ctx, log::Level::kError, "%s", "unknown exception");
    co_return cause::Errorf("%s", "unknown exception");
  }
}

}  // namespace mesh::boost
