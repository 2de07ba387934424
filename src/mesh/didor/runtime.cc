// The system's task starter and the bindings of the built-in periodic events.
#include "mesh/didor/runtime.h"

#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "mesh/log/log.h"

namespace mesh::didor {

void MeshRuntime::Submit(const std::function<void()>& routine) const {
  // Try logs what escapes the routine (its reason and the stack).
  std::thread([routine] { static_cast<void>(log::Try(nullptr, routine)); }).detach();
}

namespace {

// Whether a hook has been stopped since its last start; its mutex is held while it starts or stops.
struct HookState {
  std::mutex mu;
  bool stopped = false;  // guarded by mu
};

// The state of hook, made on its first start or stop. A hook gone since keeps no state: a new hook
// at its address starts afresh.
std::shared_ptr<HookState> StateOf(const std::shared_ptr<const RuntimeHook>& hook) {
  struct Entry {
    std::weak_ptr<const RuntimeHook> hook;
    std::shared_ptr<HookState> state;
  };
  static std::mutex mu;
  static auto* const states = new std::map<const RuntimeHook*, Entry>();  // guarded by mu
  std::lock_guard lock(mu);
  std::erase_if(*states, [](const auto& entry) { return entry.second.hook.expired(); });
  Entry& entry = (*states)[hook.get()];
  if (!entry.state) entry = {hook, std::make_shared<HookState>()};
  return entry.state;
}

}  // namespace

cause::Error StartHook(const std::shared_ptr<const RuntimeHook>& hook, const macro::ContextPtr& ctx,
                       const std::shared_ptr<Runtime>& runtime) {
  const std::shared_ptr<HookState> state = StateOf(hook);
  std::lock_guard lock(state->mu);
  state->stopped = false;
  return hook->Start(ctx, runtime);
}

cause::Error StopHook(const std::shared_ptr<const RuntimeHook>& hook, const macro::ContextPtr& ctx,
                      const std::shared_ptr<Runtime>& runtime) {
  const std::shared_ptr<HookState> state = StateOf(hook);
  std::lock_guard lock(state->mu);
  if (std::exchange(state->stopped, true)) return {};
  return hook->Stop(ctx, runtime);
}

const macro::Btt& MetadataRegisterEvent() { return macro::MetadataRegistrationEvent(); }

const macro::Btt& SystemClock() { return macro::SystemClockEvent(); }

}  // namespace mesh::didor
