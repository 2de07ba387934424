// The registry of executions: references and services made once with their records field by
// field, and the metadata registration runs of the start, the period and the stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "../types/capture.h"
#include "eden_fakes.h"
#include "mesh/macro/registry.h"
#include "mesh/mpc/generic.h"
#include "mesh/types/urn.h"

namespace mesh::mpc::testing {
namespace {

::testing::Environment* const kProcess = ::testing::AddGlobalTestEnvironment(new EdenProcess);

// The flag part of a URN for protocol grpc (code 01) and codec json (code 00), with version, zone,
// cluster, cell, group and address left at zero. ReferenceFlags below gets the same digits from a
// reference.
constexpr std::string_view kZeroFlag = "0001000000000000000000000000000000000";

// The URN text of a service name with the flag of every published service.
std::string ServiceURN(std::string_view name) {
  // String writes the name's segments in reverse, then the flag, the node and the domain:
  // mesh.builtin.version becomes version.builtin.mesh.0001...0.lx0000000000000.mesh.internal. The
  // tests look services up with this text, so it has to be built by the same URN code that made
  // the published records.
  types::URN urn;
  urn.Name = std::string(name);
  urn.NodeId = std::string(kNode);
  urn.Flag = types::FromURNFlag(Background(), kZeroFlag);
  return urn.String();
}

// Gives null when the schema is not a ReferenceSchema, so a test can check the kind of execution
// and read its record in one step. The execution itself is dereferenced and must not be null.
std::shared_ptr<const types::Reference> ReferenceOf(const std::shared_ptr<Execution>& execution) {
  auto schema = std::dynamic_pointer_cast<const ReferenceSchema>(execution->Schema());
  return schema ? schema->Record() : nullptr;
}

// The counterpart of ReferenceOf for published services. A null result means that the execution
// carries no service record, which is how the tests tell a published service from other
// executions.
std::shared_ptr<const types::Service> ServiceOf(const std::shared_ptr<Execution>& execution) {
  auto schema = std::dynamic_pointer_cast<const ServiceSchema>(execution->Schema());
  return schema ? schema->Record() : nullptr;
}

// GoogleTest makes a new fixture object for each test, so the fakes in sys, the tables of eden and
// the recorded calls start afresh. The environment variables are shared by the whole process, and
// a test that sets one has to unset it.
class EdenTest : public ::testing::Test {
 protected:
  void SetUp() override { sys.Bind(); }

  // The records of the one Registers call so far.
  std::vector<std::shared_ptr<types::Registration>> Registered(size_t call = 0) {
    // The list is copied out under the lock, so callers read it without holding it; the records
    // themselves are still shared with the fake registry.
    std::lock_guard lock(sys.registry->mu);
    // The size is checked before the index is used. A call that was not made and a call that
    // carried no list both give an empty result, so a test that must tell them apart reads
    // sys.registry->registers itself.
    if (sys.registry->registers.size() <= call || !sys.registry->registers[call]) return {};
    return *sys.registry->registers[call];
  }
  static std::map<std::string, std::shared_ptr<types::Registration>> ByName(
      const std::vector<std::shared_ptr<types::Registration>>& records) {
    std::map<std::string, std::shared_ptr<types::Registration>> by;
    // A later record of the same name replaces an earlier one, so the size of the map counts
    // distinct group names, not records.
    for (const auto& r : records) by[r->Name] = r;
    return by;
  }
  static std::set<std::string> ServiceNames(const types::Registration& registration) {
    std::set<std::string> names;
    // The names are read back out of the URN texts, not from the Name field, which holds only the
    // operation, such as Version. ContentOf throws when the record carries no Metadata, and
    // Services must be set because it is dereferenced unchecked.
    for (const auto& s : *ContentOf(registration).Services) {
      names.insert(types::FromURN(Background(), s->URN).Name);
    }
    return names;
  }

