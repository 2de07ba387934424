// Tests of the envelopes and method records made from the interface tables: the key rule, the
// wire form of every operation's empty envelopes and of a few filled ones in every text codec and
// the binary one (envelopes.golden), the records' factories, and the generic argument and content
// operations.
#include "mesh/proxy/envelopes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "mesh/codec/proto/protobuf.h"
#include "mesh/codec/proto4/protobuf4.h"
#include "mesh/codec/text_codecs.h"
#include "mesh/didor/rows.h"

namespace mesh::proxy {
namespace {

using namespace std::chrono_literals;

// Each pair runs through both functions, so the one that builds a key and the one that compares
// against it can't drift apart. An underscore goes before each capital but the first and the
// letters become lower case: "NodeIds" gives "node_ids", while "H" gives "h" with no leading
// underscore.
TEST(KeyRuleTest, FieldNamesToKeys) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Key", "key"},
      {"NodeIds", "node_ids"},
      {"ContractId", "contract_id"},
      {"UserData", "user_data"},
      {"Cno", "cno"},
      {"H", "h"},
  };
  for (const auto& [field, key] : cases) {
    EXPECT_EQ(KeyOf(field), key) << field;
    EXPECT_TRUE(IsKeyOf(field, key)) << field;
  }
  // Near misses: a missing underscore, one character too many and one too few. A comparison that
  // stopped at the end of the shorter text would wrongly accept the last two.
  EXPECT_FALSE(IsKeyOf("NodeIds", "nodeids"));
  EXPECT_FALSE(IsKeyOf("NodeIds", "node_ids_"));
  EXPECT_FALSE(IsKeyOf("NodeIds", "node_id"));
  // Checked by the compiler, so IsKeyOf has to stay usable in constant expressions; a change that
  // breaks this stops the build instead of failing a test.
  static_assert(IsKeyOf("ContractId", "contract_id") && !IsKeyOf("ContractId", "contractId"));
}

// Every interface with remote operations and its method table.
std::vector<std::pair<std::string, macro::MethodTable>> Tables() {
  std::vector<std::pair<std::string, macro::MethodTable>> tables;
// The list of interfaces is included as text, so this macro must be defined before the include.
// Each entry adds one pair: for KV, the text "KV" and the table made from didor::KV.
#define MESH_INTERFACE(I) tables.emplace_back(#I, MakeMethods<didor::I>());
#define MESH_TABLES_SERVICE 1
#define MESH_TABLES_FOREIGN 1
#include "mesh/didor/def/interfaces.def"
#include "mesh/didor/def/undef.inc"
  return tables;
}

