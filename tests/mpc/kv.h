// A key-value service for tests, fuzzing and benchmarks of the call core: its client proxy (with a
// reference handler of its own), its server side that publishes every operation, and the
// invoker of "mesh.kv.get", which answers an entity whose buffer is the key.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "fakes.h"
#include "mesh/mpc/invocation.h"
#include "mesh/mpc/reference.h"
#include "mesh/proxy/envelopes.h"

namespace mesh::mpc::testing {

using macro::Any;

// The content of an operation's reply, as a client proxy takes it.
template <class R>
cause::Result<R> ContentOf(const cause::Result<Any>& reply) {
  if (reply.err) return {R{}, reply.err};
  std::shared_ptr<macro::Returns> returns = ReturnsIn(reply.value);
  std::vector<Any> content = returns->GetContent(nullptr);
  const R* value = content.empty() ? nullptr : content[0].As<R>();
  if (!value) return {R{}, cause::Errorf("Cant resolve response ")};
  return {*value, {}};
}

// The client proxy of the key-value service, with a reference handler of its own. Every proxy of
// the process shares one method table, as the one proxy of an interface would: the registry of
// executions finds an operation by its method record.
class KVProxy final : public Unimplemented<didor::KV>, public macro::Interface {
 public:
  explicit KVProxy(std::shared_ptr<macro::Rtt> rtt)
      : Unimplemented<didor::KV>("mesh-mpi"),
        methods_(Methods()),
        handler_(std::make_shared<ReferenceHandler>(std::make_shared<macro::MPIAnnotation>(std::move(rtt)))) {
  }
  macro::MethodTable GetMethods() const override { return methods_; }
  didor::Outcome<std::shared_ptr<types::Entity>> Get(const macro::ContextPtr& ctx,
                                                     const std::string& key) const override {
    return ContentOf<std::shared_ptr<types::Entity>>(
        handler_->Call(ctx, Any(), *methods_.at("Get"), {Any::Of(key)}));
  }
  didor::Outcome<types::Strings> Keys(const macro::ContextPtr& ctx,
                                      const std::string& pattern) const override {
    return ContentOf<types::Strings>(handler_->Call(ctx, Any(), *methods_.at("Keys"), {Any::Of(pattern)}));
  }

 private:
  static const macro::MethodTable& Methods() {
    static const macro::MethodTable* table = new macro::MethodTable(proxy::MakeMethods<didor::KV>());
    return *table;
  }
  const macro::MethodTable& methods_;
  std::shared_ptr<ReferenceHandler> handler_;
};

// The server side of the key-value service: it publishes every operation of the interface.
class KVService final : public Unimplemented<didor::KV>, public macro::MPS {
 public:
  KVService() : Unimplemented<didor::KV>("mesh-spi") {}
  std::shared_ptr<macro::Stt> Stt() const override {
    auto stt = std::make_shared<macro::Stt>();
    stt->Name = "mesh-mps";
    return stt;
  }
};

// The operation "mesh.kv.get": an entity whose buffer is the key, or the failure set.
class GetInvoker final : public Invoker, public macro::SPI {
 public:
  std::shared_ptr<macro::Att> Att() const override {
    auto att = std::make_shared<macro::Att>();
    att->Name = "mesh.kv.get";
    return att;
  }
  cause::Result<Any> Invoke(const macro::ContextPtr& ctx, const Invocation& invocation) const override {
    if (fail) return {Any(), fail};
    std::vector<Any> args = invocation.GetArguments(ctx);
    const std::string* key = args.empty() ? nullptr : args[0].As<std::string>();
    auto entity = std::make_shared<types::Entity>(types::Entity::AsEmpty());
    entity->Schema = "echo";
    if (key) entity->Buffer = *key;
    return {Any::Of(entity), {}};
  }
  cause::Error fail;
};

}  // namespace mesh::mpc::testing
