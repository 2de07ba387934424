// The call context that every mesh operation receives, its typed attribute keys and its
// principal stack.
//
// macro::Context is the handle that every operation takes (macro::ContextPtr): its end (deadline,
// cancellation, end callbacks), its values and the identifiers that every layer reads (trace id,
// span id, timestamp). Context adds the rest: attachments that travel with the call, typed
// attributes that stay in the process, the run mode, the target URN, the consumer and provider
// locations and the principal stack. The call core implements it (MeshContext) on a parent such
// as macro::PlainContext; CallContext recovers it from the handle.
//
// Thread-safe: a call context belongs to one call and is used by one task at a time; it takes no
// lock. The maps and the stack it returns are live and shared with it. A Deque takes no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mesh/cause/error.h"
#include "mesh/macro/any.h"
#include "mesh/macro/context.h"
#include "mesh/types/identity.h"

namespace mesh::didor {

// A typed attribute key of the call context: the attribute's name and the default that an absent
// attribute reads as (made afresh at every read, never stored).
struct Key {
  std::string Name;
  std::function<macro::Any()> Dft;
};

// The principal stack of a call context; the end of the list is the top.
class Deque {
 public:
  // Appends the other stack's elements, in their order; the other stack is unchanged.
  void Add(const Deque& queue) { data_.insert(data_.end(), queue.data_.begin(), queue.data_.end()); }
  int64_t Len() const { return static_cast<int64_t>(data_.size()); }
  // The elements, bottom first: the stack's own list, not a copy.
  std::vector<std::shared_ptr<types::Principal>>& List() { return data_; }
  const std::vector<std::shared_ptr<types::Principal>>& List() const { return data_; }
  // The top element, left in place; null when empty.
  std::shared_ptr<types::Principal> Peek() const { return data_.empty() ? nullptr : data_.back(); }
  // Removes and gives the top element; null when empty.
  std::shared_ptr<types::Principal> Pop() {
    if (data_.empty()) return nullptr;
    std::shared_ptr<types::Principal> top = std::move(data_.back());
    data_.pop_back();
    return top;
  }
  void Push(std::shared_ptr<types::Principal> element) { data_.push_back(std::move(element)); }

 private:
  std::vector<std::shared_ptr<types::Principal>> data_;
};

// The call context. Operations in slot order after those of macro::Context (Deadline, Done, Err,
// OnDone, the identifiers and Value); none gives an error value of its own.
class Context : public macro::Context {
 public:
  // The attachment under exactly the name when not empty, else the first whose key equals the name
  // ignoring case (even when empty), else empty.
  virtual std::string GetAttachment(const std::string& name) = 0;
  // The live attachment map: call metadata that travels with the call.
  virtual std::map<std::string, std::string>& GetAttachments() = 0;
  // The attribute under the key's name, else the key's default.
  virtual macro::Any GetAttribute(const Key& key) = 0;
  // The live attribute map: values that stay in the process.
  virtual std::map<std::string, macro::Any>& GetAttributes() = 0;
  // The calling side; this process (as ctx describes it) only when the context holds none.
  virtual std::shared_ptr<types::Location> GetConsumer(const macro::ContextPtr& ctx) = 0;
  // The principal stack of the call, made empty on first use.
  virtual Deque& GetPrincipals() = 0;
  // The serving side: always this process.
  virtual std::shared_ptr<types::Location> GetProvider(const macro::ContextPtr& ctx) = 0;
  // The run-mode flags of the call (Routine when not set).
  virtual int64_t GetRunMode() const = 0;
  // The URN text of the call.
  virtual std::string GetUrn() const = 0;
  // A child context for a nested call on the given parent, with a child span id.
  virtual std::shared_ptr<Context> Resume(const macro::ContextPtr& ctx) = 0;
  // Takes over the values of another call context.
  virtual void RewriteContext(const Context& context) = 0;
  // Sets the URN and the attachment "mesh-urn".
  virtual void RewriteURN(const std::string& urn) = 0;
  virtual void SetAttribute(const Key& key, macro::Any value) = 0;
  // Gives the context a deadline after timeout; the function releases it.
  virtual std::function<void()> WithTimeout(std::chrono::nanoseconds timeout) = 0;
};

// The call context behind a context handle; null when ctx is null or not a call context.
inline std::shared_ptr<Context> CallContext(const macro::ContextPtr& ctx) {
  return std::dynamic_pointer_cast<Context>(ctx);
}

// Run-mode flags of one call (GetRunMode); a context without a run mode reports Routine.
inline constexpr int64_t Routine = 1;
inline constexpr int64_t Perform = 2;
inline constexpr int64_t Defense = 4;
inline constexpr int64_t Debug = 8;
inline constexpr int64_t LoadTest = 16;
inline constexpr int64_t Mock = 32;

}  // namespace mesh::didor
