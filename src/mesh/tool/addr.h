// Network addresses: one address (`Addr`) and the list of mesh servers with availability (`Addrs`).
//
// `Addr` is a plain value parsed from "host:port" with a default port. `Addrs` keeps, for every
// configured mesh server, whether it is offered for choice, and hands out one of the offered
// servers at random for each outgoing call.
//
// Thread-safe: `Addr` is a value. An `Addrs` may be read (`Any`, `Many`, `All`, `Servers`) and
// marked (`Available`) from any number of tasks at once: the offered list is an immutable
// snapshot, replaced as a whole, so a reader sees either the whole old list or the whole new
// one. Readers hold a lock only to copy the snapshot's handle; marks are serialised by a lock of
// their own that readers never take.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace mesh::tool {

// One address: a URL scheme (tunnel targets only), a host and a port.
struct Addr {
  std::string Schema;
  std::string Host;
  int64_t Port = 0;

  // Host, ":" and Port in decimal; the scheme is not shown. The empty Addr gives ":0".
  std::string String() const;
  // True when Host is empty and Port is 0 (whatever the scheme).
  bool Empty() const { return Host.empty() && Port == 0; }
  bool operator==(const Addr&) const = default;
};

// Parses "host:port". Blank text gives the empty Addr; text without ":" is the host (untrimmed)
// with the default port; otherwise the host is the text before the first ":" and the port the
// next piece read as a signed decimal integer, or the default when it is not one. Pieces after a
// second ":" are ignored. The scheme stays empty.
Addr NewAddr(std::string_view text, int64_t port);
// The port that text names as NewAddr reads it: false when NewAddr would give the default.
bool NamesPort(std::string_view text, int64_t* port);

// One mesh server of a list. The address never changes; the flag is flipped by Addrs::Available.
struct StatefulServer {
  StatefulServer(bool available_flag, std::string addr)
      : available(available_flag), address(std::move(addr)) {}
  StatefulServer(const StatefulServer& o) : available(o.available.load()), address(o.address) {}

  std::atomic<bool> available;
  const std::string address;
};

// The mesh servers that calls go to.
class Addrs {
 public:
  // Servers in configured order, every one available. Use NewAddrs.
  explicit Addrs(std::vector<std::string> addresses);
  Addrs(const Addrs&) = delete;
  Addrs& operator=(const Addrs&) = delete;

  // One offered address chosen uniformly at random; empty text when none is offered.
  std::string Any() const;
  // A copy of the offered addresses.
  std::vector<std::string> Many() const;
  // The address of every server, in server order.
  std::vector<std::string> All() const;
  // The server list itself; fixed after construction, only the flags change.
  const std::vector<StatefulServer>& Servers() const { return servers_; }
  // Marks the first server whose address equals address exactly and whose flag differs from
  // available, then rebuilds the offered list from the flags in server order. When no server is
  // left available, one server chosen at random is offered alone (its flag stays cleared).
  // Nothing changes when no such server exists.
  void Available(std::string_view address, bool available);

 private:
  using Snapshot = std::shared_ptr<const std::vector<std::string>>;

  // Constant after construction.
  std::vector<StatefulServer> servers_;

  Snapshot Offered() const;

  std::mutex mark_mu_;  // serialises Available

  mutable std::mutex snapshot_mu_;  // guards the handle below, never held while working on it
  Snapshot available_addrs_;
};

// The servers of a comma-separated list: each item trimmed of blanks, empty items skipped, ":"
// and the default port added to an item without ":", repeated addresses skipped.
std::shared_ptr<Addrs> NewAddrs(std::string_view text, int64_t port);

}  // namespace mesh::tool
