// Tests of the URN text form, its flag, the identifiers and matching.
#include "mesh/types/urn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "capture.h"

namespace mesh::types {
namespace {

// Domain stays unset here, so String fills in MeshDomain(), and the flag fields left unset are
// written as zeros. NodeId is in capitals on purpose of the case checks: the text form lowers it.
URN Example() {
  URN urn;
  urn.Name = "mesh.registry.put";
  urn.NodeId = "QV12345A0000421";
  urn.Flag.V = "00";
  urn.Flag.Proto = "01";
  urn.Flag.Codec = "05";
  urn.Flag.Version = "1.6.0";
  urn.Flag.Address = "127.0.0.1";
  urn.Flag.Port = "7304";
  return urn;
}

TEST(URNTest, WorkedExampleWritesAndParsesBack) {
  URN urn = Example();
  EXPECT_EQ(urn.Flag.String(), "0001050106000000000012700000000107304");
  const std::string text = urn.String();
  // The name is written last segment first, so that the text runs from the most specific part to
  // the domain, as host names do.
  EXPECT_EQ(text, "put.registry.mesh.0001050106000000000012700000000107304.qv12345a0000421." + MeshDomain());

  URN back = FromURN(nullptr, text);
  EXPECT_EQ(back.Name, "mesh.registry.put");
  // The node identifier comes back in lower case. Its original case is not in the text, so
  // comparisons of identifiers have to ignore case.
  EXPECT_EQ(back.NodeId, "qv12345a0000421");
  EXPECT_EQ(back.Domain, MeshDomain());
  URNFlag want{"00", "01", "05", "1.6.0", "00", "00", "00", "00", "127.0.0.1", "7304"};
  EXPECT_EQ(back.Flag, want);

  auto id = FromNodeID(urn.NodeId);
  ASSERT_FALSE(id.err);
  // The fifteen characters are cut by position into parts of 2, 5, 1, 6 and 1. The six-character
  // part is the sequence that matching uses.
  EXPECT_EQ(id.value, (NodeID{"QV", "12345", "A", "000042", "1"}));
  EXPECT_EQ(id.value.String(), "QV12345A0000421");
}

// Two non-empty labels without an upper-case letter.
bool TwoLowerCaseLabels(const std::string& domain) {
  const size_t dot = domain.find('.');
  // The first and the last dot being the same one means there is exactly one dot. The two size
  // checks then rule out an empty label on either side.
  return dot != std::string::npos && dot == domain.rfind('.') && dot > 0 && dot + 1 < domain.size() &&
         std::none_of(domain.begin(), domain.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

TEST(URNTest, MeshDomainIsTwoLowerCaseLabels) {
  // A setting written in capitals is lower-cased, as the domain and at the end of a URN text. (The
  // child runs this test from its start: nothing before may read the domain, which is kept.)
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The setting is changed in a child process, so neither the environment variable nor the domain
  // kept there reaches the tests that run in this one.
  EXPECT_EXIT(
      {
        setenv("MESH_DOMAIN", "Mesh.INTERNAL", 1);
        std::exit(MeshDomain() == "mesh.internal" && TwoLowerCaseLabels(MeshDomain()) &&
                          Example().String().ends_with(".qv12345a0000421.mesh.internal")
                      ? 0
                      : 1);
      },
      testing::ExitedWithCode(0), "");
  // In this process the domain depends on the environment the test was started with, so only its
  // shape can be checked.
  EXPECT_TRUE(TwoLowerCaseLabels(MeshDomain())) << MeshDomain();
}

// The setting is also found under its lower-case name, and its value is lower-cased in the same
// way.
TEST(URNTest, MeshDomainComesFromTheSetting) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("mesh_domain", "Trust.Example", 1);
        std::exit(MeshDomain() == "trust.example" && Example().String().ends_with(".trust.example") ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(URNTest, CaseOfTheParts) {
  URN urn = Example();
  urn.Name = "Mesh.Registry.Put";
  urn.Domain = "Ab.CD";
  urn.Flag.Zone = "Zx";
  // Only the node identifier and the domain are lowered. The name and the flag fields keep their
  // case, as Put and Zx show.
  EXPECT_EQ(urn.String(), "Put.Registry.Mesh.000105010600Zx00000012700000000107304.qv12345a0000421.ab.cd");
}

// A value that does not fit must never change the length of the flag, because the reader cuts by
// position. Short versions and addresses are filled with zero parts, surplus parts and characters
// are cut off at the end, and dots inside a two-character field are dropped before the cut, so
// 1.234 gives 12.
TEST(URNTest, FlagFieldWidths) {
  // Each case sets one field and names the characters that field takes in the flag text.
  struct Case {
    std::string URNFlag::*field;
    std::string value;
    size_t pos, width;
    std::string want;
  } cases[] = {
      {&URNFlag::Version, "1.6.0.0", 6, 6, "010600"},
      {&URNFlag::Version, "1.6", 6, 6, "010600"},
      {&URNFlag::Version, "", 6, 6, "000000"},
      {&URNFlag::Address, "10.1.2", 20, 12, "010001002000"},
      {&URNFlag::Address, "", 20, 12, "000000000000"},
      {&URNFlag::Port, "123456", 32, 5, "12345"},
      {&URNFlag::Port, "", 32, 5, "00000"},
      {&URNFlag::Zone, "1.2", 12, 2, "12"},
      {&URNFlag::Zone, "1.234", 12, 2, "12"},
      {&URNFlag::Proto, "1", 2, 2, "01"},
  };
  for (const Case& c : cases) {
    URNFlag flag;
    flag.*c.field = c.value;
    std::string text = flag.String();
    // The positions in the table mean something only at the full length, and substr throws when
    // its start lies past the end, so the size is checked first.
    ASSERT_EQ(text.size(), 37u);
    EXPECT_EQ(text.substr(c.pos, c.width), c.want) << c.value;
  }
  EXPECT_EQ(FromURNFlag(nullptr, URNFlag{}.String()).Address, "0.0.0.0");
}

TEST(URNTest, PaddingAndReduce) {
  EXPECT_EQ(URNFlag::Padding("7304", 5), "07304");
  // The dots go first and the cut comes after: 1.2.3 becomes 123 and then 12.
  EXPECT_EQ(URNFlag::Padding("1.2.3", 2), "12");
  // PaddingChain takes the width of a part and the number of parts, so an empty text gives four
  // groups of three zeros.
  EXPECT_EQ(URNFlag::PaddingChain("", 3, 4), "000000000000");
  EXPECT_EQ(URNFlag::PaddingChain("1.2.3.4.5", 1, 3), "123");
  // Reduce undoes the padding: it cuts the text into groups of the given width, strips the leading
  // zeros of each and joins them with dots. 01, 06 and 00 become 1.6.0, a group of zeros keeping
  // one zero.
  EXPECT_EQ(Reduce("010600", 2), "1.6.0");
  EXPECT_EQ(Reduce("127000000001", 3), "127.0.0.1");
  EXPECT_EQ(Reduce("07304", 5), "7304");
  // An empty text has no group to strip, so the result is a full width of zeros rather than a
  // single one.
  EXPECT_EQ(Reduce("", 2), "00");
  EXPECT_EQ(Reduce("", 3), "000");
  EXPECT_EQ(Reduce("", 5), "00000");
  // A last group that is too short is still read: 01, 06 and 0 give the same version as the full
  // text.
  EXPECT_EQ(Reduce("01060", 2), "1.6.0");
}

TEST(URNTest, ShortFlagTexts) {
  URNFlag flag = FromURNFlag(nullptr, "0001");
  // Fields past the end of a short text are empty, except for the three that go through Reduce.
  // Those get its result for an empty text: 00 for the version, 000 for the address and 00000 for
  // the port.
  EXPECT_EQ(flag, (URNFlag{"00", "01", "", "00", "", "", "", "", "000", "00000"}));

  Capture log;
  URNFlag empty = FromURNFlag(nullptr, "");
  // A wholly empty flag is a different case from a short one: it gives a default URNFlag and
  // writes an error line.
  EXPECT_EQ(empty, URNFlag{});
  EXPECT_TRUE(log.HoldsAt("ERR", "Unresolved Flag ")) << log.Text();
}

// A text with fewer than five segments is not a URN. The whole of it becomes the name, unescaped,
// and the other fields stay empty. Only the log line escapes it, with the comma as \x2c, the line
// break as \x0a and the backslash as \x5c.
TEST(URNTest, UnreadableTextsBecomeTheName) {
  struct Case {
    std::string text;
    bool logs;
    std::string name;
    std::string shown;  // the text as the line shows it
  } cases[] = {
      {"", true, "", ""},
      {"a.b.c.d", true, "a.b.c.d", "a.b.c.d"},
      {"not a urn", true, "not a urn", "not a urn"},
      // A peer's text cannot add a line or a digest field.
      {"x,y\n\\z", true, "x,y\n\\z", "x\\x2cy\\x0a\\x5cz"},
  };
  for (const Case& c : cases) {
    Capture log;
    URN urn = FromURN(nullptr, c.text);
    EXPECT_EQ(urn.Name, c.name);
    EXPECT_EQ(urn.NodeId, "");
    EXPECT_EQ(urn.Domain, "");
    EXPECT_EQ(urn.Flag, URNFlag{});
    EXPECT_EQ(log.HoldsAt("WRN", "Unresolved urn " + c.shown), c.logs) << log.Text();
  }
  // Five segments are the least that can be read: one for the name, then the flag, the node and
  // the two labels of the domain.
  URN five = FromURN(nullptr, "a.0001.node.b.c");
  EXPECT_EQ(five.Name, "a");
  EXPECT_EQ(five.NodeId, "node");
  EXPECT_EQ(five.Domain, "b.c");
}

TEST(URNTest, EmptyNameGivesLeadingDot) {
  URN urn = Example();
  urn.Name = "";
  // An empty name is one empty segment, which still gets its dot. The 38 characters are that dot
  // and the 37 of the flag.
  EXPECT_EQ(urn.String().substr(0, 38), "." + urn.Flag.String());
  EXPECT_EQ(FromURN(nullptr, urn.String()).Name, "");
}

// Dots inside the braces of a placeholder do not separate segments. Otherwise ${mesh.name} would
// be cut in two, and reversing the segments would tear it apart.
TEST(URNTest, PlaceholdersStayWhole) {
  struct Case {
    std::string name;
    std::vector<std::string> segments;
  } cases[] = {
      {"${mesh.name}.sidecar.allocate", {"${mesh.name}", "sidecar", "allocate"}},
      {"${mesh.uname}", {"${mesh.uname}"}},
      {"mesh.registry.put", {"mesh", "registry", "put"}},
      {"", {""}},
      {"a..b", {"a", "", "b"}},
      // A placeholder that nothing closes ends the list whole.
      {"${x}", {"${x}"}},
      {"a.${b", {"a", "${b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(AsArray(c.name), c.segments) << c.name;

  URN urn = Example();
  urn.Name = "${mesh.name}.sidecar.allocate";
  // The placeholder moves to the end of the reversed name as one piece, its own text unreversed,
  // so reading the URN restores the name exactly.
  EXPECT_TRUE(urn.String().starts_with("allocate.sidecar.${mesh.name}.")) << urn.String();
  EXPECT_EQ(FromURN(nullptr, urn.String()).Name, urn.Name);
  urn.Name = "${mesh.uname}";
  EXPECT_EQ(FromURN(nullptr, urn.String()).Name, urn.Name);
}

TEST(URNTest, PlainTextsReadAsTheirSegments) {
  // Texts without a placeholder, read without cutting them into a list: every field must be what
  // their segments (AsArray) give, empty pieces and closing braces included.
  const std::string_view texts[] = {
      "a.b.c.d.e",
      "x.y.z.0001.node.d.e",
      ".a.0001.n.d.e",
      "a..b.0001.n.d.e",
      "a.b.0001.n.d.",
      "....",
      ".....",
      "......",
      "a}.b}.0001.n}.d.e}",
      "a.b.c",
      "a.0001.node.b.c",
      "m.builtin.version.0001000106000000000012700000000107304.lx0000000000000.mesh.internal",
  };
  for (std::string_view text : texts) {
    const std::vector<std::string> segments = AsArray(text);
    const size_t n = segments.size();
    Capture log;
    const URN urn = FromURN(nullptr, text);
    // NameOfURN must agree with FromURN on every text, including those too short to be a URN,
    // where the name is the whole text.
    EXPECT_EQ(NameOfURN(text), urn.Name) << text;
    if (n < 5) {
      EXPECT_EQ(urn, (URN{"", "", {}, std::string(text)})) << text;
      EXPECT_TRUE(log.HoldsAt("WRN", "Unresolved urn ")) << text;
      continue;
    }
    std::string name;
    // Rebuilds the name from the segments before the last four, last one first. The index is
    // tested before it is lowered, so the unsigned counter stops cleanly at 0. For
    // x.y.z.0001.node.d.e there are seven segments, and i runs through 2, 1 and 0, giving z.y.x.
    for (size_t i = n - 4; i-- > 0;) name += segments[i] + (i > 0 ? "." : "");
    EXPECT_EQ(urn.Name, name) << text;
    EXPECT_EQ(urn.Domain, segments[n - 2] + "." + segments[n - 1]) << text;
    EXPECT_EQ(urn.NodeId, segments[n - 3]) << text;
    EXPECT_EQ(urn.Flag, FromURNFlag(nullptr, segments[n - 4])) << text;
    // Only the warning is ruled out here. Five empty segments are enough for a URN, but their flag
    // is empty, and that writes an error line of its own.
    EXPECT_FALSE(log.HoldsAt("WRN", "Unresolved urn ")) << text;
  }
  // The text of a name is its segments last first, each followed by ".".
  for (std::string_view name : {"a..b", "", ".a", "a.", "..", "x}.y", "a.b}", "mesh.builtin.version"}) {
    URN urn = Example();
    urn.Name = name;
    std::string written;
    const std::vector<std::string> segments = AsArray(name);
    for (auto it = segments.rbegin(); it != segments.rend(); ++it) written += *it + ".";
    // The flag starts with the 0 of its V field, so the extra character proves that the name part
    // ends exactly here, with no dot too many.
    EXPECT_EQ(urn.String().substr(0, written.size() + 1), written + "0") << name;
    // The sum is the name part, the flag of 37, a dot, the node identifier of 15, a dot and the
    // domain.
    EXPECT_EQ(urn.String().size(), written.size() + 37 + 1 + 15 + 1 + MeshDomain().size()) << name;
  }
}

// ReadURN returns true just where FromURN would write nothing to the log, and then gives the same
// fields. Otherwise it returns false and leaves the target alone, so a caller can fall back to
// FromURN for the log line.
TEST(URNTest, AQuietReadingGivesWhatFromURNGivesWhenThatWritesNoLine) {
  const std::string texts[] = {
      "",
      "a.b.c.d",
      "not a urn",
      "a..node.b.c",
      "a.0001.node.b.c",
      "${mesh.name}.x.0001.node.b.c",
      "${mesh.name}..node.b.c",
      "a.${b}",
      Example().String(),
      "m.builtin.version.0001000106000000000012700000000107304.lx0000000000000.mesh.internal",
  };
  for (const std::string& text : texts) {
    URN read = Example();
    // The changed name makes the target differ from what any of the texts would give, so a partial
    // write on failure is noticed.
    read.Name = "untouched";
    const URN before = read;
    const bool quiet = ReadURN(text, &read);
    Capture log;
    const URN parsed = FromURN(nullptr, text);
    const bool wrote = !log.Text().empty();
    EXPECT_EQ(quiet, !wrote) << text;
    EXPECT_EQ(read, quiet ? parsed : before) << text;
  }
}

TEST(URNTest, EachReadingWritesItsOwnLineAndGivesItsOwnText) {
  // A thread keeps its last reading and its last written text: that must never cost a line that a
  // reading writes, nor give one URN the fields or the text of another.
  const std::string good = Example().String();
  const struct {
    std::string text;
    std::string tag;
    std::string line;
  } unreadable[] = {
      {"a.b.c.d", "WRN", "Unresolved urn a.b.c.d"},
      {"", "WRN", "Unresolved urn "},
      {"a..node.b.c", "ERR", "Unresolved Flag "},
  };
  for (const auto& u : unreadable) {
    Capture log;
    // The two readings in a row would hit a kept result, and the good text after them replaces it.
    // Both paths must write the line each time, which makes three rounds of two, or six lines.
    for (int i = 0; i < 3; ++i) {
      (void)FromURN(nullptr, u.text);
      (void)FromURN(nullptr, u.text);
      EXPECT_EQ(FromURN(nullptr, good).String(), good);
    }
    EXPECT_EQ(log.CountAt(u.tag, u.line), 6) << u.text << "\n" << log.Text();
  }
  URN other = Example();
  other.Name = "x.y";
  other.Flag.Port = "1";
  const std::string second = other.String();
  ASSERT_NE(second, good);
  // Switching between two texts catches a kept reading that is returned without comparing its text
  // with the new one.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(FromURN(nullptr, good).Name, "mesh.registry.put");
    EXPECT_EQ(FromURN(nullptr, second).Name, "x.y");
    EXPECT_EQ(FromURN(nullptr, second).Flag.Port, "1");
    URN read = FromURN(nullptr, good);
    EXPECT_EQ(read.String(), good);
    // Changing fields after String has been called must give a new text. A kept text has to be
    // matched against the present fields, not against the object or the text it was read from.
    read.Flag.Port = "1";
    read.Name = "x.y";
    EXPECT_EQ(read.String(), second);
    read.NodeId = "QV00000000000B1";
    EXPECT_EQ(read.String(), "y.x.0001050106000000000012700000000100001.qv00000000000b1.mesh.internal");
  }
}

TEST(URNTest, AnyURN) {
  URN urn = AnyURN(nullptr, "QV12345A0000421", "mesh.mime.w");
  EXPECT_EQ(urn.Domain, MeshDomain());
  EXPECT_EQ(urn.NodeId, "QV12345A0000421");
  EXPECT_EQ(urn.Name, "mesh.mime.w");
  EXPECT_EQ(urn.Flag, (URNFlag{"00", "01", "00", "0.0.0", "00", "00", "00", "00", "0.0.0.0", "0"}));
}

TEST(IdentifierTest, NodeAndInstitutionIdentifiers) {
  auto short_node = FromNodeID("QV12345A000042");
  ASSERT_TRUE(short_node.err);
  EXPECT_EQ(cause::Coder(short_node.err), "E0000000500");
  EXPECT_EQ(cause::Parse(short_node.err).message, "NodeID QV12345A000042 is illegal.");
  // Only a text that is too short is refused. Characters after the fifteenth are ignored, and
  // String does not give them back.
  auto long_node = FromNodeID("QV12345A0000421X");
  ASSERT_FALSE(long_node.err);
  EXPECT_EQ(long_node.value.String(), "QV12345A0000421");

  // An institution identifier needs eighteen characters, cut into 2, 2, 6, 6, 1 and 1. This one
  // has seventeen.
  auto short_inst = FromInstID("JG01000042000007A");
  ASSERT_TRUE(short_inst.err);
  EXPECT_EQ(cause::Parse(short_inst.err).message, "InstID JG01000042000007A is illegal.");
  auto inst = FromInstID("JG0100004200000712");
  ASSERT_FALSE(inst.err);
  EXPECT_EQ(inst.value, (InstitutionID{"JG", "01", "000042", "000007", "1", "2"}));

  EXPECT_EQ(NodeSEQ("QV12345A0000421"), "000042");
  EXPECT_EQ(NodeSEQ("JG0100004200000712"), "000042");
  // NodeSEQ goes by the exact length, 15 for a node and 18 for an institution. A text of 16
  // characters comes back whole, even though FromNodeID accepts it.
  EXPECT_EQ(NodeSEQ("QV12345A0000421X"), "QV12345A0000421X");

  // The prefix JG decides in either case, and nothing is asked about the length. A text can
  // therefore count as institutional and still be malformed.
  EXPECT_TRUE(URN::IsInstitutional("JG0100004200000712"));
  EXPECT_TRUE(URN::IsInstitutional("jg"));
  EXPECT_FALSE(URN::IsInstitutional("xJG"));
  EXPECT_FALSE(URN::IsInstitutional("j"));
}

// Nodes and institutions are matched across kinds by their six-digit sequence. QV99999B0000421
// matches the institution JG0100004200000712 because both hold 000042, although their other parts
// differ. An identifier of the wrong kind or of a wrong length matches nothing.
TEST(URNTest, Matching) {
  URN node = Example();
  node.NodeId = "qv12345a0000421";
  URN inst = Example();
  inst.NodeId = "JG0100004200000712";
  URN other_inst = Example();
  other_inst.NodeId = "JG0100009900000712";

  struct Case {
    const URN* urn;
    std::string id;
    bool node, inst;
  } cases[] = {
      {&node, "QV12345A0000421", true, false},           {&node, "QV12345A0000991", false, false},
      {&inst, "QV99999B0000421", true, false},  // the institution that node 000042 owns
      {&inst, "QV99999B0000991", false, false},          {&inst, "short", false, false},
      {&node, "JG0100004200000799", false, true},        {&inst, "JG0100004200000799", false, true},
      {&other_inst, "JG0100004200000799", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.urn->MatchNode(nullptr, c.id), c.node) << c.urn->NodeId << " " << c.id;
    EXPECT_EQ(c.urn->MatchInst(nullptr, c.id), c.inst) << c.urn->NodeId << " " << c.id;
  }

  URN target = Example();
  target.NodeId = "JG0100004200000799";
  // MatchPDC compares the identities alone, while Match also asks for the same name, so changing
  // the name below breaks only Match.
  EXPECT_TRUE(node.MatchPDC(nullptr, target));
  EXPECT_TRUE(node.Match(nullptr, target));
  target.Name = "mesh.registry.get";
  EXPECT_FALSE(node.Match(nullptr, target));
  EXPECT_EQ(node.ID(nullptr), "000042");
}

TEST(URNTest, MalformedIdentitiesAreLogged) {
  URN bad_inst = Example();
  bad_inst.NodeId = "JGshort";
  {
    Capture log;
    // The prefix sends this identifier down the institution path, where it proves too short. The
    // answer is false, and the line names the URN by its full text.
    EXPECT_FALSE(bad_inst.MatchNode(nullptr, "QV12345A0000421"));
    EXPECT_TRUE(log.HoldsAt("ERR", bad_inst.String() + " is not standard identity")) << log.Text();
  }
  {
    Capture log;
    EXPECT_FALSE(Example().MatchInst(nullptr, "JGshort"));
    // Here the argument is the malformed one, but the line still shows the text of the URN that
    // was asked.
    EXPECT_TRUE(log.HoldsAt("ERR", Example().String() + " is not standard identity")) << log.Text();
  }
  {
    URN forged = bad_inst;
    forged.Name = "a,b\nc";
    Capture log;
    EXPECT_FALSE(forged.MatchNode(nullptr, "QV12345A0000421"));
    // The name is escaped on its way into the line, so the comma and the line break cannot start a
    // new field or a new line. The dot at the end is the one that String puts after the name.
    EXPECT_TRUE(log.HoldsAt("ERR", "a\\x2cb\\x0ac.")) << log.Text();
    EXPECT_FALSE(log.Holds("a,b")) << log.Text();
  }
}

}  // namespace
}  // namespace mesh::types