  // Members are destroyed in reverse order, so the registry of executions goes before the fakes
  // declared here.
  MeshSys sys;
  std::shared_ptr<MeshEden> eden = std::make_shared<MeshEden>();
  macro::ContextPtr ctx = Background();
};

// The built-in diagnostics as the local services publish them: the client proxy and the server
// side with a published-service annotation of empty version.
struct BuiltinServices {
  std::shared_ptr<FakeProxy<didor::Builtin>> proxy = std::make_shared<FakeProxy<didor::Builtin>>();
  std::shared_ptr<FakeStub<didor::Builtin>> stub = std::make_shared<FakeStub<didor::Builtin>>();
  // The replacements are initialised from the proxy and the stub, so they must stay declared after
  // them. Proxy and stub are filed under the same interface and differ in what else they
  // implement: the proxy a method table, the stub a published-service annotation.
  macro::Replacement proxy_r = macro::ReplaceForTest<didor::Builtin>(proxy);
  macro::Replacement stub_r = macro::ReplaceForTest<didor::Builtin>(stub);
};

// ---- References ---------------------------------------------------------------------------

TEST_F(EdenTest, KeyValueGetReferenceFieldByField) {
  auto kv = std::make_shared<FakeProxy<didor::KV>>();
  auto filed = macro::ReplaceForTest<didor::KV>(kv);
  auto handler = EmptyHandler();

  // The method record is passed by reference out of the proxy's own table. FakeProxy makes that
  // table once, so repeated calls to Method("Get") hand over the same record, which the identity
  // checks below depend on.
  auto [execution, err] = eden->Refer(ctx, handler, macro::Sentinel<didor::KV>(), kv->Method("Get"));
  ASSERT_FALSE(err) << err.Text();
  ASSERT_NE(execution, nullptr);
  auto reference = ReferenceOf(execution);
  ASSERT_NE(reference, nullptr);
  EXPECT_EQ(reference->Namespace, "didor.KV");
  EXPECT_EQ(reference->Name, "Get");
  EXPECT_EQ(reference->Version, "");
  // The handler annotation is empty, so protocol and codec fall back to grpc and json, while
  // timeout, retries and address stay unset in the reference.
  EXPECT_EQ(reference->Proto, "grpc");
  EXPECT_EQ(reference->Codec, "json");
  EXPECT_EQ(reference->Flags, 0);
  EXPECT_EQ(reference->Timeout, 0);
  EXPECT_EQ(reference->Retries, 0);
  EXPECT_EQ(reference->Node, "");
  EXPECT_EQ(reference->Address, "");
  EXPECT_EQ(reference->URN,
            "get.kv.mesh.0001000000000000000000000000000000000.lx0000000000000.mesh.internal");
  EXPECT_EQ(execution->Schema()->GetURN(), reference->URN);
  // The operation's own record describes the execution.
  EXPECT_EQ(execution->Inspect().get(), static_cast<const macro::Inspector*>(&kv->Method("Get")));

  // The same object at every later call, also for another handler with the same empty annotation.
  EXPECT_EQ(eden->Refer(ctx, handler, macro::Sentinel<didor::KV>(), kv->Method("Get")).value, execution);
  EXPECT_EQ(eden->Refer(ctx, EmptyHandler(), macro::Sentinel<didor::KV>(), kv->Method("Get")).value,
            execution);
  // Another operation of the same table.
  auto put = eden->Refer(ctx, handler, macro::Sentinel<didor::KV>(), kv->Method("Put"));
  // Checked before ReferenceOf, which dereferences the execution.
  ASSERT_NE(put.value, nullptr);
  EXPECT_NE(put.value, execution);
  EXPECT_EQ(ReferenceOf(put.value)->Name, "Put");
}

// Every field of the handler annotation is filled so that each one can be followed into the
// reference or its URN. Name is the exception: it is set only to show that it has no effect.
TEST_F(EdenTest, HandlerAnnotationComesBeforeTheOperationsOwn) {
  auto kv = std::make_shared<FakeProxy<didor::KV>>();
  auto filed = macro::ReplaceForTest<didor::KV>(kv);
  auto rtt = std::make_shared<macro::Rtt>();
  rtt->Name = "ignored.name";
  rtt->Version = "1.6.0";
  rtt->Proto = "http";
  rtt->Codec = "protobuf";
  rtt->Flags = 2;
  rtt->Timeout = 500;
  rtt->Retries = 4;
  rtt->Node = "node";
  rtt->Inst = "inst";
  // Zone, cluster and cell are seen only through the URN. The expected flag splits into 00,
  // protocol 00 (http), codec 01 (protobuf), version 010600, then z1, c1, e1 and g1, and last the
  // address 127000000001 with port 07304.
  rtt->Zone = "z1";
  rtt->Cluster = "c1";
  rtt->Cell = "e1";
  rtt->Group = "g1";
  rtt->Address = "127.0.0.1:7304";
  auto handler = std::make_shared<macro::MPIAnnotation>(rtt);

  auto [execution, err] = eden->Refer(ctx, handler, macro::Sentinel<didor::KV>(), kv->Method("Get"));
  ASSERT_FALSE(err);
  ASSERT_NE(execution, nullptr);
  auto reference = ReferenceOf(execution);
  EXPECT_EQ(reference->Version, "1.6.0");
  EXPECT_EQ(reference->Proto, "http");
  EXPECT_EQ(reference->Codec, "protobuf");
  EXPECT_EQ(reference->Flags, 2);
  EXPECT_EQ(reference->Timeout, 500);
  EXPECT_EQ(reference->Retries, 4);
  EXPECT_EQ(reference->Node, "node");
  EXPECT_EQ(reference->Inst, "inst");
  EXPECT_EQ(reference->Group, "g1");
  EXPECT_EQ(reference->Address, "127.0.0.1:7304");
  // Named by the operation's own service name, never the handler's.
  EXPECT_EQ(reference->URN,
            "get.kv.mesh.000001010600z1c1e1g112700000000107304.lx0000000000000.mesh.internal");
  // Another handler annotation, another table.
  EXPECT_NE(eden->Refer(ctx, EmptyHandler(), macro::Sentinel<didor::KV>(), kv->Method("Get")).value,
            execution);
}

// The flag has 37 characters: two leading digits, two each for protocol and codec, six for the
// version, two each for zone, cluster, cell and group, twelve for the IPv4 address and five for
// the port. An empty protocol or codec gives 00, the same code as http or json.
TEST(EdenFlagTest, ReferenceFlags) {
  struct Case {
    std::string proto, codec, version, address, flag;
  } cases[] = {
      {"", "", "", "", "0000000000000000000000000000000000000"},
      {"grpc", "json", "", "", "0001000000000000000000000000000000000"},
      {"grpc", "json", "", "127.0.0.1:7304", "0001000000000000000012700000000107304"},
      {"grpc", "json", "", "127.0.0.1", "0001000000000000000012700000000100000"},
      {"http", "protobuf", "1.6.0", "", "0000010106000000000000000000000000000"},
      {"grpc", "yaml", "", "10.1.2.3:80:9", "0001040000000000000001000100200300080"},
  };
  for (const Case& c : cases) {
    types::Reference reference;
    reference.Proto = c.proto;
    reference.Codec = c.codec;
    reference.Version = c.version;
    reference.Address = c.address;
    EXPECT_EQ(getReferenceURNFlag(reference).String(), c.flag)
        << c.proto << " " << c.codec << " " << c.address;
  }
}

TEST_F(EdenTest, ReferOfAnOperationTheProxyDoesNotListIsNone) {
  auto kv = std::make_shared<FakeProxy<didor::KV>>();
  auto filed = macro::ReplaceForTest<didor::KV>(kv);
  // A record of the same operation, but not the proxy's own.
  macro::MethodTable other = proxy::MakeMethods<didor::KV>();
  // The operation is matched by the record itself, not by its name: this Get comes from a second
  // table and is not found. The result is then no error and no execution, so a caller has to check
  // both.
  auto [execution, err] = eden->Refer(ctx, EmptyHandler(), macro::Sentinel<didor::KV>(), *other.at("Get"));
  EXPECT_FALSE(err);
  EXPECT_EQ(execution, nullptr);
}

TEST_F(EdenTest, ReferAndInferGiveTheEnvironmentFailureAsACause) {
  auto kv = std::make_shared<FakeProxy<didor::KV>>();
  auto filed = macro::ReplaceForTest<didor::KV>(kv);
  // Set before the first call, while the registry has made nothing yet, so both lookups have to
  // ask the failing network.
  sys.network->Fail = cause::Error::Plain("network down");

  auto refer = eden->Refer(ctx, EmptyHandler(), macro::Sentinel<didor::KV>(), kv->Method("Get"));
  EXPECT_EQ(refer.value, nullptr);
  ASSERT_TRUE(refer.err);
  ASSERT_NE(refer.err.As<cause::Cause>(), nullptr);
  // The network gave a plain error; the registry hands it on as a Cause with the general code
  // E0000000500 and the text unchanged.
  EXPECT_EQ(refer.err.As<cause::Cause>()->GetCode(), "E0000000500");
  EXPECT_EQ(refer.err.As<cause::Cause>()->GetMessage(), "network down");

  auto infer = eden->Infer(ctx, ServiceURN("mesh.builtin.version"));
  EXPECT_EQ(infer.value, nullptr);
  ASSERT_TRUE(infer.err);
  ASSERT_NE(infer.err.As<cause::Cause>(), nullptr);
  EXPECT_EQ(infer.err.As<cause::Cause>()->GetMessage(), "network down");

  // Listen returns the failure to its caller, unlike Start, which logs it and goes on.
  EXPECT_TRUE(eden->Listen(ctx, nullptr));
}

// ---- Services -----------------------------------------------------------------------------

TEST_F(EdenTest, BuiltinVersionServiceFieldByField) {
  // The proxy and the stub have to be filed before Start, which makes the services out of the
  // providers it finds.
  BuiltinServices builtin;
  ASSERT_FALSE(eden->Start(ctx, nullptr));

  const std::string urn = ServiceURN("mesh.builtin.version");
  EXPECT_EQ(urn, "version.builtin.mesh.0001000000000000000000000000000000000.lx0000000000000.mesh.internal");
  auto [execution, err] = eden->Infer(ctx, urn);
  ASSERT_FALSE(err);
  auto service = ServiceOf(execution);
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->URN, urn);
  EXPECT_EQ(service->Namespace, "didor.Builtin");
  EXPECT_EQ(service->Name, "Version");
  EXPECT_EQ(service->Version, "");
  // A service record holds the two-digit codes of the URN flag, 01 for grpc and 00 for json, where
  // a reference record holds the names.
  EXPECT_EQ(service->Proto, "01");
  EXPECT_EQ(service->Codec, "00");
  EXPECT_EQ(service->Flags, 0);
  // The stub's annotation sets neither timeout nor retries, so these are defaults of the service
  // side; a reference keeps 0 for both.
  EXPECT_EQ(service->Timeout, 3000);
  EXPECT_EQ(service->Retries, 3);
  EXPECT_EQ(service->Node, "");
  EXPECT_EQ(service->Group, "");
  EXPECT_EQ(service->Sets, "mesh");
  EXPECT_EQ(service->Address, kRuntime);
  EXPECT_EQ(service->Kind, "MPS");
  EXPECT_EQ(service->Lang, "C++");
  // Start has already sent this service with a mesh-group attribute. The kept record is still
  // without it, so the attribute is written on what is sent and not on the published service.
  EXPECT_EQ(service->Attrs, (std::map<std::string, std::string>{}));

