#include "mesh/macro/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "mesh/macro/method.h"

namespace mesh::macro {
namespace {

// A provider whose annotation is built afresh at every call.
class Named : public SPI {
 public:
  Named(std::string name, int64_t priority = 0, std::vector<std::string> alias = {}, bool prototype = false)
      : name_(std::move(name)), priority_(priority), alias_(std::move(alias)), prototype_(prototype) {}
  std::shared_ptr<macro::Att> Att() const override {
    auto a = std::make_shared<macro::Att>();
    a->Name = name_;
    a->Priority = priority_;
    a->Alias = alias_;
    a->Prototype = prototype_;
    if (prototype_) {
      std::string n = name_;
      a->Constructor = [n] { return std::make_shared<Named>(n); };
    }
    return a;
  }

 private:
  std::string name_;
  int64_t priority_;
  std::vector<std::string> alias_;
  bool prototype_;
};

struct Gadget {
  static constexpr std::string_view kTypeName = "didor.Gadget";
};

TEST(RegistryTest, KeyIsTheSimpleName) {
  EXPECT_EQ(Inspect<Gadget>(), "Gadget");
  EXPECT_EQ(Inspect<Caller>(), "Caller");
}

TEST(RegistryTest, LoadOfUnprovidedKey) {
  Registry r;
  ServiceLoader& l = r.Load("Nobody", Sentinel<Gadget>());
  EXPECT_EQ(l.Name(), "");
  EXPECT_TRUE(l.List().empty());
  EXPECT_EQ(l.Get("x"), nullptr);
  EXPECT_EQ(l.Default(), nullptr);
  EXPECT_EQ(l.StartWith("anything"), nullptr);
  EXPECT_EQ(&r.Load("Nobody", Sentinel<Gadget>()), &l);
  auto d = std::make_shared<Named>("d");
  EXPECT_EQ(l.OrElse(d), d);
}

TEST(RegistryTest, GroupsPrioritiesAndAliases) {
  Registry r;
  auto first = std::make_shared<Named>("a");
  auto second = std::make_shared<Named>("a");
  r.Provide("K", first);
  r.Provide("K", second);
  ServiceLoader& l = r.Load("K", Sentinel<Gadget>());
  EXPECT_EQ(l.Name(), "a");  // named by the first provider filed
  EXPECT_EQ(l.Get("a"), first);
  EXPECT_EQ(l.Default(), first);
  EXPECT_EQ(l.List(), std::vector<std::shared_ptr<SPI>>{first});

  auto nine = std::make_shared<Named>("p", 9);
  auto five = std::make_shared<Named>("p", 5);
  r.Provide("K", nine);
  r.Provide("K", five);
  EXPECT_EQ(l.Get("p"), five);

  auto spi = std::make_shared<Named>("impl", 0, std::vector<std::string>{"mesh-spi"});
  auto mpi = std::make_shared<Named>("mesh-mpi");
  r.Provide("K", mpi);
  EXPECT_EQ(l.GetAny({"mesh-spi", "mesh-mpi"}), mpi);
  r.Provide("K", spi);
  EXPECT_EQ(l.Get("impl"), spi);
  EXPECT_EQ(l.Get("mesh-spi"), spi);
  EXPECT_EQ(l.GetAny({"mesh-spi", "mesh-mpi"}), spi);
  EXPECT_EQ(l.GetAny({"none"}), nullptr);
}

TEST(RegistryTest, PrototypesAreFreshOnGetOnly) {
  Registry r;
  auto proto = std::make_shared<Named>("fresh", 0, std::vector<std::string>{}, true);
  r.Provide("P", proto);
  ServiceLoader& l = r.Load("P", Sentinel<Gadget>());
  auto a = l.Get("fresh");
  auto b = l.Get("fresh");
  EXPECT_NE(a, b);
  EXPECT_NE(a, proto);
  EXPECT_EQ(l.List(), std::vector<std::shared_ptr<SPI>>{proto});
  EXPECT_EQ(l.StartWith("fresh.x"), proto);
}

TEST(RegistryTest, StartWithTakesTheLowerShardNotTheLongerName) {
  Registry r;
  // "mesh" (shard 22) and "mesh.client.grpc" are both prefixes; the walk goes by shard.
  auto shortp = std::make_shared<Named>("mesh");
  auto longp = std::make_shared<Named>("mesh.client.grpc");
  r.Provide("S", longp);
  r.Provide("S", shortp);
  ServiceLoader& l = r.Load("S", Sentinel<Gadget>());
  uint32_t s_short = dsa::FNV32Hash("mesh") % 32, s_long = dsa::FNV32Hash("mesh.client.grpc") % 32;
  ASSERT_NE(s_short, s_long);
  EXPECT_EQ(l.StartWith("mesh.client.grpc.runtime"), s_short < s_long ? shortp : longp);
  EXPECT_EQ(l.StartWith("other"), nullptr);
}

TEST(RegistryTest, ListsInShardOrderWhateverTheRegistrationOrder) {
  const std::vector<std::string> awares = {"mesh.client.grpc.runtime",  "mesh.client.http.runtime",
                                           "mesh.client.boost.runtime", "mesh.client.system.runtime",
                                           "mesh.client.mpc.runtime",   "mesh.sidecar.runtime"};
  const std::vector<std::string> hooks = {"mesh-sys", "mesh-spi", "sidecar"};
  std::mt19937 rng(7);
  for (int round = 0; round < 5; ++round) {
    Registry r;
    for (const auto* names : {&awares, &hooks}) {
      std::vector<std::string> shuffled = *names;
      std::shuffle(shuffled.begin(), shuffled.end(), rng);
      for (const auto& n : shuffled)
        r.Provide(names == &awares ? "RuntimeAware" : "RuntimeHook", std::make_shared<Named>(n));
    }
    for (const auto* names : {&awares, &hooks}) {
      std::vector<std::string> listed;
      for (const auto& p :
           r.Load(names == &awares ? "RuntimeAware" : "RuntimeHook", Sentinel<Gadget>()).List()) {
        listed.push_back(p->Att()->Name);
      }
      EXPECT_EQ(listed, *names);
    }
  }
}

class Proxy : public SPI, public Interface {
 public:
  std::shared_ptr<macro::Att> Att() const override {
    auto a = std::make_shared<macro::Att>();
    a->Name = "mesh-mpi";
    return a;
  }
  MethodTable GetMethods() const override { return {{"Op", std::make_shared<Method>()}}; }
};

TEST(RegistryTest, MethodsOfAClientProxy) {
  Registry r;
  r.Provide("Gadget", std::make_shared<Named>("plain"));
  ServiceLoader& l = r.Load("Gadget", Sentinel<Gadget>());
  EXPECT_FALSE(l.Methods("plain"));
  EXPECT_FALSE(l.Methods("missing"));

  ServiceLoader& typed = r.Load("Typed", Sentinel<Gadget>());
  typed.Put(std::make_shared<Proxy>());
  auto m = typed.Methods("mesh-mpi");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->kind, Sentinel<Gadget>());
  EXPECT_EQ(m->methods.count("Op"), 1u);
}

}  // namespace
}  // namespace mesh::macro
