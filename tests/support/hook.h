// A runtime hook for the tests of what starts and stops the hooks (the daemon, the runtime, the
// "mesh-sys" hook's shutdown callback), and the journal that several fakes note their calls in.
//
// FakeHook, named name, notes "start <name>" (" without runtime" added when it is given none),
// "stop <name>" and "refresh <name>" in its journal when it has one. Start gives start_error and
// Stop stop_error; Stop also counts its calls and keeps the context and the runtime of the last.
//
// Thread-safe: the journal takes its own lock; Stop keeps what it was given under mu (a test reads
// it once the stop is over). start_error and stop_error are set before the hook is used.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mesh/didor/runtime.h"
#include "mesh/macro/registry.h"

namespace mesh::support {

// What the fakes were asked, in order, by every fake sharing it.
class Journal {
 public:
  void Add(std::string event);
  std::vector<std::string> Events() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> events_;  // guarded by mu_
};

class FakeHook final : public didor::RuntimeHook, public macro::SPI {
 public:
  FakeHook(std::string name, std::shared_ptr<Journal> journal)
      : name_(std::move(name)), journal_(std::move(journal)) {}
  // A hook without a journal whose Stop gives stop.
  FakeHook(std::string name, cause::Error stop) : stop_error(std::move(stop)), name_(std::move(name)) {}

  std::shared_ptr<macro::Att> Att() const override;
  cause::Error Start(const macro::ContextPtr&, const std::shared_ptr<didor::Runtime>& runtime) const override;
  cause::Error Stop(const macro::ContextPtr& ctx,
                    const std::shared_ptr<didor::Runtime>& runtime) const override;
  cause::Error Refresh(const macro::ContextPtr&, const std::shared_ptr<didor::Runtime>&) const override;

  cause::Error start_error;
  cause::Error stop_error;

  mutable std::atomic<int> stops{0};
  mutable std::mutex mu;
  mutable macro::ContextPtr stopped_with_ctx;                    // guarded by mu
  mutable std::shared_ptr<didor::Runtime> stopped_with_runtime;  // guarded by mu

 private:
  // Constant after construction.
  const std::string name_;
  const std::shared_ptr<Journal> journal_;  // may be null
};

}  // namespace mesh::support
