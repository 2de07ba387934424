// Tests of the outbound listeners: local clients carried over TLS into a real gateway on
// 127.0.0.1, verified against the test CA, and the listeners' lifecycle.
#include "mesh/boost/outbound.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mesh/tool/addr.h"
#include "support.h"

namespace mesh::boost {
namespace {

using namespace testing;  // NOLINT: the test support

using Addresses = std::map<std::string, std::string>;

uint16_t PortOf(const std::string& address) { return static_cast<uint16_t>(tool::NewAddr(address, 0).Port); }

std::vector<std::string> Texts(const LogWatch& logs, log::Level level) {
  std::vector<std::string> out;
  for (const auto& line : logs.At(level)) out.push_back(line.text);
  return out;
}

size_t Count(const LogWatch& logs, std::string_view prefix) {
  size_t n = 0;
  for (const auto& line : logs.Lines()) n += line.text.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

// The digest line of the connection accepted at the listener address, as fields; waits for it.
std::vector<std::string> DigestAt(const LogWatch& logs, const std::string& listener) {
  if (!logs.WaitFor("," + listener + ",")) return {};
  for (const auto& line : logs.Lines()) {
    auto fields = DigestFields(line.text);
    if (fields.size() == 9 && fields[1] == listener) return fields;
  }
  return {};
}

class OutboundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gateway_ = StartGateway(TestOptions({{"zuvado", echo_.Port()}}));
    ASSERT_NE(gateway_, nullptr);
  }

  // A table whose connections go to the test gateway as node "node", trusting the test CA.
  OutboundOptions Options(std::vector<std::string> targets = {"zuvado"}) {
    OutboundOptions options;
    options.targets = std::move(targets);
    options.domain = "mesh.test";
    options.roots = TestPki().ca;
    options.mesh_address = [port = gateway_->PortForTesting()] {
      return "127.0.0.1:" + std::to_string(port);
    };
    options.node_id = [](const macro::ContextPtr&) { return cause::Result<std::string>{"node", {}}; };
    return options;
  }

  std::unique_ptr<Selectors> Table(OutboundOptions options) {
    return std::make_unique<Selectors>(std::move(options), loops_);
  }

  LogWatch logs_;
  TestService echo_{TestService::Echo()};
  std::shared_ptr<Loops> loops_ = std::make_shared<Loops>(2);
  std::unique_ptr<Gateway> gateway_;
};

TEST_F(OutboundTest, HandsOutOneLoopbackListenerPerTargetOncePerInstitution) {
  auto table = Table(Options({"zuvado", "vedaz", "zazovav"}));
  auto first = table->Allocate(nullptr, "inst");
  ASSERT_FALSE(first.err) << first.err.Text();
  ASSERT_EQ(first.value.size(), 3u);
  std::set<std::string> ports;
  for (const auto& [name, address] : first.value) {
    EXPECT_TRUE(std::regex_match(address, std::regex(R"(127\.0\.0\.1:[1-9][0-9]*)"))) << address;
    ports.insert(address);
  }
  EXPECT_EQ(ports.size(), 3u);
  std::vector<std::string> listening;
  for (const auto& text : Texts(logs_, log::Level::kInfo)) {
    if (text.rfind("Listening and serving TCP  1.3 on ", 0) == 0) listening.push_back(text);
  }
  ASSERT_EQ(listening.size(), 4u);  // the gateway's line, then ours
  for (const auto& [name, address] : first.value) {
    EXPECT_NE(std::find(listening.begin(), listening.end(), "Listening and serving TCP  1.3 on " + address),
              listening.end());
  }

  // Again: the same map, nothing opened.
  auto again = table->Allocate(nullptr, "inst");
  ASSERT_FALSE(again.err);
  EXPECT_EQ(again.value, first.value);
  EXPECT_EQ(Count(logs_, "Listening and serving"), 1u + 3u);

  // Another institution: a set of its own.
  auto other = table->Allocate(nullptr, "inst-2");
  ASSERT_FALSE(other.err);
  for (const auto& [name, address] : other.value) EXPECT_EQ(ports.count(address), 0u) << address;
  EXPECT_EQ(Count(logs_, "Listening and serving"), 1u + 6u);
}

TEST_F(OutboundTest, CarriesALocalClientThroughTheGatewayUnderTheComposedName) {
  auto table = Table(Options());
  auto addresses = table->Allocate(nullptr, "inst");
  ASSERT_FALSE(addresses.err) << addresses.err.Text();
  const int fd = DialTcp(PortOf(addresses.value["zuvado"]));
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "through the tunnel"));
  EXPECT_EQ(RecvFor(fd, 18, 30000), "through the tunnel");
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(RecvAll(fd), "");
  ::close(fd);

  // Two digest lines whose addresses chain: ours ends at the gateway, the gateway's starts there.
  const std::vector<std::string> ours = DigestAt(logs_, addresses.value["zuvado"]);
  ASSERT_EQ(ours.size(), 9u);
  std::vector<std::string> theirs;
  for (const auto& line : logs_.WaitDigests(2)) {
    auto fields = DigestFields(line.text);
    if (fields.size() == 9 && fields[1] != ours[1]) theirs = fields;
  }
  ASSERT_EQ(theirs.size(), 9u);
  EXPECT_EQ(ours[2], "127.0.0.1:" + std::to_string(gateway_->PortForTesting()));
  EXPECT_EQ(ours[3], theirs[0]);  // our dialled end is the gateway's peer
  EXPECT_EQ(ours[7], "Y");
  EXPECT_EQ(ours[8], "zuvado.node.inst.mesh.test");
  EXPECT_EQ(ours[5], "18");  // bytes back to the local client
  EXPECT_EQ(ours[6], "18");
  EXPECT_EQ(theirs[8], "zuvado.node.inst.mesh.test");
  EXPECT_TRUE(Texts(logs_, log::Level::kError).empty());
}

