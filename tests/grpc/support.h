// Test support of the gRPC transport: a call context with plain fields, a registry of executions
// that answers every URN with one test execution, and real peers run as child processes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../didor/fake_context.h"
#include "../mpc/fakes.h"
#include "../support/eden.h"
#include "mesh/didor/context.h"
#include "mesh/didor/services.h"
#include "mesh/macro/plain_context.h"
#include "mesh/mpc/context.h"
#include "mesh/mpc/eden.h"
#include "mesh/proxy/envelopes.h"

namespace mesh::grpc::testing {

// A call context with plain fields, a trace id and a timestamp.
class TestContext final : public didor::FakeContext {
 public:
  explicit TestContext(macro::ContextPtr p = macro::PlainContext::Background()) {
    parent = std::move(p);
    trace_id = "7F000001123456789";
    span_id = "0";
    timestamp = 1700000000000;
  }
};

// Binds the fake node network and its neighbours into the call core, whose call contexts ask it
// for this node's identity.
inline void BindCallCore(const mpc::testing::MeshSys& sys) { sys.Bind(); }

// The operation of every test execution: Sequence.Next (kind, length) gives a text.
inline std::shared_ptr<macro::Method> NextMethod() {
  static const macro::MethodTable table = proxy::MakeMethods<didor::Sequence>();
  return table.at("Next");
}

// An execution of Sequence.Next whose invoker is Fn (by default "kind:length").
class TestExecution final : public mpc::Execution {
 public:
  using Fn = std::function<cause::Result<macro::Any>(const macro::ContextPtr&, const mpc::Invocation&)>;
  explicit TestExecution(Fn fn = nullptr, bool never_blocks = false)
      : fn_(std::move(fn)), never_blocks_(never_blocks) {}
  bool NeverBlocks() const override { return never_blocks_; }
  std::shared_ptr<const macro::Inspector> Inspect() const override { return NextMethod(); }
  cause::Result<macro::Any> Invoke(const macro::ContextPtr& ctx,
                                   const mpc::Invocation& invocation) const override {
    if (fn_) return fn_(ctx, invocation);
    std::vector<macro::Any> args = invocation.GetArguments(ctx);
    const auto* kind = args.size() > 0 ? args[0].As<std::string>() : nullptr;
    const auto* length = args.size() > 1 ? args[1].As<int64_t>() : nullptr;
    return {
        macro::Any::Of((kind ? *kind : std::string("?")) + ":" + (length ? std::to_string(*length) : "?")),
        {}};
  }
  std::shared_ptr<const mpc::Generic> Schema() const override { return nullptr; }

 private:
  Fn fn_;
  bool never_blocks_;
};

using mesh::support::FakeEden;

// A registry of executions that serves a TestExecution for every URN until a test serves another.
inline std::shared_ptr<FakeEden> ServingEden() {
  auto eden = std::make_shared<FakeEden>();
  eden->Serve(std::make_shared<TestExecution>());
  return eden;
}

// A child process under `timeout` whose standard output the test reads line by line; killed and
// reaped at the end of the test.
class Child {
 public:
  explicit Child(std::vector<std::string> argv, int seconds = 60) {
    std::vector<std::string> all = {"timeout", std::to_string(seconds)};
    all.insert(all.end(), argv.begin(), argv.end());
    // The argument list is made before the fork: the child of a process with threads may only make
    // async-signal-safe calls (an allocation can wait forever on a lock another thread held).
    std::vector<char*> args;
    for (auto& a : all) args.push_back(a.data());
    args.push_back(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::execvp("timeout", args.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      Wait();
    }
    if (out_ >= 0) ::close(out_);
  }
  // The next line of standard output (without its newline); empty at its end or after 60 s.
  std::string ReadLine() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (true) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      char chunk[4096];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) {
        std::string rest;
        rest.swap(buffer_);
        return rest;
      }
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  // The process id of the program that `timeout` runs (0 when there is none yet).
  pid_t ProgramPid() const {
    if (pid_ <= 0) return 0;
    std::ifstream children("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children");
    pid_t pid = 0;
    children >> pid;
    return pid;
  }
  // Whether the child is still running.
  bool Running() {
    if (pid_ <= 0) return false;
    if (::waitpid(pid_, nullptr, WNOHANG) == 0) return true;
    pid_ = -1;
    return false;
  }
  // Waits for the exit and gives the exit status (-1 when it did not exit normally).
  int Wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

}  // namespace mesh::grpc::testing
