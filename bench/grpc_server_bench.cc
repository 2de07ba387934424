// The gRPC provider against a bare echo server (CallbackGenericService), both serving a bare
// GenericStub client on one shared channel with gzip: bodies of about 100 B and 10 KiB, 1 and 16
// callers. Prints p50, p99 and calls per second of each, and ours / theirs (goal at 16 callers:
// within 1.3x). Logs go where MESH_LOG says (run with MESH_LOG=/tmp/bench.log to keep them off the
// terminal).
//
//   build-bench/bench/grpc_server_bench [seconds per run, default 3]
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common.h"
#include "mesh/grpc/aware.h"
#include "mesh/grpc/provider.h"
#include "mesh/grpc/wire.h"
#include "mesh/macro/registry.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The bare echo server: every method, the request back as the reply.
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

struct Figures {
  double p50_us = 0, p99_us = 0, calls_per_s = 0;
  int failures = 0;
};

// callers tasks call method on one shared channel for seconds.
Figures Run(const std::string& target, const std::string& urn, const std::string& body, int callers,
            std::chrono::seconds seconds) {
  ::grpc::ChannelArguments args;
  args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, urn);
  args.SetCompressionAlgorithm(GRPC_COMPRESS_GZIP);
  auto channel = ::grpc::CreateCustomChannel(target, ::grpc::InsecureChannelCredentials(), args);
  ::grpc::GenericStub stub(channel);
  std::vector<std::vector<double>> latencies(callers);
  std::atomic<int> failures{0};
  const auto end = Clock::now() + seconds;
  std::vector<std::thread> threads;
  for (int i = 0; i < callers; ++i) {
    threads.emplace_back([&, i] {
      auto request_bytes = std::make_shared<mesh::codec::Buffer>(body);
      while (Clock::now() < end) {
        ::grpc::ClientContext ctx;
        ctx.AddMetadata("mesh-urn", urn);
        ctx.set_deadline(std::chrono::system_clock::now() + 10s);
        ::grpc::ByteBuffer request = mesh::grpc::ToByteBuffer(request_bytes), reply;
        std::promise<::grpc::Status> done;
        const auto start = Clock::now();
        stub.UnaryCall(&ctx, "/mesh-rpc/v1", ::grpc::StubOptions(), &request, &reply,
                       [&done](::grpc::Status s) { done.set_value(std::move(s)); });
        if (!done.get_future().get().ok()) ++failures;
        latencies[i].push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Figures f;
  if (all.empty()) return f;
  f.p50_us = all[all.size() / 2];
  f.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  f.calls_per_s = static_cast<double>(all.size()) / static_cast<double>(seconds.count());
  f.failures = failures;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds seconds(argc > 1 ? std::atoi(argv[1]) : 3);
  mesh::grpc::testing::Registered();
  auto eden = std::make_shared<mesh::grpc::testing::FakeEden>();
  auto filed = mesh::macro::ReplaceForTest<mesh::mpc::Eden>("mesh-spi", eden);
  mesh::mpc::testing::MeshSys sys;
  mesh::grpc::testing::BindCallCore(sys);
  if (mesh::grpc::RuntimeAware().Init()) return 1;
  if (!mesh::grpc::testing::CallCoreMerges())
    std::printf(
        "note: the call core's placeholder context drops the URN; every call is answered in band "
        "with \"Cant resolve grpc authority.\"\n");

  mesh::grpc::GrpcProvider ours;
  auto served = std::async(std::launch::async, [&] {
    return ours.Start(mesh::macro::PlainContext::Background(), "127.0.0.1:0", nullptr);
  });
  while (ours.Port() == 0) std::this_thread::sleep_for(1ms);

  Echo echo;
  ::grpc::ServerBuilder builder;
  int echo_port = 0;
  builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &echo_port);
  builder.SetMaxReceiveMessageSize(2147483647);
  builder.SetMaxSendMessageSize(2147483647);
  builder.SetDefaultCompressionLevel(GRPC_COMPRESS_LEVEL_LOW);
  builder.RegisterCallbackGenericService(&echo);
  auto theirs = builder.BuildAndStart();

  const std::string urn = mesh::grpc::testing::UrnWith("00");
  std::printf("%-28s %10s %10s %12s %10s\n", "run", "p50 us", "p99 us", "calls/s", "ratio");
  for (size_t size : {100u, 10240u}) {
    const std::string kind(size - 25, 'x');
    const std::string body = "{\"kind\":\"" + kind + "\",\"length\":1}";
    for (int callers : {1, 16}) {
      Figures a = Run("127.0.0.1:" + std::to_string(ours.Port()), urn, body, callers, seconds);
      Figures b = Run("127.0.0.1:" + std::to_string(echo_port), urn, body, callers, seconds);
      char label[64];
      std::snprintf(label, sizeof label, "%zu B, %d callers", size, callers);
      std::printf("%-28s %10.0f %10.0f %12.0f\n", (std::string(label) + ", ours").c_str(), a.p50_us, a.p99_us,
                  a.calls_per_s);
      std::printf("%-28s %10.0f %10.0f %12.0f\n", (std::string(label) + ", echo").c_str(), b.p50_us, b.p99_us,
                  b.calls_per_s);
      std::printf("%-28s %10.2f %10.2f %12.2f   (p50, p99, throughput: ours/echo; goal within 1.3x at 16)\n",
                  "  ratio", a.p50_us / b.p50_us, a.p99_us / b.p99_us, b.calls_per_s / a.calls_per_s);
      if (a.failures || b.failures) std::printf("  failures: ours %d, echo %d\n", a.failures, b.failures);
    }
  }
  theirs->Shutdown();
  (void)ours.Close();
  (void)served.get();
  return 0;
}
