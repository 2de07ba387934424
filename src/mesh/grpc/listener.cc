// The gRPC provider's listener.
#include "mesh/grpc/listener.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <vector>

#include "mesh/cause/strings.h"
#include "mesh/log/log.h"
#include "mesh/sys/fd.h"
#include "mesh/sys/socket.h"
#include "mesh/tool/descriptors.h"

namespace mesh::grpc {
namespace {

using namespace std::chrono_literals;

// How long the listener waits before it looks again whether a connection fits under the cap.
constexpr auto kFullPause = 100ms;

bool Wildcard(const std::string& host) { return host.empty() || host == "0.0.0.0" || host == "::"; }

int LocalPort(int fd) {
  const sys::Sys<sys::SocketAddress> local = sys::LocalAddress(fd);
  return local.err != 0 ? 0 : sys::PortOf(local.value.storage);
}

}  // namespace

Listener::Listener(int fd, int wake, int port, std::string address)
    : fd_(fd), wake_(wake), port_(port), address_(std::move(address)) {}

Listener::~Listener() {
  Stop();
  (void)sys::Close(fd_);
  (void)sys::Close(wake_);
}

cause::Result<std::unique_ptr<Listener>> Listener::Listen(const std::string& address) {
  auto failed = [&](const std::string& reason) {
    return cause::Result<std::unique_ptr<Listener>>{nullptr,
                                                    cause::Errorf("listen tcp %s: %s", address, reason)};
  };
  std::string host, port;
  if (!sys::SplitHostPort(address, &host, &port) || port.empty()) return failed("missing port in address");
  const bool wildcard = Wildcard(host);
  std::vector<std::string> hosts;
  if (wildcard) {
    hosts = {"::", "0.0.0.0"};  // both families on one socket where the host has IPv6
  } else {
    hosts = {host};
  }
  int fd = -1, err = 0;
  for (const std::string& h : hosts) {
    const sys::Listening listening = sys::ListenOnHost(h, port, wildcard);
    if (!listening.unresolved.empty()) {
      if (!wildcard) return failed(listening.unresolved);
      continue;
    }
    fd = listening.fd;
    if (fd < 0 && listening.err != 0) err = listening.err;
    // A port in use stays a failure: the other family is not tried on it.
    if (fd >= 0 || err == EADDRINUSE) break;
  }
  if (fd < 0) return failed(cause::ErrnoText(err ? err : EADDRNOTAVAIL));
  const int wake = sys::NewWake();
  if (wake < 0) {
    err = errno;
    (void)sys::Close(fd);
    return failed(cause::ErrnoText(err));
  }
  return {std::unique_ptr<Listener>(new Listener(fd, wake, LocalPort(fd), address)), {}};
}

cause::Error Listener::Serve(const macro::ContextPtr& ctx, const Take& take,
                             const std::function<bool()>& room) {
  tool::AcceptGate gate(address_);
  const auto tell = [&](const tool::AcceptGate::Step& step) {
    if (!step.warn.empty()) log::Warn(ctx, "%s", step.warn);
    if (!step.info.empty()) log::Info(ctx, "%s", step.info);
  };
  bool full = false;  // paused at the cap on connections
  pollfd waits[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
  int timeout = -1;
  while (true) {
    waits[0].revents = waits[1].revents = 0;
    if (sys::Poll(waits, 2, timeout) < 0) return cause::Errorf("poll: %s", cause::ErrnoText(errno));
    if (waits[1].revents) return {};
    timeout = -1;
    waits[0].events = POLLIN;
    // Every connection that waits, or a pause when they cannot be taken: the waiting ones stay in
    // the listen queue meanwhile.
    while (true) {
      if (room && !room()) {
        if (!full) {
          full = true;
          log::Warn(
              ctx,
              "accept tcp %s: paused, the connections held are at their cap (MESH_GRPC_CONNECTION_LIMIT)",
              address_);
        }
        timeout = static_cast<int>(kFullPause.count());
        break;
      }
      if (full) {
        full = false;
        log::Info(ctx, "accept tcp %s: resumed, under the cap on connections again", address_);
      }
      const tool::AcceptGate::Step before = gate.Before();
      tell(before);
      if (!before.accept) {
        timeout = static_cast<int>(before.pause.count());
        break;
      }
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      const sys::Sys<int> conn = sys::AcceptNonBlocking(fd_, reinterpret_cast<sockaddr*>(&peer), &len);
      const int err = conn.err;
      if (err == EAGAIN || err == EWOULDBLOCK) break;
      if (tool::AcceptGate::Passes(err)) continue;
      if (err && stopped_.load()) return {};
      const tool::AcceptGate::Step step = err ? gate.Failed(err) : gate.Accepted();
      tell(step);
      if (err) {
        timeout = static_cast<int>(step.pause.count());
        break;
      }
      take(conn.value, sys::HostText(peer));
    }
    // Only the wake-up ends a pause early.
    if (timeout >= 0) waits[0].events = 0;
  }
}

void Listener::Stop() {
  if (stopped_.exchange(true)) return;
  // The listening socket stays open until the destructor, so that Serve never polls a closed
  // descriptor; shutting it down refuses new connections at once.
  (void)sys::Shutdown(fd_, SHUT_RDWR);
  sys::Wake(wake_);
}

}  // namespace mesh::grpc
