// The memory of the calls in flight: one byte budget that every transport charges for what its
// calls hold, and the trim that gives freed memory back to the system once the load has passed.
//
// A transport charges what a call holds as it comes to hold it (the bytes of a request as they
// arrive, the decoding of a body when it starts, at the body's size times its format's peak per
// byte) and gives each stage back as it ends; a charge that does not fit in what is left refuses
// the call (503 over HTTP, RESOURCE_EXHAUSTED over gRPC). A charge may also name the peer address
// it is made for: no call and no peer then holds more than the budget's share, so that one peer
// cannot shut the others out. The first refusal of an episode is logged at warn level; the
// episode ends, and is logged at info level with the number refused, once nothing is in flight.
// A peer refused for its share has an episode of its own, which ends once it holds no more than
// half its share. When the calls in flight end after a load (enough bytes charged or refused since
// the last trim), the heap's free memory is given back to the system.
//
// Thread-safe: any task may charge and release at any time. A charge without a peer that fits and
// a release that leaves calls in flight take no lock; the charges of a peer take the mutex of the
// peers' table, refusals and the end of the calls in flight the budget's own mutex (taken inside
// the table's, never the other way round), never while holding another of this component.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace mesh::tool {

// Gives the heap's free memory back to the system (`TrimHeap`) on a thread of its own, a moment
// after the call (so that what the caller frees next is free), and never sooner than a second
// after the last trim. Calls while a trim is due are folded into it. Never blocks the caller.
void GiveBackMemory();

class MemoryBudget {
  struct Peer;

 public:
  // What a charge that is tried comes to.
  enum class Outcome {
    kTaken,
    kBusy,      // not now: other calls (or the peer's own others) hold the room
    kTooLarge,  // never: the call alone would pass the share of one call
  };

  // What one call holds of the budget; given back when it ends. Movable, not copyable.
  class Charge {
   public:
    Charge() = default;
    ~Charge() { Release(); }
    Charge(Charge&& other) noexcept : budget_(other.budget_), peer_(other.peer_), bytes_(other.bytes_) {
      other.budget_ = nullptr;
      other.peer_ = nullptr;
      other.bytes_ = 0;
    }
    Charge& operator=(Charge&& other) noexcept;
    Charge(const Charge&) = delete;
    Charge& operator=(const Charge&) = delete;

    // Takes bytes more from the budget into this charge: false, with nothing taken (and the
    // refusal counted), when they do not fit in what is left and other calls hold some of it (a
    // call alone in flight is always taken, within its route's own bound).
    // For a message that is held whole already when it is charged (a gRPC message).
    bool Add(uint64_t bytes);
    // Takes bytes more from the budget into this charge, with no call taken for being alone:
    // kTooLarge when the charge would pass the share of one call, kBusy when the budget or the
    // charge's peer has no room for them now (a refusal counted); nothing is taken unless kTaken.
    Outcome Try(uint64_t bytes);
    // Gives bytes of the charge back (all it holds when it holds less); the charge stays open.
    void Return(uint64_t bytes);
    uint64_t Bytes() const { return bytes_; }
    // Gives everything back; the charge is empty and belongs to no budget afterwards.
    void Release();

   private:
    friend class MemoryBudget;
    Charge(MemoryBudget* budget, Peer* peer) : budget_(budget), peer_(peer) {}
    MemoryBudget* budget_ = nullptr;
    Peer* peer_ = nullptr;  // the peer's entry in budget_'s table, or none
    uint64_t bytes_ = 0;
  };

  // A budget of limit bytes (at least one); setting names the setting that sets it, for the log.
  // trim_after: the bytes charged since the last trim after which the end of the calls in flight
  // gives free memory back. share: what one call, and the calls of one peer together, may hold
  // (at least one byte, at most the limit); share_setting names its setting.
  MemoryBudget(uint64_t limit, std::string setting, uint64_t trim_after = kTrimAfter,
               uint64_t share = UINT64_MAX, std::string share_setting = {});
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // An empty charge on this budget. The budget must outlive it.
  Charge Open() { return Charge(this, nullptr); }
  // An empty charge made for peer (an address without its port), counted in the peer's share.
  Charge Open(std::string_view peer);

  uint64_t Limit() const { return limit_; }
  uint64_t Share() const { return share_; }
  // Bytes that the charges made for peer hold now.
  uint64_t HeldBy(std::string_view peer) const;
  // Bytes charged now.
  uint64_t InFlight() const;
  // Refusals so far, over the budget's life.
  uint64_t Refused() const;

  static constexpr uint64_t kTrimAfter = uint64_t{64} << 20;

 private:
  // What the charges of one peer hold, and the refusals of its episode.
  struct Peer {
    std::string_view name;  // the entry's key
    uint64_t held = 0;
    uint64_t charges = 0;  // open charges made for the peer
    uint64_t refused = 0;  // in the peer's episode; 0 when none runs
  };
  // Hashes a string_view and a string alike, so that lookups need no copy of the address.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };

