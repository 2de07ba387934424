// Helpers of the filter and reference-handler tests: the process set-up of a test binary, a
// registry of executions that answers what a test gives it, an execution with a fixed schema,
// invocations, run-mode guards and the digest lines written while a capture lives.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../support/eden.h"
#include "fakes.h"
#include "mesh/codec/codec.h"
#include "mesh/codec/register.h"
#include "mesh/log/log.h"
#include "mesh/macro/env.h"
#include "mesh/macro/plain_context.h"
#include "mesh/macro/registry.h"
#include "mesh/mpc/context.h"
#include "mesh/mpc/eden.h"
#include "mesh/mpc/filter.h"
#include "mesh/mpc/reference.h"
#include "mesh/mpc/register.h"
#include "mesh/proxy/envelopes.h"

namespace mesh::mpc::testing {

// The mesh servers and direct routes of these tests; settings are read once, so the binary sets
// them before anything reads them.
inline constexpr const char* kMeshAddresses = "10.0.0.1:7304,10.0.0.2:7304";
inline constexpr const char* kDirect =
    "mesh.kv=10.1.1.1:7001,mesh.graph@LX0000000000002=10.2.2.2:7002,mesh.blank=,mesh.odd@=10.3.3.3:7003";

// The process set-up, once per binary: the settings, the codecs and the call core, a transport
// consumer group "grpc" (so that the interface's default name is "grpc"), and the logger started
// with the run mode of the process.
class CoreEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("MESH_ADDRESS", kMeshAddresses, 1);
    setenv("MESH_DIRECT", kDirect, 1);
    // The local address is learnt by a probe on loop-back: a host without a route (a network
    // namespace of loop-back only) logs no failure of its own into the lines the tests check.
    setenv("MESH_PROBE", "127.0.0.1", 1);
    codec::RegisterCodecs();
    RegisterCallCore();
    macro::Provide<Consumer>(std::make_shared<FakeConsumer>());
    log::Info0("call core tests start");
  }
};

// Sets the process run mode bits for the life of the guard.
class ModeGuard {
 public:
  explicit ModeGuard(macro::Modes bits) : saved_(macro::GetMode()) { macro::SetMode(saved_ | bits); }
  ~ModeGuard() { macro::SetMode(saved_); }
  ModeGuard(const ModeGuard&) = delete;
  ModeGuard& operator=(const ModeGuard&) = delete;

 private:
  macro::Modes saved_;
};

// An execution whose schema is a Reference with the given URN text and codec.
class TestExecution final : public Execution {
 public:
  TestExecution(std::shared_ptr<const macro::Inspector> inspector, std::string urn,
                std::string codec = "json")
      : inspector_(std::move(inspector)), reference_(std::make_shared<types::Reference>()) {
    reference_->URN = std::move(urn);
    reference_->Codec = std::move(codec);
  }
  std::shared_ptr<const macro::Inspector> Inspect() const override { return inspector_; }
  cause::Result<macro::Any> Invoke(const macro::ContextPtr&, const Invocation&) const override {
    return {{}, cause::NotImplementError()};
  }
  std::shared_ptr<const Generic> Schema() const override {
    return std::make_shared<ReferenceSchema>(reference_);
  }

 private:
  std::shared_ptr<const macro::Inspector> inspector_;
  std::shared_ptr<types::Reference> reference_;
};

// A registry of executions whose Refer answers with the Answer it is made with (recording every
// call); its Infer serves what a test serves, and every other operation is not implemented.
using mesh::support::FakeEden;

// One operation's method record of a client proxy's table.
template <class I>
std::shared_ptr<macro::Method> MethodOf(const std::string& name) {
  static const macro::MethodTable table = proxy::MakeMethods<I>();
  return table.at(name);
}

// A call context on the background with the given fields; nothing else is set.
inline std::shared_ptr<MeshContext> CallContextOf(std::string trace_id, std::string span_id,
                                                  int64_t timestamp, int64_t run_mode, std::string urn) {
  auto ctx = std::make_shared<MeshContext>(macro::PlainContext::Background());
  ctx->TraceId = std::move(trace_id);
  ctx->SpanId = std::move(span_id);
  ctx->Timestamp = timestamp;
  ctx->RunMode = run_mode;
  ctx->URN = std::move(urn);
  ctx->Consumer = std::make_shared<types::Location>();
  return ctx;
}

// The JSON text of a value with the "json" codec.
inline std::string JSON(const macro::Any& value) {
  return macro::Load<codec::Codec>().GetAs<codec::Codec>("json")->EncodeString(value).value;
}

// The messages of the log lines written while the capture lives, in order, with the console's
// colours, time and level taken off: the text after the level tag up to the end of the line.
class LineCapture {
 public:
  LineCapture() { ::testing::internal::CaptureStdout(); }
  ~LineCapture() { Lines(); }
  LineCapture(const LineCapture&) = delete;
  LineCapture& operator=(const LineCapture&) = delete;

  // The lines, colours taken off (ends the capture).
  const std::vector<std::string>& Lines() {
    if (done_) return lines_;
    done_ = true;
    // Lines still with the log's writer thread belong to the capture too.
    log::Flush();
    const std::string text = ::testing::internal::GetCapturedStdout();
    std::string line;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\x1b') {
        while (i < text.size() && text[i] != 'm') ++i;
        continue;
      }
      if (text[i] == '\n') {
        lines_.push_back(line);
        line.clear();
      } else {
        line.push_back(text[i]);
      }
    }
    if (!line.empty()) lines_.push_back(line);
    return lines_;
  }
  // The lines that hold text.
  std::vector<std::string> With(const std::string& text) {
    std::vector<std::string> found;
    for (const std::string& line : Lines()) {
      if (line.find(text) != std::string::npos) found.push_back(line);
    }
    return found;
  }
  // The digest lines of the trace id as written (the message from the trace id on, up to the
  // first blank: digest values hold none in these tests).
  std::vector<std::string> Digests(const std::string& trace_id) {
    std::vector<std::string> found;
    const std::string start = trace_id + ",";
    for (const std::string& line : Lines()) {
      const size_t at = line.find(" " + start);
      if (at == std::string::npos) continue;
      const size_t from = at + 1;
      const size_t end = line.find(' ', from);
      found.push_back(line.substr(from, end == std::string::npos ? std::string::npos : end - from));
    }
    return found;
  }

 private:
  bool done_ = false;
  std::vector<std::string> lines_;
};

// The fields of a digest line.
inline std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  size_t at = 0;
  for (;;) {
    const size_t comma = line.find(',', at);
    fields.push_back(line.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    if (comma == std::string::npos) return fields;
    at = comma + 1;
  }
}

}  // namespace mesh::mpc::testing
