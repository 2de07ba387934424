// A sticker of the tests' own for the fuzzy endpoint.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mesh/didor/extension.h"
#include "mesh/macro/annotation.h"

namespace mesh::system::testing {

using Object = std::map<std::string, std::string>;

// Its input is a JSON object of texts; its output the input with "by" set to its name. Its input
// prototype is a new object each time, or, with by_reference set, a reference to a new object
// that it keeps (given), so that a decode fills the sticker's own object.
class ObjectSticker final : public didor::IEndpointSticker, public macro::SPI {
 public:
  explicit ObjectSticker(std::string name) : name_(std::move(name)) {}
  std::shared_ptr<macro::Att> Att() const override {
    auto att = std::make_shared<macro::Att>();
    att->Name = name_;
    return att;
  }
  macro::Any I() const override {
    if (no_input) return macro::Any();
    if (!by_reference) return macro::Any::Of(Object());
    auto object = std::make_shared<Object>();
    std::lock_guard l(mu_);
    given.push_back(object);
    return macro::Any::Of(object);
  }
  macro::Any O() const override { return macro::Any::Of(Object()); }
  std::shared_ptr<macro::Rtt> Rtt() const override {
    auto rtt = std::make_shared<macro::Rtt>();
    rtt->Name = name_;
    return rtt;
  }
  didor::Outcome<macro::Any> Stick(const macro::ContextPtr&, const macro::Any& input) const override {
    ++sticks;
    if (fail) return {macro::Any(), fail};
    const Object* object = input.As<Object>();
    if (const auto* ref = input.As<std::shared_ptr<Object>>()) {
      std::lock_guard l(mu_);
      received.push_back(*ref);
      object = ref->get();
    }
    Object out = object ? *object : Object();
    out["by"] = name_;
    return {macro::Any::Of(out), {}};
  }

  bool no_input = false;
  bool by_reference = false;
  cause::Error fail;
  mutable std::atomic<int> sticks = 0;
  // With by_reference: the objects handed out by I, and the ones Stick received.
  mutable std::vector<std::shared_ptr<Object>> given;
  mutable std::vector<std::shared_ptr<Object>> received;

 private:
  const std::string name_;
  mutable std::mutex mu_;
};

}  // namespace mesh::system::testing