TEST_F(OutboundTest, APeerThatFailsEndsWithAnErrorLineAndAnNDigest) {
  const struct {
    const char* what;
    std::string roots;                   // empty: the system's roots
    std::string inst;                    // the label the certificate must name
    std::function<std::string()> where;  // the mesh address; null: the gateway
    std::string says;
  } cases[] = {
      {"a CA that is not trusted", "", "inst", nullptr, "certificate verify failed"},
      {"a certificate for another name", TestPki().ca, "other", nullptr, "hostname mismatch"},
      {"nothing listening", TestPki().ca, "inst",
       [port = ClosedPort()] { return "127.0.0.1:" + std::to_string(port); }, "connection refused"},
      {"no mesh address", TestPki().ca, "inst", [] { return std::string(); }, "missing address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogWatch logs;
    OutboundOptions options = Options();
    options.roots = c.roots;
    if (c.where) options.mesh_address = c.where;
    auto table = Table(options);
    auto addresses = table->Allocate(nullptr, c.inst);
    ASSERT_FALSE(addresses.err) << addresses.err.Text();
    const int fd = DialTcp(PortOf(addresses.value["zuvado"]));
    ASSERT_GE(fd, 0);
    SendAll(fd, "hello");
    EXPECT_EQ(RecvAll(fd), "");  // the local client is closed
    ::close(fd);
    const std::vector<std::string> ours = DigestAt(logs, addresses.value["zuvado"]);
    ASSERT_EQ(ours.size(), 9u);
    EXPECT_EQ(ours[7], "N");
    EXPECT_EQ(ours[8], "zuvado.node." + c.inst + ".mesh.test");
    // Our line, beside what the gateway says of the refused handshake.
    std::vector<std::string> errors;
    for (const auto& text : Texts(logs, log::Level::kError)) {
      if (text.rfind("Error while handling TCP connection", 0) != 0) errors.push_back(text);
    }
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(c.says), std::string::npos) << errors[0];
  }
  // Nothing else was disturbed: a good table still gets through.
  LogWatch logs;
  auto table = Table(Options());
  auto addresses = table->Allocate(nullptr, "inst");
  ASSERT_FALSE(addresses.err);
  const int fd = DialTcp(PortOf(addresses.value["zuvado"]));
  ASSERT_TRUE(SendAll(fd, "ok"));
  EXPECT_EQ(RecvFor(fd, 2, 30000), "ok");
  ::close(fd);
  EXPECT_EQ(DigestAt(logs, addresses.value["zuvado"]).size(), 9u);
}

TEST_F(OutboundTest, RefusesInstitutionIdsThatAreNotOneLabel) {
  auto table = Table(Options());
  for (const std::string& id :
       std::vector<std::string>{"", std::string(64, 'a'), "a.b", "a_b", "a b", "\xc3\xbc", "inst\n"}) {
    auto addresses = table->Allocate(nullptr, id);
    ASSERT_TRUE(addresses.err) << id;
    ASSERT_NE(addresses.err.As<cause::Cause>(), nullptr) << id;
    EXPECT_EQ(addresses.err.As<cause::Cause>()->GetCode(), "E0000000400") << id;
    EXPECT_TRUE(addresses.value.empty());
  }
  EXPECT_EQ(Count(logs_, "Listening"), 1u);  // the gateway's only
  auto longest = table->Allocate(nullptr, std::string(63, 'Z'));
  EXPECT_FALSE(longest.err) << longest.err.Text();
}

