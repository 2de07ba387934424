// The codes of a URN flag: the ten entries and the three lookups with their fallbacks.
#include "mesh/mpc/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace mesh::mpc {
namespace {

// A code identifies an entry only together with its group: "00" is both http and json, and "03" is
// both tcp and thrift. That is why lookups by code are split into OfProto and OfCodec.
TEST(MeshFlagTest, TheTenEntries) {
  struct Case {
    const Codename& entry;
    std::string_view code, name;
  };
  const Case cases[] = {
      {MeshFlag.HTTP, "00", "http"}, {MeshFlag.GRPC, "01", "grpc"},
      {MeshFlag.MQTT, "02", "mqtt"}, {MeshFlag.TCP, "03", "tcp"},
      {MeshFlag.JSON, "00", "json"}, {MeshFlag.PROTOBUF, "01", "protobuf"},
      {MeshFlag.XML, "02", "xml"},   {MeshFlag.THRIFT, "03", "thrift"},
      {MeshFlag.YAML, "04", "yaml"}, {MeshFlag.PROTOBUF4, "05", "protobuf4"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.entry.Code(), c.code) << c.name;
    EXPECT_EQ(c.entry.Name(), c.name);
  }
}

TEST(MeshFlagTest, LookupsAndTheirFallbacks) {
  struct Case {
    // Picks the lookup in the loop below. Text other than "proto" or "codec" goes to OfName, so a
    // mistyped word would test the wrong lookup.
    std::string_view what;  // proto, codec or name
    std::string_view key;
    const Codename& want;
  };
  // Keys are matched as whole texts, not as numbers: "1", "001" and " 05" miss. A miss gives GRPC
  // for a protocol, JSON for a codec and HTTP for a name. So "04" is yaml as a codec but falls
  // back to grpc as a protocol.
  const Case cases[] = {
      {"proto", "00", MeshFlag.HTTP},
      {"proto", "01", MeshFlag.GRPC},
      {"proto", "02", MeshFlag.MQTT},
      {"proto", "03", MeshFlag.TCP},
      {"proto", "", MeshFlag.GRPC},
      {"proto", "04", MeshFlag.GRPC},
      {"proto", "05", MeshFlag.GRPC},
      {"proto", "1", MeshFlag.GRPC},
      {"proto", "001", MeshFlag.GRPC},
      {"proto", "http", MeshFlag.GRPC},
      {"codec", "00", MeshFlag.JSON},
      {"codec", "01", MeshFlag.PROTOBUF},
      {"codec", "02", MeshFlag.XML},
      {"codec", "03", MeshFlag.THRIFT},
      {"codec", "04", MeshFlag.YAML},
      {"codec", "05", MeshFlag.PROTOBUF4},
      {"codec", "", MeshFlag.JSON},
      {"codec", "06", MeshFlag.JSON},
      {"codec", "5", MeshFlag.JSON},
      {"codec", " 05", MeshFlag.JSON},
      {"name", "grpc", MeshFlag.GRPC},
      {"name", "GRPC", MeshFlag.HTTP},  // case-sensitive
      {"name", "01", MeshFlag.HTTP},    // a code is no name
      {"name", "yaml", MeshFlag.YAML},
      {"name", "thrift", MeshFlag.THRIFT},
      {"name", "json", MeshFlag.JSON},
      {"name", "http", MeshFlag.HTTP},
      {"name", "tcp", MeshFlag.TCP},
      {"name", "mqtt", MeshFlag.MQTT},
      {"name", "xml", MeshFlag.XML},
      {"name", "protobuf", MeshFlag.PROTOBUF},
      {"name", "protobuf4", MeshFlag.PROTOBUF4},
      {"name", "protobuf ", MeshFlag.HTTP},
      {"name", "", MeshFlag.HTTP},
  };
  for (const Case& c : cases) {
    const Codename& got = c.what == "proto"   ? MeshFlag.OfProto(c.key)
                          : c.what == "codec" ? MeshFlag.OfCodec(c.key)
                                              : MeshFlag.OfName(c.key);
    // Addresses are compared, since http and json share the code "00" and a check of codes would
    // take one for the other. It also requires the lookups to return the entries themselves, not
    // equal copies.
    EXPECT_EQ(&got, &c.want) << c.what << " " << c.key << " gave " << got.Name();
  }
  // The codes the registry of executions writes.
  EXPECT_EQ(MeshFlag.OfName("grpc").Code(), "01");
  EXPECT_EQ(MeshFlag.OfName("yaml").Code(), "04");
  EXPECT_EQ(MeshFlag.OfName("thrift").Code(), "03");
  EXPECT_EQ(MeshFlag.OfName("json").Code(), "00");
  // An unknown name also ends at "00", because OfName falls back to HTTP; the code alone does not
  // show that the name was found.
  EXPECT_EQ(MeshFlag.OfName("http").Code(), "00");
}

}  // namespace
}  // namespace mesh::mpc
