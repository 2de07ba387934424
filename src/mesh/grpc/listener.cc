// The gRPC provider's listener.
#include "mesh/grpc/listener.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <vector>

#include "mesh/cause/strings.h"
#include "mesh/log/log.h"
#include "mesh/log/sys.h"
#include "mesh/tool/platform.h"

namespace mesh::grpc {
namespace {

using namespace std::chrono_literals;

constexpr auto kFirstPause = 5ms;
constexpr auto kLastPause = 1s;

// The host and port of "host:port" ("[v6]:port" too); false when there is no port.
bool SplitAddress(const std::string& address, std::string* host, std::string* port) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  *host = address.substr(0, colon);
  *port = address.substr(colon + 1);
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']')
    *host = host->substr(1, host->size() - 2);
  return !port->empty();
}

bool Wildcard(const std::string& host) { return host.empty() || host == "0.0.0.0" || host == "::"; }

// A socket bound to ai and listening, or -1 with errno set.
int BindListen(const addrinfo& ai, bool dual_stack) {
  const int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol);
  if (fd < 0) return -1;
  const int one = 1, zero = 0;
  // As the library's listener: the address is reusable at once after a restart, and accepted
  // connections inherit low latency.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (ai.ai_family == AF_INET6)
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, dual_stack ? &zero : &one, sizeof one);
  if (::bind(fd, ai.ai_addr, ai.ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

int LocalPort(int fd) {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return 0;
  if (local.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
  if (local.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
  return 0;
}

// An accept failure that passes once descriptors or memory are free again.
bool Shortage(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

}  // namespace

Listener::Listener(int fd, int wake, int port, std::string address)
    : fd_(fd), wake_(wake), port_(port), address_(std::move(address)) {}

Listener::~Listener() {
  Stop();
  ::close(fd_);
  ::close(wake_);
}

cause::Result<std::unique_ptr<Listener>> Listener::Listen(const std::string& address) {
  auto failed = [&](const std::string& reason) {
    return cause::Result<std::unique_ptr<Listener>>{nullptr,
                                                    cause::Errorf("listen tcp %s: %s", address, reason)};
  };
  std::string host, port;
  if (!SplitAddress(address, &host, &port)) return failed("missing port in address");
  const bool wildcard = Wildcard(host);
  std::vector<std::string> hosts;
  if (wildcard) {
    hosts = {"::", "0.0.0.0"};  // both families on one socket where the host has IPv6
  } else {
    hosts = {host};
  }
  int fd = -1, err = 0;
  for (const std::string& h : hosts) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(h.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) {
      if (!wildcard) return failed(::gai_strerror(rc));
      continue;
    }
    for (addrinfo* ai = found; ai && fd < 0; ai = ai->ai_next) {
      fd = BindListen(*ai, wildcard);
      if (fd < 0) err = errno;
    }
    ::freeaddrinfo(found);
    // A port in use stays a failure: the other family is not tried on it.
    if (fd >= 0 || err == EADDRINUSE) break;
  }
  if (fd < 0) return failed(cause::ErrnoText(err ? err : EADDRNOTAVAIL));
  const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    err = errno;
    ::close(fd);
    return failed(cause::ErrnoText(err));
  }
  return {std::unique_ptr<Listener>(new Listener(fd, wake, LocalPort(fd), address)), {}};
}

cause::Error Listener::Serve(const macro::ContextPtr& ctx, const std::function<void(int fd)>& take) {
  auto pause = std::chrono::milliseconds(kFirstPause);
  bool short_of = false;  // in an episode of failed accepts
  pollfd waits[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
  int timeout = -1;
  while (true) {
    waits[0].revents = waits[1].revents = 0;
    if (log::Retried([&] { return ::poll(waits, 2, timeout); }) < 0)
      return cause::Errorf("poll: %s", cause::ErrnoText(errno));
    if (waits[1].revents) return {};
    timeout = -1;
    // Every connection that waits, or a pause when they cannot be taken.
    while (true) {
      const log::Sys<int> conn = tool::AcceptNonBlocking(fd_, nullptr, nullptr);
      if (!conn.err) {
        pause = kFirstPause;
        take(conn.value);
        continue;
      }
      const int err = conn.err;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        // The episode ends once every connection that waited has been taken.
        if (short_of) {
          short_of = false;
          log::Info(ctx, "GRPC accept on %s resumed", address_);
        }
        break;
      }
      if (err == ECONNABORTED || err == EPROTO || err == EPERM) continue;
      if (stopped_.load()) return {};
      if (!Shortage(err)) return cause::Errorf("accept tcp %s: %s", address_, cause::ErrnoText(err));
      if (!short_of) {
        short_of = true;
        log::Warn(ctx, "GRPC accept on %s: %s; retrying until it passes", address_, cause::ErrnoText(err));
      }
      timeout = static_cast<int>(pause.count());
      pause = std::min<std::chrono::milliseconds>(pause * 2, kLastPause);
      // Only the wake-up ends the pause early.
      waits[0].events = 0;
      break;
    }
    if (timeout < 0) waits[0].events = POLLIN;
  }
}

void Listener::Stop() {
  if (stopped_.exchange(true)) return;
  const uint64_t one = 1;
  // The listening socket stays open until the destructor, so that Serve never polls a closed
  // descriptor; shutting it down refuses new connections at once.
  ::shutdown(fd_, SHUT_RDWR);
  [[maybe_unused]] ssize_t written = ::write(wake_, &one, sizeof one);
}

}  // namespace mesh::grpc