TEST_F(OutboundTest, FinalizeClosesTheListenersAndLeavesRunningTunnels) {
  auto table = Table(Options({"zuvado", "vedaz"}));
  auto addresses = table->Allocate(nullptr, "inst");
  ASSERT_FALSE(addresses.err);
  // A tunnel that runs across the Finalize.
  const int fd = DialTcp(PortOf(addresses.value["zuvado"]));
  ASSERT_TRUE(SendAll(fd, "a"));
  ASSERT_EQ(RecvFor(fd, 1, 30000), "a");

  ASSERT_FALSE(table->Finalize(nullptr, "inst"));
  auto infos = Texts(logs_, log::Level::kInfo);
  for (const auto& [name, address] : addresses.value) {
    const std::string line = "Close inst(" + name + "@" + address + ")";
    EXPECT_NE(std::find(infos.begin(), infos.end(), line), infos.end()) << line;
    // Nothing listens there any more.
    const int refused = DialTcp(PortOf(address));
    if (refused >= 0) {
      EXPECT_EQ(RecvFor(refused, 1, 2000), "");
      ::close(refused);
    }
  }
  ASSERT_TRUE(SendAll(fd, "b"));
  EXPECT_EQ(RecvFor(fd, 1, 30000), "b");
  ::close(fd);
  EXPECT_EQ(DigestAt(logs_, addresses.value["zuvado"]).size(), 9u);
  // The accept loops ended without a line.
  EXPECT_TRUE(Texts(logs_, log::Level::kWarn).empty());
  EXPECT_TRUE(Texts(logs_, log::Level::kError).empty());

  // Never allocated, or already gone: success and silence.
  const size_t lines = logs_.Lines().size();
  EXPECT_FALSE(table->Finalize(nullptr, "inst"));
  EXPECT_FALSE(table->Finalize(nullptr, "never"));
  EXPECT_FALSE(table->Finalize(nullptr, "not.a.label"));
  EXPECT_EQ(logs_.Lines().size(), lines);

  // A new Allocate opens a new set.
  auto again = table->Allocate(nullptr, "inst");
  ASSERT_FALSE(again.err);
  EXPECT_EQ(Count(logs_, "Listening and serving"), 1u + 4u);
  const int fd2 = DialTcp(PortOf(again.value["zuvado"]));
  ASSERT_TRUE(SendAll(fd2, "c"));
  EXPECT_EQ(RecvFor(fd2, 1, 30000), "c");
  ::close(fd2);
  EXPECT_EQ(DigestAt(logs_, again.value["zuvado"]).size(), 9u);
}

TEST_F(OutboundTest, AListenerThatCannotBindFailsTheAllocateAndStoresNothing) {
  OutboundOptions options = Options({"vedaz", "zazovav", "zuvado"});
  options.host = "192.0.2.1";  // not an address of this host: every bind fails
  auto table = Table(options);
  auto addresses = table->Allocate(nullptr, "inst");
  ASSERT_TRUE(addresses.err);
  EXPECT_NE(addresses.err.Text().find("listen tcp 192.0.2.1:0"), std::string::npos) << addresses.err.Text();
  EXPECT_EQ(Count(logs_, "Listening"), 1u);           // the gateway's only
  EXPECT_TRUE(table->Allocate(nullptr, "inst").err);  // nothing was stored
}

TEST_F(OutboundTest, ConcurrentAllocatesOfOneInstitutionOpenOneSet) {
  auto table = Table(Options({"zuvado", "vedaz", "zazovav"}));
  constexpr int kThreads = 8;
  std::vector<Addresses> maps(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto got = table->Allocate(nullptr, "inst");
      if (!got.err) maps[i] = got.value;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& m : maps) EXPECT_EQ(m, maps[0]);
  EXPECT_EQ(maps[0].size(), 3u);
  EXPECT_EQ(Count(logs_, "Listening and serving"), 1u + 3u);

  // Allocate and Finalize racing: every call succeeds, every Allocate with a full map, and the
  // set the table keeps afterwards, if any, is open (not one that a racing Finalize closed).
  threads.clear();
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 25; ++k) {
        if ((i + k) % 2 == 0) {
          auto got = table->Allocate(nullptr, "inst");
          EXPECT_FALSE(got.err);
          EXPECT_EQ(got.value.size(), 3u);
        } else {
          EXPECT_FALSE(table->Finalize(nullptr, "inst"));
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(Texts(logs_, log::Level::kWarn).empty());
  auto kept = table->Allocate(nullptr, "inst");
  ASSERT_FALSE(kept.err);
  const int fd = DialTcp(PortOf(kept.value["zuvado"]));
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "open"));
  EXPECT_EQ(RecvFor(fd, 4, 30000), "open");
  ::close(fd);
}

}  // namespace
}  // namespace mesh::boost
