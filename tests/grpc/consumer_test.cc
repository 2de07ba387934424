// The gRPC consumer: dial options from the call attributes, the status table, and calls to a real
// python3-grpcio peer.
#include "mesh/grpc/consumer.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <future>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "../types/capture.h"
#include "common.h"
#include "mesh/macro/registry.h"
#include "support.h"

#if defined(__SANITIZE_ADDRESS__)
// A TLS handshake that a call's deadline cuts short can leave gRPC's handshaker holding an
// OpenSSL session object when the process exits (its threads shut down after main returns), which
// the leak checker reports with a stack inside libcrypto only. The transport here makes no OpenSSL
// object of its own, so those allocations are gRPC's.
extern "C" const char* __lsan_default_suppressions() { return "leak:CRYPTO_zalloc\nleak:CRYPTO_strdup\n"; }
#endif

namespace mesh::grpc::testing {
namespace {

std::shared_ptr<TestContext> CallTo(const std::string& address) {
  auto ctx = std::make_shared<TestContext>();
  ctx->urn = UrnWith("00");
  ctx->attributes[mpc::AddressKey.Name] = macro::Any::Of(address);
  return ctx;
}

// A port on loopback that nobody listens on (bound, then closed).
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

// text as a regular expression that matches it alone.
std::string Literal(const std::string& text) {
  return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

codec::BufferPtr Bytes(std::string s) { return std::make_shared<codec::Buffer>(std::move(s)); }

TEST(GrpcConsumerTest, RegisteredUnderConsumerAndChannelAsOneInstance) {
  Registered();
  auto consumer = macro::Load<mpc::Consumer>().GetAs<mpc::Consumer>("grpc");
  auto channel = macro::Load<Channel>().GetAs<Channel>("grpc");
  ASSERT_NE(consumer, nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<Channel>(consumer), channel);
  EXPECT_EQ(consumer, macro::Load<mpc::Consumer>().GetAs<mpc::Consumer>("grpc"));
  EXPECT_FALSE(consumer->Start());
  EXPECT_FALSE(consumer->Close());
}

TEST(GrpcConsumerTest, OptionsFromTheCallAttributes) {
  GrpcConsumer consumer;
  const std::string urn = UrnWith("00");
  struct Case {
    macro::Any address;
    std::string target;
  };
  const Case cases[] = {
      {macro::Any(), "127.0.0.1:7304"},                   // the default mesh address
      {macro::Any::Of(std::string()), "127.0.0.1:7304"},  // the empty text takes a mesh address too
      {macro::Any::Of(std::string("10.0.0.9")), "10.0.0.9:7304"},
      {macro::Any::Of(std::string("10.0.0.9:81")), "10.0.0.9:81"},
      {macro::Any::Of(std::string("[::1]:82")), "[::1]:82"},
      {macro::Any::Of(std::string("host:")), "host:"},
  };
  for (const Case& c : cases) {
    auto ctx = std::make_shared<TestContext>();
    if (c.address.type()) ctx->attributes[mpc::AddressKey.Name] = c.address;
    types::Capture log;
    cause::Result<Dial> dial = consumer.Options(ctx, urn);
    // Only the calls that go elsewhere than the one configured mesh address are logged: one line
    // of the URN and the target as given.
    std::vector<std::string> lines;
    for (const std::string& l : log.Lines()) {
      if (l.find("->") != std::string::npos) lines.push_back(l);
    }
    if (c.target == "127.0.0.1:7304") {
      EXPECT_THAT(lines, ::testing::IsEmpty());
    } else {
      ASSERT_EQ(lines.size(), 1u) << log.Text();
      const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} INF )" +
                            Literal(urn + "->" + *c.address.As<std::string>()) +
                            R"( name=mesh ref=consumer\.cc:\d+ span_id=0 trace_id=7F000001123456789)");
      EXPECT_TRUE(std::regex_match(lines[0], line)) << lines[0];
    }
    ASSERT_FALSE(dial.err) << dial.err.Text();
    EXPECT_EQ(dial.value.target, c.target);
    EXPECT_EQ(dial.value.authority, urn);
    EXPECT_TRUE(dial.value.insecure);
  }

