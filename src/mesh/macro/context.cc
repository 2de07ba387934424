// The context handle: the reasons a context ends and the registration of end callbacks.
#include "mesh/macro/context.h"

#include <utility>

#include "mesh/macro/plain_context.h"

namespace mesh::macro {

const cause::Error& Canceled() {
  static const cause::Error* const err = new cause::Error(cause::Error::Plain("context canceled"));
  return *err;
}

const cause::Error& DeadlineExceeded() {
  static const cause::Error* const err = new cause::Error(cause::Error::Plain("context deadline exceeded"));
  return *err;
}

// Zeroing the source's id makes its destructor a no-op, so the registration keeps one owner.
DoneCallback::DoneCallback(DoneCallback&& other) noexcept
    : signal_(std::move(other.signal_)), id_(std::exchange(other.id_, 0)) {}

DoneCallback& DoneCallback::operator=(DoneCallback&& other) noexcept {
  if (this != &other) {
    // Must precede the overwrite: once signal_ and id_ are replaced, this handle could no longer
    // remove the old callback.
    Unregister();
    signal_ = std::move(other.signal_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

bool DoneCallback::Unregister() {
  // Taking the id first makes a repeated call return false.
  uint64_t id = std::exchange(id_, 0);
  if (id == 0) return false;
  // The local handle keeps the signal alive through the call; an expired signal gives false.
  std::shared_ptr<EndSignal> signal = signal_.lock();
  signal_.reset();
  return signal ? signal->Unregister(id) : false;
}

}  // namespace mesh::macro
