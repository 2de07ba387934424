// One mesh call through both filter chains: a client proxy's operation through the reference
// handler and the consumer chain, the codec both ways through a loop-back consumer, the registry of
// executions, the provider chain and the service handler to the invoker, in "json" and "protobuf",
// with a key of about 100 B and of 10 KiB answered by an entity that carries it back. Side by side,
// the peer: a typed unary call of generated messages of the same shape through gRPC's in-process
// channel to a callback service, writing the same two lines through the same logger. Each side
// writes its two lines at info level to the log file (MESH_LOG, a temporary file by default).
// Prints calls per second and our ratio to the peer (goal for "protobuf": at most 1.5x the peer's
// time per call); the figures go to standard error, since the logger also writes standard output.
//
//   make bench && ./build-bench/bench/mpc_bench 2>&1 >/dev/null
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <string>

#include "kv.h"
#include "loopback.h"
#include "mesh/codec/register.h"
#include "mesh/didor/runtime.h"
#include "mesh/log/log.h"
#include "mesh/mpc/register.h"
#include "mpc_bench.grpc.pb.h"

namespace {

using namespace mesh;

constexpr const char* kDigest = "%s,%s,%d,%d,%d,%d,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%v,%s,%s";

// The process's call core with the key-value service, the loop-back consumer and two client
// proxies ("json" and "protobuf").
struct Mesh {
  Mesh() {
    codec::RegisterCodecs();
    mpc::RegisterCallCore();
    macro::Provide<mpc::Consumer>(std::make_shared<mpc::testing::FakeConsumer>(
        [](const macro::ContextPtr&, const std::string& urn, const codec::BufferPtr& request) {
          return mpc::testing::Serve(urn, request);
        }));
    if (sys.Start()) std::abort();
  }
  static std::shared_ptr<macro::Rtt> Rtt(std::string version, std::string codec) {
    auto rtt = std::make_shared<macro::Rtt>();
    rtt->Version = std::move(version);
    rtt->Codec = std::move(codec);
    return rtt;
  }
  mpc::testing::MeshSys sys;
  std::shared_ptr<mpc::testing::KVProxy> json = std::make_shared<mpc::testing::KVProxy>(Rtt("", ""));
  std::shared_ptr<mpc::testing::KVProxy> binary =
      std::make_shared<mpc::testing::KVProxy>(Rtt("1.0.0", "protobuf"));
  macro::Replacement proxy_r = macro::ReplaceForTest<didor::KV>("mesh-mpi", json);
  macro::Replacement service_r =
      macro::ReplaceForTest<didor::KV>(std::make_shared<mpc::testing::KVService>());
  macro::Replacement get_r =
      macro::ReplaceForTest<mpc::Invoker>(std::make_shared<mpc::testing::GetInvoker>());
};

Mesh& TheMesh() {
  static Mesh* mesh = new Mesh();
  return *mesh;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A digest-like line of the peer: the same format and as many fields as the mesh's.
void PeerLine(const std::string& side, const std::string& urn, int64_t start) {
  const int64_t now = NowMs();
  log::Info(nullptr, kDigest, "", "0", start, start, now - start, now - start, "1", side, "", "", "", "", "",
            "", "", "", "", urn, "E0000000000");
}

class PeerService final : public bench::KV::CallbackService {
  grpc::ServerUnaryReactor* Get(grpc::CallbackServerContext* context, const bench::GetRequest* request,
                                bench::Entity* reply) override {
    const int64_t start = NowMs();
    reply->set_codec("json");
    reply->set_schema("echo");
    reply->set_buffer(request->key());
    PeerLine("P", "mesh.kv.get", start);
    auto* reactor = context->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }
};

struct Peer {
  Peer() {
    grpc::ServerBuilder builder;
    builder.RegisterService(&service);
    server = builder.BuildAndStart();
    stub = bench::KV::NewStub(server->InProcessChannel(grpc::ChannelArguments()));
  }
  PeerService service;
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<bench::KV::Stub> stub;
};

Peer& ThePeer() {
  static Peer* peer = new Peer();
  return *peer;
}

void MeshCall(benchmark::State& state, bool binary) {
  const std::string key(static_cast<size_t>(state.range(0)), 'k');
  const auto& proxy = binary ? TheMesh().binary : TheMesh().json;
  for (auto _ : state) {
    auto [entity, err] = proxy->Get(mpc::Context(), key);
    if (err || !entity || entity->Buffer.size() != key.size()) {
      state.SkipWithError(err ? err.Text().c_str() : "no entity");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_MeshJson(benchmark::State& state) { MeshCall(state, false); }
void BM_MeshProtobuf(benchmark::State& state) { MeshCall(state, true); }

void BM_GrpcInProcess(benchmark::State& state) {
  bench::GetRequest request;
  request.set_key(std::string(static_cast<size_t>(state.range(0)), 'k'));
  for (auto _ : state) {
    const int64_t start = NowMs();
    grpc::ClientContext context;
    bench::Entity reply;
    grpc::Status status = ThePeer().stub->Get(&context, request, &reply);
    if (!status.ok() || reply.buffer().size() != request.key().size()) {
      state.SkipWithError(status.error_message().c_str());
      break;
    }
    PeerLine("C", "mesh.kv.get", start);
  }
  state.SetItemsProcessed(state.iterations());
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->Arg(100)->Arg(10 * 1024)->Threads(1)->Threads(8)->UseRealTime();
}
BENCHMARK(BM_MeshJson)->Apply(Sizes);
BENCHMARK(BM_MeshProtobuf)->Apply(Sizes);
BENCHMARK(BM_GrpcInProcess)->Apply(Sizes);

// Keeps calls per second of every run and prints the ratios at the end.
class Reporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end())
        rates_[r.run_type == Run::RT_Aggregate ? r.run_name.str() : r.benchmark_name()] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Summary() {
    std::fprintf(stderr, "\n%-40s %14s %14s %8s\n", "case", "mesh calls/s", "peer calls/s", "ratio");
    for (const char* codec : {"Json", "Protobuf"}) {
      for (const char* size : {"100", "10240"}) {
        for (const char* threads : {"1", "8"}) {
          const std::string tail = std::string("/") + size + "/real_time/threads:" + threads;
          const std::string ours = std::string("BM_Mesh") + codec + tail, theirs = "BM_GrpcInProcess" + tail;
          if (!rates_.count(ours) || !rates_.count(theirs)) continue;
          const double ratio = rates_[theirs] / rates_[ours];
          std::fprintf(stderr, "%-40s %14.0f %14.0f %7.2fx%s\n", (std::string(codec) + tail).c_str(),
                       rates_[ours], rates_[theirs], ratio,
                       std::string(codec) == "Protobuf" && ratio > 1.5 ? "  (goal: at most 1.5x)" : "");
        }
      }
    }
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("MESH_LOG")) {
    static std::string path = "/tmp/mesh_mpc_bench." + std::to_string(getpid()) + ".log";
    setenv("MESH_LOG", path.c_str(), 1);
  }
  // The figures go to standard error; the logger's console copy of every line is dropped.
  const int null = open("/dev/null", O_WRONLY);
  if (null < 0 || dup2(null, STDOUT_FILENO) < 0) return 1;
  benchmark::Initialize(&argc, argv);
  (void)TheMesh();
  (void)ThePeer();
  Reporter reporter;
  reporter.SetOutputStream(&std::cerr);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.Summary();
  benchmark::Shutdown();
  return 0;
}
