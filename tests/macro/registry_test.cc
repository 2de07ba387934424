/*
 * Tests the registry, which files providers under an interface's key, and the ServiceLoader that
 * Load returns for that key. A loader groups providers by name and alias, orders a group by
 * priority, and walks the groups by shard, the name's hash modulo 32. Most tests use a Registry of
 * their own, so nothing carries over between them; the last one files in the process registry.
 * Later tests cover typed filing, which refuses at compile time what does not fit the interface,
 * and replacements, which head a group until they are restored or destroyed.
 */
#include "mesh/macro/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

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
    // A prototype's constructor captures a copy of the name and not this object. What it makes has
    // the default settings, so it is no prototype itself.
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

// Needs no more than a type name: the untyped calls below use it just for its key and its
// sentinel.
struct Gadget {
  static constexpr std::string_view kTypeName = "didor.Gadget";
};

TEST(RegistryTest, KeyIsTheSimpleName) {
  // The key is the part after the dot, so "didor.Gadget" is filed as "Gadget".
  EXPECT_EQ(Inspect<Gadget>(), "Gadget");
  EXPECT_EQ(Inspect<Caller>(), "Caller");
}

TEST(RegistryTest, LoadOfUnprovidedKey) {
  Registry r;
  // Loading a key without providers gives an empty loader, not an error. The address check below
  // shows that the same loader is kept and returned the next time.
  ServiceLoader& l = r.Load("Nobody", Sentinel<Gadget>());
  EXPECT_EQ(l.Name(), "");
  EXPECT_TRUE(l.List().empty());
  EXPECT_EQ(l.Get("x"), nullptr);
  EXPECT_EQ(l.Default(), nullptr);
  EXPECT_EQ(l.StartWith("anything"), nullptr);
  EXPECT_EQ(&r.Load("Nobody", Sentinel<Gadget>()), &l);
  auto d = std::make_shared<Named>("d");
  // With nothing filed, the fallback passed in is the answer.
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
  // Both have priority 0, and among equals the one filed first leads. List shows just the head of
  // the group, so second does not appear.
  EXPECT_EQ(l.Get("a"), first);
  EXPECT_EQ(l.Default(), first);
  EXPECT_EQ(l.List(), std::vector<std::shared_ptr<SPI>>{first});

  auto nine = std::make_shared<Named>("p", 9);
  auto five = std::make_shared<Named>("p", 5);
  r.Provide("K", nine);
  r.Provide("K", five);
  // The lower number wins: 5 leads 9 although it was filed later.
  EXPECT_EQ(l.Get("p"), five);

  auto spi = std::make_shared<Named>("impl", 0, std::vector<std::string>{"mesh-spi"});
  auto mpi = std::make_shared<Named>("mesh-mpi");
  r.Provide("K", mpi);
  // Names are tried in the order given. Nobody answers to "mesh-spi" yet, so the second name
  // decides; once spi is filed with that alias, the first name does.
  EXPECT_EQ(l.GetAny({"mesh-spi", "mesh-mpi"}), mpi);
  r.Provide("K", spi);
  EXPECT_EQ(l.Get("impl"), spi);
  EXPECT_EQ(l.Get("mesh-spi"), spi);
  EXPECT_EQ(l.GetAny({"mesh-spi", "mesh-mpi"}), spi);
  EXPECT_EQ(l.GetAny({"none"}), nullptr);
}

// Get runs the constructor of a prototype, while List and StartWith hand out the filed object
// itself.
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
  // "mesh" and "mesh.client.grpc" are both prefixes; the walk goes by shard.
  auto shortp = std::make_shared<Named>("mesh");
  auto longp = std::make_shared<Named>("mesh.client.grpc");
  r.Provide("S", longp);
  r.Provide("S", shortp);
  ServiceLoader& l = r.Load("S", Sentinel<Gadget>());
  // The expected winner is worked out from the hashes instead of being written down, so the test
  // shows that shard order decides and not the length of the match.
  uint32_t s_short = dsa::FNV32Hash("mesh") % 32, s_long = dsa::FNV32Hash("mesh.client.grpc") % 32;
  // Within one shard, the comparison below could not say which of the two comes first.
  ASSERT_NE(s_short, s_long);
  EXPECT_EQ(l.StartWith("mesh.client.grpc.runtime"), s_short < s_long ? shortp : longp);
  EXPECT_EQ(l.StartWith("other"), nullptr);
}