  // The new record describes the operation with the server side's annotation.
  auto inspector = execution->Inspect();
  ASSERT_NE(inspector, nullptr);
  EXPECT_EQ(inspector->GetName(), "Version");
  EXPECT_EQ(inspector->GetTName(), "didor.Builtin");
  // FakeStub has more than one base class, so its pointer is cast to the MPS part before the
  // addresses are compared.
  EXPECT_EQ(inspector->GetMPS().get(), static_cast<macro::MPS*>(builtin.stub.get()));
  // The operation's own annotation keeps the placeholder as written; only the name in the URN has
  // it resolved to mesh.
  EXPECT_EQ(inspector->GetMPI()->Rtt()->Name, "${mesh.name}.builtin.version");
  EXPECT_NE(inspector.get(), static_cast<const macro::Inspector*>(&builtin.proxy->Method("Version")));

  // Published: the same object at every call, whatever the rest of the URN says.
  EXPECT_EQ(eden->Infer(ctx, urn).value, execution);
  // This text differs from the published one in codec code 05, version 010600, address and node,
  // and still finds the same execution, so the lookup goes by name alone.
  EXPECT_EQ(
      eden->Infer(ctx, "version.builtin.mesh.0001050106000000000012700000000107304.qv1.mesh.internal").value,
      execution);
  // The six operations are published.
  for (const char* name : {"doc", "version", "debug", "stats", "fallback", "dump"}) {
    auto found = eden->Infer(ctx, ServiceURN(std::string("mesh.builtin.") + name)).value;
    ASSERT_NE(found, nullptr);
    // Infer gives an execution for an unpublished name too, so a non-null result proves nothing by
    // itself; the service record does.
    EXPECT_NE(ServiceOf(found), nullptr) << name;
  }
}

TEST_F(EdenTest, InferOfANameNobodyPublishesIsANewInspectExecution) {
  BuiltinServices builtin;
  const std::string urn = ServiceURN("mesh.registry.put");
  // A miss is not kept: two lookups of the same unknown name give two objects, and neither gives
  // an error.
  auto first = eden->Infer(ctx, urn);
  auto second = eden->Infer(ctx, urn);
  ASSERT_FALSE(first.err);
  ASSERT_NE(first.value, nullptr);
  EXPECT_NE(first.value, second.value);
  auto inspect = std::dynamic_pointer_cast<InspectExecution>(first.value);
  ASSERT_NE(inspect, nullptr);
  EXPECT_EQ(inspect->URN.Name, "mesh.registry.put");
  // The placeholder execution is its own inspector, so a caller can ask it for its description
  // like any other execution.
  EXPECT_EQ(inspect->Inspect().get(), static_cast<const macro::Inspector*>(inspect.get()));

  // A text that is not a URN is looked up by its whole text.
  auto odd = std::dynamic_pointer_cast<InspectExecution>(eden->Infer(ctx, "not-a-urn").value);
  ASSERT_NE(odd, nullptr);
  EXPECT_EQ(odd->URN.Name, "not-a-urn");
}

// Infer of a URN parsed already: what Infer of its text gives; a text whose reading wrote a line
// (it gives no flag) writes it again, as Infer's own reading does.
TEST_F(EdenTest, InferOfAParsedURNGivesWhatInferOfItsTextGives) {
  BuiltinServices builtin;
  ASSERT_FALSE(eden->Store(ctx, macro::Sentinel<didor::Builtin>(), builtin.stub));
  const std::string published = ServiceURN("mesh.builtin.doc");
  // InferURN takes the parsed URN together with its text, so a caller that has already parsed it
  // need not have it parsed again.
  auto execution = eden->InferURN(ctx, types::FromURN(ctx, published), published);
  ASSERT_FALSE(execution.err);
  ASSERT_NE(ServiceOf(execution.value), nullptr);
  EXPECT_EQ(execution.value, eden->Infer(ctx, published).value);

  const std::string unknown = ServiceURN("mesh.registry.put");
  auto inspect = std::dynamic_pointer_cast<InspectExecution>(
      eden->InferURN(ctx, types::FromURN(ctx, unknown), unknown).value);
  ASSERT_NE(inspect, nullptr);
  EXPECT_EQ(inspect->URN, types::FromURN(ctx, unknown));

  // One text without dots and one with too few parts. Both fail to parse as a URN, and both are
  // still looked up.
  for (const std::string& text : {std::string("not-a-urn"), std::string("a.b.c.d")}) {
    // This reading logs a warning of its own, so it has to come before the captures, or it would
    // be counted with the warning of the lookup.
    const types::URN parsed = types::FromURN(ctx, text);
    log::Flush();  // the line of that reading goes before the capture
    types::Capture by_text;
    auto odd = std::dynamic_pointer_cast<InspectExecution>(eden->Infer(ctx, text).value);
    // The count is taken before InferURN runs, so the warning of that second call cannot be part
    // of it.
    const int text_lines = by_text.CountAt("WRN", "Unresolved urn " + text);
    types::Capture by_urn;
    auto again = std::dynamic_pointer_cast<InspectExecution>(eden->InferURN(ctx, parsed, text).value);
    EXPECT_EQ(by_urn.CountAt("WRN", "Unresolved urn " + text), text_lines) << text;
    // Equal counts could also both be zero; this line makes sure that the warning was really
    // written.
    EXPECT_EQ(text_lines, 1) << text;
    ASSERT_NE(odd, nullptr);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->URN, odd->URN);
  }
}

