#include "mesh/boost/accept.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <future>

#include "mesh/boost/address_text.h"
#include "mesh/boost/net_error.h"
#include "mesh/sys/fd.h"
#include "mesh/sys/socket.h"

namespace mesh::boost {

namespace asio = ::boost::asio;
using asio::ip::tcp;

namespace {

// Takes fd (a new socket, or a copy of one; -1 with errno when making it failed) into acceptor, and
// closes it when that fails.
void TakeIn(tcp::acceptor& acceptor, const tcp& protocol, int fd, ::boost::system::error_code& ec) {
  if (fd < 0) {
    ec.assign(errno, ::boost::system::system_category());
    return;
  }
  acceptor.assign(protocol, fd, ec);
  if (ec) (void)sys::Close(fd);
}

}  // namespace

AcceptLoop::AcceptLoop(Loops& loops, Options options) : loops_(&loops), options_(std::move(options)) {}

AcceptLoop::AcceptLoop(Options options) : loops_(nullptr), options_(std::move(options)) {}

cause::Error AcceptLoop::Listen(const tcp::endpoint& endpoint, const std::string& shown) {
  const size_t index = options_.every_loop ? 0 : options_.io ? kNoLoop : loops_->NextIndex();
  members_.push_back(std::make_unique<Member>(
      options_.io && !options_.every_loop ? *options_.io : loops_->At(index), index));
  Member& first = *members_.front();
  ::boost::system::error_code ec;
  const char* step = "bind";
  // The socket is taken in by descriptor, as its copies are: closing any of them takes it out of
  // its reactor's epoll at once, while the others still hold the socket open.
  TakeIn(first.acceptor, endpoint.protocol(),
         sys::NewSocket(endpoint.protocol().family(), SOCK_STREAM, false), ec);
  if (!ec && options_.reuse_address) first.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) first.acceptor.bind(endpoint, ec);
  if (!ec) first.acceptor.listen(tcp::socket::max_listen_connections, ec);
  if (!ec) first.acceptor.non_blocking(true, ec);
  if (!ec) local_ = first.acceptor.local_endpoint(ec);
  // Every other loop accepts on a copy of the socket, registered with its own reactor.
  for (size_t i = 1; options_.every_loop && !ec && i < loops_->Size(); ++i) {
    step = "dup";
    members_.push_back(std::make_unique<Member>(loops_->At(i), i));
    Member& member = *members_.back();
    TakeIn(member.acceptor, endpoint.protocol(), fcntl(first.acceptor.native_handle(), F_DUPFD_CLOEXEC, 0),
           ec);
    if (!ec) member.acceptor.non_blocking(true, ec);
  }
  if (ec) {
    ::boost::system::error_code ignored;
    for (auto& member : members_) member->acceptor.close(ignored);
    members_.clear();
    return NetErrorOf("listen", "", shown, step, ec);
  }
  return {};
}

cause::Error AcceptLoop::Adopt(tcp::acceptor listening) {
  members_.push_back(std::make_unique<Member>(*options_.io, kNoLoop));
  Member& member = *members_.front();
  member.acceptor = std::move(listening);
  ::boost::system::error_code ec;
  member.acceptor.non_blocking(true, ec);
  if (!ec) local_ = member.acceptor.local_endpoint(ec);
  if (ec) {
    ::boost::system::error_code ignored;
    member.acceptor.close(ignored);
    members_.clear();
    return NetErrorOf("listen", "", "", "adopt", ec);
  }
  return {};
}

void AcceptLoop::Begin(std::string address, Serve serve) {
  address_ = std::move(address);
  gate_.emplace(address_);
  peers_.emplace(address_, options_.per_peer);
  serve_ = std::move(serve);
  begun_ = true;
  for (auto& owned : members_) {
    Member* member = owned.get();
    asio::post(member->acceptor.get_executor(), [self = shared_from_this(), member] { self->Next(*member); });
  }
}

