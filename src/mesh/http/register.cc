// Registration of the HTTP transport.
#include "mesh/http/register.h"

#include "mesh/http/aware.h"
#include "mesh/http/mime.h"
#include "mesh/http/provider.h"
#include "mesh/macro/registry.h"

namespace mesh::http {

// Puts one instance of each HTTP component in the registry under its interface; MakeRouter later
// lists the two Handler entries and routes them.
void RegisterHttp() {
  macro::Provide<mpc::Provider>(std::make_shared<HttpProvider>());
  macro::Provide<didor::RuntimeAware>(std::make_shared<RuntimeAware>());
  macro::Provide<Handler>(std::make_shared<write>());
  macro::Provide<Handler>(std::make_shared<read>());
}

}  // namespace mesh::http
