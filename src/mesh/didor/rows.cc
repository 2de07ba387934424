// The rows of every mesh interface table as data.
#include "mesh/didor/rows.h"

namespace mesh::didor {

const std::vector<OperationRow>& Rows() {
  static const std::vector<OperationRow>* rows = new std::vector<OperationRow>{
#define MESH_OPERATION(I, Op, Seq, Service, Flags, R, Args) {#I, #Op, "REMOTE", Seq, Service, Flags, #R, {Args}},
#define MESH_METHOD(I, Op, Form, R, Args) {#I, #Op, #Form, 0, "", 0, #R, {Args}},
#define MESH_ARG(T, F, k) ArgumentRow{#F, #T, #k},
#define MESH_ARG0(T, F, k) ArgumentRow{#F, #T, #k},
#include "mesh/didor/def/builtin.def"
#include "mesh/didor/def/cache.def"
#include "mesh/didor/def/cluster.def"
#include "mesh/didor/def/cryptor.def"
#include "mesh/didor/def/data_house.def"
#include "mesh/didor/def/devops.def"
#include "mesh/didor/def/dh_key_exchange.def"
#include "mesh/didor/def/dispatcher.def"
#include "mesh/didor/def/endpoint.def"
#include "mesh/didor/def/endpoint_sticker.def"
#include "mesh/didor/def/evaluator.def"
#include "mesh/didor/def/file_system.def"
#include "mesh/didor/def/graph.def"
#include "mesh/didor/def/graphics.def"
#include "mesh/didor/def/hodor.def"
#include "mesh/didor/def/interconnection.def"
#include "mesh/didor/def/key_holder.def"
#include "mesh/didor/def/kms.def"
#include "mesh/didor/def/kv.def"
#include "mesh/didor/def/listener.def"
#include "mesh/didor/def/locker.def"
#include "mesh/didor/def/network.def"
#include "mesh/didor/def/network_probe.def"
#include "mesh/didor/def/operate_system.def"
#include "mesh/didor/def/pre_proxy.def"
#include "mesh/didor/def/publisher.def"
#include "mesh/didor/def/re_anonymizer.def"
#include "mesh/didor/def/re_cryptor.def"
#include "mesh/didor/def/registry.def"
#include "mesh/didor/def/runtime.def"
#include "mesh/didor/def/runtime_aware.def"
#include "mesh/didor/def/runtime_hook.def"
#include "mesh/didor/def/savepoint.def"
#include "mesh/didor/def/scheduler.def"
#include "mesh/didor/def/sequence.def"
#include "mesh/didor/def/session.def"
#include "mesh/didor/def/singularity.def"
#include "mesh/didor/def/subscriber.def"
#include "mesh/didor/def/tee_identifier.def"
#include "mesh/didor/def/tokenizer.def"
#include "mesh/didor/def/transport.def"
#include "mesh/didor/def/transporter.def"
#include "mesh/didor/def/waiter.def"
#include "mesh/didor/def/workflow.def"
#include "mesh/didor/def/undef.inc"
  };
  return *rows;
}

}  // namespace mesh::didor
