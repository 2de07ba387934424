// Registration of every provider of the system, in one fixed order.
#include "mesh/sidecar/register.h"

#include "mesh/codec/register.h"
#include "mesh/crypt/register.h"
#include "mesh/didor/register.h"
#include "mesh/grpc/register.h"
#include "mesh/http/register.h"
#include "mesh/mpc/register.h"
#include "mesh/proxy/register.h"
#include "mesh/sidecar/runtime.h"
#include "mesh/sidecar/service.h"
#include "mesh/sql/sql.h"
#include "mesh/system/register.h"

namespace mesh::sidecar {

void RegisterAll() {
  // Dependencies first; inside each component, the order that fixes its defaults.
  codec::RegisterCodecs();
  crypt::RegisterCryptors();
  sql::RegisterSqlite();
  didor::RegisterModel();
  mpc::RegisterCallCore();
  grpc::RegisterGrpc();
  // The local system services after the call core (its own "mesh-spi" hooks stay first) and
  // before the client proxies, so that each local provider is its interface's default.
  system::RegisterSystem();
  http::RegisterHttp();
  // The client proxies after the local providers of their interfaces, so that those keep their
  // defaults (Cryptor: "RSA2"), and before the server sides that stand behind them.
  proxy::RegisterProxies();
  system::RegisterServerSides();
  // The sidecar's own service (proxy, server side, implementation, the register listener), then
  // the daemon: the bootstrap's runtime-aware component, the gateway hook "sidecar" and its
  // runtime-aware component.
  RegisterSidecarService();
  RegisterDaemon();
}

}  // namespace mesh::sidecar
