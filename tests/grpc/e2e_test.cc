// End to end across two processes: this one calls the registered client proxy of the sequence
// service, whose call goes through the call core and our gRPC consumer over loopback to the test
// host (a child process under `timeout`), where our provider, the registry of executions and the
// provider chain hand it to the published service. The content comes back into the proxy's result,
// and the digest lines of both sides ("C" here, "P" there) carry the one trace id. A process of
// its own, since it fills the registry and starts the registry of executions.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "../mpc/fakes.h"
#include "../types/capture.h"
#include "common.h"
#include "mesh/macro/registry.h"
#include "mesh/mpc/context.h"
#include "mesh/proxy/register.h"
#include "support.h"

namespace mesh::grpc::testing {
namespace {

// The trace id of the digest line of side ("C" or "P") in one log line; empty when it is none.
std::string DigestTrace(const std::string& line, const std::string& side) {
  static const std::regex digest(R"(([^ ,]*),([^ ,]*),-?\d+,-?\d+,-?\d+,-?\d+,\d+,([CP]),)");
  std::smatch m;
  if (!std::regex_search(line, m, digest) || m[3] != side) return {};
  return m[1];
}

std::vector<std::string> DigestTraces(const std::string& lines, const std::string& side) {
  std::vector<std::string> traces;
  size_t start = 0;
  while (start < lines.size()) {
    size_t end = lines.find('\n', start);
    if (end == std::string::npos) end = lines.size();
    std::string trace = DigestTrace(lines.substr(start, end - start), side);
    if (!trace.empty()) traces.push_back(trace);
    start = end + 1;
  }
  return traces;
}

TEST(GrpcEndToEndTest, AProxyCallReachesTheServiceOfAnotherProcessOnOneTrace) {
  Registered();
  proxy::RegisterProxies();
  mpc::testing::MeshSys sys;
  ASSERT_FALSE(sys.Start());

  Child host({MESH_GRPC_HOST, "mesh"});
  std::string port;
  for (std::string line = host.ReadLine(); !line.empty(); line = host.ReadLine()) {
    if (line.starts_with("port ")) {
      port = line.substr(5);
      break;
    }
  }
  ASSERT_FALSE(port.empty()) << "the host did not start";

  auto sequence = macro::Load<didor::Sequence>().GetAs<didor::Sequence>("mesh-mpi");
  ASSERT_NE(sequence, nullptr);
  std::shared_ptr<didor::Context> ctx = mpc::Context();
  ctx->SetAttribute(mpc::AddressKey, macro::Any::Of("127.0.0.1:" + port));
  types::Capture capture;
  auto [text, err] = sequence->Next(ctx, "alpha", 5);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(text, "alpha:5");

  std::vector<std::string> c = DigestTraces(capture.Text(), "C");
  ASSERT_EQ(c.size(), 1u) << capture.Text();
  EXPECT_FALSE(c[0].empty());
  // The host writes its line "P" before it sends the reply; read its lines up to it.
  std::string p, seen;
  while (p.empty()) {
    std::string line = host.ReadLine();
    if (line.empty()) break;
    seen += line + "\n";
    p = DigestTrace(line, "P");
  }
  ASSERT_FALSE(p.empty()) << seen;
  EXPECT_EQ(p, c[0]) << seen;
}

}  // namespace
}  // namespace mesh::grpc::testing
