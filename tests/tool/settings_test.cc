// Tests of the settings and the host values, each on a fresh Settings object.
#include "mesh/tool/settings.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

namespace mesh::tool {

// Checks how environment variables become names, addresses and tunnel targets, and which of these
// a Settings object keeps after first use. The fixture clears the listed keys around each test; a
// test then sets what it needs and asks a fresh object. Home, SystemClockPeriod and NodeVersion
// are free functions that read the environment at every call. The environment belongs to the whole
// process, so the tests depend on running one after another. The printer lets gtest show a
// mismatched Addr by its fields.
void PrintTo(const Addr& a, std::ostream* os) { *os << a.Schema << "|" << a.Host << "|" << a.Port; }

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Every key form that any setting reads.
constexpr std::string_view kKeys[] = {
    "MESH_NAME",     "MESH-NAME",     "MESH.NAME",    "mesh_name",     "mesh-name",     "mesh.name",
    "MESH_RUNTIME",  "MESH-RUNTIME",  "mesh_runtime", "mesh.runtime",  "mesh-runtime",  "MESH_ADDRESS",
    "MESH-ADDRESS",  "mesh_address",  "mesh.address", "mesh-address",  "MESH_DIRECT",   "MESH-DIRECT",
    "mesh.direct",   "mesh_direct",   "MESH_SUBSET",  "MESH-SUBSET",   "mesh.subset",   "mesh_subset",
    "MESH_GROUP",    "MESH-GROUP",    "mesh.group",   "mesh_group",    "MESH_MASK",     "MESH-MASK",
    "mesh.mask",     "mesh-mask",     "MESH-WASK",    "mesh.wask",     "mesh-wask",     "MESH_PROXY",
    "mesh_proxy",    "mesh.proxy",    "MESH-PROXY",   "MESH_MDC",      "MESH-MDC",      "MESH.MDC",
    "mesh_mdc",      "mesh-mdc",      "mesh.mdc",     "MESH_SPA",      "MESH-SPA",      "MESH.SPA",
    "mesh_spa",      "mesh-spa",      "mesh.spa",     "MESH_SIDECAR",  "MESH-SIDECAR",  "MESH.SIDECAR",
    "mesh_sidecar",  "mesh-sidecar",  "mesh.sidecar", "MESH_CRUNTIME", "MESH-CRUNTIME", "mesh_cruntime",
    "mesh.cruntime", "mesh-cruntime", "MESH_DOMAIN",  "MESH-DOMAIN",   "MESH.DOMAIN",   "mesh_domain",
    "mesh-domain",   "mesh.domain",   "MESH_PROBE",   "MESH-PROBE",    "MESH.PROBE",    "mesh_probe",
    "mesh-probe",    "mesh.probe",
};

// Clears the listed keys before and after each test, so neither the caller's environment nor an
// earlier test decides a result. Keys outside the list, such as MESH_HOME and MESH_VERSION, must
// be unset by the test that uses them.
class SettingsTest : public ::testing::Test {
 protected:
  // Tests also call this midway to start over with none of the listed keys set.
  void SetUp() override {
    // unsetenv needs a null-terminated name, which a string_view does not promise, hence the copy.
    for (auto key : kKeys) ::unsetenv(std::string(key).c_str());
  }
  void TearDown() override { SetUp(); }
  // Replaces a value already there. An empty value leaves the key present but empty, a case that
  // several tests rely on.
  static void Set(std::string_view key, std::string_view value) {
    ::setenv(std::string(key).c_str(), std::string(value).c_str(), 1);
  }
};

TEST_F(SettingsTest, Defaults) {
  Settings s;
  EXPECT_EQ(s.Name(), "mesh");
  EXPECT_THAT(s.Address().All(), ElementsAre("127.0.0.1:7304"));
  // With no runtime key, the address joins the local IP to the port that AvailablePort keeps, so
  // the separate getters must agree.
  const Addr runtime = s.Runtime();
  EXPECT_EQ(runtime.Host, s.IP());
  EXPECT_EQ(std::to_string(runtime.Port), s.AvailablePort());
  // Without a key of its own, the registration address falls back to the runtime address.
  EXPECT_EQ(s.CRuntime(), runtime.String());
  EXPECT_EQ(s.Direct(), "");
  EXPECT_EQ(s.Subset(), "");
  EXPECT_EQ(s.MGroup(), "");
  EXPECT_EQ(s.MASK(), "");
  EXPECT_TRUE(s.Proxy().Empty());
  EXPECT_THAT(s.MDC(), IsEmpty());
  EXPECT_TRUE(s.SPA().Empty());
  EXPECT_EQ(s.MeshDomain(), "mesh.internal");
  EXPECT_EQ(s.Probe().String(), "8.8.8.8:80");
  const TargetMap& tcp = s.TCP();
  ASSERT_EQ(tcp.size(), 3u);
  // A target's Host still contains the port, which Port repeats as a number; the Host of a runtime
  // address leaves it out.
  EXPECT_EQ(tcp.at("zuvado"), (Addr{"tcp", "0.0.0.0:7301", 7301}));
  EXPECT_EQ(tcp.at("vedaz"), (Addr{"tcp", "0.0.0.0:7302", 7302}));
  EXPECT_EQ(tcp.at("zazovav"), (Addr{"tcp", "0.0.0.0:7303", 7303}));
}

TEST_F(SettingsTest, RuntimePort) {
  const std::pair<std::string_view, int64_t> cases[] = {
      {"10.0.0.5", 8864}, {"10.0.0.5:abc", 8864}, {"10.0.0.5:9000", 9000}};
  for (const auto& [text, port] : cases) {
    Set("MESH_RUNTIME", text);
    Settings s;
    EXPECT_EQ(s.Runtime().Host, "10.0.0.5") << text;
    EXPECT_EQ(s.Runtime().Port, port) << text;
    EXPECT_EQ(s.CRuntime(), "10.0.0.5:" + std::to_string(port));
  }
}

TEST_F(SettingsTest, KeyFormsInOrder) {
  // The later forms of the runtime keys lose to any of the first three.
  for (auto first : {"MESH_RUNTIME", "MESH-RUNTIME", "mesh_runtime"}) {
    // Without starting over, the key from the round before would still hold a:1 and hide a form
    // that is not read.
    SetUp();
    Set("mesh.runtime", "b:2");
    Set("mesh-runtime", "c:3");
    Set(first, "a:1");
    Settings s;
    EXPECT_EQ(s.Runtime().String(), "a:1") << first;
  }
  SetUp();
  // Set in the reverse of their rank, to show that the order of the key forms decides and not the
  // order of setting.
  Set("mesh-runtime", "c:3");
  Set("mesh.runtime", "b:2");
  EXPECT_EQ(Settings().Runtime().String(), "b:2");

  // An empty value counts as unset.
  SetUp();
  Set("MESH_NAME", "");
  Set("MESH-NAME", "second");
  Set("mesh.name", "last");
  EXPECT_EQ(Settings().Name(), "second");

  // The misspelt mask keys are read too, after the proper ones.
  SetUp();
  Set("mesh-wask", "w");
  EXPECT_EQ(Settings().MASK(), "w");
  Set("mesh-mask", "m");
  EXPECT_EQ(Settings().MASK(), "m");
}

// One object serves the whole test: the first calls find no keys, then the environment changes and
// the same getters are asked again. Address is left out of the first calls, so its first use comes
// after its key is set and takes z:1.
TEST_F(SettingsTest, KeptAndReadAgain) {
  Settings s;
  EXPECT_EQ(s.Name(), "mesh");
  EXPECT_EQ(s.Direct(), "");
  EXPECT_EQ(s.Subset(), "");
  EXPECT_TRUE(s.Proxy().Empty());
  EXPECT_THAT(s.MDC(), IsEmpty());
  Set("MESH_NAME", "other");
  Set("MESH_DIRECT", "a=b:1");
  Set("MESH_SUBSET", "blue");
  Set("MESH_PROXY", "p:1");
  Set("MESH_MDC", "m:1");
  Set("MESH_ADDRESS", "z:1");
  EXPECT_EQ(s.Name(), "mesh");                          // kept
  EXPECT_EQ(s.Direct(), "a=b:1");                       // empty was read again
  EXPECT_EQ(s.Subset(), "blue");                        // empty was read again
  EXPECT_TRUE(s.Proxy().Empty());                       // the empty address is kept
  EXPECT_THAT(s.MDC(), ElementsAre(Addr{"", "m", 1}));  // the empty list was read again
  Set("MESH_DIRECT", "c=d:2");
  EXPECT_EQ(s.Direct(), "a=b:1");                      // a non-empty value is kept
  EXPECT_THAT(s.Address().All(), ElementsAre("z:1"));  // first use
  Set("MESH_ADDRESS", "y:1");
  EXPECT_THAT(s.Address().All(), ElementsAre("z:1"));

  // The registration address is read at every use.
  Set("MESH_CRUNTIME", "r:1");
  EXPECT_EQ(s.CRuntime(), "r:1");
  Set("MESH_CRUNTIME", "r:2");
  EXPECT_EQ(s.CRuntime(), "r:2");
}

TEST_F(SettingsTest, AddressList) {
  // Spaces around an item and the empty item after the last comma are dropped, and an item without
  // a port gets 7304.
  Set("MESH_ADDRESS", "a, b:1 ,");
  Settings s;
  EXPECT_THAT(s.Address().All(), ElementsAre("a:7304", "b:1"));
  // One list for the process: marks are seen by every reader.
  s.Address().Available("a:7304", false);
  // Address() is called anew here, so the mark must sit in the list held by the object, not in a
  // copy handed to the caller.
  EXPECT_THAT(s.Address().Many(), ElementsAre("b:1"));
}

TEST_F(SettingsTest, ProxyMdcAndSpa) {
  Set("MESH_PROXY", "p:x");
  // Empty and blank items vanish, but unlike in the address list the spaces of the others stay in
  // the host, giving " a" and " b ". A missing or unreadable port becomes 7304, as for b and c:z.
  Set("MESH_MDC", " , a:1,, b ,c:z");
  Set("MESH_RUNTIME", "r:9");
  Settings s;
  EXPECT_EQ(s.Proxy(), (Addr{"", "p", 7304}));
  EXPECT_THAT(s.MDC(), ElementsAre(Addr{"", " a", 1}, Addr{"", " b ", 7304}, Addr{"", "c", 7304}));
  EXPECT_EQ(s.SPA(), (Addr{"", "r", 9}));  // the runtime keys stand in
  // A key of its own goes before the runtime keys. The question goes to a new object, so an answer
  // kept by the first cannot interfere.
  Set("mesh.spa", "s:5");
  EXPECT_EQ(Settings().SPA(), (Addr{"", "s", 5}));
}

TEST_F(SettingsTest, TunnelTargets) {
  ::testing::internal::CaptureStdout();
  // The first item has a second equals sign inside its query: the name still ends at the first
  // one, and the query is left out of Host.
  const TargetMap t = ParseTargets(
      "db=tcp://0.0.0.0:5432?a=b,alone,bare=tcp://0.0.0.0,bad=tcp://0.0.0.0:abc,x=tcp://h:1,x=udp://h:2,"
      "who=tcp://me@h:12ab");
  const std::string logged = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t.at("db"), (Addr{"tcp", "0.0.0.0:5432", 5432}));
  // A target without a port gets 0; no default port is filled in here.
  EXPECT_EQ(t.at("bare"), (Addr{"tcp", "0.0.0.0", 0}));
  EXPECT_EQ(t.at("x"), (Addr{"udp", "h:2", 2}));  // the later item wins
  EXPECT_EQ(t.count("alone"), 0u);
  EXPECT_EQ(t.count("bad"), 0u);
  EXPECT_THAT(
      logged,
      HasSubstr(
          R"( Parse bad=tcp://0.0.0.0:abc, parse "tcp://0.0.0.0:abc": invalid port ":abc" after host )"));
  // The port is looked for behind the user part as well, so me@h:12ab is refused for :12ab.
  EXPECT_THAT(
      logged,
      HasSubstr(R"( Parse who=tcp://me@h:12ab, parse "tcp://me@h:12ab": invalid port ":12ab" after host )"));
  EXPECT_EQ(t.count("who"), 0u);
  // An item with no equals sign is skipped silently, while a bad port is skipped with a log line.
  EXPECT_THAT(logged, ::testing::Not(HasSubstr("alone")));
}

TEST_F(SettingsTest, TunnelTargetsKeptWhenEmpty) {
  Set("MESH_SIDECAR", "nothing");
  Settings s;
  // A key that is set but gives no target yields an empty map; the three default targets do not
  // step in.
  EXPECT_TRUE(s.TCP().empty());
  Set("MESH_SIDECAR", "db=tcp://0.0.0.0:5432");
  // The empty map is kept, unlike an empty Direct or MDC, which is read again.
  EXPECT_TRUE(s.TCP().empty());
  Set("mesh.sidecar", "");
  Set("MESH_SIDECAR", "db=tcp://0.0.0.0:5432");
  EXPECT_EQ(Settings().TCP().at("db").Port, 5432);
}

// Each part becomes two upper-case hex digits: 10 gives 0A. A part that is no number counts as 0,
// and one too large is cut to its first two digits: 300 is 12C in hex, so it gives 12.
TEST(IPHexTest, TwoDigitsPerPart) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"127.0.0.1", "7F000001"}, {"10.1.2.255", "0A0102FF"}, {"192.168.0.10", "C0A8000A"},
      {"1.x.3.4", "01000304"},   {"1.2.3.300", "01020312"},
  };
  for (const auto& [ip, hex] : cases) EXPECT_EQ(IPHexOf(ip), hex) << ip;
}

TEST_F(SettingsTest, LocalAddressFromProbe) {
  // A loopback probe makes the local end loopback too, so the result is known on any host.
  Set("MESH_PROBE", "127.0.0.1");
  Settings s;
  EXPECT_EQ(s.IP(), "127.0.0.1");
  EXPECT_EQ(s.IPHex(), "7F000001");

  // A probe that cannot be dialled gives the loopback address and a log line, not a failure for
  // the caller.
  Set("MESH_PROBE", "not-an-address");
  Settings bad;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(bad.IP(), "127.0.0.1");
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("not-an-address"));

