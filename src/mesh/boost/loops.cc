// The tunnel's event loops.
#include "mesh/boost/loops.h"

#include <algorithm>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <chrono>
#include <exception>
#include <unordered_map>

#include "mesh/boost/trace.h"
#include "mesh/tool/memory.h"
#include "mesh/tool/pool.h"

namespace mesh::boost {

namespace asio = ::boost::asio;

namespace {

// How long a loop stays without connections before it gives free memory back.
constexpr std::chrono::seconds kQuiet{1};

// What a loop keeps alive. Used on the loop's thread only; emptied when the loop shuts down.
class LoopObjects final : public asio::execution_context::service {
 public:
  // Asio finds a service by the address of its id, so this one static member gives each loop a
  // single LoopObjects, made by the first Keep or Drop on it.
  static inline asio::execution_context::id id;
  explicit LoopObjects(asio::execution_context& context) : asio::execution_context::service(context) {}
  std::unordered_map<const void*, std::shared_ptr<void>> objects;

 private:
  void shutdown() override {
    // Destroying an object can run code that calls Drop. With the map moved out first, that Drop
    // works on objects and not on the map that is being cleared.
    auto doomed = std::move(objects);
    doomed.clear();
  }
};

}  // namespace

void Keep(asio::execution_context& loop, std::shared_ptr<void> object) {
  // Read before the move below: the order of evaluating arguments is not fixed, and a moved-from
  // pointer would give a null key.
  const void* key = object.get();
  asio::use_service<LoopObjects>(loop).objects.emplace(key, std::move(object));
}

void Drop(asio::execution_context& loop, const void* object) {
  asio::use_service<LoopObjects>(loop).objects.erase(object);
}

Leave::~Leave() {
  // The timer that Left may start fires in a later handler of this same loop, so Drop has released
  // the object by then.
  loops_.Left(index_);
  Drop(asio::query(executor_, asio::execution::context), object_);
}

Loops::Loops(size_t threads) {
  if (threads == 0) threads = tool::Processors();
  for (size_t i = 0; i < threads; ++i) {
    auto loop = std::make_unique<Loop>();
    loop->io = std::make_unique<asio::io_context>(1);
    // Without this guard run() would return as soon as the loop had nothing to do, and its thread
    // would end.
    loop->work = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
        loop->io->get_executor());
    loop->quiet = std::make_unique<asio::steady_timer>(*loop->io);
    loop->thread = std::thread([io = loop->io.get()] {
      // An exception from a handler leaves run() but does not stop the io_context, so calling
      // run() again goes on with the remaining handlers. A normal return means the loop was
      // stopped.
      for (;;) {
        try {
          io->run();
          return;
        } catch (const std::exception& e) {
          Logf(nullptr, log::Level::kError, "%s", e.what());
        } catch (...) {
          Logf(nullptr, log::Level::kError, "%s", "unknown exception in a tunnel loop");
        }
      }
    });
    loops_.push_back(std::move(loop));
  }
}

Loops::~Loops() {
  // Every loop is told to stop before any is joined, so they wind down side by side. The
  // io_contexts, and the objects kept on them, go only after all threads have ended.
  for (auto& loop : loops_) {
    loop->work.reset();
    loop->io->stop();
  }
  for (auto& loop : loops_) loop->thread.join();
}

void Loops::Left(size_t i) {
  Loop& loop = *loops_[i];
  if (loop.connections.fetch_sub(1, std::memory_order_relaxed) != 1) return;
  // Setting the expiry cancels a pending wait, whose handler then gets an error and returns. Took
  // leaves the timer alone, hence the handler's second look at the count: last one out at 0 s, a
  // new one at 0.5 s, and the handler at 1 s does nothing.
  loop.quiet->expires_after(kQuiet);
  loop.quiet->async_wait([&loop](const ::boost::system::error_code& ec) {
    // Still no connection: what the connections used is free, and goes back to the system.
    if (ec || loop.connections.load(std::memory_order_relaxed) != 0) return;
    loop.records_freed.fetch_add(FreeSocketRecords(*loop.io), std::memory_order_relaxed);
    tool::GiveBackMemory();
  });
}

size_t Loops::NextIndex() { return next_.fetch_add(1, std::memory_order_relaxed) % loops_.size(); }

size_t Loops::LeastBusy() {
  const size_t start = NextIndex();
  size_t best = start;
  int64_t fewest = loops_[start]->connections.load(std::memory_order_relaxed);
  for (size_t k = 1; k < loops_.size(); ++k) {
    const size_t i = (start + k) % loops_.size();
    const int64_t n = loops_[i]->connections.load(std::memory_order_relaxed);
    // Strictly fewer, so a tie stays with the loop met first from start: counts 2, 1, 1 give loop
    // 1 from start 0 but loop 2 from start 2.
    if (n < fewest) best = i, fewest = n;
  }
  return best;
}

std::shared_ptr<Loops> TunnelLoops() {
  static std::shared_ptr<Loops>* const loops = new std::shared_ptr<Loops>(std::make_shared<Loops>());
  return *loops;
}

}  // namespace mesh::boost
