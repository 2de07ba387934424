// Fuzz target: log lines of any bytes, and the console renderer on any input.
//
// Any bytes as a message or a field must give one valid JSON object that the console renderer
// reads back; any input to the renderer must be rendered or refused, never crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "mesh/log/console.h"
#include "mesh/log/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::string line, reason;
  (void)mesh::log::ConsoleRenderer::Render(input, size % 2 == 0, &line, &reason);

  const size_t cut = size / 2;
  std::string obj = "{\"level\":\"info\",";
  mesh::log::AppendJsonString(obj, input.substr(0, cut));
  obj += ':';
  mesh::log::AppendJsonString(obj, input.substr(cut));
  obj += ",\"msg\":";
  mesh::log::AppendHtmlSafeJsonString(obj, input);
  obj += "}\n";
  std::vector<mesh::log::JsonMember> members;
  if (!mesh::log::DecodeJsonObject(obj, &members, &reason) || members.size() != 3) std::abort();
  if (!mesh::log::ConsoleRenderer::Render(obj, false, &line, &reason) || line.back() != '\n') std::abort();
  return 0;
}
