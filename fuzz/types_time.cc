// Fuzz target: the JSON readers of Time and Duration on any token text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mesh/types/time.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  mesh::types::Time t;
  if (!t.UnmarshalJSON(input)) {
    const std::string json = t.MarshalJSON();
    mesh::types::Time again;
    // Milliseconds read back unchanged unless their text has a length read as a date or time.
    bool dated = json.size() == 8 || json.size() == 10 || json.size() == 19 || json.size() == 25;
    if (!dated && (again.UnmarshalJSON(json) || again.UnixMilliseconds() != t.UnixMilliseconds())) std::abort();
  }
  mesh::types::Duration d{7};
  if (d.UnmarshalJSON(input)) {
    if (d.Nanoseconds != 7) std::abort();
  } else {
    mesh::types::Duration again;
    if (again.UnmarshalJSON(d.MarshalJSON()) || again.Nanoseconds != d.Nanoseconds) std::abort();
  }
  return 0;
}
