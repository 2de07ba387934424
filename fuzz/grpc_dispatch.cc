// Fuzz target: the gRPC provider's dispatch of one incoming call. The input is the call's
// metadata, one "name: value" line each, then an empty line and the request body; the first byte
// picks the parent of the call context (a plain context, or a call context with plain fields).
// Every call must be answered with exactly one message, or with an error and none when its answer
// cannot be encoded; the answer must decode as an Outbound record or as the operation's returns
// envelope, in JSON or in the codec of the URN's flag; nothing may crash. The lines are logged at
// debug level, and none may carry a raw control byte.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "log_lines.h"
#include "mesh/codec/register.h"
#include "mesh/grpc/aware.h"
#include "mesh/grpc/dispatch.h"
#include "mesh/grpc/metadata.h"
#include "mesh/grpc/register.h"
#include "mesh/log/log.h"
#include "mesh/macro/plain_context.h"
#include "mesh/macro/registry.h"
#include "mesh/mpc/flags.h"
#include "mesh/types/payload.h"
#include "mesh/types/urn.h"
#include "support.h"

namespace {

using mesh::grpc::testing::TestContext;

class MemoryStream final : public mesh::grpc::Stream {
 public:
  explicit MemoryStream(std::string body) : body_(std::move(body)) {}
  mesh::cause::Result<mesh::codec::BufferPtr> Recv() override {
    return {std::make_shared<mesh::codec::Buffer>(body_), {}};
  }
  mesh::cause::Error Send(const mesh::codec::BufferPtr& body) override {
    ++sends;
    reply = body ? body->String() : std::string();
    return {};
  }
  int sends = 0;
  std::string reply;

 private:
  std::string body_;
};

// Whether the answer decodes, whole, as an Outbound record or as the returns envelope of the test
// execution's operation, in JSON (the codec of calls that fail before theirs is known) or in the
// codec that the URN's flag names.
bool Decodes(const std::string& reply, const std::shared_ptr<mesh::didor::Context>& call) {
  using mesh::codec::Codec;
  std::vector<std::shared_ptr<const Codec>> codecs = {mesh::macro::Load<Codec>().GetAs<Codec>("json")};
  const std::string urn = call->GetUrn();
  if (!urn.empty()) {
    const std::string code = mesh::types::FromURN(call, urn).Flag.Codec;
    const std::string name(mesh::mpc::MeshFlag.OfCodec(code).Name());
    if (auto codec = mesh::macro::Load<Codec>().GetAs<Codec>(name)) codecs.push_back(codec);
  }
  for (const auto& codec : codecs) {
    mesh::types::Outbound outbound;
    if (!codec->DecodeString(reply, outbound.Value()).err) return true;
    std::shared_ptr<mesh::macro::Returns> returns = mesh::grpc::testing::NextMethod()->NewOutbound();
    if (!codec->DecodeString(reply, returns->Value()).err) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  mesh::fuzz::CaptureLogLines();
  mesh::log::SetLevel(mesh::log::Level::kDebug);
  mesh::codec::RegisterCodecs();
  mesh::grpc::RegisterGrpc();  // its Protocol Buffers log handler too
  static auto eden = mesh::grpc::testing::ServingEden();
  static auto filed = mesh::macro::ReplaceForTest<mesh::mpc::Eden>("mesh-spi", eden);
  if (mesh::grpc::RuntimeAware().Init()) std::abort();
  mesh::fuzz::CheckLogLines();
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
  if (!err && !Decodes(stream.reply, mesh::grpc::ServerContext(parent, &headers))) {
    std::fprintf(stderr, "the answer decodes as no Outbound or returns envelope: %s\n", stream.reply.c_str());
    std::abort();
  }
  mesh::fuzz::CheckLogLines();
  return 0;
}
