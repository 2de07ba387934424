// Tests of the ClientHello parser, the PostgreSQL SSL request detection and the log-safe texts.
#include "mesh/boost/client_hello.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mesh/boost/address_text.h"
#include "mesh/boost/postgres.h"
#include "mesh/cause/log_text.h"
#include "support.h"

namespace mesh::boost {
namespace {

using testing::CaptureClientHello;
using testing::ClientOptions;

// Borrows the characters of s. A temporary passed here lasts until the end of the full expression,
// which covers a parser call made in it, but the span must not be kept beyond that.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Lengths go high byte first, as TLS writes them: U16(300) is 01 2c.
std::string U16(size_t n) { return {static_cast<char>(n >> 8), static_cast<char>(n & 0xff)}; }
std::string U24(size_t n) { return std::string(1, static_cast<char>(n >> 16)) + U16(n & 0xffff); }

std::string Extension(uint16_t type, const std::string& data) { return U16(type) + U16(data.size()) + data; }
// Each entry is a type byte, a two-byte length and the name, and the list has its own two-byte
// length in front. One entry for "a.b.c.d.e" takes 1 + 2 + 9 = 12 bytes, so the result starts with
// 00 0c.
std::string ServerNames(const std::vector<std::pair<uint8_t, std::string>>& names) {
  std::string list;
  for (auto& [type, name] : names) list += std::string(1, static_cast<char>(type)) + U16(name.size()) + name;
  return U16(list.size()) + list;
}
std::string HostName(const std::string& name) { return Extension(0, ServerNames({{0, name}})); }

// A ClientHello record: TLS 1.2 version, a zero random, the given session id, two cipher suites,
// null compression and the given extensions (none when ext is empty and with_extensions false).
std::string Record(const std::string& extensions, bool with_extensions = true, std::string session_id = "",
                   std::string suites = std::string("\x13\x01\xc0\x2f", 4)) {
  std::string hello = std::string("\x03\x03", 2) + std::string(32, '\0');
  hello += std::string(1, static_cast<char>(session_id.size())) + session_id;
  hello += U16(suites.size()) + suites;
  // One compression method, null. The explicit length keeps the zero byte, at which a plain
  // literal would end.
  hello += std::string("\x01\x00", 2);
  // Without extensions even their length field is left out, which differs from an extensions block
  // of length zero.
  if (with_extensions) hello += U16(extensions.size()) + extensions;
  // The record header takes bytes 0-4 (type, version, length), byte 5 is the handshake type, bytes
  // 6-8 its length, and the hello starts at 9. The tests below patch bytes at these places.
  const std::string message = std::string(1, '\x01') + U24(hello.size()) + hello;
  return std::string("\x16\x03\x01", 3) + U16(message.size()) + message;
}

TEST(ClientHelloTest, ReadsTheServerNameAndProtocolsOfARealClient) {
  // Each protocol follows its length byte: 1 + 2 + 1 + 8 = 12 bytes.
  const std::string alpn = std::string("\x02h2\x08http/1.1", 12);
  const std::string record = CaptureClientHello(testing::Named("zuvado.node.inst.mesh.test", alpn));
  // The capture must be exactly one record, the five-byte header and the body it announces, or the
  // parser would reject it for its length alone.
  ASSERT_EQ(record.size(), kRecordHeaderSize + RecordBodyLength(Bytes(record)));
  const HelloFields fields = ParseClientHello(Bytes(record));
  EXPECT_TRUE(fields.parsed);
  EXPECT_EQ(fields.server_name, "zuvado.node.inst.mesh.test");
  EXPECT_EQ(fields.protos, (std::vector<std::string>{"h2", "http/1.1"}));
}

// An absent name is not an error: parsed stays true, which tells these hellos from malformed ones,
// where the name is empty as well.
TEST(ClientHelloTest, AHelloWithoutServerNameParsesWithAnEmptyName) {
  const HelloFields real = ParseClientHello(Bytes(CaptureClientHello({})));
  EXPECT_TRUE(real.parsed);
  EXPECT_EQ(real.server_name, "");
  const HelloFields bare = ParseClientHello(Bytes(Record("", false)));
  EXPECT_TRUE(bare.parsed);
  EXPECT_EQ(bare.server_name, "");
}

TEST(ClientHelloTest, RecordsLongerThanTheReadBufferAreRead) {
  std::string alpn;
  // Counting from 1000 keeps each name at ten characters, matching the length byte 0x0a. At 11
  // bytes an entry, the loop stops after 546 entries with 6006 bytes, enough for both bounds
  // checked below.
  for (int i = 1000; alpn.size() < 6000; ++i) alpn += "\x0aproto-" + std::to_string(i);
  const std::string record = CaptureClientHello(testing::Named("zuvado.node.inst.mesh.test", alpn));
  ASSERT_GT(RecordBodyLength(Bytes(record)), 4096u);
  const HelloFields fields = ParseClientHello(Bytes(record));
  EXPECT_EQ(fields.server_name, "zuvado.node.inst.mesh.test");
  EXPECT_GT(fields.protos.size(), 500u);
}

TEST(ClientHelloTest, MalformedHellosGiveAnEmptyName) {
  const std::string name = HostName("zuvado.node.inst.mesh.test");
  // The unaltered record must parse, so that the failures below come from the one change made to
  // each copy.
  ASSERT_EQ(ParseClientHello(Bytes(Record(name))).server_name, "zuvado.node.inst.mesh.test");

  // With this name the hello is 80 bytes and the message 84, so changing a low length byte by one
  // needs no carry. Here the handshake claims 81 bytes while 80 follow.
  std::string spanning = Record(name);
  spanning[8] = static_cast<char>(spanning[8] + 1);  // handshake length one past the record
  std::string other_type = Record(name);
  other_type[0] = 0x17;
  std::string other_major = Record(name);
  other_major[1] = 0x04;
  std::string short_record = Record(name);
  // The header now announces 83 bytes while 84 are present.
  short_record[4] = static_cast<char>(short_record[4] - 1);
  std::string not_client_hello = Record(name);
  not_client_hello[5] = 0x02;
  std::string trailing = Record(name);  // extensions block shorter than the rest of the message
  // The record and handshake lengths grow with the added byte, to 85 and 81, and so agree with the
  // data. Only the extensions length stays at 35, leaving one byte after the block.
  trailing += std::string(1, '\0');
  trailing[4] = static_cast<char>(trailing[4] + 1);
  trailing[8] = static_cast<char>(trailing[8] + 1);

  // Several cases carry a valid server name before the faulty part, so an empty name shows that a
  // late error discards what was already read. The 33-byte session id is one over the TLS limit of
  // 32, and three bytes of cipher suites cannot be split into two-byte codes.
  const struct {
    const char* what;
    std::string record;
  } cases[] = {
      {"trailing dot", Record(HostName("zuvado.node.inst.mesh.test."))},
      {"two host names", Record(Extension(0, ServerNames({{0, "a.b.c.d.e"}, {0, "f.g.h.i.j"}})))},
      {"empty host name", Record(Extension(0, ServerNames({{0, ""}})))},
      {"empty name list", Record(Extension(0, U16(0)))},
      {"bytes after the name list", Record(Extension(0, ServerNames({{0, "a.b.c.d.e"}}) + "x"))},
      {"repeated extension", Record(name + Extension(23, "") + Extension(23, ""))},
      {"empty protocol", Record(name + Extension(16, U16(1) + std::string(1, '\0')))},
      {"empty protocol list", Record(name + Extension(16, U16(0)))},
      {"long session id", Record(name, true, std::string(33, 'x'))},
      {"odd cipher suites", Record(name, true, "", std::string("\x13\x01\x00", 3))},
      {"hello spans records", spanning},
      {"not a handshake record", other_type},
      {"not TLS major version", other_major},
      {"record length disagrees", short_record},
      {"server hello", not_client_hello},
      {"extensions do not end the hello", trailing},
  };
  for (const auto& c : cases) {
    const HelloFields fields = ParseClientHello(Bytes(c.record));
    EXPECT_FALSE(fields.parsed) << c.what;
    EXPECT_EQ(fields.server_name, "") << c.what;
  }
}

TEST(ClientHelloTest, OtherNameTypesAreSkipped) {
  // The entry of type 7 comes first, so the parser has to step over it by its length to reach the
  // host name.
  const HelloFields fields =
      ParseClientHello(Bytes(Record(Extension(0, ServerNames({{7, "x"}, {0, "a.b.c.d.e"}})))));
  EXPECT_TRUE(fields.parsed);
  EXPECT_EQ(fields.server_name, "a.b.c.d.e");
}

TEST(ClientHelloTest, EveryTruncationIsRejectedSafely) {
  const std::string record = CaptureClientHello(testing::Named("zuvado.node.inst.mesh.test"));
  // Runs from no bytes to one short of the whole record. A cut inside the five-byte header has no
  // complete length field to adjust and is passed as it is.
  for (size_t n = 0; n < record.size(); ++n) {
    std::string cut = record.substr(0, n);
    // Keep the record length consistent with what is there, so that the inner lengths are tested.
    if (n >= kRecordHeaderSize) {
      // A cut at 300 bytes leaves a body of 295, written as 01 27.
      cut[3] = static_cast<char>((n - kRecordHeaderSize) >> 8);
      cut[4] = static_cast<char>((n - kRecordHeaderSize) & 0xff);
    }
    EXPECT_EQ(ParseClientHello(Bytes(cut)).server_name, "") << n;
  }
}

TEST(PostgresTest, DetectsTheSslRequestByteByByte) {
  // The length is given because the message begins with zero bytes.
  const std::string request(reinterpret_cast<const char*>(PostgresStartTLSMsg.data()), 8);
  // Any proper prefix, the empty one included, asks for more input rather than deciding.
  for (size_t n = 0; n < 8; ++n)
    EXPECT_EQ(MatchPostgres(Bytes(request.substr(0, n))), PostgresMatch::kMore) << n;
  EXPECT_EQ(MatchPostgres(Bytes(request)), PostgresMatch::kYes);
  // Bytes after the eighth do not change the answer.
  EXPECT_EQ(MatchPostgres(Bytes(request + "\x16\x03")), PostgresMatch::kYes);

  // Shares its first seven bytes with the SSL request, so only the eighth can tell them apart.
  const std::string gssapi = request.substr(0, 7) + "\x30";
  const std::string startup = std::string("\x00\x00\x00\x2c\x00\x03\x00\x00", 8);
  const std::string tls = "\x16\x03\x01";
  // The two-byte input differs in its second byte and is refused at once: a mismatch does not wait
  // for eight bytes.
  for (const std::string& other : {gssapi, startup, tls, std::string("\x00\x01", 2), std::string("GET /")}) {
    EXPECT_EQ(MatchPostgres(Bytes(other)), PostgresMatch::kNo) << cause::LogText(other);
  }
}

TEST(AddressTextTest, AddressesPrintAsThePlatformDoes) {
  using ::boost::asio::ip::make_address;
  using ::boost::asio::ip::tcp;
  EXPECT_EQ(AddressText(tcp::endpoint(make_address("127.0.0.1"), 7300)), "127.0.0.1:7300");
  EXPECT_EQ(AddressText(tcp::endpoint(make_address("::1"), 7300)), "[::1]:7300");
  // An IPv4-mapped IPv6 address prints as plain IPv4, without the brackets that keep the colons of
  // an IPv6 address apart from the port.
  EXPECT_EQ(AddressText(tcp::endpoint(make_address("::ffff:10.0.0.1"), 80)), "10.0.0.1:80");
}

}  // namespace
}  // namespace mesh::boost
