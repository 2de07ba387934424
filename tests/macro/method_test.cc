/*
 * Tests Method and the types around it: its factories and names, its way of finding a Caller, the
 * code of a Returns, and the serial Cause with its reflected fields. The call tests file providers
 * in the process registry first, then call through a Method while passing a separate inspector
 * whose String selects the provider. Params, Rets and NamedInspector are minimal implementations
 * that let these paths run without real arguments or services.
 */
#include "mesh/macro/method.h"

#include <gtest/gtest.h>

#include "mesh/macro/registry.h"

namespace mesh::macro {
namespace {

class Params : public Parameters {
 public:
  std::vector<Any> GetArguments(const ContextPtr&) const override { return {}; }
  std::shared_ptr<std::map<std::string, std::string>> GetAttachments(const ContextPtr&) const override {
    return nullptr;
  }
  // Makes a new object, so the result shares nothing with this one.
  std::shared_ptr<Parameters> GetKind() const override { return std::make_shared<Params>(); }
  void SetArguments(const ContextPtr&, const std::vector<Any>&) override {}
  void SetAttachments(const ContextPtr&, std::shared_ptr<std::map<std::string, std::string>>) override {}
  Any Value() override { return Any(); }
};

// Keeps nothing but the code: setting a message, cause or content has no effect, and reading them
// gives empty results.
class Rets : public Returns {
 public:
  std::string GetCode() const override { return code; }
  std::string GetMessage() const override { return ""; }
  std::shared_ptr<macro::Cause> GetCause(const ContextPtr&) const override { return nullptr; }
  std::vector<Any> GetContent(const ContextPtr&) const override { return {}; }
  void SetCause(const ContextPtr&, std::shared_ptr<macro::Cause>) override {}
  void SetCode(std::string c) override { code = std::move(c); }
  void SetContent(const ContextPtr&, const std::vector<Any>&) override {}
  void SetMessage(std::string) override {}
  Any Value() override { return Any(); }
  std::string code;
};

// Builds a Method with fixed names. One factory serves both Intype and Inbound, another both
// Retype and Outbound, and each makes a new object whenever it runs.
Method NewMethod() {
  Method m;
  m.Name = "Distribute";
  m.TName = "didor.Devops";
  m.Intype = m.Inbound = [] { return std::make_shared<Params>(); };
  m.Retype = m.Outbound = [] { return std::make_shared<Rets>(); };
  return m;
}

// An inspector whose String names a service.
class NamedInspector : public Inspector {
 public:
  explicit NamedInspector(std::string n) : name_(std::move(n)) {}
  cause::Result<Any> Call(const ContextPtr& ctx, const Any& proxy, const Inspector& method,
                          const std::vector<Any>& args) const override {
    return CallByName(ctx, proxy, method, args);
  }
  std::vector<std::shared_ptr<Binding>> GetBinding() const override { return {}; }
  dsa::AnyKey GetDeclaredKind() const override { return dsa::AnyKey::Value(0); }
  std::shared_ptr<Parameters> GetIntype() const override { return nullptr; }
  std::shared_ptr<MPI> GetMPI() const override { return nullptr; }
  std::shared_ptr<MPS> GetMPS() const override { return nullptr; }
  std::string GetName() const override { return name_; }
  std::shared_ptr<Returns> GetRetype() const override { return nullptr; }
  std::shared_ptr<SPI> GetSPI() const override { return nullptr; }
  std::string GetTName() const override { return ""; }
  std::shared_ptr<Parameters> NewInbound() const override { return nullptr; }
  std::shared_ptr<Returns> NewOutbound() const override { return nullptr; }
  std::string Signature() const override { return name_; }
  std::string String() const override { return name_; }

 private:
  std::string name_;
};

// Has to be both: SPI lets the registry file it under the name in its annotation, and Caller is
// what a Method's call looks for.
class Stub : public SPI, public Caller {
 public:
  explicit Stub(std::string n) : name_(std::move(n)) {}
  std::shared_ptr<macro::Att> Att() const override {
    auto a = std::make_shared<macro::Att>();
    a->Name = name_;
    return a;
  }
  cause::Result<Any> Call(const ContextPtr&, const Any&, const Inspector& method,
                          const std::vector<Any>& args) const override {
    // The answer joins the inspector's String and the number of arguments, so a test can see that
    // both arrived: two arguments for mesh.test.echo give "mesh.test.echo:2".
    return {Any::Of<std::string>(method.String() + ":" + std::to_string(args.size())), {}};
  }

