// A bare echo server of the library's callback API: every method, the request back as the reply.
// The peer that the benchmarks set our provider beside.
#pragma once

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

namespace mesh::grpc::testing {

class Echo final : public ::grpc::CallbackGenericService {
  ::grpc::ServerGenericBidiReactor* CreateReactor(::grpc::GenericCallbackServerContext*) override {
    class Reactor final : public ::grpc::ServerGenericBidiReactor {
     public:
      Reactor() { StartRead(&message_); }
      void OnReadDone(bool ok) override {
        if (!ok) {
          Finish(::grpc::Status::OK);
          return;
        }
        StartWriteAndFinish(&message_, ::grpc::WriteOptions(), ::grpc::Status::OK);
      }
      void OnDone() override { delete this; }

     private:
      ::grpc::ByteBuffer message_;
    };
    return new Reactor;
  }
};

// Starts an echo server on a free loopback port with our provider's message limits and gzip
// replies; *port is the port bound (0 when it failed).
inline std::unique_ptr<::grpc::Server> StartEcho(Echo& echo, int* port) {
  ::grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), port);
  builder.SetMaxReceiveMessageSize(2147483647);
  builder.SetMaxSendMessageSize(2147483647);
  builder.SetDefaultCompressionLevel(GRPC_COMPRESS_LEVEL_LOW);
  builder.RegisterCallbackGenericService(&echo);
  return builder.BuildAndStart();
}

}  // namespace mesh::grpc::testing
