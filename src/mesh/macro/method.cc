// Method records and the generic call path.
#include "mesh/macro/method.h"

#include "mesh/macro/registry.h"

namespace mesh::macro {

// Pos and Buff stay empty, and the result is never null, even for an err that holds no failure.
std::shared_ptr<Cause> Errors(const cause::Error& err) {
  auto c = std::make_shared<Cause>();
  c->Name = err.Text();
  c->Text = err.Text();
  return c;
}

cause::Result<Any> CallByName(const ContextPtr& ctx, const Any& proxy, const Inspector& method,
                              const std::vector<Any>& args) {
  // For a Method this is the text of its address, so a caller is found only if registered under
  // that very object's name.
  std::string name = method.String();
  auto caller = Load<Caller>().GetAs<Caller>(name);
  if (!caller) return {Any(), cause::NotFoundErrorf("No service named %s exist ", name)};
  return caller->Call(ctx, proxy, method, args);
}

// A copy of a Method therefore has a different name.
std::string Method::String() const { return cause::Sprintf("%p", static_cast<const void*>(this)); }

}  // namespace mesh::macro
