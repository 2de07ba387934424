// The call context on the gRPC wire: outgoing metadata and its checks, and the call context that
// incoming metadata rebuilds.
#include "mesh/grpc/metadata.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <strings.h>

#include <algorithm>

#include "common.h"
#include "mesh/mpc/context.h"
#include "support.h"

namespace mesh::grpc::testing {
namespace {

using ::testing::Contains;
using ::testing::Pair;

// Each row goes through CheckMetadata as a lone name and value, with no context or call behind it.
// The returned error is true when set, so a row passes when !err equals its ok, and each refusal
// must carry the code E0000000400.
TEST(GrpcMetadataTest, CheckRefusesWhatTheLibraryWouldAbortOn) {
  struct Case {
    std::string name, value;
    bool ok;
  };
  // Values with a NUL byte are built with an explicit length: from the bare literal, std::string
  // would stop at the NUL, and the last row would become the plain text "nul", which is valid.
  const Case cases[] = {
      {"mesh-trace-id", "7F000001123", true},
      {"x_y.z-0", "printable ~ text", true},
      {"blob-bin", std::string("\x00\xff\x01", 3), true},  // binary values go base64-encoded
      {"", "v", false},
      {"Mesh-Urn", "v", false},  // upper case
      {"mesh urn", "v", false},
      {":authority", "v", false},
      {"grpc-timeout", "1S", false},
      {"grpc-anything", "v", false},
      {"content-type", "application/grpc", false},
      {"te", "trailers", false},
      {"host", "h", false},
      {"mesh-x", "tab\there", false},
      {"mesh-x", "caf\xc3\xa9", false},
      {"mesh-x", std::string("nul\x00", 4), false},
  };
  for (const Case& c : cases) {
    cause::Error err = CheckMetadata(c.name, c.value);
    EXPECT_EQ(!err, c.ok) << c.name << " " << err.Text();
    if (err) {
      EXPECT_EQ(cause::Coder(err), "E0000000400") << c.name;
    }
  }
  // An empty authority is accepted, unlike an empty metadata name above; a line break is refused.
  EXPECT_FALSE(CheckAuthority("a.b.0001.lx0.mesh.internal"));
  EXPECT_FALSE(CheckAuthority(""));
  EXPECT_EQ(cause::Coder(CheckAuthority("a\nb")), "E0000000400");
}

TEST(GrpcMetadataTest, ClientMetadataSendsHeadersAttributeFirstThenCallHeadersInLowerCase) {
  auto ctx = std::make_shared<TestContext>();
  ctx->urn = UrnWith("00");
  // Three attachments for three outcomes: an empty value that is dropped, a plain one that is
  // passed on, and a node id that disagrees with the one in the URN.
  ctx->attachments = {{"mesh-subset", ""}, {"mesh-group", "g1"}, {"mesh-target-node-id", "QV9999999999999"}};
  ctx->attributes[mpc::HeaderKey.Name] = macro::Any::Of(std::map<std::string, std::string>{{"X-Extra", "1"}});
  cause::Result<Pairs> pairs = ClientMetadata(ctx);
  ASSERT_FALSE(pairs.err) << pairs.err.Text();
  ASSERT_FALSE(pairs.value.empty());
  // "X-Extra" would be refused for its capitals, as "Mesh-Urn" is in the table above, so the name
  // must be lowered before the pair goes out.
  EXPECT_EQ(pairs.value.front(), std::make_pair(std::string("x-extra"), std::string("1")));
  EXPECT_THAT(pairs.value, Contains(Pair("mesh-trace-id", "7F000001123456789")));
  EXPECT_THAT(pairs.value, Contains(Pair("mesh-urn", ctx->urn)));
  EXPECT_THAT(pairs.value, Contains(Pair("mesh-group", "g1")));
  // The URN's node wins over the attachment; an empty attachment is not sent.
  auto node = std::find_if(pairs.value.begin(), pairs.value.end(),
                           [](const auto& p) { return p.first == "mesh-target-node-id"; });
  // Fatal, because the next line dereferences the iterator.
  ASSERT_NE(node, pairs.value.end());
  EXPECT_EQ(strcasecmp(node->second.c_str(), "LX0000000000000"), 0) << node->second;
  // Whatever source a pair came from, it has to pass the same check as the table above.
  for (const auto& [name, value] : pairs.value) {
    EXPECT_NE(name, "mesh-subset");
    EXPECT_FALSE(CheckMetadata(name, value)) << name;
  }
}

TEST(GrpcMetadataTest, ClientMetadataRefusesACallThatWouldCarryABadPair) {
  // One bad pair per map: a reserved name, a line break in a value, a space in a name. The error
  // is that of the whole call; the pair is not just left out.
  const std::map<std::string, std::string> bad[] = {
      {{"grpc-status", "0"}}, {{"mesh-x", "line\nbreak"}}, {{"bad name", "v"}}};
  for (const auto& headers : bad) {
    auto ctx = std::make_shared<TestContext>();
    ctx->attributes[mpc::HeaderKey.Name] = macro::Any::Of(headers);
    cause::Result<Pairs> pairs = ClientMetadata(ctx);
    EXPECT_EQ(cause::Coder(pairs.err), "E0000000400") << headers.begin()->first;
  }
  // A peer's attachment with a control byte is refused too, never handed to the library.
  auto ctx = std::make_shared<TestContext>();
  ctx->attachments["mesh-token"] = "a\x01";
  EXPECT_EQ(cause::Coder(ClientMetadata(ctx).err), "E0000000400");
}

TEST(GrpcMetadataTest, ServerContextTakesAttachmentsUrnAndIds) {
  auto parent = std::make_shared<TestContext>();
  parent->trace_id = "fresh";
  // A name maps to a list of values, and empty ones are skipped: {"", "g2"} yields "g2", while
  // {"", ""} yields no attachment. With both URN sources present, "mesh-urn" wins over
  // ":authority".
  didor::Headers headers = {
      {"mesh-trace-id", {"T1"}}, {"mesh-span-id", {"0.1"}},          {"mesh-group", {"", "g2"}},
      {"mesh-empty", {"", ""}},  {":authority", {"from.authority"}}, {"mesh-urn", {"", "from.header"}},
  };
  std::shared_ptr<didor::Context> call = ServerContext(parent, &headers);
  // The context passed in is filled in place and returned, which is why later checks may read
  // either pointer; its "fresh" trace id gives way to the "T1" that was sent.
  EXPECT_EQ(call.get(), parent.get());
  EXPECT_EQ(call->GetUrn(), "from.header");
  EXPECT_EQ(call->GetTraceId(), "T1");
  EXPECT_EQ(call->GetSpanId(), "0.1");
  EXPECT_EQ(call->GetAttachments()["mesh-group"], "g2");
  EXPECT_EQ(call->GetAttachments().count("mesh-empty"), 0u);

  auto other = std::make_shared<TestContext>();
  // Without "mesh-urn" the authority supplies the URN, again from its first value that is not
  // empty.
  didor::Headers by_authority = {{":authority", {"", "from.authority"}}};
  EXPECT_EQ(ServerContext(other, &by_authority)->GetUrn(), "from.authority");
  EXPECT_EQ(other->trace_id, "7F000001123456789");  // no trace id sent: the fresh one stays

  // A context that has its URN already keeps it.
  auto known = std::make_shared<TestContext>();
  known->urn = "known";
  EXPECT_EQ(ServerContext(known, &headers)->GetUrn(), "known");
}

}  // namespace
}  // namespace mesh::grpc::testing
