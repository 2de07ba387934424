// Log lines per second: each line written on its caller's thread, and through the writer thread.
//
// Both loggers are the structured logger in the JSON-log run mode (the daemon's default): JSON
// lines into a rolling file and the console rendering into a second file standing for standard
// output. A line has the shape of a call's digest line. "lines/s" counts wall time; "caller_ns" is
// the CPU time of the logging thread per line. The run ends with a flush outside the timing: at most
// one buffer (1 MiB) of lines is written after the clock stops.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "mesh/log/zero.h"
#include "mesh/macro/env.h"

namespace {

using mesh::log::ZeroEnv;
using mesh::log::ZeroLogger;

std::string dir;
std::array<ZeroLogger*, 2> loggers{};  // [0] each caller writes, [1] the writer thread

ZeroLogger* Make(const std::string& name, int64_t buffer) {
  const std::string log = dir + "/" + name + ".log";
  setenv("MESH_LOG", ("file://" + log + "?size=100&backups=2").c_str(), 1);
  ZeroEnv env;
  const std::string out = dir + "/" + name + ".stdout";
  env.out = std::make_shared<mesh::log::FdSink>(
      ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644), out);
  env.add_shutdown_hook = [](mesh::log::ShutdownCallback) {};
  env.buffer = buffer;
  auto* z = new ZeroLogger(std::move(env));
  z->Info0("start");  // the start reads the setting now
  return z;
}

double ThreadCpuNs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

void BM_Lines(benchmark::State& state) {
  ZeroLogger* z = loggers[static_cast<size_t>(state.range(0))];
  const double cpu0 = ThreadCpuNs();
  int64_t n = 0;
  for (auto _ : state) {
    z->Info0("%s,%s,%d,%d,%d,%d,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%v,%s,%s", "C", "E0000000000", 1766000000000,
             1766000000000, 2, 1, "mesh.demo.echo", "echo", "trace-0123456789abcdef", "0.1", "sidecar",
             "10.0.0.1", "LX0000000000001", "Echo", "1.0.0", "sidecar", "127.0.0.1:7304", "{}", "ok");
    ++n;
  }
  state.counters["caller_ns"] =
      benchmark::Counter((ThreadCpuNs() - cpu0) / static_cast<double>(n), benchmark::Counter::kAvgThreads);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) z->Flush();  // the clock has stopped
}

// Arg 0: each line written by its caller (before); 1: through the writer thread (after).
BENCHMARK(BM_Lines)->ArgName("writer_thread")->Arg(0)->Arg(1)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/mesh-log-bench-XXXXXX";
  dir = mkdtemp(tmpl);
  mesh::macro::SetMode(mesh::macro::JsonLogFormat | mesh::macro::NoStdColor);
  loggers[0] = Make("caller", 0);
  loggers[1] = Make("writer", mesh::log::LogBufferSetting());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  loggers[1]->Flush();
  std::system(("rm -rf '" + dir + "'").c_str());
  return 0;
}
