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
#include <forward_list>
#include <string>
#include <string_view>

namespace mesh::cause {

// How many bytes of an outside text a log line shows.
inline constexpr size_t kLogTextLimit = 256;

// The escaped text; longer input shows its first kLogTextLimit bytes, "..." and "(N bytes)".
std::string LogText(std::string_view bytes);
// Texts as LogText gives them, as views: a text that LogText gives unchanged is its own view (no
// copy made); an escaped one is kept here, so every view holds while this lives.
class LogTexts {
 public:
  std::string_view operator()(std::string_view bytes);

 private:
  std::forward_list<std::string> kept_;  // no room taken until a text needs escaping
};

}  // namespace mesh::cause