  auto bad_address = std::make_shared<TestContext>();
  bad_address->attributes[mpc::AddressKey.Name] = macro::Any::Of(int64_t{1});
  cause::Error err = consumer.Options(bad_address, urn).err;
  EXPECT_EQ(cause::Coder(err), "E0000000400");
  EXPECT_EQ(cause::Parse(err).message, "Invoke address cant be empty.");

  auto bad_insecure = std::make_shared<TestContext>();
  bad_insecure->attributes[mpc::InsecureKey.Name] = macro::Any::Of(std::string("false"));
  err = consumer.Options(bad_insecure, urn).err;
  EXPECT_EQ(cause::Parse(err).message, "Invoke insecure mode cant be empty.");

  // TLS: the certificate record when there is one, else the library's default configuration.
  auto tls = std::make_shared<TestContext>();
  tls->attributes[mpc::InsecureKey.Name] = macro::Any::Of(false);
  auto record = std::make_shared<mpc::Certificate>();
  record->ServerName = "peer.example";
  tls->attributes[mpc::CertificateKey.Name] = macro::Any::Of(record);
  cause::Result<Dial> dial = consumer.Options(tls, urn);
  ASSERT_FALSE(dial.err);
  EXPECT_FALSE(dial.value.insecure);
  EXPECT_EQ(dial.value.certificate, record);
  tls->attributes[mpc::CertificateKey.Name] = macro::Any::Of(std::string("not a record"));
  {
    types::Capture log;
    dial = consumer.Options(tls, urn);
    EXPECT_TRUE(log.HoldsAt("ERR", "Cant parse certification in context. ")) << log.Text();
  }
  ASSERT_FALSE(dial.err);
  EXPECT_FALSE(dial.value.insecure);
  EXPECT_EQ(dial.value.certificate, nullptr);

  // An authority that gRPC would refuse is refused here.
  EXPECT_EQ(cause::Coder(consumer.Options(std::make_shared<TestContext>(), "bad\x01urn").err), "E0000000400");
}

TEST(GrpcConsumerTest, StatusTable) {
  struct Case {
    int code;
    std::string mesh;
  };
  const Case cases[] = {{4, "E0000000601"},  {6, "E0000000500"},  {9, "E0000000403"},  {12, "E0000000404"},
                        {14, "E0000000607"}, {15, "E0000000400"}, {13, "E0000000500"}, {2, "E0000000500"}};
  for (const Case& c : cases) {
    cause::Error err = Expects(c.code, "why");
    EXPECT_EQ(cause::Coder(err), c.mesh) << c.code;
  }
  EXPECT_FALSE(Expects(0, ""));
  EXPECT_EQ(cause::Parse(Expects(12, "no such method")).message,
            "rpc error: code = Unimplemented desc = no such method");
  // The codes without a row pass unchanged: no mesh code of their own.
  cause::Error internal = Expects(13, "boom");
  EXPECT_EQ(internal.As<cause::Cause>(), nullptr);
  EXPECT_EQ(internal.Text(), "rpc error: code = Internal desc = boom");
}

TEST(GrpcConsumerTest, ZeroOrWrongTimeoutFailsAtOnceWithTimeout) {
  GrpcConsumer consumer;
  for (macro::Any timeout :
       {macro::Any::Of(std::chrono::nanoseconds(0)), macro::Any::Of(std::string("10s"))}) {
    auto ctx = CallTo("127.0.0.1:" + std::to_string(ClosedPort()));
    ctx->attributes[mpc::TimeoutKey.Name] = timeout;
    cause::Result<codec::BufferPtr> reply = consumer.Unary(ctx, ctx->urn, Bytes("{}"));
    EXPECT_EQ(cause::Coder(reply.err), "E0000000601") << reply.err.Text();
  }
}

