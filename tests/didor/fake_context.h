// Test helper: a call context that holds plain fields. RewriteContext takes the other's non-empty
// ids, URN and attachments, as the call core's context does.
#pragma once

#include "mesh/didor/context.h"
#include "mesh/macro/plain_context.h"

namespace mesh::didor {

// It ends with its parent (the background: never), like a call context on a plain parent.
class FakeContext : public Context {
 public:
  // Deadline, Done, Err, OnDone and Value all forward to the parent without a check, so it must
  // not be null. A test that needs a context that ends puts a parent that ends here.
  macro::ContextPtr parent = macro::PlainContext::Background();
  std::string trace_id, span_id, urn;
  int64_t timestamp = 0, run_mode = Routine;
  std::map<std::string, std::string> attachments;
  std::map<std::string, macro::Any> attributes;
  std::shared_ptr<types::Location> consumer = std::make_shared<types::Location>();
  Deque principals;

  std::string GetSpanId() const override { return span_id; }
  int64_t GetTimestamp() const override { return timestamp; }
  std::string GetTraceId() const override { return trace_id; }
  std::optional<std::chrono::system_clock::time_point> Deadline() const override {
    return parent->Deadline();
  }
  std::shared_future<void> Done() const override { return parent->Done(); }
  cause::Error Err() const override { return parent->Err(); }
  macro::DoneCallback OnDone(macro::EndCallback fn) const override { return parent->OnDone(std::move(fn)); }
  // Reading a name that is absent adds it with an empty value, so a lookup can grow the map that
  // GetAttachments hands out.
  std::string GetAttachment(const std::string& name) override { return attachments[name]; }
  std::map<std::string, std::string>& GetAttachments() override { return attachments; }
  // An absent attribute yields the key's own default and, unlike an attachment lookup, leaves the
  // map as it was.
  macro::Any GetAttribute(const Key& key) override {
    auto it = attributes.find(key.Name);
    return it == attributes.end() ? key.Dft() : it->second;
  }
  std::map<std::string, macro::Any>& GetAttributes() override { return attributes; }
  std::shared_ptr<types::Location> GetConsumer(const macro::ContextPtr&) override { return consumer; }
  Deque& GetPrincipals() override { return principals; }
  // Provider and consumer are one shared object, so a change made through either shows in both.
  std::shared_ptr<types::Location> GetProvider(const macro::ContextPtr&) override { return consumer; }
  int64_t GetRunMode() const override { return run_mode; }
  std::string GetUrn() const override { return urn; }
  std::shared_ptr<Context> Resume(const macro::ContextPtr&) override { return nullptr; }
  void RewriteContext(const Context& other) override {
    // GetAttachments is not a const method, hence the cast; the other context is only read here.
    auto& o = const_cast<Context&>(other);
    if (!o.GetTraceId().empty()) trace_id = o.GetTraceId();
    if (!o.GetSpanId().empty()) span_id = o.GetSpanId();
    if (!o.GetUrn().empty()) urn = o.GetUrn();
    for (const auto& [k, v] : o.GetAttachments()) {
      // An empty value never wipes one held here, and names that only this context has stay.
      // Timestamp, run mode, attributes and principals are not taken over.
      if (!v.empty()) attachments[k] = v;
    }
  }
  void RewriteURN(const std::string& u) override {
    urn = u;
    // The URN is kept twice, so code that reads the attachment sees the same value as GetUrn.
    attachments["mesh-urn"] = u;
  }
  void SetAttribute(const Key& key, macro::Any value) override { attributes[key.Name] = std::move(value); }
  macro::Any Value(const macro::Any& key) const override { return parent->Value(key); }
  // The duration is ignored and the returned function does nothing, so Deadline still answers with
  // the parent's.
  std::function<void()> WithTimeout(std::chrono::nanoseconds) override {
    return [] {};
  }
};

}  // namespace mesh::didor
