// Fuzz target: the address URL and address list parsers on any text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "mesh/log/log.h"
#include "mesh/types/url.h"

// Silences logs below fatal once, then parses, edits and prints each input; results are dropped,
// so only a crash fails.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  mesh::log::SetLevel(mesh::log::Level::kFatal);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  mesh::types::URL url = mesh::types::ParseURL(nullptr, input);
  // The space and ampersand make String and NQ write a value holding characters special in a
  // query.
  url.SetS("s").SetDB("a b&c");
  (void)url.String();
  (void)url.NQ();
  url.SetHost("h:1").SetSchema("tcp");
  (void)url.String();
  mesh::types::URC urc(input);
  (void)urc.Addrs();
  (void)urc.Members();
  (void)urc.Failover();
  (void)urc.IPv();
  (void)mesh::types::EncodeQuery(mesh::types::ParseQuery(input));
  return 0;
}