cause::Error AcceptLoop::Close() {
  cause::Error err;
  for (auto& owned : members_) {
    std::promise<cause::Error> closed;
    auto result = closed.get_future();
    asio::dispatch(owned->acceptor.get_executor(), [this, &owned, &closed] {
      ::boost::system::error_code ec;
      owned->acceptor.close(ec);
      owned->pause.cancel();
      // The socket and the timer belong to their loop, which may end before this object does (a
      // connection still on its way to a tunnel loop holds it): they go on their own loop, after
      // the handlers that the close and the cancel have queued there.
      const asio::any_io_executor executor = owned->acceptor.get_executor();
      asio::post(executor, [member = std::move(owned)] {});
      closed.set_value(ec ? NetErrorOf("close", address_, "", "close", ec) : cause::Error());
    });
    if (auto failed = result.get(); failed && !err) err = std::move(failed);
  }
  members_.clear();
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
    if (!AcceptBatch(member)) return;
  } catch (const std::exception& e) {
    // A connection that could not be taken up (no memory, say) is lost; the listener goes on.
    Logf(options_.log_ctx, log::Level::kError, "accept tcp %s: %s", address_, e.what());
  }
  Next(member);
}

bool AcceptLoop::AcceptBatch(Member& member) {
  const int batch = options_.every_loop ? kEveryLoopBatch : kBatch;
  for (int i = 0; i < batch; ++i) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    {
      std::lock_guard lock(gate_mu_);
      const tool::AcceptGate::Step before = gate_->Before();
      Tell(before);
      if (!before.accept) {
        Pause(member, before.pause);
        return false;
      }
    }
    // The accept itself runs outside the lock: the loops take their connections side by side.
    const sys::Sys<int> accepted =
        sys::AcceptNonBlocking(member.acceptor.native_handle(), reinterpret_cast<sockaddr*>(&peer), &len);
    if (accepted.err == EAGAIN || accepted.err == EWOULDBLOCK) return true;
    if (tool::AcceptGate::Passes(accepted.err)) continue;
    {
      std::lock_guard lock(gate_mu_);
      const tool::AcceptGate::Step step = accepted.err ? gate_->Failed(accepted.err) : gate_->Accepted();
      Tell(step);
      if (accepted.err) {
        Pause(member, step.pause);
        return false;
      }
    }
    const int fd = accepted.value;
    tcp::endpoint endpoint;
    std::memcpy(endpoint.data(), &peer, std::min<size_t>(len, endpoint.capacity()));
    endpoint.resize(std::min<size_t>(len, endpoint.capacity()));
    tool::PeerHold hold;
    if (options_.per_peer > 0) {
      hold = peers_->Take(endpoint.address().to_string());
      if (!hold) {
        // Past its peer's share: closed before a byte of it is read.
        if (options_.refuse) options_.refuse(fd);
        (void)sys::Close(fd);
        continue;
      }
    }
    if (options_.take) {
      options_.take(fd, endpoint, std::move(hold));
      continue;
    }
    // The loop with the fewest connections takes it: handshakes spread over the loops that have
    // time for them. With a socket on every loop, the loop that accepted it does, unless it holds
    // more than one connection over the fewest: long tunnels spread over the loops as well.
    size_t index = loops_->LeastBusy();
    if (options_.every_loop && loops_->Connections(member.index) <= loops_->Connections(index) + 1) {
      index = member.index;
    }
    loops_->Took(index);
    if (index == member.index) {
      Take(index, fd, endpoint, std::move(hold));
    } else {
      asio::post(loops_->At(index),
                 [self = shared_from_this(), index, fd, endpoint, hold = std::move(hold)]() mutable {
                   self->Take(index, fd, endpoint, std::move(hold));
                 });
    }
  }
  return true;
}

void AcceptLoop::Take(size_t index, int fd, const tcp::endpoint& peer, tool::PeerHold hold) {
  asio::io_context& loop = loops_->At(index);
  try {
    // Read first: a failed adoption closes the socket. A listener bound to one address accepts
    // at that address.
    const std::string local = local_.address().is_unspecified() ? LocalAddressText(fd) : AddressText(local_);
    auto conn = AdoptSocket(loop.get_executor(), fd, &peer);
    if (conn.err) {
      loops_->Left(index);
      Logf(nullptr, options_.lost_level, "Unexpected TCP connection %s -> %s, %v", AddressText(peer), local,
           conn.err);
      return;
    }
    serve_(loop, index, std::move(conn.value), std::move(hold));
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
