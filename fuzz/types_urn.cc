// Fuzz target: the URN and flag parsers on any text, and the text form of what they give.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mesh/log/log.h"
#include "mesh/types/urn.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  mesh::log::SetLevel(mesh::log::Level::kFatal);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  mesh::types::URN urn = mesh::types::FromURN(nullptr, input);
  const std::string text = urn.String();
  if (urn.Flag.String().size() != 37) std::abort();
  // A text without placeholders that parsed into its parts writes a text that parses
  // into the same name.
  if (!urn.NodeId.empty() && input.find("${") == std::string::npos) {
    mesh::types::URN again = mesh::types::FromURN(nullptr, text);
    if (again.Name != urn.Name) std::abort();
  }
  (void)urn.MatchNode(nullptr, input);
  (void)urn.MatchInst(nullptr, input);
  (void)urn.Match(nullptr, mesh::types::FromURN(nullptr, text));
  mesh::types::URNFlag flag = mesh::types::FromURNFlag(nullptr, input);
  if (flag.String().size() != 37) std::abort();
  (void)mesh::types::FromNodeID(input);
  (void)mesh::types::FromInstID(input);
  (void)mesh::types::NodeSEQ(input);
  return 0;
}