TEST_F(EdenTest, InferMakesTheServicesOfStoredProvidersOnItsFirstMiss) {
  BuiltinServices builtin;
  // Stored but not yet made: the first Infer makes them.
  ASSERT_FALSE(eden->Store(ctx, macro::Sentinel<didor::Builtin>(), builtin.stub));
  // Neither Start nor Listen has run, so the service can only have been made by this lookup.
  auto execution = eden->Infer(ctx, ServiceURN("mesh.builtin.dump")).value;
  ASSERT_NE(ServiceOf(execution), nullptr);
  EXPECT_EQ(ServiceOf(execution)->Name, "Dump");
}

TEST_F(EdenTest, TheFirstProviderOfAKindAndVersionStays) {
  BuiltinServices builtin;
  // This stub has the same empty version as the first one, so both compete for one entry and the
  // later one is dropped; the provider name plays no part. The next stub differs in version and
  // gets an entry of its own.
  auto second = std::make_shared<FakeStub<didor::Builtin>>("", "other");
  auto versioned = std::make_shared<FakeStub<didor::Builtin>>("1.0.0", "versioned");
  auto plain = std::make_shared<Unimplemented<didor::Builtin>>("plain");
  ASSERT_FALSE(eden->Store(ctx, macro::Sentinel<didor::Builtin>(), builtin.stub));
  // Storing a provider that is then dropped is not an error, so the return value does not tell
  // whether it was kept.
  ASSERT_FALSE(eden->Store(ctx, macro::Sentinel<didor::Builtin>(), second));
  ASSERT_FALSE(eden->Store(ctx, macro::Sentinel<didor::Builtin>(), plain));  // neither: ignored
  auto types = eden->InferTypes(ctx).value;
  ASSERT_EQ(types.size(), 1u);
  EXPECT_EQ(types[0].get(), static_cast<macro::MPS*>(builtin.stub.get()));

  // The services made carry the first provider's annotation.
  auto execution = eden->Infer(ctx, ServiceURN("mesh.builtin.version")).value;
  EXPECT_EQ(execution->Inspect()->GetMPS().get(), static_cast<macro::MPS*>(builtin.stub.get()));

  // Another version is another entry.
  ASSERT_FALSE(eden->Store(ctx, macro::Sentinel<didor::Builtin>(), versioned));
  EXPECT_EQ(eden->InferTypes(ctx).value.size(), 2u);
}