TEST(GrpcConsumerTest, UnreachablePeerIsNetUnavailable) {
  GrpcConsumer consumer;
  auto ctx = CallTo("127.0.0.1:" + std::to_string(ClosedPort()));
  cause::Result<codec::BufferPtr> reply = consumer.Unary(ctx, ctx->urn, Bytes("{}"));
  EXPECT_EQ(cause::Coder(reply.err), "E0000000607") << reply.err.Text();
}

TEST(GrpcConsumerTest, BadMetadataIsRefusedBeforeTheLibrarySeesIt) {
  GrpcConsumer consumer;
  auto ctx = CallTo("127.0.0.1:" + std::to_string(ClosedPort()));
  ctx->attachments["mesh-token"] = "line\nbreak";
  EXPECT_EQ(cause::Coder(consumer.Unary(ctx, ctx->urn, Bytes("{}")).err), "E0000000400");
}

class GrpcPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = peer_.ReadLine();
    ASSERT_FALSE(port_.empty()) << "the python3-grpcio peer did not start";
  }
  std::string Address() const { return "127.0.0.1:" + port_; }
  Child peer_{{"/usr/bin/python3", kPeer, "server"}};
  std::string port_;
};

TEST_F(GrpcPeerTest, OneCallCarriesMethodAuthorityMetadataAndBytes) {
  Registered();
  auto consumer = macro::Load<mpc::Consumer>().GetAs<mpc::Consumer>("grpc");
  auto ctx = CallTo(Address());
  const std::string urn = ctx->urn;
  ctx->urn.clear();  // Consume gives the context its URN
  ctx->attachments["mesh-group"] = "g1";
  ctx->attributes[mpc::HeaderKey.Name] = macro::Any::Of(std::map<std::string, std::string>{{"X-Extra", "1"}});
  // The caller's own end does not reach the call.
  auto cancelled = macro::PlainContext::WithCancel(nullptr);
  cancelled->Cancel();
  ctx->parent = cancelled;
  const std::string body("{\"kind\":\"k\",\"length\":3}\x00\xff", 25);
  cause::Result<codec::BufferPtr> reply = consumer->Consume(ctx, urn, nullptr, Bytes(body));
  ASSERT_FALSE(reply.err) << reply.err.Text();
  EXPECT_EQ(ctx->urn, urn);
  nlohmann::json seen = nlohmann::json::parse(reply.value->String());
  EXPECT_EQ(seen["method"], "/mesh-rpc/v1");
  EXPECT_EQ(seen["authority"], urn);
  EXPECT_EQ(seen["metadata"]["mesh-urn"], urn);
  EXPECT_EQ(seen["metadata"]["mesh-trace-id"], "7F000001123456789");
  EXPECT_EQ(seen["metadata"]["mesh-group"], "g1");
  EXPECT_EQ(seen["metadata"]["x-extra"], "1");
  EXPECT_FALSE(seen["metadata"].contains("mesh-subset"));
  std::string sent = seen["body"];
  EXPECT_EQ(sent, "eyJraW5kIjoiayIsImxlbmd0aCI6M30A/w==");  // base64 of the body, byte for byte

  // Nor does the caller's own deadline, long passed.
  auto late = CallTo(Address());
  late->parent =
      macro::PlainContext::WithDeadline(nullptr, std::chrono::system_clock::now() - std::chrono::hours(1));
  reply = consumer->Consume(late, urn, nullptr, Bytes("{}"));
  EXPECT_FALSE(reply.err) << reply.err.Text();
}

TEST_F(GrpcPeerTest, AStatusOfThePeerBecomesAMeshError) {
  GrpcConsumer consumer;
  struct Case {
    std::string status, code, message;
  };
  const Case cases[] = {
      {"UNIMPLEMENTED", "E0000000404", "rpc error: code = Unimplemented desc = told to fail"},
      {"INTERNAL", "E0000000500", "rpc error: code = Internal desc = told to fail"},
      {"UNAVAILABLE", "E0000000607", "rpc error: code = Unavailable desc = told to fail"},
  };
  for (const Case& c : cases) {
    auto ctx = CallTo(Address());
    ctx->attributes[mpc::HeaderKey.Name] =
        macro::Any::Of(std::map<std::string, std::string>{{"x-status", c.status}});
    cause::Result<codec::BufferPtr> reply = consumer.Unary(ctx, ctx->urn, Bytes("{}"));
    EXPECT_EQ(cause::Coder(reply.err), c.code) << c.status;
    EXPECT_EQ(cause::Parse(reply.err).message, c.message);
  }
}

