// The tunnel's event loops.
#include "mesh/boost/loops.h"

#include <algorithm>
#include <exception>

#include "mesh/boost/trace.h"

namespace mesh::boost {

namespace asio = ::boost::asio;

Loops::Loops(size_t threads) {
  if (threads == 0) threads = std::max<size_t>(1, std::thread::hardware_concurrency());
  for (size_t i = 0; i < threads; ++i) {
    auto loop = std::make_unique<Loop>();
    loop->io = std::make_unique<asio::io_context>(1);
    loop->work = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(loop->io->get_executor());
    loop->thread = std::thread([io = loop->io.get()] {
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
  for (auto& loop : loops_) {
    loop->work.reset();
    loop->io->stop();
  }
  for (auto& loop : loops_) loop->thread.join();
}

asio::io_context& Loops::Next() { return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->io; }

}  // namespace mesh::boost