TEST_F(EdenTest, AnInspectorWithAnEmptyListPublishesNothing) {
  auto kv = std::make_shared<FakeProxy<didor::KV>>();
  // A stub that is a ServiceInspector publishes the names it lists. An empty list therefore means
  // no services, where a plain stub would publish the operations of the interface.
  auto stub = std::make_shared<FakeInspectorStub<didor::KV>>(std::vector<std::string>{});
  auto kv_r = macro::ReplaceForTest<didor::KV>(kv);
  auto stub_r = macro::ReplaceForTest<didor::KV>(stub);
  ASSERT_FALSE(eden->Start(ctx, nullptr));
  EXPECT_EQ(eden->InferTypes(ctx).value.size(), 1u);  // stored, yet without services
  EXPECT_NE(std::dynamic_pointer_cast<InspectExecution>(eden->Infer(ctx, ServiceURN("mesh.kv.get")).value),
            nullptr);

  // No service: Registers gets an empty list, so the references are not registered either.
  std::lock_guard lock(sys.registry->mu);
  ASSERT_EQ(sys.registry->registers.size(), 1u);
  // Registered() gives the same result for a missing list and an empty one, so the optional is
  // checked here directly: a list was sent, and it was empty.
  ASSERT_TRUE(sys.registry->registers[0].has_value());
  EXPECT_TRUE(sys.registry->registers[0]->empty());
}

// ---- Metadata registration ----------------------------------------------------------------

TEST_F(EdenTest, StartRegistersEveryGroupOnceAndSchedulesTheRun) {
  BuiltinServices builtin;
  ASSERT_FALSE(eden->Start(ctx, nullptr));

  auto records = Registered();
  ASSERT_EQ(records.size(), 1u);
  const types::Registration& record = *records[0];
  EXPECT_EQ(record.Name, "mesh");
  // In the group mesh the instance id is the bare address; other groups put their name in front,
  // as GroupsByTheServiceName shows.
  EXPECT_EQ(record.InstanceId, kRuntime);
  EXPECT_EQ(record.Kind, "metadata");
  EXPECT_EQ(record.Address, kRuntime);
  // A timestamp counted in seconds would fall far below this bound, so the check also guards the
  // unit.
  EXPECT_GT(record.Timestamp, 1700000000000);
  EXPECT_EQ(ServiceNames(record),
            (std::set<std::string>{"mesh.builtin.doc", "mesh.builtin.version", "mesh.builtin.debug",
                                   "mesh.builtin.stats", "mesh.builtin.fallback", "mesh.builtin.dump"}));
  for (const auto& s : *ContentOf(record).Services) {
    EXPECT_EQ(s->Group, "");
    // The attribute is written even when no group is set, with an empty value.
    EXPECT_EQ(s->Attrs, (std::map<std::string, std::string>{{"mesh-group", ""}}));
  }
  // The references of the client proxy, named as written.
  std::set<std::string> references;
  // No Refer was called in this test: the registration run makes the references of the filed
  // proxies itself. Their names keep the placeholder, while the services above have it resolved.
  for (const auto& r : *ContentOf(record).References) references.insert(types::FromURN(ctx, r->URN).Name);
  EXPECT_EQ(references,
            (std::set<std::string>{"${mesh.name}.builtin.doc", "${mesh.name}.builtin.version",
                                   "${mesh.name}.builtin.debug", "${mesh.name}.builtin.stats",
                                   "${mesh.name}.builtin.fallback", "${mesh.name}.builtin.dump"}));
  // The first two entries come from the settings, both empty here. The other four come from the
  // version answer of the built-in service and are missing when that call fails.
  EXPECT_EQ(record.Attachments, (std::map<std::string, std::string>{{"mesh-subset", ""},
                                                                    {"mesh-group", ""},
                                                                    {"mesh.commit_id", "0123abcd"},
                                                                    {"mesh.os", "linux"},
                                                                    {"mesh.arch", "amd64"},
                                                                    {"mesh.version", "1.6.0.0"}}));

  std::lock_guard lock(sys.scheduler->mu);
  ASSERT_EQ(sys.scheduler->periods.size(), 1u);
  EXPECT_EQ(sys.scheduler->periods[0].first, std::chrono::seconds(30));
  // Topic and code are the pair that Btt returns. They have to stay equal, or the scheduled event
  // would not match the listener's binding.
  EXPECT_EQ(sys.scheduler->periods[0].second->Topic, "mesh.registry.event.metadata");
  EXPECT_EQ(sys.scheduler->periods[0].second->Code, "*");
  EXPECT_EQ(sys.scheduler->periods[0].second->Group, "");
  EXPECT_EQ(sys.scheduler->periods[0].second->Sets, "");
}

