// Method records, the envelopes of remote operations, and the callers that perform calls.
//
// A Method describes one remote operation: its interface, name, annotations and four factories of
// its parameters and returns envelopes. Every client proxy keeps one Method per operation and hands
// it, as an Inspector, to the Caller that performs the call.
//
// Thread-safe: Methods are built once and only read afterwards; each envelope belongs to one call.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "mesh/cause/error.h"
#include "mesh/dsa/hash.h"
#include "mesh/macro/annotation.h"
#include "mesh/macro/any.h"
#include "mesh/macro/context.h"
#include "mesh/macro/type.h"

namespace mesh::macro {

// A failure as it travels inside a returns envelope.
struct Cause {
  static constexpr std::string_view kTypeName = "macro.Cause";
  std::string Name;
  std::string Pos;
  std::string Text;
  Bytes Buff;

  static constexpr auto kFields =
      std::make_tuple(Field<&Cause::Name>("Name", "name", 0).Comment("Cause name"),
                      Field<&Cause::Pos>("Pos", "pos", 5).Comment("Cause position"),
                      Field<&Cause::Text>("Text", "text", 10).Comment("Cause descriptor"),
                      Field<&Cause::Buff>("Buff", "buff", 15).Comment("Cause stack"));
};

// The serial form of an error: its text as Name and Text.
std::shared_ptr<Cause> Errors(const cause::Error& err);

// The parameters envelope of one call.
class Parameters {
 public:
  static constexpr std::string_view kTypeName = "macro.Parameters";
  virtual ~Parameters() = default;
  virtual std::vector<Any> GetArguments(const ContextPtr& ctx) const = 0;
  virtual std::shared_ptr<std::map<std::string, std::string>> GetAttachments(const ContextPtr& ctx) const = 0;
  // A new empty envelope of the same kind.
  virtual std::shared_ptr<Parameters> GetKind() const = 0;
  virtual void SetArguments(const ContextPtr& ctx, const std::vector<Any>& args) = 0;
  virtual void SetAttachments(const ContextPtr& ctx,
                              std::shared_ptr<std::map<std::string, std::string>> attachments) = 0;
  // The envelope as a value that codecs can encode and decode into.
  virtual Any Value() = 0;
};

// The returns envelope of one call; a Codeable through its code and message.
class Returns : public cause::Codeable {
 public:
  static constexpr std::string_view kTypeName = "macro.Returns";
  virtual std::shared_ptr<macro::Cause> GetCause(const ContextPtr& ctx) const = 0;
  virtual std::vector<Any> GetContent(const ContextPtr& ctx) const = 0;
  virtual void SetCause(const ContextPtr& ctx, std::shared_ptr<macro::Cause> cause) = 0;
  virtual void SetCode(std::string code) = 0;
  virtual void SetContent(const ContextPtr& ctx, const std::vector<Any>& values) = 0;
  virtual void SetMessage(std::string message) = 0;
  virtual Any Value() = 0;
};

class Inspector;

// Performs a call: proxy is the client proxy, method the operation, args in declaration order.
class Caller {
 public:
  static constexpr std::string_view kTypeName = "macro.Caller";
  virtual ~Caller() = default;
  virtual cause::Result<Any> Call(const ContextPtr& ctx, const Any& proxy, const Inspector& method,
                                  const std::vector<Any>& args) const = 0;
};

// What the call core knows of one operation.
class Inspector {
 public:
  virtual ~Inspector() = default;
  virtual cause::Result<Any> Call(const ContextPtr& ctx, const Any& proxy, const Inspector& method,
                                  const std::vector<Any>& args) const = 0;
  virtual std::vector<std::shared_ptr<Binding>> GetBinding() const = 0;
  virtual dsa::AnyKey GetDeclaredKind() const = 0;
  virtual std::shared_ptr<Parameters> GetIntype() const = 0;
  virtual std::shared_ptr<MPI> GetMPI() const = 0;
  virtual std::shared_ptr<MPS> GetMPS() const = 0;
  virtual std::string GetName() const = 0;
  virtual std::shared_ptr<Returns> GetRetype() const = 0;
  virtual std::shared_ptr<SPI> GetSPI() const = 0;
  virtual std::string GetTName() const = 0;
  virtual std::shared_ptr<Parameters> NewInbound() const = 0;
  virtual std::shared_ptr<Returns> NewOutbound() const = 0;
  virtual std::string Signature() const = 0;
  virtual std::string String() const = 0;
};

// Looks the Caller named by String() of method up in the registry and hands it the call; without
// one, "No service named %s exist " (E0000000404).
cause::Result<Any> CallByName(const ContextPtr& ctx, const Any& proxy, const Inspector& method,
                              const std::vector<Any>& args);

// The description of one remote operation.
class Method final : public Inspector {
 public:
  dsa::AnyKey DeclaredKind = dsa::AnyKey::Value(0);
  std::string TName;
  std::string Name;
  std::shared_ptr<macro::MPI> MPI;
  std::shared_ptr<macro::MPS> MPS;
  std::shared_ptr<macro::SPI> SPI;
  std::vector<std::shared_ptr<macro::Binding>> Bindings;
  std::function<std::shared_ptr<Parameters>()> Intype;
  std::function<std::shared_ptr<Returns>()> Retype;
  std::function<std::shared_ptr<Parameters>()> Inbound;
  std::function<std::shared_ptr<Returns>()> Outbound;

  cause::Result<Any> Call(const ContextPtr& ctx, const Any& proxy, const Inspector& method,
                          const std::vector<Any>& args) const override {
    return CallByName(ctx, proxy, method, args);
  }
  std::vector<std::shared_ptr<macro::Binding>> GetBinding() const override { return Bindings; }
  dsa::AnyKey GetDeclaredKind() const override { return DeclaredKind; }
  std::shared_ptr<Parameters> GetIntype() const override { return Intype(); }
  std::shared_ptr<macro::MPI> GetMPI() const override { return MPI; }
  std::shared_ptr<macro::MPS> GetMPS() const override { return MPS; }
  std::string GetName() const override { return Name; }
  std::shared_ptr<Returns> GetRetype() const override { return Retype(); }
  std::shared_ptr<macro::SPI> GetSPI() const override { return SPI; }
  std::string GetTName() const override { return TName; }
  std::shared_ptr<Parameters> NewInbound() const override { return Inbound(); }
  std::shared_ptr<Returns> NewOutbound() const override { return Outbound(); }
  std::string Signature() const override { return Name; }
  // The record's identity as "0x" and hexadecimal digits; never a service name.
  std::string String() const override;
};

// A client proxy as a whole: its method table by operation name.
class Interface {
 public:
  virtual ~Interface() = default;
  virtual std::map<std::string, std::shared_ptr<Method>> GetMethods() const = 0;
};

}  // namespace mesh::macro
