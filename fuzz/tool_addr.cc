// Fuzz target: the address, server-list and tunnel-target parsers on any text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mesh/tool/addr.h"
#include "mesh/tool/settings.h"

// Reads one text as an address, a server list and tunnel targets, aborting when a result breaks
// its rule.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const mesh::tool::Addr addr = mesh::tool::NewAddr(input, 7304);
  (void)addr.String();
  auto list = mesh::tool::NewAddrs(input, 7304);
  for (const auto& a : list->All()) {
    list->Available(a, false);
    // A sole address must still come back from Many after Available was given false for it.
    if (list->Many().size() != 1 && list->All().size() == 1) std::abort();
  }
  // Every address has had Available set to false by now, yet Any must still give one.
  if (!list->All().empty() && list->Any().empty()) std::abort();
  (void)mesh::tool::ParseTargets(input);
  if (mesh::tool::IPHexOf(input).size() % 2 != 0) std::abort();
  return 0;
}