TEST_F(EdenTest, GroupsByTheServiceName) {
  auto kv = std::make_shared<FakeProxy<didor::KV>>();
  // The first segment decides the group: after vesk the second segment is taken, a segment holding
  // morvine gives morvine, and vesk alone falls to mesh. The two placeholder names also end up in
  // mesh, one resolved and one sent as written.
  auto stub = std::make_shared<FakeInspectorStub<didor::KV>>(
      std::vector<std::string>{"vesk.net.get", "xmorvinex.y", "${mesh.uname}.z", "${mesh.name}.kv.get",
                               "MESH.other", "vesk", "Other.thing"});
  // An event binding, of a kind without a server side of its own.
  auto subscriber_proxy = std::make_shared<FakeProxy<didor::Subscriber>>();
  // A binding is published under its topic and code joined by a dot, here mesh.test.put.
  auto binding = std::make_shared<FakeBinding<didor::Subscriber>>("queue", "mesh.test", "put");
  auto kv_r = macro::ReplaceForTest<didor::KV>(kv);
  auto stub_r = macro::ReplaceForTest<didor::KV>(stub);
  auto sp_r = macro::ReplaceForTest<didor::Subscriber>(subscriber_proxy);
  auto b_r = macro::ReplaceForTest<didor::Subscriber>(binding);
  ASSERT_FALSE(eden->Start(ctx, nullptr));

  auto by = ByName(Registered());
  const std::string address(kRuntime);
  struct Want {
    std::string group, instance_id;
    std::set<std::string> names;
  } wants[] = {
      {"net", "net@" + address, {"vesk.net.get"}},
      {"morvine", "morvine@" + address, {"xmorvinex.y"}},
      {"mesh", address, {"${mesh.uname}.z", "mesh.kv.get", "vesk", "mesh.test.put"}},
      {"MESH", address, {"MESH.other"}},
      {"Other", "Other@" + address, {"Other.thing"}},
  };
  EXPECT_EQ(by.size(), std::size(wants));
  for (const Want& want : wants) {
    // Checked first because operator[] would add a null record for a missing group, and the next
    // line would dereference it.
    ASSERT_TRUE(by.count(want.group)) << want.group;
    EXPECT_EQ(by[want.group]->InstanceId, want.instance_id) << want.group;
    EXPECT_EQ(ServiceNames(*by[want.group]), want.names) << want.group;
  }
  // The binding's service.
  auto put = ServiceOf(eden->Infer(ctx, ServiceURN("mesh.test.put")).value);
  ASSERT_NE(put, nullptr);
  EXPECT_EQ(put->Kind, "Binding");
  // For a binding the topic takes the place of the interface name and the code that of the
  // operation.
  EXPECT_EQ(put->Namespace, "mesh.test");
  EXPECT_EQ(put->Name, "put");
  // Every record of one run: the same references and the same attachments.
  for (const auto& [group, record] : by) {
    EXPECT_EQ(ContentOf(*record).References->size(), ContentOf(*by["mesh"]).References->size());
    EXPECT_EQ(record->Attachments, by["mesh"]->Attachments);
  }
}

// A service published with a version and flags on both annotations: its record, as the registration
// run sends it, carries the version (in its URN flag too) and the two flags together.
TEST_F(EdenTest, AVersionedServiceIsRegisteredWithItsVersionAndBothFlags) {
  auto kv = std::make_shared<FakeProxy<didor::KV>>();
  auto stub = std::make_shared<FakeInspectorStub<didor::KV>>(std::vector<std::string>{"mesh.kv.flagged"},
                                                             "2.1.3", 0b0110, 0b0011);
  auto kv_r = macro::ReplaceForTest<didor::KV>(kv);
  auto stub_r = macro::ReplaceForTest<didor::KV>(stub);
  ASSERT_FALSE(eden->Start(ctx, nullptr));

  auto by = ByName(Registered());
  ASSERT_TRUE(by.count("mesh"));
  const auto& services = *ContentOf(*by["mesh"]).Services;
  ASSERT_EQ(services.size(), 1u);
  const types::Service& s = *services[0];
  EXPECT_EQ(s.Version, "2.1.3");
  // The annotation of the stub gives 0b0110 and that of the reference 0b0011. Combined bit by bit
  // they give 0b0111; adding them would give 0b1001.
  EXPECT_EQ(s.Flags, 0b0111);
  EXPECT_EQ(s.Kind, "MPS");
  // The version's three parts, two digits each, follow the protocol and codec codes.
  EXPECT_EQ(s.URN,
            "flagged.kv.mesh.0001000201030000000000000000000000000." + std::string(kNode) + ".mesh.internal");
  // The versioned service is found again by the very text that was sent to the registry.
  auto published = ServiceOf(eden->Infer(ctx, s.URN).value);
  ASSERT_NE(published, nullptr);
  EXPECT_EQ(published->Name, s.Name);
}