TEST(RegistryTest, ListsInShardOrderWhateverTheRegistrationOrder) {
  // Both lists are written in the order in which List must return them, so they serve as input and
  // as expected result. Changing a name can move it to another shard and break that order.
  const std::vector<std::string> awares = {"mesh.client.grpc.runtime",  "mesh.client.http.runtime",
                                           "mesh.client.boost.runtime", "mesh.client.system.runtime",
                                           "mesh.client.mpc.runtime",   "mesh.sidecar.runtime"};
  const std::vector<std::string> hooks = {"mesh-sys", "mesh-spi", "sidecar"};
  // The fixed seed makes a failure repeatable. The generator lives outside the loop, so the rounds
  // go on through its sequence and do not repeat one shuffle.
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

// A provider that is also an Interface, which is what lets a loader give out its method table.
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
  // A provider that is no Interface and a name nobody filed both give an empty result.
  EXPECT_FALSE(l.Methods("plain"));
  EXPECT_FALSE(l.Methods("missing"));

  ServiceLoader& typed = r.Load("Typed", Sentinel<Gadget>());
  // Put files straight into this loader, without going through the registry's key.
  typed.Put(std::make_shared<Proxy>());
  auto m = typed.Methods("mesh-mpi");
  ASSERT_TRUE(m);
  // The kind is the sentinel the loader was loaded with; the proxy has no part in it.
  EXPECT_EQ(m->kind, Sentinel<Gadget>());
  EXPECT_EQ(m->methods.count("Op"), 1u);
}

// ---- Filing only what implements the interface ------------------------------------------------

class Widget {
 public:
  static constexpr std::string_view kTypeName = "didor.Widget";
  virtual ~Widget() = default;
  virtual int Size() const = 0;
};

// A widget provider that counts how often its annotation is made.
class CountedWidget final : public Widget, public SPI {
 public:
  CountedWidget(std::string name, int64_t priority = 0, std::vector<std::string> alias = {}, int size = 0)
      : name_(std::move(name)), priority_(priority), alias_(std::move(alias)), size_(size) {}
  std::shared_ptr<macro::Att> Att() const override {
    ++atts;
    auto a = std::make_shared<macro::Att>();
    a->Name = name_;
    a->Priority = priority_;
    a->Alias = alias_;
    return a;
  }
  int Size() const override { return size_; }
  // Mutable because Att is const and still has to count its calls.
  mutable int atts = 0;

 private:
  std::string name_;
  int64_t priority_;
  std::vector<std::string> alias_;
  int size_;
};

// A widget that is no provider, and a provider that is no widget.
class BareWidget final : public Widget {
 public:
  int Size() const override { return 0; }
};

// Holds when all three ways of filing, free function, member and replacement, accept a pointer to
// P for the interface I.
template <class I, class P>
concept Fileable = requires(std::shared_ptr<P> p, Registry& r) {
  Provide<I>(p);
  r.Provide<I>(p);
  ReplaceForTest<I>("name", p);
};

static_assert(Fileable<Widget, CountedWidget>);
static_assert(!Fileable<Widget, Named>);       // a provider, but not of Widget
static_assert(!Fileable<Widget, BareWidget>);  // a Widget, but not a provider
static_assert(!Fileable<Widget, SPI>);         // a provider whose kind is lost: refused too

// Reading an annotation builds a new object, so the loader has to keep what it read when filing.
// The lookups run three times to show that none of them reads it again.
TEST(RegistryTest, TheAnnotationIsReadOnceWhenFiled) {
  Registry r;
  auto low = std::make_shared<CountedWidget>("w", 9, std::vector<std::string>{"alias-a", "alias-b"});
  auto high = std::make_shared<CountedWidget>("w", 1);
  auto other = std::make_shared<CountedWidget>("v", 5);
  r.Provide<Widget>(low);  // makes the loader, named by this provider
  r.Provide<Widget>(other);
  r.Provide<Widget>(high);  // sorts the group again
  ServiceLoader& l = r.Load<Widget>();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(l.Get("w"), high);
    EXPECT_EQ(l.Get("alias-b"), low);
    // The loader is named "w" after low, but its default is whatever heads that group now, and
    // high leads with 1 against 9.
    EXPECT_EQ(l.Default(), high);
    EXPECT_EQ(l.GetAny({"none", "v"}), other);
    // Four groups, each listed by its head: w, v, alias-a and alias-b.
    EXPECT_EQ(l.List().size(), 4u);
    EXPECT_NE(l.StartWith("w.x"), nullptr);
    EXPECT_FALSE(l.Methods("w"));
  }
  EXPECT_EQ(low->atts, 1);
  EXPECT_EQ(high->atts, 1);
  EXPECT_EQ(other->atts, 1);
  EXPECT_EQ(l.Name(), "w");
}

