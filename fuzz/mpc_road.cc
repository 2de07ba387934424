// Fuzz target: a request from a peer through the serving side of the call core: the registry of
// executions for any URN text, the codec of the URN's flag ("json" or "protobuf") on any body,
// any attachments, the provider chain and the service handler to a loop-back invoker, and the
// encoding of the outcome. Nothing may crash or leak, and no log line may carry a raw control
// byte (a peer's text is escaped before it is logged).
//
// Input: a flags byte (bit 0: "protobuf" rather than "json"; bit 1: the URN text comes from the
// input rather than the published operation's), then up to the first "\n" the URN text, up to the
// next "\n" the attachments as "key=value" pairs joined by "&", and the rest the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "kv.h"
#include "log_lines.h"
#include "loopback.h"
#include "mesh/cause/strings.h"
#include "mesh/codec/register.h"
#include "mesh/didor/runtime.h"
#include "mesh/mpc/register.h"

namespace {

using namespace mesh;

std::string PublishedURN(bool binary) {
  types::URN urn;
  urn.NodeId = "LX0000000000000";
  urn.Name = "mesh.kv.get";
  urn.Flag.V = "00";
  urn.Flag.Proto = "01";
  urn.Flag.Codec = binary ? "01" : "00";
  return urn.String();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::CaptureLogLines();
  codec::RegisterCodecs();
  mpc::RegisterCallCore();
  static auto* sys = new mpc::testing::MeshSys();
  static auto* service =
      new macro::Replacement(macro::ReplaceForTest<didor::KV>(std::make_shared<mpc::testing::KVService>()));
  static auto* get = new macro::Replacement(
      macro::ReplaceForTest<mpc::Invoker>(std::make_shared<mpc::testing::GetInvoker>()));
  (void)service;
  (void)get;
  if (sys->Start()) std::abort();
  fuzz::CheckLogLines();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto line = [&rest]() {
    size_t end = rest.find('\n');
    std::string_view head = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    return head;
  };
  std::string_view urn_text = line();
  std::string_view pairs = line();
  const std::string urn = (flags & 2) ? std::string(urn_text) : PublishedURN(flags & 1);

  auto attachments = std::make_shared<std::map<std::string, std::string>>();
  for (std::string_view pair : cause::Split(pairs, '&')) {
    size_t eq = pair.find('=');
    if (eq != std::string_view::npos) (*attachments)[std::string(pair.substr(0, eq))] = pair.substr(eq + 1);
  }
  auto body = std::make_shared<codec::Buffer>(std::string(rest));
  (void)mpc::testing::Serve(urn, body, [&](macro::Parameters& parameters) {
    if (attachments->empty()) return;
    if (auto sent = parameters.GetAttachments(nullptr)) attachments->insert(sent->begin(), sent->end());
    parameters.SetAttachments(nullptr, attachments);
  });
  fuzz::CheckLogLines();
  return 0;
}