TEST_F(EdenTest, LegacyFormat) {
  // The plain name is cut at its first dot, which is why the placeholder name gives ${mesh here
  // although a registration run files it under mesh. The segment vesk must match whole: veskx.net
  // stays in veskx, while morvine is found anywhere inside the segment.
  struct Case {
    std::string name, group;
  } cases[] = {
      {"vesk.net.get", "net"},       {"vesk", "mesh"},
      {"amorvine.x", "morvine"},     {"morvine", "morvine"},
      {"xmorvinex.a.b", "morvine"},  {"mesh.builtin.version", "mesh"},
      {"${mesh.uname}.z", "${mesh"}, {"Other.thing", "Other"},
      {"veskx.net", "veskx"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(eden->legacyFormat(ctx, ServiceURN(c.name)), c.group) << c.name;
  }
  EXPECT_EQ(eden->legacyFormat(ctx, "vesk.tunnel"), "tunnel");  // not a URN: the whole text is the name
}

TEST_F(EdenTest, RegistrationAddressIsReadForEveryRecord) {
  BuiltinServices builtin;
  ASSERT_FALSE(eden->Start(ctx, nullptr));
  // The spellings are listed in the order in which they are tried, which the last part of the test
  // relies on.
  const char* keys[] = {"MESH_CRUNTIME", "MESH-CRUNTIME", "mesh_cruntime", "mesh.cruntime", "mesh-cruntime"};
  auto clear = [&] {
    for (const char* key : keys) unsetenv(key);
  };
  // A variable inherited from the surrounding environment would win over the key under test, so
  // all of them are removed first.
  clear();
  for (const char* key : keys) {
    setenv(key, "10.9.8.7:7000", 1);
    // Start has already run with the default address, so a changed result shows that the variable
    // is read again for this run and not kept.
    auto records = eden->newRegistration(ctx, false);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->Address, "10.9.8.7:7000") << key;
    EXPECT_EQ(records[0]->InstanceId, "10.9.8.7:7000") << key;
    unsetenv(key);
  }
  // An empty value counts as unset; the first key set wins.
  setenv("MESH_CRUNTIME", "", 1);
  setenv("mesh.cruntime", "10.9.8.7:7001", 1);
  setenv("mesh-cruntime", "10.9.8.7:7002", 1);
  // The empty MESH_CRUNTIME is passed over, and mesh.cruntime comes before mesh-cruntime, so port
  // 7001 wins over 7002.
  EXPECT_EQ(eden->newRegistration(ctx, false)[0]->Address, "10.9.8.7:7001");
  clear();
  auto records = eden->newRegistration(ctx, false);
  // With no override left, the address falls back to the runtime address that EdenProcess set for
  // the process.
  EXPECT_EQ(records[0]->Address, kRuntime);
  EXPECT_EQ(records[0]->InstanceId, kRuntime);
}

TEST_F(EdenTest, InstanceIdOfAnotherGroupNamesTheGroup) {
  auto kv = std::make_shared<FakeProxy<didor::KV>>();
  auto stub = std::make_shared<FakeInspectorStub<didor::KV>>(std::vector<std::string>{"vesk.net.get"});
  auto kv_r = macro::ReplaceForTest<didor::KV>(kv);
  auto stub_r = macro::ReplaceForTest<didor::KV>(stub);
  ASSERT_FALSE(eden->Start(ctx, nullptr));
  setenv("mesh.cruntime", "10.9.8.7:7000", 1);
  auto records = eden->newRegistration(ctx, false);
  // Unset before the checks, because a failing ASSERT leaves the test at once and the variable
  // would stay set for later tests.
  unsetenv("mesh.cruntime");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]->Name, "net");
  EXPECT_EQ(records[0]->InstanceId, "net@10.9.8.7:7000");
}

TEST_F(EdenTest, StopUnregistersEveryGroupWithEmptyContentEachTime) {
  BuiltinServices builtin;
  ASSERT_FALSE(eden->Start(ctx, nullptr));
  auto started = Registered();
  ASSERT_EQ(started.size(), 1u);

  EXPECT_FALSE(eden->Stop(ctx, nullptr));
  // A second stop is not ignored: it sends the records and shuts the scheduler down again, hence
  // the two entries of each kind below.
  EXPECT_FALSE(eden->Stop(ctx, nullptr));

  std::lock_guard lock(sys.registry->mu);
  ASSERT_EQ(sys.registry->unregisters.size(), 2u);
  for (const auto& record : sys.registry->unregisters) {
    // The identifying fields repeat those sent at the start, so the record names the same
    // instance; only its content is emptied.
    EXPECT_EQ(record->InstanceId, started[0]->InstanceId);
    EXPECT_EQ(record->Name, started[0]->Name);
    EXPECT_EQ(record->Kind, "metadata");
    EXPECT_EQ(record->Address, started[0]->Address);
    EXPECT_EQ(record->Attachments, started[0]->Attachments);
    const types::Metadata& content = ContentOf(*record);
    // The lists must be present and empty. A missing list would be a different message, so both
    // properties are checked.
    ASSERT_TRUE(content.References.has_value());
    ASSERT_TRUE(content.Services.has_value());
    EXPECT_TRUE(content.References->empty());
    EXPECT_TRUE(content.Services->empty());
  }
  std::lock_guard scheduler_lock(sys.scheduler->mu);
  EXPECT_EQ(sys.scheduler->shutdowns,
            (std::vector<std::chrono::nanoseconds>{std::chrono::seconds(3), std::chrono::seconds(3)}));
}

TEST_F(EdenTest, StopLogsUnregisterFailuresAndSendsEveryRecord) {
  auto kv = std::make_shared<FakeProxy<didor::KV>>();
  auto stub =
      std::make_shared<FakeInspectorStub<didor::KV>>(std::vector<std::string>{"vesk.net.get", "other.x"});
  auto kv_r = macro::ReplaceForTest<didor::KV>(kv);
  auto stub_r = macro::ReplaceForTest<didor::KV>(stub);
  ASSERT_FALSE(eden->Start(ctx, nullptr));
  // Set only after Start, whose own registration would otherwise fail as well.
  sys.registry->Fail = cause::Errorf("registry gone");
  types::Capture log;
  EXPECT_FALSE(eden->Stop(ctx, nullptr));
  EXPECT_TRUE(log.HoldsAt("ERR", "registry gone"));
  std::lock_guard lock(sys.registry->mu);
  // The names fall into the groups net and other. Both records were sent although the first call
  // already failed, and Stop still returned no error.
  EXPECT_EQ(sys.registry->unregisters.size(), 2u);
}