  // own: what the charging call holds already; alone: whether a call alone in flight is taken.
  bool Take(uint64_t bytes, uint64_t own, bool alone);
  // Takes bytes when they fit, without the lock; false when they do not.
  bool Fit(uint64_t bytes, uint64_t own, bool alone);
  Outcome TryTake(uint64_t bytes, uint64_t own, Peer* peer);
  void Give(uint64_t bytes);
  // Gives bytes of peer back; closing: the charge ends, and the entry with its last one.
  void GivePeer(Peer* peer, uint64_t bytes, bool closing);

  // Constant after construction.
  const uint64_t limit_;
  const std::string setting_;
  const uint64_t trim_after_;
  const uint64_t share_;
  const std::string share_setting_;

  std::atomic<uint64_t> in_flight_{0};
  std::atomic<uint64_t> since_trim_{0};  // bytes charged since the last trim was asked for
  mutable std::mutex mu_;
  // Guarded by mu_.
  uint64_t refused_ = 0;          // over the budget's life
  uint64_t episode_refused_ = 0;  // in the episode running; 0 when none runs

  mutable std::mutex peers_mu_;
  // Guarded by peers_mu_. Only peers with an open charge; entries never move while they live.
  std::unordered_map<std::string, Peer, TextHash, std::equal_to<>> peers_;
};

// The budget of the calls in flight over every transport: MESH_CALL_MEMORY_BUDGET (and its other
// key forms), whole bytes, read at the first use; kDefaultCallMemory when unset or not a positive
// number. Its share, of one call and of one peer, is MESH_CALL_MEMORY_SHARE (and its other key
// forms) percent of it, from 1 to 100; kDefaultCallMemoryShare when unset or out of range. Made
// on first use, never destroyed.
MemoryBudget& CallMemory();
inline constexpr uint64_t kDefaultCallMemory = uint64_t{1} << 30;
inline constexpr int64_t kDefaultCallMemoryShare = 50;

// The rooms (capacities) of large strings kept between uses: a string as large as an upload's
// record, made afresh each time, is mapped anew and faulted in page by page (on a virtual machine
// the faults cost more than the copy of the bytes); one taken from here is written into memory
// that is in place already. At most limit bytes of room are kept, each room at least kMinRoom; a
// room given back when the others leave no space for it takes the place of the ones given back
// longest ago, and a room not taken again for idle is freed, so that the memory goes back to the
// system once the uploads stop. A string taken is always empty: what it held before is never seen.
//
// Thread-safe: any task may take and give back at any time; one thread of the pool's own frees the
// idle rooms. When no thread can be had, nothing is kept.
class RoomPool {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kMinRoom = size_t{1} << 20;

  // A string taken from the pool, given back when the lease ends. Movable, not copyable.
  class Lease {
   public:
    Lease() = default;
    ~Lease();
    Lease(Lease&& other) noexcept : pool_(other.pool_), text_(std::move(other.text_)) {
      other.pool_ = nullptr;
    }
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    std::string& Text() { return text_; }

   private:
    friend class RoomPool;
    Lease(RoomPool* pool, std::string text) : pool_(pool), text_(std::move(text)) {}
    RoomPool* pool_ = nullptr;
    std::string text_;
  };

  // sweeper: whether a thread of its own frees the idle rooms (else only Sweep does).
  RoomPool(uint64_t limit, std::chrono::milliseconds idle, bool sweeper = true);
  ~RoomPool();
  RoomPool(const RoomPool&) = delete;
  RoomPool& operator=(const RoomPool&) = delete;

  // An empty string with the smallest kept room of at least bytes, or a new empty one when no
  // kept room is that large or bytes is under kMinRoom. The pool must outlive the lease.
  Lease Take(size_t bytes);
  // Bytes of room kept now.
  uint64_t Kept() const;
  // Frees the rooms given back before now - idle.
  void Sweep(Clock::time_point now);

 private:
  struct Room {
    std::string text;
    Clock::time_point given;
  };
  void Give(std::string text);
  // Moves the room given back longest ago into freed. REQUIRES: mu_ held, a room kept.
  void PopOldest(std::vector<Room>& freed);
  void Run();

  // Constant after construction.
  const uint64_t limit_;
  const std::chrono::milliseconds idle_;

  mutable std::mutex mu_;
  std::condition_variable wake_;
  // Guarded by mu_.
  std::vector<Room> rooms_;  // in the order given back
  uint64_t kept_ = 0;
  bool keeping_ = false;  // whether rooms are kept at all (a limit and, when asked, a sweeper)
  bool stop_ = false;
  std::thread sweeper_;
};

// The rooms of upload records: MESH_HTTP_UPLOAD_KEEP (and its other key forms), whole MiB, read at
// the first use; kDefaultUploadKeepMiB when unset or out of range, 0 keeps nothing. Rooms idle for
// kUploadKeepIdle are freed. Made on first use, never destroyed.
RoomPool& UploadRooms();
inline constexpr int64_t kDefaultUploadKeepMiB = 256;
inline constexpr auto kUploadKeepIdle = std::chrono::seconds(10);

}  // namespace mesh::tool
