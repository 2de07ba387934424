// One mesh call through a client proxy against a bare GenericStub call, each to a server in
// another process: ours calls the registered proxy of the sequence service (call core, our gRPC
// consumer) on the test host, where our provider hands it to a published service; theirs calls a
// bare echo server of the library's callback API on a second test host. A new channel per call on
// both sides (as our consumer makes one), gzip, bodies of about 100 B and 10 KiB, 1 and 16 callers.
// Prints p50, p99, calls per second and the CPU time of this (the calling) process per call of
// each, and ours / theirs (goal: within 1.2x).
//
// The log lines of this process and of the mesh host go to files (MESH_LOG, default
// /tmp/grpc_client_bench.log, and the same name with ".host" before ".log"), not the terminal.
//
//   build-bench/bench/grpc_client_bench [seconds per run, default 3] [callers] [body bytes]
//
// With callers (and body bytes, default 100, at least 25) only that one row is run.
#include <fcntl.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common.h"
#include "latency.h"
#include "mesh/grpc/wire.h"
#include "mesh/macro/registry.h"
#include "mesh/mpc/context.h"
#include "mesh/proxy/register.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using mesh::bench::Figures;
using mesh::bench::Measure;

// The port that a test host prints once it serves; empty when it did not start.
std::string PortOf(mesh::grpc::testing::Child& host) {
  for (std::string line = host.ReadLine(); !line.empty(); line = host.ReadLine()) {
    if (line.starts_with("port ")) return line.substr(5);
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds seconds(argc > 1 ? std::atoi(argv[1]) : 3);
  // The table goes to standard output; the log lines that the logger also writes there do not.
  FILE* table = ::fdopen(::dup(1), "w");
  if (int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0) ::dup2(null, 1);
  std::string log = std::getenv("MESH_LOG") ? std::getenv("MESH_LOG") : "/tmp/grpc_client_bench.log";
  std::string host_log = log.ends_with(".log") ? log.substr(0, log.size() - 4) + ".host.log" : log + ".host";

  // The hosts take their log file from the environment they start with.
  ::setenv("MESH_LOG", host_log.c_str(), 1);
  mesh::grpc::testing::Child mesh_host({MESH_GRPC_HOST, "mesh", "quiet"}, 3600);
  mesh::grpc::testing::Child echo_host({MESH_GRPC_HOST, "echo", "quiet"}, 3600);
  const std::string mesh_port = PortOf(mesh_host), echo_port = PortOf(echo_host);
  ::setenv("MESH_LOG", log.c_str(), 1);
  if (mesh_port.empty() || echo_port.empty()) {
    std::fprintf(stderr, "a test host did not start\n");
    return 1;
  }

  mesh::grpc::testing::Registered();
  mesh::proxy::RegisterProxies();
  mesh::mpc::testing::MeshSys sys;
  if (mesh::cause::Error err = sys.Start()) {
    std::fprintf(stderr, "start: %s\n", err.Text().c_str());
    return 1;
  }
  auto sequence = mesh::macro::Load<mesh::didor::Sequence>().GetAs<mesh::didor::Sequence>("mesh-mpi");
  const std::string mesh_address = "127.0.0.1:" + mesh_port, echo_address = "127.0.0.1:" + echo_port;
  const std::string urn = mesh::grpc::testing::UrnWith("00");

  std::fprintf(table, "%-30s %10s %10s %12s %10s\n", "run", "p50 us", "p99 us", "calls/s", "cpu us");
  for (const auto& [size, callers] :
       mesh::bench::Rows(argc, argv, {{100, 1}, {100, 16}, {10240, 1}, {10240, 16}})) {
    const std::string kind(size - 25, 'x');
    const std::string body = "{\"kind\":\"" + kind + "\",\"length\":1}";
    const std::string expected = kind + ":1";
    auto ours = [&] {
      std::shared_ptr<mesh::didor::Context> ctx = mesh::mpc::Context();
      ctx->SetAttribute(mesh::mpc::AddressKey, mesh::macro::Any::Of(mesh_address));
      auto [text, err] = sequence->Next(ctx, kind, 1);
      return !err && text == expected;
    };
    auto theirs = [&] {
      ::grpc::ChannelArguments args;
      args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, urn);
      args.SetCompressionAlgorithm(GRPC_COMPRESS_GZIP);
      // A connection of its own, as our consumer dials: channels with equal arguments share one.
      args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
      auto channel = ::grpc::CreateCustomChannel(echo_address, ::grpc::InsecureChannelCredentials(), args);
      ::grpc::GenericStub stub(channel);
      ::grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + 10s);
      ::grpc::ByteBuffer request = mesh::grpc::ToByteBuffer(std::make_shared<mesh::codec::Buffer>(body)),
                         reply;
      std::promise<::grpc::Status> done;
      stub.UnaryCall(&ctx, "/mesh-rpc/v1", ::grpc::StubOptions(), &request, &reply,
                     [&done](::grpc::Status s) { done.set_value(std::move(s)); });
      return done.get_future().get().ok();
    };
    Figures a = Measure(ours, callers, seconds);
    Figures b = Measure(theirs, callers, seconds);
    char label[64];
    std::snprintf(label, sizeof label, "%zu B, %d callers", size, callers);
    std::fprintf(table, "%-30s %10.0f %10.0f %12.0f %10.1f\n", (std::string(label) + ", mesh").c_str(),
                 a.p50_us, a.p99_us, a.calls_per_s, a.cpu_us);
    std::fprintf(table, "%-30s %10.0f %10.0f %12.0f %10.1f\n", (std::string(label) + ", bare").c_str(),
                 b.p50_us, b.p99_us, b.calls_per_s, b.cpu_us);
    std::fprintf(table, "%-30s %10.2f %10.2f %12.2f %10.2f   (mesh/bare; goal within 1.2x)\n", "  ratio",
                 a.p50_us / b.p50_us, a.p99_us / b.p99_us, b.calls_per_s / a.calls_per_s,
                 a.cpu_us / b.cpu_us);
    if (a.failures || b.failures)
      std::fprintf(table, "  failures: mesh %d, bare %d\n", a.failures, b.failures);
    std::fflush(table);
  }
  return 0;
}
