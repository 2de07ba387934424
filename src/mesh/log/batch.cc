// The log writer thread.
#include "mesh/log/batch.h"

#include <new>
#include <utility>

namespace mesh::log {
namespace {

// How long the writer waits for more lines after a batch before it sleeps until woken.
constexpr std::chrono::milliseconds kLinger(10);

}  // namespace

void BatchWriter::Batch::Append(std::string_view bytes, bool report) {
  bytes_ += bytes;
  ends_.push_back(bytes_.size());
  report_.push_back(report);
}

void BatchWriter::Batch::Clear(size_t keep) {
  if (bytes_.capacity() > keep) {
    std::string().swap(bytes_);  // a write larger than the bound does not hold its room for ever
  } else {
    bytes_.clear();
  }
  ends_.clear();
  report_.clear();
}

BatchWriter::BatchWriter(size_t bound, Deliver deliver, bool hold)
    : bound_(bound == 0 ? 1 : bound), deliver_(std::move(deliver)) {
  if (!hold) thread_ = std::thread([this] { Run(); });
}

BatchWriter::~BatchWriter() {
  {
    std::lock_guard l(mu_);
    stop_ = true;
  }
  work_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  Flush();
}

void BatchWriter::Push(std::string_view bytes, bool report) {
  bool direct = false;
  {
    std::unique_lock l(mu_);
    // A write that does not fit waits for the writer to take what is pending; one larger than the
    // bound goes once nothing else is.
    auto fits = [&] { return direct_ || pending_.size() == 0 || pending_.bytes() + bytes.size() <= bound_; };
    if (!fits()) {
      work_cv_.notify_one();
      room_cv_.wait(l, fits);
    }
    direct = direct_;
    const size_t before = pending_.bytes();
    pending_.Append(bytes, report);
    // A lingering writer comes back by itself; only a sleeping one, or half a bound pending, needs a
    // wake-up (a system call on this thread).
    const size_t half = bound_ / 2;
    if (!direct && (sleeping_ || (before < half && pending_.bytes() >= half))) work_cv_.notify_one();
  }
  if (direct) Flush();
}

void BatchWriter::Flush() {
  std::lock_guard d(deliver_mu_);
  DeliverPendingLocked();
}

void BatchWriter::FlushForExit() {
  std::lock_guard d(deliver_mu_);
  {
    std::lock_guard l(mu_);
    direct_ = true;
  }
  room_cv_.notify_all();
  DeliverPendingLocked();
}

void BatchWriter::DeliverPendingLocked() {
  Batch batch = std::move(spare_);  // its room serves the next pending writes
  {
    std::lock_guard l(mu_);
    if (pending_.size() == 0) {
      spare_ = std::move(batch);
      return;
    }
    std::swap(batch, pending_);
  }
  room_cv_.notify_all();
  try {
    deliver_(batch);
  } catch (...) {
    // The deliver function reports its own failures; a throw must not stop the writer.
  }
  batch.Clear(2 * bound_);
  spare_ = std::move(batch);
}

void BatchWriter::Run() {
  auto ready = [&] { return stop_ || pending_.size() > 0; };
  for (;;) {
    {
      std::unique_lock l(mu_);
      if (!ready()) {
        // Lines come in bursts: the writer lingers before it sleeps, so that the next lines need
        // no wake-up from their callers.
        work_cv_.wait_for(l, kLinger, ready);
        if (!ready()) {
          sleeping_ = true;
          work_cv_.wait(l, ready);
          sleeping_ = false;
        }
      }
      if (stop_) return;  // the destructor delivers the rest
    }
    std::lock_guard d(deliver_mu_);
    DeliverPendingLocked();
  }
}

void BatchWriter::PrepareFork() {
  deliver_mu_.lock();
  mu_.lock();
}

void BatchWriter::ParentAfterFork() {
  mu_.unlock();
  deliver_mu_.unlock();
}

void BatchWriter::ChildAfterFork() {
  pending_.Clear(0);
  direct_ = true;
  // The writer thread does not exist here: its handle is left alone and never joined.
  new (&thread_) std::thread();
  mu_.unlock();
  deliver_mu_.unlock();
}

}  // namespace mesh::log
