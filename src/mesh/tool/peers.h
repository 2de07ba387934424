// Connections per peer address: the share of a listener that one peer may hold.
//
// A listener that caps its peers owns one `PeerLimit`. Right after each accept it asks `Take` with
// the peer's address; the connection keeps the `PeerHold` it gets for its whole life, and the
// place goes back when the hold is destroyed. A peer that already holds its share gets an empty
// hold, and the listener closes the new connection at once (answering first where its protocol
// has a word for it). The first refusal of an episode is logged at warn level, naming the
// listener, the peer and the cap; the episode ends, with one info line that counts the refusals,
// once that peer holds no more than half its share again.
//
// A peer is its address without the port. The table holds only peers with a connection, so its
// size is bounded by the connections themselves.
//
// Thread-safe: Take and the holds' release may run on any thread at once; one mutex guards the
// table and nothing else is locked while it is held (the log lines are written after it is left).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace mesh::tool {

class PeerLimit;

// One connection's place in its peer's share; empty when refused. Move-only.
class PeerHold {
 public:
  PeerHold() = default;
  PeerHold(PeerHold&& other) noexcept = default;
  PeerHold& operator=(PeerHold&& other) noexcept;
  PeerHold(const PeerHold&) = delete;
  PeerHold& operator=(const PeerHold&) = delete;
  ~PeerHold();

  // Whether the connection was given a place.
  explicit operator bool() const { return table_ != nullptr; }
  // Gives the place back now (the destructor does it otherwise).
  void Release();

 private:
  friend class PeerLimit;
  struct Table;
  PeerHold(std::shared_ptr<Table> table, std::string peer);

  std::shared_ptr<Table> table_;
  std::string peer_;
};

class PeerLimit {
 public:
  // listener: the listener's text in its lines ("0.0.0.0:7300"); per_peer: the connections one
  // peer may hold at once, 0 for no cap (every Take then succeeds and nothing is counted).
  PeerLimit(std::string listener, int64_t per_peer);
  PeerLimit(const PeerLimit&) = delete;
  PeerLimit& operator=(const PeerLimit&) = delete;

  // A place for one more connection of peer, or an empty hold when peer holds per_peer already.
  // The holds may outlive this object.
  PeerHold Take(std::string_view peer);

  // The connections that peer holds now.
  int64_t Held(std::string_view peer) const;
  int64_t PerPeer() const { return per_peer_; }

 private:
  const int64_t per_peer_;
  std::shared_ptr<PeerHold::Table> table_;
};

}  // namespace mesh::tool
