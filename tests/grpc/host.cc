// A test host: another process that a test or benchmark calls over loopback gRPC.
//
//   grpc_test_host mesh   the program's registrations with the fake node network ("mesh-sys"),
//                         a published Sequence service whose "mesh.sequence.next" answers
//                         "kind:length", served by our provider;
//   grpc_test_host echo   a bare echo server of the library's callback API.
//
// Either listens on a free loopback port and prints "port N" on standard output once it accepts
// calls; then serves until it is killed. Its log lines go to standard output too, unless a second
// argument "quiet" is given: then standard output is /dev/null after the port line (the log lines
// still reach the log file), so that a caller need not read them.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <string>

#include "../mpc/fakes.h"
#include "common.h"
#include "echo.h"
#include "mesh/grpc/aware.h"
#include "mesh/grpc/provider.h"
#include "mesh/macro/registry.h"
#include "mesh/mpc/invocation.h"
#include "mesh/proxy/register.h"

namespace mesh {
namespace {

// The server side of the sequence service: it publishes every operation of the interface.
class SequenceService final : public mpc::testing::Unimplemented<didor::Sequence>, public macro::MPS {
 public:
  SequenceService() : Unimplemented<didor::Sequence>("mesh-spi") {}
  std::shared_ptr<macro::Stt> Stt() const override {
    auto stt = std::make_shared<macro::Stt>();
    stt->Name = "mesh-mps";
    return stt;
  }
};

// The operation "mesh.sequence.next": "kind:length".
class NextInvoker final : public mpc::Invoker, public macro::SPI {
 public:
  std::shared_ptr<macro::Att> Att() const override {
    auto att = std::make_shared<macro::Att>();
    att->Name = "mesh.sequence.next";
    return att;
  }
  cause::Result<macro::Any> Invoke(const macro::ContextPtr& ctx,
                                   const mpc::Invocation& invocation) const override {
    std::vector<macro::Any> args = invocation.GetArguments(ctx);
    const auto* kind = args.size() > 0 ? args[0].As<std::string>() : nullptr;
    const auto* length = args.size() > 1 ? args[1].As<int64_t>() : nullptr;
    return {
        macro::Any::Of((kind ? *kind : std::string("?")) + ":" + (length ? std::to_string(*length) : "?")),
        {}};
  }
};

bool quiet = false;

void Ready(int port) {
  std::printf("port %d\n", port);
  std::fflush(stdout);
  if (!quiet) return;
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, 1);
    ::close(null);
  }
}

int Mesh() {
  grpc::testing::Registered();
  proxy::RegisterProxies();
  mpc::testing::MeshSys sys;
  macro::Replacement service = macro::ReplaceForTest<didor::Sequence>(std::make_shared<SequenceService>());
  macro::Replacement next = macro::ReplaceForTest<mpc::Invoker>(std::make_shared<NextInvoker>());
  if (cause::Error err = sys.Start()) {
    std::fprintf(stderr, "start: %s\n", err.Text().c_str());
    return 1;
  }
  if (cause::Error err = grpc::RuntimeAware().Init()) {
    std::fprintf(stderr, "grpc runtime: %s\n", err.Text().c_str());
    return 1;
  }
  grpc::GrpcProvider provider;
  auto served = std::async(std::launch::async, [&] {
    return provider.Start(macro::PlainContext::Background(), "127.0.0.1:0", nullptr);
  });
  // The port is known once the server is built; Start returns early only when it failed.
  while (provider.Port() == 0) {
    if (served.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) {
      std::fprintf(stderr, "serve: %s\n", served.get().Text().c_str());
      return 1;
    }
  }
  Ready(provider.Port());
  cause::Error err = served.get();
  return err ? 1 : 0;
}

int Echo() {
  grpc::testing::Echo echo;
  int port = 0;
  std::unique_ptr<::grpc::Server> server = grpc::testing::StartEcho(echo, &port);
  if (!server || port == 0) return 1;
  Ready(port);
  server->Wait();
  return 0;
}

}  // namespace
}  // namespace mesh

int main(int argc, char** argv) {
  mesh::quiet = argc == 3 && std::strcmp(argv[2], "quiet") == 0;
  if (argc >= 2 && std::strcmp(argv[1], "mesh") == 0) return mesh::Mesh();
  if (argc >= 2 && std::strcmp(argv[1], "echo") == 0) return mesh::Echo();
  std::fprintf(stderr, "usage: %s mesh|echo [quiet]\n", argv[0]);
  return 2;
}