  // Asked with a list, the failure goes into it instead of the log; the address is kept.
  Settings held;
  std::vector<std::string> failures;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(held.IP(failures), "127.0.0.1");
  EXPECT_EQ(held.IP(), "127.0.0.1");
  // The empty output covers both calls: the first put its failure into the list, and the second
  // met the kept address and had nothing to report.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_THAT(failures[0], HasSubstr("dial udp not-an-address"));

  // The default probe gives some IPv4 address (the loopback one when the host has no route).
  SetUp();
  in_addr parsed{};
  // inet_pton returns 1 only for well-formed text, which is all that can be asked without knowing
  // the host's address.
  EXPECT_EQ(::inet_pton(AF_INET, Settings().IP().c_str(), &parsed), 1);
}

TEST_F(SettingsTest, HostAndInstance) {
  Settings s;
  EXPECT_FALSE(s.Host().empty());
  const std::string id = s.InstanceId();
  // The id opens with the eight hex digits of the IP; the next check wants something after them.
  EXPECT_EQ(id.substr(0, 8), s.IPHex());
  EXPECT_GT(id.size(), 8u);
  EXPECT_EQ(s.InstanceId(), id);
}

TEST_F(SettingsTest, AvailablePortKeptAndFresh) {
  Settings s;
  const std::string kept = s.AvailablePort();
  EXPECT_EQ(s.AvailablePort(), kept);
  // A fresh port was free when it was given out: it can be bound, unless another program took it
  // meanwhile. Of three fresh ports, that happens to two at most on the busiest machine.
  int bound = 0;
  for (int attempt = 0; attempt < 3 && bound == 0; ++attempt) {
    const std::string fresh = s.NewAvailablePort();
    // Asking for a fresh port must leave the kept one alone, since the default runtime address is
    // built on it.
    EXPECT_EQ(s.AvailablePort(), kept);
    const int port = std::stoi(fresh);
    ASSERT_GT(port, 0);
    ASSERT_LT(port, 65536);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) {
      ++bound;
    } else {
      // Another program holding the port is the one accepted reason for a failed bind; any other
      // error fails the test.
      EXPECT_EQ(errno, EADDRINUSE) << port;
    }
    ::close(fd);
  }
  EXPECT_EQ(bound, 1);
}