TEST_F(GrpcPeerTest, AnAbsentRequestGoesAsAnEmptyMessage) {
  GrpcConsumer consumer;
  auto ctx = CallTo(Address());
  cause::Result<codec::BufferPtr> reply = consumer.Unary(ctx, ctx->urn, nullptr);
  ASSERT_FALSE(reply.err) << reply.err.Text();
  nlohmann::json seen = nlohmann::json::parse(reply.value->String());
  EXPECT_EQ(seen["body"], "");
}

TEST_F(GrpcPeerTest, ACertificateThatIsNoRecordStillGoesOverTlsNeverPlainText) {
  GrpcConsumer consumer;
  auto ctx = CallTo(Address());
  ctx->attributes[mpc::InsecureKey.Name] = macro::Any::Of(false);
  ctx->attributes[mpc::CertificateKey.Name] = macro::Any::Of(std::string("not a record"));
  // The peer speaks plain text only: a TLS handshake cannot succeed.
  EXPECT_EQ(cause::Coder(consumer.Unary(ctx, ctx->urn, Bytes("{}")).err), "E0000000607");
  ctx->attributes[mpc::InsecureKey.Name] = macro::Any::Of(true);
  EXPECT_FALSE(consumer.Unary(ctx, ctx->urn, Bytes("{}")).err);
}

// A peer that accepts every call and never answers; it tells what each call's first DATA frame
// held.
class MutePeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = peer_.ReadLine();
    ASSERT_FALSE(port_.empty()) << "the mute peer did not start";
  }
  std::shared_ptr<TestContext> Call(std::chrono::nanoseconds timeout) {
    auto ctx = CallTo("127.0.0.1:" + port_);
    ctx->attributes[mpc::TimeoutKey.Name] = macro::Any::Of(timeout);
    return ctx;
  }
  Child peer_{{"/usr/bin/python3", kPeer, "mute"}};
  std::string port_;
};

TEST_F(MutePeerTest, ACallNeverAnsweredEndsAtItsTimeoutWithTimeout) {
  using namespace std::chrono_literals;
  GrpcConsumer consumer;
  auto ctx = Call(3s);
  const auto start = std::chrono::steady_clock::now();
  auto reply = std::async(std::launch::async, [&] { return consumer.Unary(ctx, ctx->urn, Bytes("{}")); });
  // A safety stop only: the call ends by its own deadline.
  ASSERT_EQ(reply.wait_for(60s), std::future_status::ready);
  const auto took = std::chrono::steady_clock::now() - start;
  cause::Result<codec::BufferPtr> r = reply.get();
  EXPECT_EQ(cause::Coder(r.err), "E0000000601") << r.err.Text();
  ASSERT_GE(took, 3s) << "ended before its time-out";
  EXPECT_LT(took, 40s);
  EXPECT_EQ(peer_.ReadLine(), "call");  // the peer had the call: accepted, never refused
}

TEST_F(MutePeerTest, RequestsGoGzipCompressed) {
  using namespace std::chrono_literals;
  GrpcConsumer consumer;
  auto ctx = Call(1s);
  cause::Result<codec::BufferPtr> r = consumer.Unary(ctx, ctx->urn, Bytes(std::string(4000, 'a')));
  EXPECT_EQ(cause::Coder(r.err), "E0000000601") << r.err.Text();
  EXPECT_EQ(peer_.ReadLine(), "call");
  // The message's compressed flag is set and its bytes begin with the gzip magic.
  EXPECT_EQ(peer_.ReadLine(), "data 1 1f8b");
}

}  // namespace
}  // namespace mesh::grpc::testing