 private:
  std::string name_;
};

// Can be filed and found by name, but a cast to Caller fails.
class NotACaller : public SPI {
 public:
  std::shared_ptr<macro::Att> Att() const override {
    auto a = std::make_shared<macro::Att>();
    a->Name = "mesh.not.caller";
    return a;
  }
};

TEST(MethodTest, FactoriesAndNames) {
  Method m = NewMethod();
  // Both results are alive while they are compared, so different addresses prove two separate
  // objects.
  EXPECT_NE(m.NewOutbound(), m.NewOutbound());
  EXPECT_NE(m.GetIntype(), m.GetIntype());
  EXPECT_EQ(m.Signature(), m.GetName());
  // rfind with position 0 matches at the very start or not at all, so a result of 0 means that the
  // text begins with "0x".
  EXPECT_EQ(m.String().rfind("0x", 0), 0u);
  // Two methods with equal names still differ in String, so it cannot serve as a service name.
  EXPECT_NE(m.String(), NewMethod().String());
}

TEST(MethodTest, CallFindsTheNamedCaller) {
  // This goes into the process registry and stays filed after the test ends.
  Provide<Caller>(std::make_shared<Stub>("mesh.test.echo"));
  // Provide<Caller> refuses it at compile time; the untyped key files it anyway.
  Ark().Provide(Inspect<Caller>(), std::make_shared<NotACaller>());
  Method m = NewMethod();

  // The inspector passed in picks the caller; the names set on m itself play no part.
  auto ok =
      m.Call(nullptr, Any(), NamedInspector("mesh.test.echo"), {Any::Of<int64_t>(1), Any::Of<int64_t>(2)});
  ASSERT_FALSE(ok.err);
  EXPECT_EQ(*ok.value.As<std::string>(), "mesh.test.echo:2");

  // A name nobody filed and a name filed by something that is no Caller must fail alike, with no
  // value and the same code.
  for (const char* name : {"mesh.test.missing", "mesh.not.caller"}) {
    auto r = m.Call(nullptr, Any(), NamedInspector(name), {});
    EXPECT_FALSE(r.value.HasValue());
    auto [code, message] = cause::Parse(r.err);
    EXPECT_EQ(code, "E0000000404");
    // The space at the end belongs to the message.
    EXPECT_EQ(message, std::string("No service named ") + name + " exist ");
  }
  // A Method passed as its own inspector names no service.
  auto self = m.Call(nullptr, Any(), m, {});
  EXPECT_EQ(cause::Coder(self.err), "E0000000404");
}

TEST(MethodTest, ReturnsAreCodeable) {
  Rets r;
  r.SetCode("E0000000601");
  // Reading through the base reference shows that Returns is a Codeable and that the code set on
  // the object is seen there.
  const cause::Codeable& c = r;
  EXPECT_EQ(c.GetCode(), "E0000000601");
}

TEST(MethodTest, SerialCauseFromError) {
  // A plain error has one text, which fills both Name and Text; position and stack stay empty.
  auto c = Errors(cause::Error::Plain("broken pipe"));
  EXPECT_EQ(c->Name, "broken pipe");
  EXPECT_EQ(c->Text, "broken pipe");
  EXPECT_TRUE(c->Pos.empty());
  EXPECT_TRUE(c->Buff.empty());
  const Type* t = TypeOf<Cause>();
  // Stops the test on another count, since the loop below indexes four fields.
  ASSERT_EQ(t->fields.size(), 4u);
  struct Row {
    const char* name;
    const char* key;
    int32_t index;
    const char* comment;
  };
  // The rows follow the order of the fields, and the indexes rise in steps of 5: 0, 5, 10, 15.
  const Row rows[] = {{"Name", "name", 0, "Cause name"},
                      {"Pos", "pos", 5, "Cause position"},
                      {"Text", "text", 10, "Cause descriptor"},
                      {"Buff", "buff", 15, "Cause stack"}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(t->fields[i].name, rows[i].name);
    EXPECT_EQ(t->fields[i].key, rows[i].key);
    EXPECT_EQ(t->fields[i].index, rows[i].index);
    EXPECT_EQ(t->fields[i].comment, rows[i].comment);
  }
  EXPECT_EQ(t->name, "macro.Cause");
}

}  // namespace
}  // namespace mesh::macro
