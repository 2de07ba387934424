// The gRPC provider against a bare echo server (CallbackGenericService), both serving a bare
// GenericStub client on one shared channel with gzip: bodies of about 100 B and 10 KiB with 1 and
// 16 callers, and 30 B with 64 callers. Prints p50, p99 and calls per second of each, and ours /
// theirs (goal at 16 and 64 callers: within 1.3x), with the CPU time of the process (client and
// both servers) per call. "ours" calls an execution declared never to block, which the provider
// serves on the library's thread (as it serves the built-in services); "ours, may block" the same
// execution undeclared, served through the shared pool. Logs go where MESH_LOG says (run with
// MESH_LOG=/tmp/bench.log to keep them off the terminal).
//
//   build-bench/bench/grpc_server_bench [seconds per run, default 3] [callers] [body bytes]
//
// With callers (and body bytes, default 100, at least 25) only that one row is run.
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common.h"
#include "echo.h"
#include "latency.h"
#include "mesh/grpc/aware.h"
#include "mesh/grpc/provider.h"
#include "mesh/grpc/wire.h"
#include "mesh/macro/registry.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using mesh::bench::Figures;
using mesh::bench::Measure;

// The message of body in gzip, flagged compressed, as the library sends it: made once, so that
// the callers spend nothing on compression (the library's compression makes and frees its tables
// per message, which on many caller threads costs more than the calls themselves).
::grpc::ByteBuffer Gzipped(const std::string& body) {
  z_stream zs{};
  std::string out(deflateBound(&zs, body.size()) + 64, '\0');
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  zs.avail_in = static_cast<uInt>(body.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  ::grpc::ByteBuffer message =
      mesh::grpc::ToByteBuffer(std::make_shared<mesh::codec::Buffer>(std::move(out)));
  ::grpc::internal::GrpcByteBufferPeer(&message).c_buffer()->data.raw.compression = GRPC_COMPRESS_GZIP;
  return message;
}

// callers tasks call method on one shared channel for seconds.
Figures Run(const std::string& target, const std::string& urn, const std::string& body, int callers,
            std::chrono::seconds seconds) {
  ::grpc::ChannelArguments args;
  args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, urn);
  args.SetCompressionAlgorithm(GRPC_COMPRESS_GZIP);
  auto channel = ::grpc::CreateCustomChannel(target, ::grpc::InsecureChannelCredentials(), args);
  ::grpc::GenericStub stub(channel);
  const ::grpc::ByteBuffer gzipped = Gzipped(body);
  return Measure(
      [&] {
        ::grpc::ClientContext ctx;
        ctx.AddMetadata("mesh-urn", urn);
        ctx.set_deadline(std::chrono::system_clock::now() + 10s);
        ::grpc::ByteBuffer request(gzipped), reply;
        std::promise<::grpc::Status> done;
        stub.UnaryCall(&ctx, "/mesh-rpc/v1", ::grpc::StubOptions(), &request, &reply,
                       [&done](::grpc::Status s) { done.set_value(std::move(s)); });
        return done.get_future().get().ok();
      },
      callers, seconds);
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds seconds(argc > 1 ? std::atoi(argv[1]) : 3);
  mesh::grpc::testing::Registered();
  // The test execution is declared never to block, as the built-in services are, so that ours
  // serves it on the library's thread; the "may block" row serves the same call through the pool.
  auto eden = std::make_shared<mesh::grpc::testing::FakeEden>();
  auto never_blocks = std::make_shared<mesh::grpc::testing::TestExecution>(nullptr, true);
  auto may_block = std::make_shared<mesh::grpc::testing::TestExecution>();
  auto filed = mesh::macro::ReplaceForTest<mesh::mpc::Eden>("mesh-spi", eden);
  mesh::mpc::testing::MeshSys sys;
  mesh::grpc::testing::BindCallCore(sys);
  if (mesh::grpc::RuntimeAware().Init()) return 1;

  mesh::grpc::GrpcProvider ours;
  auto served = std::async(std::launch::async, [&] {
    return ours.Start(mesh::macro::PlainContext::Background(), "127.0.0.1:0", nullptr);
  });
  while (ours.Port() == 0) std::this_thread::sleep_for(1ms);

  mesh::grpc::testing::Echo echo;
  int echo_port = 0;
  auto theirs = mesh::grpc::testing::StartEcho(echo, &echo_port);

  const std::string urn = mesh::grpc::testing::UrnWith("00");
  std::printf("%-28s %10s %10s %12s %10s\n", "run", "p50 us", "p99 us", "calls/s", "cpu us");
  for (const auto& [size, callers] :
       mesh::bench::Rows(argc, argv, {{100, 1}, {100, 16}, {10240, 1}, {10240, 16}, {30, 64}})) {
    const std::string kind(size - 25, 'x');
    const std::string body = "{\"kind\":\"" + kind + "\",\"length\":1}";
    eden->Serve(may_block, true);
    Figures pooled = Run("127.0.0.1:" + std::to_string(ours.Port()), urn, body, callers, seconds);
    eden->Serve(never_blocks, true);
    Figures a = Run("127.0.0.1:" + std::to_string(ours.Port()), urn, body, callers, seconds);
    Figures b = Run("127.0.0.1:" + std::to_string(echo_port), urn, body, callers, seconds);
    char label[64];
    std::snprintf(label, sizeof label, "%zu B, %d callers", size, callers);
    std::printf("%-28s %10.0f %10.0f %12.0f %10.1f\n", (std::string(label) + ", ours, may block").c_str(),
                pooled.p50_us, pooled.p99_us, pooled.calls_per_s, pooled.cpu_us);
    std::printf("%-28s %10.0f %10.0f %12.0f %10.1f\n", (std::string(label) + ", ours").c_str(), a.p50_us,
                a.p99_us, a.calls_per_s, a.cpu_us);
    std::printf("%-28s %10.0f %10.0f %12.0f %10.1f\n", (std::string(label) + ", echo").c_str(), b.p50_us,
                b.p99_us, b.calls_per_s, b.cpu_us);
    std::printf("%-28s %10.2f %10.2f %12.2f %10.2f   (ours/echo; goal within 1.3x at 16 and 64)\n", "  ratio",
                a.p50_us / b.p50_us, a.p99_us / b.p99_us, b.calls_per_s / a.calls_per_s, a.cpu_us / b.cpu_us);
    if (a.failures || b.failures || pooled.failures)
      std::printf("  failures: ours %d, may block %d, echo %d\n", a.failures, pooled.failures, b.failures);
  }
  theirs->Shutdown();
  (void)ours.Close();
  (void)served.get();
  return 0;
}
