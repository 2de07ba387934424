// Fuzz target: the gateway's ClientHello parser, PostgreSQL SSL request detection and log-safe
// texts on any bytes a client may send.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "mesh/boost/address_text.h"
#include "mesh/boost/client_hello.h"
#include "mesh/boost/postgres.h"
#include "mesh/cause/log_text.h"

using namespace mesh::boost;  // NOLINT: a fuzz target of this folder

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);

  // As the gateway calls it: the record header's length decides how much is parsed.
  if (size >= kRecordHeaderSize) {
    const size_t whole = std::min(size, kRecordHeaderSize + RecordBodyLength(bytes));
    const HelloFields fields = ParseClientHello(bytes.first(whole));
    if (!fields.parsed && (!fields.server_name.empty() || !fields.protos.empty())) std::abort();
    if (!fields.server_name.empty() && fields.server_name.back() == '.') std::abort();
    for (const auto& proto : fields.protos) {
      if (proto.empty()) std::abort();
    }
    const std::string shown = mesh::cause::LogText(fields.server_name);
    if (shown.size() > 4 * mesh::cause::kLogTextLimit + 32) std::abort();
  }
  // And on the bytes as they come, whatever their length.
  (void)ParseClientHello(bytes);

  const PostgresMatch match = MatchPostgres(bytes);
  const size_t n = std::min(size, PostgresStartTLSMsg.size());
  const bool prefix =
      std::equal(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n), PostgresStartTLSMsg.begin());
  if ((match == PostgresMatch::kNo) == prefix) std::abort();
  if ((match == PostgresMatch::kYes) != (prefix && size >= PostgresStartTLSMsg.size())) std::abort();

  const std::string text = mesh::cause::LogText(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x7f || c == ',') std::abort();
  }
  return 0;
}