TEST_F(EdenTest, VersionFailureLeavesOnlySubsetAndGroup) {
  BuiltinServices builtin;
  ASSERT_FALSE(eden->Start(ctx, nullptr));
  // Start has already had a good version answer. The failure still shows in the next run, so the
  // version is asked for again and not remembered.
  sys.builtin->Fail = cause::Errorf("no version today");
  types::Capture log;
  auto records = eden->newRegistration(ctx, false);
  EXPECT_TRUE(log.HoldsAt("WRN", "Inspect version, no version today"));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]->Attachments,
            (std::map<std::string, std::string>{{"mesh-subset", ""}, {"mesh-group", ""}}));
}

TEST_F(EdenTest, StartGoesOnWithoutTheEnvironmentAndGivesTheSchedulersError) {
  BuiltinServices builtin;
  sys.network->Fail = cause::Error::Plain("network down");
  {
    types::Capture log;
    EXPECT_FALSE(eden->Start(ctx, nullptr));
    EXPECT_TRUE(log.HoldsAt("ERR", "network down"));
  }
  // Without the environment no record could be made, so nothing reached the registry.
  EXPECT_TRUE(Registered().empty());
  {
    std::lock_guard lock(sys.scheduler->mu);
    // The period is scheduled in spite of the failure, so a later run can still register the
    // services once the network answers.
    EXPECT_EQ(sys.scheduler->periods.size(), 1u);
  }

  // The network is restored so that the scheduler's failure is the only one left. That one is
  // returned by Start, not just logged.
  sys.network->Fail = {};
  sys.scheduler->PeriodFail = cause::Error::Plain("no more jobs");
  cause::Error err = eden->Start(ctx, nullptr);
  ASSERT_TRUE(err);
  ASSERT_NE(err.As<cause::Cause>(), nullptr);
  EXPECT_EQ(err.As<cause::Cause>()->GetCode(), "E0000000500");
  EXPECT_EQ(err.As<cause::Cause>()->GetMessage(), "no more jobs");

  // Refresh logs it and gives none.
  types::Capture log;
  EXPECT_FALSE(eden->Refresh(ctx, nullptr));
  EXPECT_TRUE(log.HoldsAt("ERR", "no more jobs"));
}

TEST_F(EdenTest, ListenRegistersWhatWasReferredSinceTheStart) {
  BuiltinServices builtin;
  auto kv = std::make_shared<FakeProxy<didor::KV>>();
  auto kv_r = macro::ReplaceForTest<didor::KV>(kv);
  ASSERT_FALSE(eden->Start(ctx, nullptr));
  const size_t before = ContentOf(*Registered(0)[0]).References->size();
  auto rtt = std::make_shared<macro::Rtt>();
  // A version of its own makes this annotation differ from the empty one, so Refer builds a
  // further table of references instead of reusing the one from the start.
  rtt->Version = "2.0.0";
  auto handler = std::make_shared<macro::MPIAnnotation>(rtt);
  ASSERT_NE(eden->Refer(ctx, handler, macro::Sentinel<didor::KV>(), kv->Method("Get")).value, nullptr);
  ASSERT_FALSE(eden->Listen(ctx, nullptr));
  // Index 1 is the call made by Listen; index 0 was made by Start.
  auto records = Registered(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_GT(ContentOf(*records[0]).References->size(), before);

  sys.registry->Fail = cause::Error::Plain("registry gone");
  cause::Error err = eden->Listen(ctx, nullptr);
  ASSERT_NE(err.As<cause::Cause>(), nullptr);
  // A failing registration is returned by Listen as a Cause, whereas Stop only logs a failing
  // unregistration.
  EXPECT_EQ(err.As<cause::Cause>()->GetMessage(), "registry gone");
}

TEST_F(EdenTest, ListenerBindingAndProcessRegistration) {
  didor::Btts bindings = eden->Btt();
  ASSERT_EQ(bindings.size(), 1u);
  EXPECT_EQ(bindings[0]->Topic, "mesh.registry.event.metadata");
  EXPECT_EQ(bindings[0]->Code, "*");
  EXPECT_EQ(eden->Att()->Name, "mesh-spi");

  // This is the instance filed for the process, not the fixture's own eden. It has to be one
  // object under all three interfaces, so that the start hook, the listener and the calls work on
  // the same tables.
  auto as_eden = macro::Load<Eden>().Get("mesh-spi");
  ASSERT_NE(std::dynamic_pointer_cast<MeshEden>(as_eden), nullptr);
  EXPECT_EQ(macro::Load<didor::RuntimeHook>().Get("mesh-spi"), as_eden);
  EXPECT_EQ(macro::Load<didor::Listener>().Get("mesh-spi"), as_eden);
}

TEST_F(EdenTest, DefineAndReferTypesListTheConsumers) {
  auto kv = std::make_shared<FakeProxy<didor::KV>>();
  auto kv_r = macro::ReplaceForTest<didor::KV>(kv);
  auto rtt = std::make_shared<macro::Rtt>();
  rtt->Name = "handler";
  auto handler = std::make_shared<macro::MPIAnnotation>(rtt);
  ASSERT_FALSE(eden->Define(ctx, handler, macro::Sentinel<didor::KV>()));
  // Defining the same handler a second time gives no error and adds no second entry.
  ASSERT_FALSE(eden->Define(ctx, handler, macro::Sentinel<didor::KV>()));
  auto types = eden->ReferTypes(ctx).value;
  ASSERT_EQ(types.size(), 1u);
  EXPECT_EQ(types[0]->Rtt()->Name, "handler");
  EXPECT_NE(types[0], handler);  // a copy
}

}  // namespace
}  // namespace mesh::mpc::testing
