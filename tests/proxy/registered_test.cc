// Tests of the registered client proxies, after the whole ordered registration of the program:
// every method table and every envelope's JSON keys against the operation rows as the mesh knows
// them (tests/didor/operations.golden), and where each proxy stands among the providers of its
// interface. A process of its own: it fills the process registry.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <type_traits>
#include <vector>

#include "mesh/codec/text_codecs.h"
#include "mesh/didor/services.h"
#include "mesh/macro/registry.h"
#include "mesh/mpc/reference.h"
#include "mesh/proxy/proxy.h"
#include "mesh/sidecar/register.h"

namespace mesh::proxy {
namespace {

// One row of the golden file.
struct Row {
  std::string interface, name, service, result;
  int seq = 0;
  int64_t flags = 0;
  std::vector<std::string> keys;   // of the arguments, in order
  std::vector<std::string> types;  // of the arguments, in order, as C++ spells them
};

std::vector<Row> GoldenRows() {
  std::ifstream file(std::string(MESH_GOLDEN_ROWS));
  EXPECT_TRUE(file) << MESH_GOLDEN_ROWS;
  static const std::regex line(R"re(^(\w+) (\d+) (\w+) "([^"]*)" (-?\d+) \(([^)]*)\) (.+)$)re");
  std::vector<Row> rows;
  for (std::string text; std::getline(file, text);) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(text, m, line)) << text;
    if (m.empty()) continue;
    Row row{m[1], m[3], m[4], m[7], std::stoi(m[2]), std::stoll(m[5]), {}, {}};
    std::string args = m[6];
    for (size_t at = 0; at < args.size();) {
      size_t end = args.find(' ', at);
      if (end == std::string::npos) end = args.size();
      std::string item = args.substr(at, end - at);  // Field:key:type
      size_t a = item.find(':');
      size_t b = item.find(':', a + 1);
      row.keys.push_back(item.substr(a + 1, b - a - 1));
      row.types.push_back(item.substr(b + 1));
      at = end + 1;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

template <class T>
struct IsInterfaceRef : std::false_type {};
template <class E>
struct IsInterfaceRef<std::shared_ptr<E>> : std::is_abstract<E> {};

// The type of every C++ spelling of an argument or a result in the interface tables, as the program
// compiles it; a result that is a reference to an interface rides as an any-value.
struct Spelled {
  std::map<std::string, const macro::Type*> arguments, results;
};
template <class T>
void Result(Spelled& out, const char* spelling) {
  if constexpr (std::is_void_v<T>) {
    return;
  } else if constexpr (IsInterfaceRef<T>::value) {
    out.results[spelling] = macro::TypeOf<macro::Any>();
  } else {
    out.results[spelling] = macro::TypeOf<T>();
  }
}
Spelled Spellings() {
  Spelled out;
#define MESH_OPERATION(I, Op, Seq, Service, Flags, R, Args) \
  Result<R>(out, #R);                                       \
  Args
#define MESH_ARG(T, F, k) out.arguments[#T] = macro::TypeOf<T>();
#define MESH_TABLES_SERVICE 1
#define MESH_TABLES_FOREIGN 1
#include "mesh/didor/def/interfaces.def"
#include "mesh/didor/def/undef.inc"
  return out;
}

// The types of an envelope's fields after the first count, in order.
std::vector<const macro::Type*> FieldTypes(const macro::Any& envelope, size_t skip) {
  std::vector<const macro::Type*> out;
  const std::vector<macro::FieldInfo>& fields = envelope.type()->Origin()->fields;
  for (size_t i = skip; i < fields.size(); ++i) out.push_back(fields[i].type());
  return out;
}

// The member names of an envelope's JSON, in order.
std::vector<std::string> Keys(const macro::Any& envelope) {
  auto [text, err] = codec::Json().EncodeString(envelope);
  EXPECT_FALSE(err) << err.Text();
  std::vector<std::string> keys;
  const nlohmann::ordered_json json = nlohmann::ordered_json::parse(text);
  for (const auto& item : json.items()) keys.push_back(item.key());
  return keys;
}

// The "mesh-mpi" provider of every interface with a client proxy, and whether it implements the
// interface.
struct Registered {
  std::shared_ptr<macro::SPI> provider;
  bool implements = false;
  std::string default_name;
};

class RegisteredTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sidecar::RegisterAll(); }

  static std::map<std::string, Registered> Proxies() {
    std::map<std::string, Registered> out;
#define MESH_INTERFACE(I)                                                                             \
  {                                                                                                   \
    macro::ServiceLoader& loader = macro::Load<didor::I>();                                           \
    out[#I] = {loader.Get("mesh-mpi"), loader.GetAs<didor::I>("mesh-mpi") != nullptr, loader.Name()}; \
  }
#define MESH_TABLES_SERVICE 1
#define MESH_TABLES_FOREIGN 1
#include "mesh/didor/def/interfaces.def"
#include "mesh/didor/def/undef.inc"
    return out;
  }
};

TEST_F(RegisteredTest, MethodTablesAndEnvelopesMatchTheOperationRows) {
  std::map<std::string, Registered> proxies = Proxies();
  Spelled spelled = Spellings();
  std::map<std::string, std::vector<Row>> by_interface;
  for (Row& row : GoldenRows()) by_interface[row.interface].push_back(std::move(row));
  ASSERT_EQ(by_interface.size(), 34u);  // 32 interfaces, the built-in services and the endpoint
  EXPECT_EQ(proxies.size(), by_interface.size());
  for (const auto& [interface, rows] : by_interface) {
    SCOPED_TRACE(interface);
    ASSERT_TRUE(proxies.count(interface));
    const Registered& registered = proxies[interface];
    ASSERT_TRUE(registered.provider);
    EXPECT_TRUE(registered.implements);
    auto* proxy = dynamic_cast<Proxy*>(registered.provider.get());
    ASSERT_NE(proxy, nullptr);
    EXPECT_EQ(proxy->Att()->Name, "mesh-mpi");
    EXPECT_EQ(proxy->Rtt()->Name, "mesh-mpi");
    EXPECT_NE(dynamic_cast<mpc::ReferenceHandler*>(proxy->Invoker().get()), nullptr);
    macro::MethodTable table = proxy->GetMethods();
    EXPECT_EQ(table.size(), rows.size());
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      ASSERT_TRUE(table.count(row.name));
      const macro::Method& method = *table.at(row.name);
      EXPECT_EQ(method.GetName(), row.name);
      EXPECT_EQ(method.GetTName(), "didor." + interface);
      EXPECT_EQ(method.GetDeclaredKind().TypeName(), "*didor." + interface);
      EXPECT_EQ(method.GetMPI()->Rtt()->Name, row.service);
      EXPECT_EQ(method.GetMPI()->Rtt()->Flags, row.flags);
      std::vector<std::string> in = {"attachments"};
      in.insert(in.end(), row.keys.begin(), row.keys.end());
      EXPECT_EQ(Keys(method.GetIntype()->Value()), in);
      EXPECT_EQ(Keys(method.NewInbound()->Value()), in);
      std::vector<std::string> out = {"code", "message", "cause"};
      if (row.result != "void") out.push_back("content");
      EXPECT_EQ(Keys(method.GetRetype()->Value()), out);
      EXPECT_EQ(Keys(method.NewOutbound()->Value()), out);
      // The types the rows name: every argument after the attachments, the content after the cause.
      std::vector<const macro::Type*> arguments;
      for (const std::string& type : row.types) {
        EXPECT_TRUE(spelled.arguments.count(type)) << type;
        arguments.push_back(spelled.arguments[type]);
      }
      EXPECT_EQ(FieldTypes(method.GetIntype()->Value(), 1), arguments);
      EXPECT_EQ(FieldTypes(method.NewInbound()->Value(), 1), arguments);
      std::vector<const macro::Type*> content;
      if (row.result != "void") {
        EXPECT_TRUE(spelled.results.count(row.result)) << row.result;
        content.push_back(spelled.results[row.result]);
      }
      EXPECT_EQ(FieldTypes(method.GetRetype()->Value(), 3), content);
      EXPECT_EQ(FieldTypes(method.NewOutbound()->Value(), 3), content);
    }
  }
}

TEST_F(RegisteredTest, EachProxyHasAHandlerOfItsOwn) {
  std::map<const macro::Caller*, std::string> handlers;
  for (const auto& [interface, registered] : Proxies()) {
    auto* proxy = dynamic_cast<Proxy*>(registered.provider.get());
    ASSERT_NE(proxy, nullptr) << interface;
    EXPECT_TRUE(handlers.emplace(proxy->Invoker().get(), interface).second)
        << interface << " shares its handler with " << handlers[proxy->Invoker().get()];
  }
}

TEST_F(RegisteredTest, CryptorKeepsTheLocalDefault) {
  macro::ServiceLoader& cryptors = macro::Load<didor::Cryptor>();
  EXPECT_EQ(cryptors.Name(), "RSA2");
  ASSERT_TRUE(cryptors.Default());
  EXPECT_EQ(cryptors.Default()->Att()->Name, "RSA2");
  EXPECT_EQ(dynamic_cast<Proxy*>(cryptors.Default().get()), nullptr);
  EXPECT_NE(dynamic_cast<Proxy*>(cryptors.Get("mesh-mpi").get()), nullptr);
  // An interface whose proxy registered first has the proxy as its default.
  macro::ServiceLoader& graphs = macro::Load<didor::Graph>();
  EXPECT_EQ(graphs.Name(), "mesh-mpi");
  EXPECT_NE(dynamic_cast<Proxy*>(graphs.Default().get()), nullptr);
}

}  // namespace
}  // namespace mesh::proxy
