// The context handle: what every mesh operation, the logger and the tunnel receive first.
//
// A context ends once: when it is cancelled, when its deadline passes or when its parent ends.
// From then on Err says why, Done is ready and every callback registered with OnDone has run, so
// that a gRPC reactor or an Asio handler can learn of the end without a thread blocked on it. A
// context also carries values under keys and the identifiers that log lines take from it (trace
// id, span id, the start of the trace); a context that is not a call context gives empty ids.
//
// Every operation takes the context as `const ContextPtr&`. The call context (didor::Context,
// which didor::CallContext recovers from the handle) extends this interface; PlainContext
// (plain_context.h) is the plain parent: background, cancellation, deadline and text-keyed values.
// Implementations keep their end in an EndSignal (plain_context.h), which makes the handles.
//
// Thread-safe: Deadline, Done, Err, OnDone and the identifiers may be called from any thread at
// any time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mesh/cause/error.h"

namespace mesh::macro {

class Any;
class EndSignal;

// Err of a context that was cancelled: "context canceled".
const cause::Error& Canceled();
// Err of a context whose deadline passed: "context deadline exceeded".
const cause::Error& DeadlineExceeded();

// What a context calls once it has ended, with its Err. It runs on the thread that ends the
// context (the one that cancels it, the deadline timer, or the one that ends its parent), or at
// once on the registering thread when the context has already ended. It must not block or throw:
// it hands work on (posts to an executor or a strand, cancels a gRPC call) and returns.
using EndCallback = std::function<void(const cause::Error& err)>;

// The registration of one EndCallback. A gRPC reactor, for one, cancels its call when the context
// ends and lets go of the registration before it deletes itself:
//
//   on_end_ = ctx->OnDone([this](const cause::Error&) { client_context_.TryCancel(); });
//   ...
//   void OnDone(const grpc::Status& status) override { on_end_.Unregister(); delete this; }
//
// An Asio handler posts to its strand or loop from the callback instead of touching its state.
//
// The handle: ending it (Unregister, destruction, assignment) unregisters the callback. Movable, not
// copyable. The empty handle registers nothing.
class [[nodiscard]] DoneCallback {
 public:
  DoneCallback() = default;
  DoneCallback(DoneCallback&& other) noexcept;
  DoneCallback& operator=(DoneCallback&& other) noexcept;
  DoneCallback(const DoneCallback&) = delete;
  DoneCallback& operator=(const DoneCallback&) = delete;
  ~DoneCallback() { Unregister(); }

  // True when this call kept the callback from ever running. False when it has run, is running,
  // was unregistered before, or the handle is empty. When the callback is running on another
  // thread, waits until it has returned, so that after Unregister nothing of it runs any more
  // (from inside the callback itself it returns at once). REQUIRES: the caller holds no lock that
  // the callback takes.
  bool Unregister();

 private:
  friend class EndSignal;
  DoneCallback(std::weak_ptr<EndSignal> signal, uint64_t id) : signal_(std::move(signal)), id_(id) {}

  std::weak_ptr<EndSignal> signal_;
  uint64_t id_ = 0;
};

class Context {
 public:
  static constexpr std::string_view kTypeName = "mpc.Context";
  virtual ~Context() = default;

  // The moment the context ends by itself, if it has one.
  virtual std::optional<std::chrono::system_clock::time_point> Deadline() const = 0;
  // Ready once the context has ended (cancelled, or its deadline passed). For a thread that may
  // block on it; reactors and event-loop handlers use OnDone.
  virtual std::shared_future<void> Done() const = 0;
  // Why the context ended (Canceled or DeadlineExceeded, or its parent's reason); none while it
  // is live.
  virtual cause::Error Err() const = 0;
  // Registers fn to run once when the context ends; runs it at once when it has ended already
  // (the handle is then empty). A context that can never end stores nothing.
  virtual DoneCallback OnDone(EndCallback fn) const = 0;
  virtual std::string GetSpanId() const = 0;
  // Unix milliseconds of the start of the trace.
  virtual int64_t GetTimestamp() const = 0;
  virtual std::string GetTraceId() const = 0;
  // The value the context carries under key; the absent value when none.
  virtual Any Value(const Any& key) const = 0;
};

using ContextPtr = std::shared_ptr<Context>;

}  // namespace mesh::macro