// ---- Test replacements -----------------------------------------------------------------------

std::vector<std::string> ListedNames(const ServiceLoader& l) {
  std::vector<std::string> names;
  for (const auto& p : l.List()) names.push_back(p->Att()->Name);
  std::sort(names.begin(), names.end());
  return names;
}

TEST(RegistryTest, AReplacementStandsInForOneGroupAndGoesBack) {
  Registry r;
  auto real = std::make_shared<CountedWidget>("grpc", 0, std::vector<std::string>{"mesh-spi"}, 1);
  auto second = std::make_shared<CountedWidget>("grpc", 3, std::vector<std::string>{}, 2);
  r.Provide<Widget>(real);
  r.Provide<Widget>(second);
  ServiceLoader& l = r.Load<Widget>();
  // Two entries, both "grpc", since real also heads its alias group "mesh-spi".
  const std::vector<std::string> before = ListedNames(l);

  // A fake with a worse priority than every provider still heads the group while it stands.
  auto fake = std::make_shared<CountedWidget>("fake", 99, std::vector<std::string>{"never-filed"}, 7);
  {
    // The replacement stands until this handle goes out of scope.
    Replacement replaced = l.ReplaceForTest("grpc", fake);
    EXPECT_EQ(l.Get("grpc"), fake);
    EXPECT_EQ(l.Default(), fake);
    EXPECT_EQ(l.GetAs<Widget>("grpc")->Size(), 7);
    EXPECT_EQ(l.Get("mesh-spi"), real);        // the other groups stay as they are
    EXPECT_EQ(l.Get("never-filed"), nullptr);  // the fake's own names are not filed
    EXPECT_EQ(l.StartWith("grpc.x"), fake);
    r.Provide<Widget>(std::make_shared<CountedWidget>("grpc", -5));  // filed meanwhile: still behind
    EXPECT_EQ(l.Get("grpc"), fake);
  }
  // The group goes back to what it was: the provider filed meanwhile does not lead it, although
  // its -5 is lower than the 0 of real.
  EXPECT_EQ(l.Get("grpc"), real);
  // Size tells the providers of one name apart: 1 is real, 2 would be second.
  EXPECT_EQ(l.GetAs<Widget>("grpc")->Size(), 1);
  EXPECT_EQ(ListedNames(l), before);
  // The one reading comes from setting up the replacement; ListedNames ran while the fake was not
  // listed.
  EXPECT_EQ(fake->atts, 1);
}

TEST(RegistryTest, AReplacementOfAMissingGroupLeavesNoGroupBehind) {
  Registry r;
  r.Provide<Widget>(std::make_shared<CountedWidget>("mesh", 0));
  ServiceLoader& l = r.Load<Widget>();
  // "mesh.grpc" is walked before "mesh": an empty group left behind under it would answer
  // StartWith with nothing.
  ASSERT_LT(dsa::FNV32Hash("mesh.grpc") % 32, dsa::FNV32Hash("mesh") % 32);
  auto fake = std::make_shared<CountedWidget>("fake");
  {
    // Nobody filed this name, so the replacement has to make the group, and restoring has to
    // remove it altogether.
    Replacement replaced = l.ReplaceForTest("mesh.grpc", fake);
    EXPECT_EQ(l.Get("mesh.grpc"), fake);
    EXPECT_EQ(l.StartWith("mesh.grpc.b"), fake);
  }
  EXPECT_EQ(l.Get("mesh.grpc"), nullptr);
  EXPECT_EQ(l.List().size(), 1u);
  // Guards the dereference on the next line.
  ASSERT_NE(l.StartWith("mesh.grpc.b"), nullptr);
  EXPECT_EQ(l.StartWith("mesh.grpc.b")->Att()->Name, "mesh");
}

