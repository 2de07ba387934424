// Tests of the call headers: tolerant lookups, canonical writes and the writing of a context.
#include "mesh/didor/metadata.h"

#include <gtest/gtest.h>

#include "../types/capture.h"
#include "fake_context.h"
#include "mesh/tool/settings.h"

namespace mesh::didor {
namespace {

// A letter is upper-cased at the start and after each "-", and lower-cased elsewhere. "_" starts
// no new word, so mesh_trace_id becomes Mesh_trace_id. The names with a space or a colon come back
// unchanged, where a plain word would have had its first letter raised.
TEST(MetadataTest, CanonicalForm) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {"mesh-trace-id", "Mesh-Trace-Id"},
      {"mesh_trace_id", "Mesh_trace_id"},
      {"MESH-URN", "Mesh-Urn"},
      {"Mesh-Urn", "Mesh-Urn"},
      {"a b", "a b"},
      {"x:y", "x:y"},
      {"", ""},
      {"-a--b", "-A--B"},
      {"9z", "9z"},
  };
  for (const Case& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.name), c.want) << c.name;
}

// An empty value counts as absent, so the search goes on to the next form of the name: with
// mesh-trace-id and Mesh-Trace-Id both empty, the value "g" under mesh_trace_id is found. When no
// form holds a value the result is the empty string, and a null map gives the same.
TEST(MetadataTest, GetFindsEveryForm) {
  struct Case {
    Attachments map;
    std::string want;
  } cases[] = {
      {{{"mesh-trace-id", "a"}}, "a"},
      {{{"Mesh-Trace-Id", "b"}}, "b"},
      {{{"mesh_trace_id", "c"}}, "c"},
      {{{"MESH_TRACE_ID", "d"}}, "d"},
      {{{"MESH-TRACE-ID", "e"}}, "e"},
      {{{"mesh-trace-id", ""}, {"Mesh-Trace-Id", "f"}}, "f"},
      {{{"mesh-trace-id", ""}, {"Mesh-Trace-Id", ""}, {"mesh_trace_id", "g"}}, "g"},
      {{{"MESH-TRACE-ID", ""}}, ""},
      {{{"mesh-span-id", "x"}}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(MeshTraceId.Get(&c.map), c.want);
  EXPECT_EQ(MeshTraceId.Get(nullptr), "");

  // "_" forms of a name written with "_": the "-" form is tried after the "_" one.
  Attachments dashed{{"mesh-x", "dash"}};
  EXPECT_EQ(Metadata("mesh_x").Get(&dashed), "dash");
  // A walked key matches in one form throughout: each "_" read as "-", or none.
  Attachments mixed{{"MESH_X_Y", "v"}};
  // MESH_X_Y lower-cases to mesh_x_y, or to mesh-x-y once each "_" is read as "-". The name
  // mesh_x-y mixes both and equals neither, while mesh-x-y equals the second.
  EXPECT_EQ(Metadata("mesh_x-y").Get(&mixed), "");
  EXPECT_EQ(Metadata("mesh-x-y").Get(&mixed), "v");
  EXPECT_EQ(Metadata("mesh_x_y-").Get(&mixed), "");
  // The walk compares lower-cased keys with the name as given, so an upper-case name never walks.
  Attachments upper{{"MESH-TRACE-ID", "v"}};
  // The key lower-cases to mesh-trace-id, which differs from the name as given, and the canonical
  // Mesh-Trace-Id is not in the map either.
  EXPECT_EQ(Metadata("Mesh-trace-ID").Get(&upper), "");
}

// The presence of the canonical key decides where the value goes, not what that key holds: an
// empty Mesh-Urn is filled in place. Without that key the value goes under the name as written,
// mesh-urn.
TEST(MetadataTest, SetPrefersAnExistingCanonicalKey) {
  Attachments m{{"Mesh-Urn", "old"}};
  MeshUrn.Set(&m, "new");
  EXPECT_EQ(m, (Attachments{{"Mesh-Urn", "new"}}));
  Attachments empty_canonical{{"Mesh-Urn", ""}};
  MeshUrn.Set(&empty_canonical, "v");
  EXPECT_EQ(empty_canonical, (Attachments{{"Mesh-Urn", "v"}}));
  Attachments plain;
  MeshUrn.Set(&plain, "v");
  EXPECT_EQ(plain, (Attachments{{"mesh-urn", "v"}}));
  // An empty value is not written, so Set cannot be used to clear an entry.
  MeshUrn.Set(&plain, "");
  EXPECT_EQ(plain, (Attachments{{"mesh-urn", "v"}}));
  // A null map is accepted; the test only needs the call to return.
  MeshUrn.Set(nullptr, "v");
}

// Each header has a list of values, and the first non-empty one in the list is the answer: {"",
// "x"} gives "x". A list with no elements lets the search go on to the next form of the name, but
// a list holding just an empty string ends it. That is why the second case gives "" and the third
// "y".
TEST(MetadataTest, GetHeaderFindsTheFirstNonEmptyValue) {
  struct Case {
    Headers map;
    std::string want;
  } cases[] = {
      {{{"mesh-urn", {"", "x"}}}, "x"},
      {{{"mesh-urn", {""}}, {"Mesh-Urn", {"y"}}}, ""},  // the name itself holds a value, though empty
      {{{"mesh-urn", {}}, {"Mesh-Urn", {"y"}}}, "y"},
      {{{"mesh_urn", {"z"}}}, "z"},
      {{{"MESH_URN", {"w"}}}, "w"},
      {{{"MESH_URN", {}}}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(MeshUrn.GetHeader(&c.map), c.want);
  EXPECT_EQ(MeshUrn.GetHeader(nullptr), "");

  // GetHeader tries "_" as "-" before "-" as "_"; Get the other way round.
  Headers h{{"mesh-x-y", {"h1"}}, {"mesh_x_y", {"h2"}}};
  // Both spellings are present, so the result shows which was tried first. Reading "_" as "-"
  // turns mesh-x_y into mesh-x-y and gives h1; reading "-" as "_" turns it into mesh_x_y and gives
  // a2 below.
  EXPECT_EQ(Metadata("mesh-x_y").GetHeader(&h), "h1");
  Attachments a{{"mesh-x-y", "a1"}, {"mesh_x_y", "a2"}};
  EXPECT_EQ(Metadata("mesh-x_y").Get(&a), "a2");
}

// The plain and the canonical entry are both replaced, so the old values a, b and c all go and a
// receiver sees one value. Headers of other names are left alone.
TEST(MetadataTest, SetHeaderLeavesOneCanonicalEntry) {
  Headers h{{"mesh-urn", {"a"}}, {"Mesh-Urn", {"b", "c"}}, {"other", {"o"}}};
  MeshUrn.SetHeader(&h, "v");
  EXPECT_EQ(h, (Headers{{"Mesh-Urn", {"v"}}, {"other", {"o"}}}));
  // As with Set, an empty value changes nothing; removing the header takes DelHeader.
  MeshUrn.SetHeader(&h, "");
  EXPECT_EQ(h, (Headers{{"Mesh-Urn", {"v"}}, {"other", {"o"}}}));
  MeshUrn.DelHeader(&h);
  EXPECT_EQ(h, (Headers{{"other", {"o"}}}));
  MeshUrn.SetHeader(nullptr, "v");
  MeshUrn.DelHeader(nullptr);
}

TEST(MetadataTest, SetMetadataWritesTheContext) {
  auto ctx = std::make_shared<FakeContext>();
  Headers fresh;
  SetMetadata(ctx, &fresh);
  // A context with blank fields still yields three headers: the host comes from the process, and
  // the two numbers are written even at their defaults, 0 for the timestamp and 1 for Routine.
  EXPECT_EQ(fresh.size(), 3u);
  EXPECT_EQ(fresh["Mesh-Incoming-Host"],
            std::vector<std::string>{tool::Name() + "@" + tool::Runtime().String()});
  EXPECT_EQ(fresh["Mesh-Timestamp"], std::vector<std::string>{"0"});
  EXPECT_EQ(fresh["Mesh-Run-Mode"], std::vector<std::string>{"1"});

  ctx->trace_id = "T";
  ctx->span_id = "0.1";
  ctx->timestamp = 1700000000000;
  ctx->run_mode = 8;
  ctx->consumer->Principal = {"QVnode", "JGinst"};
  ctx->urn = "put.registry.mesh.0001050106000000000012700000000107304.qv12345a0000421.a.b";
  const char* from_attachments[] = {"mesh-incoming-proxy", "mesh-outgoing-proxy",
                                    "mesh-subset",         "mesh-group",
                                    "mesh-path",           "mesh-version",
                                    "mesh-proto",          "mesh-tech-provider-code",
                                    "mesh-token",          "mesh-target-inst-id",
                                    "mesh-session-id",     "mesh-topic",
                                    "mesh-timeout",        "mesh-uri"};
  for (const char* name : from_attachments)
    ctx->attachments[std::string("Mesh") + (name + 4)] = std::string("v:") + name;
  // The incoming host held by the context is passed on as Mesh-Outgoing-Host. Its "_" spelling
  // also checks that this lookup is tolerant.
  ctx->attachments["mesh_incoming_host"] = "relay@h:1";
  // This attachment loses to the node named inside the URN, qv12345a0000421, for as long as the
  // URN has one.
  ctx->attachments["mesh-target-node-id"] = "ignored";
  // One header is already there in plain form and one in canonical form; both must be overwritten,
  // with no second entry left beside them.
  Headers h{{"mesh-group", {"earlier"}}, {"Mesh-Token", {"kept?"}}};
  SetMetadata(ctx, &h);
  // The 24 are the 14 taken from attachments, the nine checked one by one below, and
  // Mesh-Incoming-Host.
  EXPECT_EQ(h.size(), 24u);
  EXPECT_EQ(h["Mesh-Trace-Id"][0], "T");
  EXPECT_EQ(h["Mesh-Span-Id"][0], "0.1");
  EXPECT_EQ(h["Mesh-Source-Inst-Id"][0], "JGinst");
  EXPECT_EQ(h["Mesh-Source-Node-Id"][0], "QVnode");
  EXPECT_EQ(h["Mesh-Outgoing-Host"][0], "relay@h:1");
  EXPECT_EQ(h["Mesh-Urn"][0], ctx->urn);
  EXPECT_EQ(h["Mesh-Timestamp"][0], "1700000000000");
  EXPECT_EQ(h["Mesh-Run-Mode"][0], "8");
  EXPECT_EQ(h["Mesh-Target-Node-Id"][0], "qv12345a0000421");
  for (const char* name : from_attachments)
    EXPECT_EQ(h[CanonicalHeaderKey(name)], std::vector<std::string>{std::string("v:") + name});
  EXPECT_EQ(h.count("mesh-group"), 0u);

  // Without a node in the URN, the attachment stands in.
  ctx->urn = "";
  Headers fallback;
  types::Capture log;
  SetMetadata(ctx, &fallback);
  EXPECT_EQ(fallback["Mesh-Target-Node-Id"][0], "ignored");
}

TEST(MetadataTest, OnlyACallContextIsWritten) {
  auto call = std::make_shared<FakeContext>();
  call->trace_id = "T";
  // The handle every operation takes, holding a call context, a wrapper of one, or nothing.
  const macro::ContextPtr as_handle = call;
  // The wrapper's parent holds trace id "T". CallContext looks at the handle itself and does not
  // search the parents, so that id must not reach the headers.
  const macro::ContextPtr plain = macro::PlainContext::WithValue(call, "k", macro::Any::Of<std::string>("v"));
  EXPECT_EQ(CallContext(as_handle), call);
  EXPECT_EQ(CallContext(plain), nullptr);  // a plain context on a call context is not one
  EXPECT_EQ(CallContext(nullptr), nullptr);
  EXPECT_EQ(CallContext(macro::PlainContext::Background()), nullptr);

  // The untouched map starts with a value other than "T", so a write from the wrapped context
  // would show.
  Headers written, untouched{{"Mesh-Trace-Id", {"before"}}};
  SetMetadata(as_handle, &written);
  SetMetadata(plain, &untouched);
  SetMetadata(nullptr, &untouched);
  EXPECT_EQ(written["Mesh-Trace-Id"][0], "T");
  EXPECT_EQ(untouched, (Headers{{"Mesh-Trace-Id", {"before"}}}));
}

// Text that does not parse as a whole gives 1 and logs an error. For "1.5" the number alone would
// not tell this from reading the leading 1, so the log is checked too.
TEST(MetadataTest, FromString) {
  struct Case {
    std::string text;
    int64_t want;
    bool logs;
  } cases[] = {{"8", 8, false}, {"-3", -3, false}, {"+4", 4, false},
               {"", 1, true},   {"x", 1, true},    {"1.5", 1, true}};
  for (const Case& c : cases) {
    // The capture is made anew for each case, so an error logged by one case cannot count for the
    // next.
    types::Capture log;
    EXPECT_EQ(FromString(c.text), c.want) << c.text;
    EXPECT_EQ(log.HoldsAt("ERR", "strconv.ParseInt: parsing"), c.logs) << c.text << log.Text();
  }
}

}  // namespace
}  // namespace mesh::didor
