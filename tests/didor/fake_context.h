// Test helper: a call context that holds plain fields.
#pragma once

#include <future>

#include "mesh/didor/context.h"

namespace mesh::didor {

class FakeContext final : public Context {
 public:
  std::string trace_id, span_id, urn;
  int64_t timestamp = 0, run_mode = Routine;
  std::map<std::string, std::string> attachments;
  std::map<std::string, macro::Any> attributes;
  std::shared_ptr<types::Location> consumer = std::make_shared<types::Location>();
  Deque principals;

  std::string GetSpanId() const override { return span_id; }
  int64_t GetTimestamp() const override { return timestamp; }
  std::string GetTraceId() const override { return trace_id; }
  std::optional<std::chrono::system_clock::time_point> Deadline() const override { return std::nullopt; }
  std::shared_future<void> Done() const override { return {}; }
  cause::Error Err() const override { return {}; }
  std::string GetAttachment(const std::string& name) override { return attachments[name]; }
  std::map<std::string, std::string>& GetAttachments() override { return attachments; }
  macro::Any GetAttribute(const Key& key) override {
    auto it = attributes.find(key.Name);
    return it == attributes.end() ? key.Dft() : it->second;
  }
  std::map<std::string, macro::Any>& GetAttributes() override { return attributes; }
  std::shared_ptr<types::Location> GetConsumer(const macro::ContextPtr&) override { return consumer; }
  Deque& GetPrincipals() override { return principals; }
  std::shared_ptr<types::Location> GetProvider(const macro::ContextPtr&) override { return consumer; }
  int64_t GetRunMode() const override { return run_mode; }
  std::string GetUrn() const override { return urn; }
  ContextPtr Resume(const macro::ContextPtr&) override { return nullptr; }
  void RewriteContext(const ContextPtr&) override {}
  void RewriteURN(const std::string& u) override { urn = u; }
  void SetAttribute(const Key& key, macro::Any value) override { attributes[key.Name] = std::move(value); }
  macro::Any Value(const macro::Any&) const override { return {}; }
  std::function<void()> WithTimeout(std::chrono::nanoseconds) override { return [] {}; }
};

}  // namespace mesh::didor
