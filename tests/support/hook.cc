// A runtime hook that notes its calls, and the journal it notes them in.
#include "hook.h"

namespace mesh::support {

// Collects the events of several hooks in one list, in the order in which Add gets the lock, so
// that a test can compare the order across hooks. A hook writes its event before it returns its
// set error, so a failing Start or Stop is listed too.
void Journal::Add(std::string event) {
  std::lock_guard lock(mu_);
  events_.push_back(std::move(event));
}

std::vector<std::string> Journal::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::shared_ptr<macro::Att> FakeHook::Att() const {
  auto att = std::make_shared<macro::Att>();
  att->Name = name_;
  return att;
}

cause::Error FakeHook::Start(const macro::ContextPtr&, const std::shared_ptr<didor::Runtime>& runtime) const {
  if (journal_) journal_->Add("start " + name_ + (runtime ? "" : " without runtime"));
  return start_error;
}

cause::Error FakeHook::Stop(const macro::ContextPtr& ctx,
                            const std::shared_ptr<didor::Runtime>& runtime) const {
  if (journal_) journal_->Add("stop " + name_);
  {
    std::lock_guard lock(mu);
    stopped_with_ctx = ctx;
    stopped_with_runtime = runtime;
  }
  // Raised after the context and runtime are stored, so a test that sees the new count finds them
  // in place.
  ++stops;
  return stop_error;
}

cause::Error FakeHook::Refresh(const macro::ContextPtr&, const std::shared_ptr<didor::Runtime>&) const {
  if (journal_) journal_->Add("refresh " + name_);
  return {};
}

}  // namespace mesh::support
