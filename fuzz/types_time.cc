// Fuzz target: the JSON readers of Time and Duration, the RFC 3339 reader of Time and the layout
// reader (a layout, a line feed, the text) on any text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mesh/types/layout.h"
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
  // The layout reader reads or refuses any layout and text, in a zone with changes and in UTC.
  if (size_t cut = input.find('\n'); cut != std::string::npos) {
    const std::string_view layout = std::string_view(input).substr(0, cut);
    const std::string_view value = std::string_view(input).substr(cut + 1);
    auto [berlin, err] = mesh::types::LoadZone("Europe/Berlin");
    if (err) std::abort();
    (void)mesh::types::ParseInLocation(layout, value, *berlin);
    auto [t2, err2] = mesh::types::ParseInLocation(layout, value, mesh::types::UtcZone());
    if (err2 && err2.Text().empty()) std::abort();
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
