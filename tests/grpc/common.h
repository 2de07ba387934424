// What the gRPC transport's tests share: the registrations, URNs and the peer's command line.
#pragma once

#include <mutex>
#include <string>

#include "mesh/codec/register.h"
#include "mesh/grpc/register.h"
#include "mesh/macro/plain_context.h"
#include "mesh/mpc/register.h"
#include "mesh/types/urn.h"

namespace mesh::grpc::testing {

// The codecs, the call core and the transport, registered once for the test process.
inline void Registered() {
  static std::once_flag once;
  std::call_once(once, [] {
    codec::RegisterCodecs();
    mpc::RegisterCallCore();
    RegisterGrpc();
  });
}

// The URN text of "mesh.sequence.next" on a node, with the codec code given.
inline std::string UrnWith(std::string_view codec_code) {
  types::URN urn;
  urn.Name = "mesh.sequence.next";
  urn.NodeId = "LX0000000000000";
  urn.Flag = types::FromURNFlag(macro::PlainContext::Background(),
                                "0001" + std::string(codec_code) + std::string(31, '0'));
  return urn.String();
}

#ifdef MESH_GRPC_PEER
// The python3-grpcio peer script.
inline const char* kPeer = MESH_GRPC_PEER;
#endif

}  // namespace mesh::grpc::testing
