// The remote mesh services: every interface that a component reaches over the mesh (through its
// client proxy, "mesh-mpi") or through a built-in local facade ("mesh-sys"). The sidecar's own
// service is declared with the sidecar.
//
// Each interface is an abstract class declared from its table (mesh/didor/def/); its registry key
// is its name. Every operation takes the call context first and gives its error value last.
//
// Thread-safe: every registered provider is one shared instance reached from many tasks.
#pragma once

#include "mesh/didor/declare.h"
#include "mesh/didor/extension.h"
#include "mesh/didor/records.h"
#include "mesh/types/identity.h"
#include "mesh/types/payload.h"
#include "mesh/types/records.h"
#include "mesh/types/registration.h"

namespace mesh::didor {

#include "mesh/didor/def/declare.inc"
#include "mesh/didor/def/builtin.def"
#include "mesh/didor/def/cache.def"
#include "mesh/didor/def/cluster.def"
#include "mesh/didor/def/data_house.def"
#include "mesh/didor/def/devops.def"
#include "mesh/didor/def/dh_key_exchange.def"
#include "mesh/didor/def/endpoint.def"
#include "mesh/didor/def/evaluator.def"
#include "mesh/didor/def/file_system.def"
#include "mesh/didor/def/graph.def"
#include "mesh/didor/def/graphics.def"
#include "mesh/didor/def/interconnection.def"
#include "mesh/didor/def/kms.def"
#include "mesh/didor/def/kv.def"
#include "mesh/didor/def/locker.def"
#include "mesh/didor/def/network.def"
#include "mesh/didor/def/network_probe.def"
#include "mesh/didor/def/operate_system.def"
#include "mesh/didor/def/pre_proxy.def"
#include "mesh/didor/def/publisher.def"
#include "mesh/didor/def/re_anonymizer.def"
#include "mesh/didor/def/re_cryptor.def"
#include "mesh/didor/def/registry.def"
#include "mesh/didor/def/savepoint.def"
#include "mesh/didor/def/scheduler.def"
#include "mesh/didor/def/sequence.def"
#include "mesh/didor/def/session.def"
#include "mesh/didor/def/subscriber.def"
#include "mesh/didor/def/tee_identifier.def"
#include "mesh/didor/def/tokenizer.def"
#include "mesh/didor/def/transport.def"
#include "mesh/didor/def/transporter.def"
#include "mesh/didor/def/workflow.def"
#include "mesh/didor/def/undef.inc"

}  // namespace mesh::didor
