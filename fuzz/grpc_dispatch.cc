// Fuzz target: the gRPC provider's dispatch of one incoming call. The input is the call's
// metadata, one "name: value" line each, then an empty line and the request body; the first byte
// picks the parent of the call context (a plain context, or a call context with plain fields).
// Every call must be answered with exactly one message, or with an error and none when its answer
// cannot be encoded; nothing may crash.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mesh/codec/register.h"
#include "mesh/grpc/aware.h"
#include "mesh/grpc/dispatch.h"
#include "mesh/grpc/register.h"
#include "mesh/log/log.h"
#include "mesh/macro/plain_context.h"
#include "mesh/macro/registry.h"
#include "support.h"

namespace {

using mesh::grpc::testing::FakeEden;
using mesh::grpc::testing::TestContext;

class MemoryStream final : public mesh::grpc::Stream {
 public:
  explicit MemoryStream(std::string body) : body_(std::move(body)) {}
  mesh::cause::Result<mesh::codec::BufferPtr> Recv() override {
    return {std::make_shared<mesh::codec::Buffer>(body_), {}};
  }
  mesh::cause::Error Send(const mesh::codec::BufferPtr&) override {
    ++sends;
    return {};
  }
  int sends = 0;

 private:
  std::string body_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  mesh::log::SetLevel(mesh::log::Level::kFatal);
  mesh::codec::RegisterCodecs();
  mesh::grpc::RegisterGrpc();  // its Protocol Buffers log handler too
  static auto eden = std::make_shared<FakeEden>();
  static auto filed = mesh::macro::ReplaceForTest<mesh::mpc::Eden>("mesh-spi", eden);
  if (mesh::grpc::RuntimeAware().Init()) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool plain = data[0] & 1;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  mesh::didor::Headers headers;
  while (!input.empty()) {
    size_t nl = input.find('\n');
    std::string_view line = input.substr(0, nl);
    input = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
    if (line.empty()) break;
    size_t colon = line.find(": ");
    if (colon == std::string_view::npos) {
      headers[std::string(line)].emplace_back();
    } else {
      headers[std::string(line.substr(0, colon))].emplace_back(line.substr(colon + 2));
    }
  }
  mesh::macro::ContextPtr parent = plain ? mesh::macro::PlainContext::WithCancel(nullptr)
                                         : mesh::macro::ContextPtr(std::make_shared<TestContext>());
  MemoryStream stream{std::string(input)};
  mesh::cause::Error err = mesh::grpc::Service.OnNext(parent, &headers, stream);
  // An error only when no answer could be encoded (then nothing was sent).
  if (err ? stream.sends != 0 : stream.sends != 1) {
    std::fprintf(stderr, "answered with %d messages: %s\n", stream.sends, err.Text().c_str());
    std::abort();
  }
  return 0;
}
