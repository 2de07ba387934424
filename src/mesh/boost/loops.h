// The tunnel's event loops: one Boost.Asio io_context per thread.
//
// Every tunnelled connection lives on one loop: its sockets, its TLS state and every callback of
// its pipe, so a connection needs no lock and holds no thread while it waits. New connections are
// spread over the loops in turn. The gateway and the outbound listeners share one set of loops.
// A loop owns the connections that run on it (`Keep`, `Drop`): a connection whose callbacks point
// at it stays alive until it drops itself, and the loops' end frees whatever is still running.
// A loop whose last connection has ended and that stays without one for a second frees the
// reactor's records of the sockets it has closed (see FreeSocketRecords) and gives the memory that
// the allocator holds free back to the system, so that a burst of connections does not leave the
// process at its peak size.
//
// Thread-safe: Next, At, Size, Connections, RecordsFreedForTesting and Took may be called from any thread;
// Keep, Drop and Left only on the loop's own thread. The destructor stops every loop and joins its thread; it
// must not run on one of them.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace mesh::boost {

// Holds object until Drop, or until the loop ends. REQUIRES: called on loop's thread.
void Keep(::boost::asio::execution_context& loop, std::shared_ptr<void> object);
// Releases what Keep holds for object; it may be destroyed at once, so the caller keeps a
// reference of its own while it still runs.
void Drop(::boost::asio::execution_context& loop, const void* object);

// Frees the records that the reactor of io keeps of its closed sockets, and returns how many.
// Asio keeps them for the sockets to come and frees none until the io_context ends; those made in
// a burst of connections lie between the connections' blocks, each holding its page of the heap,
// so that the heap could not give those pages back once the connections are gone. Sockets opened
// later get new records. REQUIRES: called in a handler on io's thread, the one thread that runs io
// (an event that epoll reported for a socket closed since is then handled already), and no socket
// that Asio opened itself was closed while another process held a copy of its descriptor (epoll
// would go on reporting it; a socket taken in by descriptor, as every tunnel's is, is removed
// from epoll before it closes).
size_t FreeSocketRecords(::boost::asio::io_context& io);

class Loops;

// At its end (also when an exception passes): a connection that ran on loop index of loops has
// left it (Left) and is dropped there (Drop), its sockets closing with it.
class Leave {
 public:
  Leave(Loops& loops, size_t index, const ::boost::asio::any_io_executor& executor, const void* object)
      : loops_(loops), index_(index), executor_(executor), object_(object) {}
  ~Leave();
  Leave(const Leave&) = delete;
  Leave& operator=(const Leave&) = delete;

 private:
  Loops& loops_;
  const size_t index_;
  const ::boost::asio::any_io_executor& executor_;
  const void* const object_;
};

class Loops {
 public:
  // threads loops, each run by a thread of its own; 0 means one per processor.
  explicit Loops(size_t threads = 0);
  ~Loops();
  Loops(const Loops&) = delete;
  Loops& operator=(const Loops&) = delete;

  // The loop for the next new connection, in turn.
  ::boost::asio::io_context& Next() { return At(NextIndex()); }
  // The same as an index for At.
  size_t NextIndex();
  // The index of the loop with the fewest connections (see Took and Left); among equals, in turn.
  size_t LeastBusy();
  // A connection began on loop i, or ended there (Left runs on loop i).
  void Took(size_t i) { loops_[i]->connections.fetch_add(1, std::memory_order_relaxed); }
  void Left(size_t i);
  // The connections on loop i now.
  int64_t Connections(size_t i) const { return loops_[i]->connections.load(std::memory_order_relaxed); }
  ::boost::asio::io_context& At(size_t i) { return *loops_[i]->io; }
  size_t Size() const { return loops_.size(); }
  // The reactor records that loop i has freed while idle, over its life.
  uint64_t RecordsFreedForTesting(size_t i) const {
    return loops_[i]->records_freed.load(std::memory_order_relaxed);
  }

 private:
  struct Loop {
    std::unique_ptr<::boost::asio::io_context> io;
    std::unique_ptr<::boost::asio::executor_work_guard<::boost::asio::io_context::executor_type>> work;
    std::thread thread;
    std::atomic<int64_t> connections{0};
    std::atomic<uint64_t> records_freed{0};
    std::unique_ptr<::boost::asio::steady_timer> quiet;  // runs while the loop has no connection
  };
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<size_t> next_{0};
};

// The process-wide loops of the tunnel, one per processor, which the gateway and the outbound
// listeners share: made at the first use (never during registration), never destroyed.
std::shared_ptr<Loops> TunnelLoops();

}  // namespace mesh::boost
