// The log writer thread: whole writes handed over in batches, so that a caller makes no system
// call of its own for them.
//
// Callers copy whole writes into one buffer; one writer thread takes everything pushed so far in
// one batch (swapping the buffer for an empty one) and hands it to the deliver function, which
// writes each sink once for the batch. After a batch the writer waits 10 ms for more before
// it sleeps: only the first write after a quiet spell, or one that fills half the buffer, wakes it.
// Writes keep the order in which they were pushed. Nothing is dropped: while the pending writes hold the
// bound's bytes, a push waits until the writer has taken them (a single write larger than the bound goes
// alone). So at most twice the bound is held: the batch being written and the one filling.
//
// Flush delivers everything pushed before it on the calling thread, without waiting for the
// writer thread; after FlushForExit every push is delivered on its caller's thread.
//
// Thread-safe: every operation may be called from any thread. Batches reach the deliver function
// one at a time, in order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace mesh::log {

class BatchWriter {
 public:
  // Writes one after the other in one buffer, which keeps its room from batch to batch.
  class Batch {
   public:
    size_t size() const { return ends_.size(); }
    size_t bytes() const { return bytes_.size(); }
    std::string_view operator[](size_t i) const {
      const size_t begin = i == 0 ? 0 : ends_[i - 1];
      return std::string_view(bytes_).substr(begin, ends_[i] - begin);
    }
    // Whether a failure to write write i is reported (the deliver function's business).
    bool report(size_t i) const { return report_[i]; }
    void Append(std::string_view bytes, bool report);
    void Clear(size_t keep);  // empties it, keeping at most keep bytes of room

   private:
    std::string bytes_;
    std::vector<size_t> ends_;
    std::vector<bool> report_;
  };
  using Deliver = std::function<void(const Batch&)>;

  // hold (tests): no writer thread, so writes wait for a flush (or block once the bound is full).
  BatchWriter(size_t bound, Deliver deliver, bool hold = false);
  // Delivers what is pending and stops the writer thread.
  ~BatchWriter();
  BatchWriter(const BatchWriter&) = delete;
  BatchWriter& operator=(const BatchWriter&) = delete;

  // Queues one write; waits while the pending writes hold the bound.
  void Push(std::string_view bytes, bool report);
  // On return every write pushed before the call has been delivered.
  void Flush();
  // Flush, and deliver every later write on its caller's thread: the process is ending.
  void FlushForExit();

  // Around a fork of the process: Prepare before it, Parent in the parent after it, Child in the
  // child, which has no writer thread. The child leaves the parent's pending writes to the parent
  // and writes its own lines on their callers' threads.
  void PrepareFork();
  void ParentAfterFork();
  void ChildAfterFork();

 private:
  void Run();
  // Takes the pending writes and delivers them. REQUIRES: deliver_mu_ held, mu_ not.
  void DeliverPendingLocked();

  // Constant after construction.
  const size_t bound_;
  const Deliver deliver_;

  // Held while a batch is taken and delivered, so batches reach deliver_ in order.
  std::mutex deliver_mu_;
  Batch spare_;  // protected by deliver_mu_: the last batch, emptied, for its room

  // State protected by mu_.
  std::mutex mu_;
  std::condition_variable work_cv_;  // the writer: something is pending, or stop
  std::condition_variable room_cv_;  // pushers: the pending writes were taken
  Batch pending_;
  bool stop_ = false;
  bool direct_ = false;
  bool sleeping_ = false;  // the writer waits without a time limit: a push must wake it

  std::thread thread_;
};

}  // namespace mesh::log
