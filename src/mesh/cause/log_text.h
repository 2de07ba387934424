// Outside text made safe for a log line.
//
// Server names, the first bytes of a connection, trace ids, URNs and header values come from
// peers. Before any of them reaches a log line it is escaped (bytes outside printable ASCII, the
// backslash and the comma, which separates the fields of a digest line, become \xHH) and cut to
// its first 256 bytes with the whole length added, so that a peer can neither forge nor flood
// log lines.
//
// Thread-safe: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mesh::cause {

// How many bytes of an outside text a log line shows.
inline constexpr size_t kLogTextLimit = 256;

// The escaped text; longer input shows its first kLogTextLimit bytes, "..." and "(N bytes)".
std::string LogText(std::string_view bytes);
// The text that LogText gives, as a view: bytes itself when LogText gives it unchanged (no copy
// made), else *kept set to LogText's text.
std::string_view LogTextView(std::string_view bytes, std::string* kept);

}  // namespace mesh::cause