// Writes two upper-case digits per byte with a space between bytes, so the bytes 0x00 0xFF become
// "00 FF".
std::string Hex(std::string_view bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // Reading as unsigned char matters where char is signed: 0xFF would otherwise be -1 and the
  // shifted value a negative index into digits. Here it gives 15 and 15, "FF".
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// A failed encoding is recorded with EXPECT because the ASSERT macros can't be used in a function
// that returns a value. The caller carries on with whatever text came back.
std::string Json(const Any& value) {
  auto [text, err] = codec::Json().EncodeString(value);
  EXPECT_FALSE(err) << err.Text();
  return text;
}

// Compares the generated method tables with the operation rows in both directions: each method
// must find its row by "Interface.Name", and the counts must agree at the end, so a row without a
// method is noticed too.
TEST(MethodsTest, EveryRowHasItsRecord) {
  std::map<std::string, const didor::OperationRow*> rows;
  for (const didor::OperationRow& row : didor::Rows()) {
    // The map keeps addresses of rows, so it relies on Rows() handing out storage that outlives
    // this loop.
    if (row.form == didor::Form::kRemote)
      rows[std::string(row.interface) + "." + std::string(row.name)] = &row;
  }
  size_t methods = 0;
  for (const auto& [interface, table] : Tables()) {
    for (const auto& [name, method] : table) {
      std::string id = interface + "." + name;
      // Must stop the test on a miss: operator[] below would insert a null pointer for an unknown
      // id and the next step would dereference it.
      ASSERT_TRUE(rows.count(id)) << id;
      const didor::OperationRow& row = *rows[id];
      ++methods;
      EXPECT_EQ(method->GetName(), name);
      EXPECT_EQ(method->GetTName(), "didor." + interface);
      EXPECT_EQ(method->GetDeclaredKind().TypeName(), "*didor." + interface) << id;
      EXPECT_FALSE(method->GetDeclaredKind().Pointer());
      ASSERT_TRUE(method->GetMPI());
      std::shared_ptr<macro::Rtt> rtt = method->GetMPI()->Rtt();
      EXPECT_EQ(rtt->Name, row.service);
      EXPECT_EQ(rtt->Flags, row.flags);
      // A default record given only the name and flags. Comparing the remaining twelve fields with
      // it shows that the generated record leaves them at their defaults, without writing those
      // defaults down here.
      macro::Rtt bare;
      bare.Name = rtt->Name;
      bare.Flags = rtt->Flags;
      EXPECT_EQ(std::tie(rtt->Version, rtt->Proto, rtt->Codec, rtt->Timeout, rtt->Retries, rtt->Node,
                         rtt->Inst, rtt->Zone, rtt->Cluster, rtt->Cell, rtt->Group, rtt->Address),
                std::tie(bare.Version, bare.Proto, bare.Codec, bare.Timeout, bare.Retries, bare.Node,
                         bare.Inst, bare.Zone, bare.Cluster, bare.Cell, bare.Group, bare.Address));
      EXPECT_FALSE(method->GetMPS());
      EXPECT_FALSE(method->GetSPI());
      EXPECT_TRUE(method->GetBinding().empty());
      // Every factory call gives a new record.
      std::shared_ptr<macro::Parameters> in = method->GetIntype(), in2 = method->GetIntype();
      std::shared_ptr<macro::Parameters> out = method->NewInbound();
      std::shared_ptr<macro::Returns> re = method->GetRetype(), re2 = method->NewOutbound();
      ASSERT_TRUE(in && in2 && out && re && re2);
      EXPECT_NE(in, in2);
      EXPECT_NE(in, out);
      EXPECT_NE(re, re2);
      // The value's type is a pointer, so elem leads to the envelope record itself. For interface
      // "KV" and method "Put" the expected name is "proxy.MeshKVPutParameters".
      EXPECT_EQ(in->Value().type()->elem->name, "proxy.Mesh" + interface + name + "Parameters");
      EXPECT_EQ(re->Value().type()->elem->name, "proxy.Mesh" + interface + name + "Returns");
      // GetKind gives a separate object of the same envelope type, not the envelope it is called
      // on.
      EXPECT_NE(in->GetKind(), in);
      EXPECT_EQ(in->GetKind()->Value().type(), in->Value().type());
      // One argument element per argument field, in the field's type; content by the result.
      std::vector<Any> args = in->GetArguments(nullptr);
      ASSERT_EQ(args.size(), row.arguments.size()) << id;
      const macro::Type* envelope = in->Value().type()->elem;
      // Slot 0 of the envelope's fields is the attachments, so argument i sits in fields[i + 1]
      // while its own index is i. In KV.Put, Key is fields[1] with index 0 and Value is fields[2]
      // with index 1.
      for (size_t i = 0; i < args.size(); ++i) {
        if (envelope->fields[i + 1].type()->kind == macro::Kind::kAny) {
          // A field of any value gives the value it holds: none, an untyped null.
          EXPECT_FALSE(args[i].type()) << id;
        } else {
          EXPECT_EQ(args[i].type(), envelope->fields[i + 1].type()) << id;
          EXPECT_TRUE(args[i].HasValue()) << id;
        }
        EXPECT_EQ(envelope->fields[i + 1].name, row.arguments[i].field) << id;
        EXPECT_EQ(envelope->fields[i + 1].index, static_cast<int32_t>(i)) << id;
      }
      // A "void" operation returns only code, message and cause, so its content list is empty.
      // Other operations give one element even before any content is set.
      EXPECT_EQ(re->GetContent(nullptr).size(), row.result == "void" ? 0u : 1u) << id;
    }
  }
  // Each method was found among the rows above, so equal counts mean that no remote row is left
  // without a method, as long as no id comes up twice.
  EXPECT_EQ(methods, rows.size());
}

// A filled envelope in every codec: JSON, "protobuf" as hex, YAML, XML and TOML, or the codec's
// refusal ("error: " and its message). Each form reads back into a new envelope of the same
// operation that writes the same form again ("protobuf" reads no attachments: -1 has no slot).
template <class E>
std::string Forms(const std::string& title, const std::function<void(E&)>& fill) {
  std::ostringstream out;
  E filled;
  fill(filled);
  // The copy shares its pointers with filled. Clearing Attachments in the copy drops only that one
  // reference, so filled still encodes its map. The test has to be "if constexpr" because returns
  // envelopes have no such member and the statement wouldn't compile for them.
  E expected = filled;
  if constexpr (std::is_base_of_v<macro::Parameters, E>) expected.Attachments = nullptr;
  const codec::Json json;
  const codec::proto::Protobuf protobuf;
  const codec::Yaml yaml;
  const codec::Xml xml;
  const codec::Toml toml;
  const std::pair<std::string_view, const codec::Codec*> codecs[] = {
      {"json", &json}, {"protobuf", &protobuf}, {"yaml", &yaml}, {"xml", &xml}, {"toml", &toml}};
  for (const auto& [name, c] : codecs) {
    out << "== " << title << " " << name << "\n";
    auto [text, err] = c->EncodeString(ValueOf(filled));
    // A refusal is part of the expected output, not a failure: its message goes into the golden
    // text, and the read-back is skipped as there is nothing to read.
    if (err) {
      out << "error: " << err.template As<cause::Cause>()->GetMessage() << "\n";
      continue;
    }
    out << (name == "protobuf" ? Hex(text) : text);
    if (text.empty() || text.back() != '\n') out << "\n";
    E back;
    auto [read, rerr] = c->DecodeString(text, ValueOf(back));
    EXPECT_FALSE(rerr) << title << " " << name << ": " << rerr.Text();
    auto [again, werr] = c->EncodeString(ValueOf(back));
    EXPECT_FALSE(werr) << title << " " << name;
    // The written forms are compared instead of the envelopes, since records are held by
    // shared_ptr and comparing those would compare addresses, which differ after any decoding.
    std::string want = name == "protobuf" ? c->EncodeString(ValueOf(expected)).value : text;
    EXPECT_EQ(again, want) << title << " " << name << " reads back differently";
  }
  return out.str();
}

// Each call makes a new object. The quotes inside Text make the codecs show how they escape them.
std::shared_ptr<macro::Cause> SomeCause() {
  auto c = std::make_shared<macro::Cause>();
  c->Name = "E0000000500";
  c->Pos = "kv.go:42";
  c->Text = "no \"key\" here";
  return c;
}

// Parts are appended in the order of Tables() and of the calls below, so moving or adding a call
// changes the golden file just as a changed wire form does. Building the text also runs the
// read-back checks in Forms, which can fail the calling test before the file is compared.
std::string Golden() {
  std::ostringstream out;
  out << "# The JSON of the empty parameters and returns envelopes of every operation.\n";
  for (const auto& [interface, table] : Tables()) {
    for (const auto& [name, method] : table) {
      out << interface << "." << name << " parameters " << Json(method->GetIntype()->Value()) << "\n";
      out << interface << "." << name << " returns " << Json(method->GetRetype()->Value()) << "\n";
    }
  }
  out << "# Filled envelopes of a few operations in every codec (protobuf as hex).\n";
  // A record argument, bytes, and an error-only operation's returns.
  out << Forms<MeshKVPutParameters>("KV.Put parameters", [](MeshKVPutParameters& p) {
    // Attachments start as null, so the map has to be made before an entry can be written.
    p.Attachments = std::make_shared<std::map<std::string, std::string>>();
    (*p.Attachments)["mesh-trace-id"] = "t1";
    p.Key = "k1";
    p.Value = std::make_shared<types::Entity>();
    p.Value->Codec = "json";
    p.Value->Schema = "s";
    p.Value->Buffer = types::Bytes("{\"a\":1}");
  });
  out << Forms<MeshKVPutReturns>("KV.Put returns", [](MeshKVPutReturns& r) {
    r.Code = "E0000000500";
    r.Message = "no key";
    r.Cause = SomeCause();
  });
  // A map and bytes.
  out << Forms<MeshSessionPushParameters>("Session.Push parameters", [](MeshSessionPushParameters& p) {
    // The length is given because the text starts with a zero byte; without it the string would
    // end there and be empty. In hex the two bytes are 00 FF.
    p.Payload = types::Bytes(std::string("\x00\xff", 2));
    p.Metadata = std::map<std::string, std::string>{{"a", "1"}, {"b", ""}};
    p.Topic = "t";
  });
  out << Forms<MeshSessionPeekReturns>("Session.Peek returns", [](MeshSessionPeekReturns& r) {
    r.Code = "E0000000000";
    r.Content = types::Bytes("hi");
  });
  // A list argument and a value result.
  out << Forms<MeshNetworkAssertParameters>("Network.Assert parameters", [](MeshNetworkAssertParameters& p) {
    p.Feature = "tee";
    p.NodeIds = std::vector<std::string>{"LX0000010000010", ""};
  });
  out << Forms<MeshNetworkAssertReturns>("Network.Assert returns", [](MeshNetworkAssertReturns& r) {
    r.Code = "E0000000000";
    r.Message = "Success";
    r.Content = true;
  });
  // A duration (nanoseconds) beside a record.
  out << Forms<MeshSchedulerPeriodParameters>("Scheduler.Period parameters",
                                              [](MeshSchedulerPeriodParameters& p) {
                                                // The field counts nanoseconds, so 1500ms is held as
                                                // 1500000000.
                                                p.Duration = 1500ms;
                                                p.Topic = std::make_shared<types::Topic>();
                                                p.Topic->Topic = "mesh.x";
                                                p.Topic->Code = "*";
                                              });
  out << Forms<MeshSchedulerPeriodReturns>("Scheduler.Period returns", [](MeshSchedulerPeriodReturns& r) {
    r.Code = "E0000000000";
    r.Content = "task-1";
  });
  // A page of records.
  out << Forms<MeshNetworkIndexParameters>("Network.Index parameters", [](MeshNetworkIndexParameters& p) {
    p.Index = std::make_shared<types::Paging>();
    p.Index->Index = 2;
    p.Index->Limit = 10;
  });
  out << Forms<MeshNetworkIndexReturns>("Network.Index returns", [](MeshNetworkIndexReturns& r) {
    r.Code = "E0000000000";
    // The deepest nesting among these envelopes: a page record that holds a list of shared
    // records. It is the one case here that takes a list of records through the codecs.
    r.Content = std::make_shared<types::Page<std::shared_ptr<types::Route>>>();
    r.Content->Index = 2;
    r.Content->Limit = 10;
    r.Content->Total = 11;
    auto route = std::make_shared<types::Route>();
    route->NodeId = "LX0000010000010";
    route->Name = "node a";
    r.Content->Data = std::vector<std::shared_ptr<types::Route>>{route};
  });
  return out.str();
}

TEST(EnvelopesTest, WireFormsMatchTheGoldenFile) {
  std::string got = Golden();
  // MESH_TEST_DATA must be defined by the build as the text of the directory that holds the golden
  // file.
  std::string path = std::string(MESH_TEST_DATA) + "/envelopes.golden";
  // Only the presence of the variable counts, not its value. The temporary stream is destroyed at
  // the end of the statement, which flushes and closes the file before it is opened for reading.
  // With the variable set, the comparison is against the text just written, so what changed has to
  // be checked in the file itself.
  if (std::getenv("MESH_UPDATE_GOLDEN")) std::ofstream(path) << got;
  std::ifstream file(path);
  // A file that can't be opened leaves this empty. As got begins with a header line, the test then
  // fails instead of passing on two empty texts.
  std::stringstream want;
  want << file.rdbuf();
  EXPECT_EQ(got, want.str());
}

// SetArguments matches by position and then by type. Each element is taken or skipped on its own,
// and a skipped one reports no error, so a caller that passes a wrong type notices only by looking
// at the field.
TEST(ParametersTest, ArgumentsByPositionAndType) {
  MeshSessionPushParameters p;
  // Absent values keep their types.
  std::vector<Any> args = p.GetArguments(nullptr);
  ASSERT_EQ(args.size(), 3u);
  EXPECT_EQ(args[0].type()->name, "[]uint8");
  EXPECT_EQ(args[1].type()->name, "map[string]string");
  EXPECT_EQ(args[2].type()->name, "string");

  p.Topic = "kept";
  const types::Bytes payload("x");
  // Fewer elements than fields: the leading fields only; a view of a const value is taken.
  p.SetArguments(nullptr, {Any::View(payload)});
  EXPECT_EQ(p.Payload, "x");
  EXPECT_EQ(p.Topic, "kept");
  // A null element, or one of another type, leaves its own field; surplus elements are ignored.
  p.SetArguments(
      nullptr, {Any(), Any::Of<std::string>("no map"), Any::Of<std::string>("t"), Any::Of<std::string>("x")});
  // Four elements met three fields: the null left Payload at "x", the string didn't fit the map,
  // "t" replaced "kept" in Topic, and the fourth had no field to go to.
  EXPECT_EQ(p.Payload, "x");
  EXPECT_FALSE(p.Metadata);
  EXPECT_EQ(p.Topic, "t");
  // An element with the right type but no value is skipped like a null one, so Payload stays "x"
  // while the map beside it is taken.
  p.SetArguments(nullptr, {Any::Empty<types::Bytes>(),
                           Any::Of(types::StringMap(std::map<std::string, std::string>{{"k", "v"}}))});
  EXPECT_EQ(p.Payload, "x");
  ASSERT_TRUE(p.Metadata);
  EXPECT_EQ(p.Metadata->at("k"), "v");
  // The arguments are copies: changing them leaves the envelope.
  args = p.GetArguments(nullptr);
  *args[2].As<std::string>() = "changed";
  EXPECT_EQ(p.Topic, "t");

  // An absent record argument stays typed and writes null.
  MeshKVPutParameters put;
  args = put.GetArguments(nullptr);
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(args[1].type()->name, "*types.Entity");
  // As gives a pointer to the held shared_ptr; the element does have a value, and that value is a
  // null pointer. This is how an absent record keeps its type.
  EXPECT_FALSE(*args[1].As<std::shared_ptr<types::Entity>>());
  EXPECT_EQ(Json(ValueOf(put)), R"({"attachments":null,"key":"","value":null})");
  // A typed null record takes the place of a present one.
  put.Value = std::make_shared<types::Entity>();
  // The two elements differ on purpose: Any() would leave a field as it is, while a null pointer
  // of the record's type is a value and overwrites. Passing the latter is the way to clear a
  // record argument.
  put.SetArguments(nullptr, {Any(), Any::Of(std::shared_ptr<types::Entity>())});
  EXPECT_FALSE(put.Value);

  // No arguments: an empty list, and the attachments alone on the wire.
  MeshNetworkGetEnvironParameters none;
  EXPECT_TRUE(none.GetArguments(nullptr).empty());
  none.SetArguments(nullptr, {Any::Of<std::string>("ignored")});
  EXPECT_EQ(Json(ValueOf(none)), R"({"attachments":null})");
}

// Unlike arguments, attachments aren't copied. The getter returns the very pointer that was set,
// so an entry written through it shows up in the envelope and on the wire.
TEST(ParametersTest, AttachmentsAreTheEnvelopesOwnMap) {
  MeshKVGetParameters p;
  EXPECT_FALSE(p.GetAttachments(nullptr));
  auto map = std::make_shared<std::map<std::string, std::string>>();
  p.SetAttachments(nullptr, map);
  EXPECT_EQ(p.GetAttachments(nullptr), map);
  (*p.GetAttachments(nullptr))["a"] = "b";
  p.Key = "k";
  EXPECT_EQ(Json(ValueOf(p)), R"({"attachments":{"a":"b"},"key":"k"})");
}

// Content follows the rules of arguments: one element, taken only if its type fits, with surplus
// ones ignored.
TEST(ReturnsTest, ContentByKindOfOperation) {
  MeshKVGetReturns get;
  std::vector<Any> content = get.GetContent(nullptr);
  ASSERT_EQ(content.size(), 1u);  // empty content is still one element, typed
  EXPECT_EQ(content[0].type()->name, "*types.Entity");
  auto entity = std::make_shared<types::Entity>();
  get.SetContent(nullptr, {Any::Of<std::string>("other type")});
  EXPECT_FALSE(get.Content);
  get.SetContent(nullptr, {Any::Of(entity), Any::Of<std::string>("ignored")});
  // Pointers are compared, so this shows that the envelope shares the caller's entity and doesn't
  // copy it.
  EXPECT_EQ(get.Content, entity);
  // Neither an empty list nor a null element clears content that is already set.
  get.SetContent(nullptr, {});
  get.SetContent(nullptr, {Any()});
  EXPECT_EQ(get.Content, entity);
  get.SetCode("E0000000000");
  get.SetMessage("m");
  get.SetCause(nullptr, SomeCause());
  EXPECT_EQ(get.GetCode(), "E0000000000");
  EXPECT_EQ(get.GetMessage(), "m");
  EXPECT_EQ(get.GetCause(nullptr)->Pos, "kv.go:42");

  MeshNetworkAssertReturns flag;
  content = flag.GetContent(nullptr);
  ASSERT_EQ(content.size(), 1u);
  // A plain value result starts as a real false, not as null, so unset content can't be told from
  // a false answer here.
  EXPECT_FALSE(*content[0].As<bool>());

  // Error-only: no content, and setting one changes nothing.
  MeshKVPutReturns put;
  EXPECT_TRUE(put.GetContent(nullptr).empty());
  put.SetContent(nullptr, {Any::Of(entity)});
  EXPECT_EQ(Json(ValueOf(put)), R"({"code":"","message":"","cause":null})");
  // TOML has no null, so the absent cause is left out where the JSON above writes "cause":null.
  // The keys also differ: TOML has the field name "Code", JSON the key "code".
  EXPECT_EQ(codec::Toml().EncodeString(ValueOf(put)).value,
            "# Result code\nCode = \"\"\n# Result message\nMessage = \"\"\n");
}

// A session, the interface result of Transport.Open.
class FakeSession final : public didor::Session {
 public:
  // The test looks only at the object's address, so the four operations just return default
  // results.
  cause::Result<types::Bytes> Peek(const macro::ContextPtr&, const std::string&) const override { return {}; }
  cause::Result<types::Bytes> Pop(const macro::ContextPtr&, const types::Duration&,
                                  const std::string&) const override {
    return {};
  }
  cause::Error Push(const macro::ContextPtr&, const types::Bytes&, const types::StringMap&,
                    const std::string&) const override {
    return {};
  }
  cause::Error Release(const macro::ContextPtr&, const types::Duration&, const std::string&) const override {
    return {};
  }
};

// Interface content behaves differently from record content: with none set, the element has no
// type at all, where a record result would give a typed null.
TEST(ReturnsTest, InterfaceContentIsTheValueHeldOrAnUntypedNull) {
  MeshTransportOpenReturns open;
  std::vector<Any> content = open.GetContent(nullptr);
  ASSERT_EQ(content.size(), 1u);
  EXPECT_FALSE(content[0].type());
  // Only a present session is taken.
  open.SetContent(nullptr, {Any::Of(std::shared_ptr<didor::Session>())});
  open.SetContent(nullptr, {Any::Of<std::string>("not a session")});
  EXPECT_FALSE(open.GetContent(nullptr)[0].type());
  auto session = std::make_shared<FakeSession>();
  // Converted to the interface pointer first, because the content is asked for as
  // shared_ptr<didor::Session> and a shared_ptr<FakeSession> is a different type.
  open.SetContent(nullptr, {Any::Of(std::shared_ptr<didor::Session>(session))});
  content = open.GetContent(nullptr);
  ASSERT_TRUE(content[0].As<std::shared_ptr<didor::Session>>());
  EXPECT_EQ(content[0].As<std::shared_ptr<didor::Session>>()->get(), session.get());
  // A reply without content reads as no session; a session never reaches the wire.
  MeshTransportOpenReturns back;
  ASSERT_FALSE(codec::Json().DecodeString(R"({"code":"E0000000000","content":null})", ValueOf(back)).err);
  EXPECT_FALSE(back.GetContent(nullptr)[0].type());
  // An object in the content is passed over without an error, so a successful decode doesn't mean
  // that a session was received.
  ASSERT_FALSE(codec::Json().DecodeString(R"({"content":{"id":"s"}})", ValueOf(back)).err);
  EXPECT_FALSE(back.GetContent(nullptr)[0].type());
  // The envelope still holds the session here, and encoding fails as a whole instead of leaving
  // the content out.
  EXPECT_TRUE(codec::Json().EncodeString(ValueOf(open)).err);
}

TEST(ParametersTest, DurationsAreNanoseconds) {
  MeshSchedulerShutdownParameters p;
  // The conversion to nanoseconds is needed: 2s by itself has the type std::chrono::seconds, which
  // isn't the field's type, and elements of another type are skipped silently.
  p.SetArguments(nullptr, {Any::Of(std::chrono::nanoseconds(2s))});
  EXPECT_EQ(p.Duration, 2s);
  EXPECT_EQ(p.GetArguments(nullptr)[0].type()->name, "time.Duration");
  EXPECT_EQ(Json(ValueOf(p)), R"({"attachments":null,"duration":2000000000})");
  MeshSchedulerShutdownParameters back;
  // Negative durations are accepted, so code that uses the value must allow for them. A text such
  // as "1s" is refused with an error that names the type.
  ASSERT_FALSE(codec::Json().DecodeString(R"({"duration":-5})", ValueOf(back)).err);
  EXPECT_EQ(back.Duration, -5ns);
  auto err = codec::Json().DecodeString(R"({"duration":"1s"})", ValueOf(back)).err;
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("time.Duration"), std::string::npos) << err.Text();
  // The shared Duration record keeps its milliseconds.
  MeshSessionPopParameters pop;
  // The same two seconds are 2000 here and 2000000000 in the envelope above. The two duration
  // types differ on the wire by a factor of a million, so swapping one for the other changes the
  // protocol.
  pop.Timeout = types::Duration::Of(2s);
  EXPECT_EQ(Json(ValueOf(pop)), R"({"attachments":null,"timeout":2000,"topic":""})");
}

