// Connections per peer address.
#include "mesh/tool/peers.h"

#include <mutex>
#include <unordered_map>
#include <utility>

#include "mesh/log/log.h"

namespace mesh::tool {

namespace {

// What one peer holds, and the refusals of its current episode.
struct Peer {
  int64_t held = 0;
  int64_t refused = 0;  // since the first refusal of the episode; 0 outside an episode
};

// Hashes a string_view and a string alike, so that lookups need no copy of the address.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

}  // namespace

struct PeerHold::Table {
  Table(std::string listener_text, int64_t cap) : listener(std::move(listener_text)), per_peer(cap) {}

  // Constant after construction.
  const std::string listener;
  const int64_t per_peer;

  mutable std::mutex mu;
  std::unordered_map<std::string, Peer, TextHash, std::equal_to<>> peers;  // guarded by mu

  // Gives one place back and, when this drop ends a refusal episode, reports it. An unknown peer
  // is ignored, so nothing can be counted below zero for it.
  void Release(const std::string& peer) {
    // Copied out under the lock, because the entry may be erased before the log line is written.
    int64_t ended = 0;
    {
      std::lock_guard lock(mu);
      const auto it = peers.find(peer);
      if (it == peers.end()) return;
      Peer& p = it->second;
      --p.held;
      // Half the share, not one free place, ends the episode, so a peer hovering at its cap does
      // not log on each refusal. With a cap of 5, refusals begin at 5 held and the episode ends at
      // 2 (5 / 2 rounded down).
      if (p.refused > 0 && p.held <= per_peer / 2) {
        ended = p.refused;
        p.refused = 0;
      }
      // Zero held is within half of any cap, so an episode has been closed above before its entry
      // goes.
      if (p.held <= 0) peers.erase(it);
    }
    if (ended > 0) {
      log::Info0("accept tcp %s: peer %s back under its share of %d connections; %d connections were refused",
                 listener, peer, per_peer, ended);
    }
  }
};

PeerHold::PeerHold(std::shared_ptr<Table> table, std::string peer)
    : table_(std::move(table)), peer_(std::move(peer)) {}

PeerHold& PeerHold::operator=(PeerHold&& other) noexcept {
  if (this != &other) {
    // The place held so far goes back before the new one is taken over; the self check keeps a
    // self-move from losing it.
    Release();
    table_ = std::move(other.table_);
    peer_ = std::move(other.peer_);
  }
  return *this;
}

PeerHold::~PeerHold() { Release(); }

void PeerHold::Release() {
  if (table_ == nullptr) return;
  // The local pointer keeps the table, and the mutex in it, alive through the call even when this
  // hold was its last owner. Emptying table_ makes a second Release do nothing.
  const std::shared_ptr<Table> table = std::move(table_);
  table_ = nullptr;
  if (table->per_peer > 0) table->Release(peer_);
}

PeerLimit::PeerLimit(std::string listener, int64_t per_peer)
    : per_peer_(per_peer < 0 ? 0 : per_peer),
      table_(std::make_shared<PeerHold::Table>(std::move(listener), per_peer_)) {}

PeerHold PeerLimit::Take(std::string_view peer) {
  // The hold carries the table, so it tests true, but no peer is recorded and its release counts
  // nothing.
  if (per_peer_ == 0) return PeerHold(table_, std::string());
  bool first_refusal = false;
  {
    std::lock_guard lock(table_->mu);
    auto it = table_->peers.find(peer);
    if (it == table_->peers.end()) it = table_->peers.emplace(std::string(peer), Peer{}).first;
    Peer& p = it->second;
    // The cap is at least 1 here, so a newly inserted entry gets a place and no entry stays behind
    // with nothing held.
    if (p.held < per_peer_) {
      ++p.held;
      return PeerHold(table_, it->first);
    }
    // True only for the step from 0 to 1; later refusals of the episode are just counted.
    first_refusal = p.refused++ == 0;
  }
  if (first_refusal) {
    log::Warn0(
        "accept tcp %s: peer %s holds %d connections, its share; its new connections are closed until it "
        "holds %d",
        table_->listener, peer, per_peer_, per_peer_ / 2);
  }
  return PeerHold();
}

int64_t PeerLimit::Held(std::string_view peer) const {
  std::lock_guard lock(table_->mu);
  const auto it = table_->peers.find(peer);
  return it == table_->peers.end() ? 0 : it->second.held;
}

}  // namespace mesh::tool
