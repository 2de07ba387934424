// Registration of every provider of the system, in one fixed order.
#include "mesh/sidecar/register.h"

#include "mesh/codec/register.h"
#include "mesh/crypt/register.h"
#include "mesh/didor/register.h"
#include "mesh/grpc/register.h"
#include "mesh/mpc/register.h"

namespace mesh::sidecar {

void RegisterAll() {
  // Dependencies first; inside each component, the order that fixes its defaults.
  codec::RegisterCodecs();
  crypt::RegisterCryptors();
  didor::RegisterModel();
  mpc::RegisterCallCore();
  grpc::RegisterGrpc();
}

}  // namespace mesh::sidecar