TEST(ParametersTest, DecodingIntoAViewLeavesTheViewedValue) {
  // Filled inside a function called on the spot, so that the object itself can be const.
  const MeshKVGetParameters held = [] {
    MeshKVGetParameters p;
    p.Key = "held";
    return p;
  }();
  // With ValueOf the target envelope is filled in place, but a viewed value stays untouched and
  // the decoded envelope comes only in the result. A caller that ignores read would go on using
  // the old key "held".
  auto [read, err] = codec::Json().DecodeString(R"({"key":"new"})", Any::View(held));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(held.Key, "held");
  ASSERT_TRUE(read.As<MeshKVGetParameters>());
  EXPECT_EQ(read.As<MeshKVGetParameters>()->Key, "new");
  EXPECT_EQ(Json(Any::View(held)), R"({"attachments":null,"key":"held"})");
}

// The call envelope messages of "protobuf4" carry a generated envelope by its interface: the
// attachments, code, message and cause always, arguments and content only when they are
// generated Protocol Buffers messages (none of the system's records is one).
TEST(EnvelopesTest, Protobuf4CarriesEnvelopesByTheirInterface) {
  const codec::proto4::Protobuf4 protobuf4;
  MeshKVPutParameters put;
  put.Attachments = std::make_shared<std::map<std::string, std::string>>();
  (*put.Attachments)["mesh-trace-id"] = "t1";
  put.Key = "k1";
  put.Value = std::make_shared<types::Entity>();
  // Encoding succeeds although the key and the record aren't carried. The loss shows only after
  // decoding, where Key and Value are still at their defaults and the attachments alone have come
  // through.
  auto [bytes, err] = protobuf4.EncodeString(ValueOf(put));
  ASSERT_FALSE(err) << err.Text();
  MeshKVPutParameters back;
  ASSERT_FALSE(protobuf4.DecodeString(bytes, ValueOf(back)).err);
  ASSERT_TRUE(back.Attachments);
  EXPECT_EQ(*back.Attachments, *put.Attachments);
  EXPECT_EQ(back.Key, "");
  EXPECT_FALSE(back.Value);

  MeshKVPutReturns failed;
  failed.Code = "E0000000500";
  failed.Message = "no key";
  failed.Cause = SomeCause();
  auto [out, rerr] = protobuf4.EncodeString(ValueOf(failed));
  ASSERT_FALSE(rerr) << rerr.Text();
  MeshKVPutReturns read;
  ASSERT_FALSE(protobuf4.DecodeString(out, ValueOf(read)).err);
  EXPECT_EQ(read.Code, "E0000000500");
  EXPECT_EQ(read.Message, "no key");
  ASSERT_TRUE(read.Cause);
  // Decoding builds a new cause, so its text is compared and not the pointer.
  EXPECT_EQ(read.Cause->Text, failed.Cause->Text);
}

}  // namespace
}  // namespace mesh::proxy