TEST(RegistryTest, StartWithAnswersAfreshOnceTheLoaderChanges) {
  // A thread keeps its last answer: neither a filing after it nor another loader asked the same
  // name, at the same count of changes, may be given the kept one.
  Registry r;
  ServiceLoader& l = r.Load<Widget>();
  // This empty answer is one the thread may keep, so the filing below must make it stale.
  EXPECT_EQ(l.StartWith("mesh.grpc.b"), nullptr);
  auto mesh = std::make_shared<CountedWidget>("mesh");
  r.Provide<Widget>(mesh);
  EXPECT_EQ(l.StartWith("mesh.grpc.b"), mesh);
  Registry other;
  auto own = std::make_shared<CountedWidget>("mesh.grpc");
  other.Provide<Widget>(own);
  // Both loaders have changed equally often, so the count alone cannot tell whose answer was kept.
  ASSERT_EQ(other.Load<Widget>().Generation(), l.Generation());
  EXPECT_EQ(other.Load<Widget>().StartWith("mesh.grpc.b"), own);
  // Going back to the first loader must not give the answer just found in the other.
  EXPECT_EQ(l.StartWith("mesh.grpc.b"), mesh);
}

TEST(RegistryTest, ReplacementsNestMoveAndRestoreOnce) {
  Registry r;
  auto real = std::make_shared<CountedWidget>("x");
  r.Provide<Widget>(real);
  ServiceLoader& l = r.Load<Widget>();
  auto a = std::make_shared<CountedWidget>("a");
  auto b = std::make_shared<CountedWidget>("b");

  Replacement outer = l.ReplaceForTest("x", a);
  {
    Replacement inner = l.ReplaceForTest("x", b);
    EXPECT_EQ(l.Get("x"), b);
    // The moved handle now owns the restore. It is destroyed at the end of this block and puts a
    // back, which the check after the block sees.
    Replacement moved = std::move(inner);
    inner.Restore();  // moved from: nothing to restore
    EXPECT_EQ(l.Get("x"), b);
  }
  EXPECT_EQ(l.Get("x"), a);
  outer.Restore();
  EXPECT_EQ(l.Get("x"), real);
  // The handle is spent after its first restore, so neither this call nor its destructor changes
  // the group again.
  outer.Restore();  // once only
  EXPECT_EQ(l.Get("x"), real);
}

class Doorbell {
 public:
  static constexpr std::string_view kTypeName = "test.Doorbell";
  virtual ~Doorbell() = default;
  virtual std::string Ring() const = 0;
};

// Every Bell has the same name, so they differ just by their tune, and a replacement under its own
// name lands on the real one's group.
class Bell final : public Doorbell, public SPI {
 public:
  explicit Bell(std::string tune) : tune_(std::move(tune)) {}
  std::shared_ptr<macro::Att> Att() const override {
    auto a = std::make_shared<macro::Att>();
    a->Name = "mesh-sys";
    return a;
  }
  std::string Ring() const override { return tune_; }

 private:
  std::string tune_;
};

TEST(RegistryTest, TestsInjectIntoTheProcessRegistry) {
  // Stays filed in the process registry after the test; the replacements below are undone by their
  // handles.
  Provide<Doorbell>(std::make_shared<Bell>("real"));
  // Looks the provider up again at each call. A pointer kept from an earlier lookup would go on
  // ringing the old bell.
  auto ring = [] { return Load<Doorbell>().GetAs<Doorbell>("mesh-sys")->Ring(); };
  {
    Replacement fake = ReplaceForTest<Doorbell>(std::make_shared<Bell>("fake"));  // under its own name
    EXPECT_EQ(ring(), "fake");
    {
      // Nested on the same group: when this handle goes, the fake leads again, and the real one
      // returns after the outer handle goes.
      Replacement other = ReplaceForTest<Doorbell>("mesh-sys", std::make_shared<Bell>("other"));
      EXPECT_EQ(ring(), "other");
    }
    EXPECT_EQ(ring(), "fake");
  }
  EXPECT_EQ(ring(), "real");
}

}  // namespace
}  // namespace mesh::macro
