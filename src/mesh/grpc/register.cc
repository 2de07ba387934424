// Registration of the gRPC transport.
#include "mesh/grpc/register.h"

#include <google/protobuf/stubs/logging.h>

#include "mesh/grpc/aware.h"
#include "mesh/grpc/consumer.h"
#include "mesh/grpc/provider.h"
#include "mesh/log/log.h"
#include "mesh/macro/registry.h"

namespace mesh::grpc {
namespace {

// The Protocol Buffers runtime's own lines (invalid UTF-8 in a text field, among others) go to
// the logger instead of standard error.
void ProtobufLog(google::protobuf::LogLevel level, const char* filename, int line,
                 const std::string& message) {
  switch (level) {
    case google::protobuf::LOGLEVEL_INFO:
      log::Info0("%s:%d %s", filename, line, message);
      break;
    case google::protobuf::LOGLEVEL_WARNING:
      log::Warn0("%s:%d %s", filename, line, message);
      break;
    default:
      log::Error0("%s:%d %s", filename, line, message);
      break;
  }
}

}  // namespace

void RegisterGrpc() {
  google::protobuf::SetLogHandler(&ProtobufLog);
  auto consumer = std::make_shared<GrpcConsumer>();
  macro::Provide<mpc::Consumer>(consumer);
  macro::Provide<Channel>(consumer);
  macro::Provide<mpc::Provider>(std::make_shared<GrpcProvider>());
  macro::Provide<didor::RuntimeAware>(std::make_shared<RuntimeAware>());
}

}  // namespace mesh::grpc
