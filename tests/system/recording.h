// Test stand-ins of the providers that the local facades forward to.
//
// Recording<I> implements every remote operation of interface I: it records the operation's name,
// the context it was handed and the addresses of its arguments, and answers with Answer (an
// error, so that a test can tell that the facade passed it back unchanged).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "mesh/cause/error.h"
#include "mesh/didor/services.h"
#include "mesh/macro/annotation.h"
#include "mesh/proxy/proxy.h"

namespace mesh::system::testing {

// What one forwarded call handed over.
struct Seen {
  std::string op;
  macro::ContextPtr ctx;
  std::vector<const void*> args;
  std::map<std::string, std::string> attachments;  // of the call context, when it is one
};

class Record {
 public:
  cause::Error Answer = cause::Errorcf(cause::NetNotWeave, "answered by %s", "the recorder");
  std::vector<Seen> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void Note(Seen seen) const {
    if (auto call = didor::CallContext(seen.ctx)) seen.attachments = call->GetAttachments();
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(seen));
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<Seen> calls_;
};

template <class R>
didor::Outcome<R> Answered(const cause::Error& err) {
  if constexpr (std::is_void_v<R>) {
    return err;
  } else {
    return {R{}, err};
  }
}

template <class I>
class Recording;

#define MESH_INTERFACE(I)                                                               \
  template <>                                                                           \
  class Recording<didor::I> final : public didor::I, public macro::SPI, public Record { \
   public:                                                                              \
    explicit Recording(std::string name = "mesh-spi") : name_(std::move(name)) {}       \
    std::shared_ptr<macro::Att> Att() const override {                                  \
      auto att = std::make_shared<macro::Att>();                                        \
      att->Name = name_;                                                                \
      return att;                                                                       \
    }                                                                                   \
                                                                                        \
   private:                                                                             \
    std::string name_;                                                                  \
                                                                                        \
   public:
#define MESH_OPERATION(I, Op, Seq, Service, Flags, R, Args)                                       \
  didor::Outcome<R> Op(const macro::ContextPtr& ctx MESH_PROXY_PARAMETERS(Args)) const override { \
    Note({#Op, ctx, {MESH_TEST_ADDRESSES(Args)}, {}});                                            \
    return Answered<R>(Answer);                                                                   \
  }
#define MESH_ARG(T, F, k) (T, F, k)
#define MESH_END(I) \
  }                 \
  ;
#define MESH_TEST_ADDRESSES(args) MESH_PROXY_END(MESH_TEST_ADDRESS_A args)
#define MESH_TEST_ADDRESS_A(T, F, k) static_cast<const void*>(&k), MESH_TEST_ADDRESS_B
#define MESH_TEST_ADDRESS_B(T, F, k) static_cast<const void*>(&k), MESH_TEST_ADDRESS_A
#define MESH_TEST_ADDRESS_A_END
#define MESH_TEST_ADDRESS_B_END
#define MESH_TABLES_SERVICE 1
#include "mesh/didor/def/interfaces.def"
#include "mesh/didor/def/undef.inc"

}  // namespace mesh::system::testing
