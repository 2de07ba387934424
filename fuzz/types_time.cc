// Fuzz target: the JSON readers of Time and Duration and the RFC 3339 reader of Time on any text.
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
    if (!dated && (again.UnmarshalJSON(json) || again.UnixMilliseconds() != t.UnixMilliseconds()))
      std::abort();
  }
  // A text that reads as RFC 3339 writes a text that reads back as the same instant.
  mesh::types::Time text_time;
  if (!text_time.UnmarshalText(input)) {
    auto [text, err] = text_time.MarshalText();
    mesh::types::Time again;
    if (err || again.UnmarshalText(text) || !(again == text_time)) std::abort();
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