TEST_F(SettingsTest, ReadAtEveryUse) {
  const char* saved = std::getenv("HOME");
  // Copied at once, because a later setenv may invalidate the pointer that getenv returned.
  const std::string saved_home = saved != nullptr ? saved : "";
  Set("HOME", "/home/tester");
  ::unsetenv("MESH_HOME");
  EXPECT_EQ(Home(), "/home/tester");
  // An empty MESH_HOME counts as unset, so HOME still answers.
  Set("MESH_HOME", "");
  EXPECT_EQ(Home(), "/home/tester");
  Set("MESH_HOME", "/srv/mesh");
  EXPECT_EQ(Home(), "/srv/mesh");
  Set("MESH_HOME", "/srv/other");
  EXPECT_EQ(Home(), "/srv/other");
  ::unsetenv("MESH_HOME");
  // HOME is not among the keys the fixture clears, so the test puts it back itself.
  Set("HOME", saved_home);

  // Anything but a whole number of at least 1 becomes one second: 0 and -3 are too small, 2.5 is
  // not whole.
  const std::pair<const char*, int64_t> clocks[] = {{"5", 5},   {"0", 1}, {"-3", 1},
                                                    {"abc", 1}, {"", 1},  {"2.5", 1}};
  for (const auto& [text, seconds] : clocks) {
    Set("MESH_SYSTEM_CLOCK", text);
    EXPECT_EQ(SystemClockPeriod().count(), seconds) << text;
  }
  ::unsetenv("MESH_SYSTEM_CLOCK");
  EXPECT_EQ(SystemClockPeriod().count(), 1);

  ::unsetenv("MESH_VERSION");
  EXPECT_EQ(NodeVersion("mesh", "1.6.0.0"), "1.6.0.0");
  Set("MESH_VERSION", "2.0.0.1");
  EXPECT_EQ(NodeVersion("mesh", "1.6.0.0"), "2.0.0.1");
  Set("MESH_VERSION", "2.0.0.2");
  EXPECT_EQ(NodeVersion("mesh", "1.6.0.0"), "2.0.0.2");
  Set("SIDECAR_VERSION", "3");
  EXPECT_EQ(NodeVersion("sidecar", "1.6.0.0"), "3");
  ::unsetenv("MESH_VERSION");
  ::unsetenv("SIDECAR_VERSION");
}

// Eight threads race for the first use of one object. If each could fill a value in for itself,
// they would come away with different ports or ids.
TEST_F(SettingsTest, FirstUseInManyTasksGivesOneValue) {
  Settings s;
  std::vector<std::string> ports(8), ids(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Each thread writes only its own element, and the elements are read after the joins, so the
      // vectors need no lock.
      ports[t] = s.AvailablePort();
      ids[t] = s.InstanceId();
      (void)s.Address().Any();
      (void)s.TCP().size();
    });
  }
  for (auto& th : threads) th.join();
  for (size_t t = 1; t < 8; ++t) {
    EXPECT_EQ(ports[t], ports[0]);
    EXPECT_EQ(ids[t], ids[0]);
  }
  // The value kept afterwards must also be the one the threads were given.
  EXPECT_EQ(s.AvailablePort(), ports[0]);
  EXPECT_EQ(s.InstanceId(), ids[0]);
}

}  // namespace
}  // namespace mesh::tool
