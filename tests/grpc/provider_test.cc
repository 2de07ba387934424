// The gRPC provider and the dispatch of incoming calls: in process through a memory stream, and
// over the wire from a real python3-grpcio client and from curl with a hand-framed request.
#include "mesh/grpc/provider.h"

#include <gmock/gmock.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "../types/capture.h"
#include "common.h"
#include "mesh/cause/log_text.h"
#include "mesh/codec/footprint.h"
#include "mesh/grpc/aware.h"
#include "mesh/grpc/consumer.h"
#include "mesh/grpc/dispatch.h"
#include "mesh/grpc/wire.h"
#include "mesh/log/log.h"
#include "mesh/macro/registry.h"
#include "mesh/tool/memory.h"
#include "mesh/tool/pool.h"
#include "support.h"

namespace mesh::grpc::testing {
namespace {

using namespace std::chrono_literals;

// A stream over memory: the request given, the reply kept.
class MemoryStream final : public Stream {
 public:
  explicit MemoryStream(std::string request) : request_(std::move(request)) {}
  cause::Result<codec::BufferPtr> Recv() override { return {std::make_shared<codec::Buffer>(request_), {}}; }
  cause::Error Send(const codec::BufferPtr& body) override {
    ++sends;
    if (fail) return cause::Errorf("broken pipe");
    reply = body ? body->String() : "";
    return {};
  }
  std::string reply;
  int sends = 0;
  bool fail = false;

 private:
  std::string request_;
};

// The fake registry of executions, filed as "mesh-spi" and bound for the test.
struct Bound {
  Bound() {
    Registered();
    RuntimeAware aware;
    EXPECT_FALSE(aware.Init());
    BindCallCore(sys);
  }
  std::shared_ptr<FakeEden> eden = ServingEden();
  macro::Replacement r = macro::ReplaceForTest<mpc::Eden>("mesh-spi", eden);
  mpc::testing::MeshSys sys;  // the node network that the call context asks for this node's identity
};

// The Outbound record of a reply in the given codec.
types::Outbound Decode(const std::string& reply, const std::string& codec = "json") {
  types::Outbound out;
  auto c = macro::Load<codec::Codec>().GetAs<codec::Codec>(codec);
  EXPECT_NE(c, nullptr);
  cause::Result<macro::Any> r = c->DecodeString(reply, out.Value());
  EXPECT_FALSE(r.err) << r.err.Text() << " in " << reply;
  return out;
}

// The answer to one in-process call with the URN given (none: not sent) and the body.
struct Answered {
  cause::Error err;
  std::string reply;
};
Answered Call(const std::string& urn, const std::string& body) {
  auto parent = std::make_shared<TestContext>();
  didor::Headers headers = {{":authority", {""}}};
  if (!urn.empty()) headers["mesh-urn"] = {urn};
  MemoryStream stream(body);
  cause::Error err = Service.OnNext(parent, &headers, stream);
  EXPECT_EQ(stream.sends, err ? 0 : 1);
  return {err, stream.reply};
}

TEST(GrpcDispatchTest, SuccessGoesInTheReturnsEnvelopeOfTheRequestsCodec) {
  Bound bound;
  Answered a = Call(UrnWith("00"), R"({"kind":"k","length":3})");
  ASSERT_FALSE(a.err) << a.err.Text();
  nlohmann::json reply = nlohmann::json::parse(a.reply);
  EXPECT_EQ(reply["code"], "E0000000000");
  EXPECT_EQ(reply["message"], "请求成功");
  EXPECT_EQ(reply["content"], "k:3");
  // Any other codec code reads as JSON.
  a = Call(UrnWith("99"), R"({"kind":"q","length":1})");
  EXPECT_EQ(nlohmann::json::parse(a.reply)["content"], "q:1");
  const std::vector<std::string> urns = bound.eden->Urns();
  ASSERT_EQ(urns.size(), 2u);
  EXPECT_EQ(urns[0], UrnWith("00"));
}

// The URN text of Sequence.Next with a comma and a control byte in its name, and the codec code
// given: what the log lines print of it must be escaped.
std::string OddUrn(std::string_view codec_code) { return "odd,\x01." + UrnWith(codec_code); }

TEST(GrpcDispatchTest, FailuresAreAnsweredInBandAsOutbound) {
  Bound bound;
  struct Case {
    std::string name, urn, body, codec, code, message;
    std::function<void(Bound&)> arrange;
  };
  const Case cases[] = {
      {"no urn", "", "{}", "json", "E0000000500", "Cant resolve grpc authority.", nullptr},
      {"thrift", OddUrn("03"), "{}", "json", "E0000000500", "No Codec provider named thrift exist ", nullptr},
      {"undecodable body", OddUrn("00"), "{\"kind\":\x02", "json", "E0000000500", "", nullptr},
      {"no execution", OddUrn("00"), "{}", "json", "E0000000404", "No mpi found for " + OddUrn("00") + ".",
       [](Bound& b) { b.eden->Serve(nullptr); }},
      {"no execution, protobuf", OddUrn("01"), "", "protobuf", "E0000000404",
       "No mpi found for " + OddUrn("01") + ".", [](Bound& b) { b.eden->Serve(nullptr); }},
      {"infer fails", OddUrn("04"), "{}", "yaml", "E0000000403", "not you",
       [](Bound& b) { b.eden->FailWith(cause::Errorcf(cause::Unauthorized, "not you")); }},
      {"service fails", OddUrn("04"), "kind: k\n", "yaml", "E0000000617", "No service named x",
       [](Bound& b) {
         b.eden->Serve(std::make_shared<TestExecution>([](const macro::ContextPtr&, const mpc::Invocation&) {
           return cause::Result<macro::Any>{{}, cause::Errorcf(cause::NoService, "No service named %s", "x")};
         }));
       }},
      {"service crashes", OddUrn("04"), "kind: k\n", "json", "E0000000500", "boom",
       [](Bound& b) {
         b.eden->Serve(std::make_shared<TestExecution>(
             [](const macro::ContextPtr&, const mpc::Invocation&) -> cause::Result<macro::Any> {
               throw std::runtime_error("boom");
             }));
       }},
  };
  log::SetLevel(log::Level::kDebug);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bound.eden->Serve(std::make_shared<TestExecution>());
    bound.eden->FailWith({});
    if (c.arrange) c.arrange(bound);
    types::Capture log;
    Answered a = Call(c.urn, c.body);
    ASSERT_FALSE(a.err) << a.err.Text();
    types::Outbound out = Decode(a.reply, c.codec);
    EXPECT_EQ(out.Code, c.code) << a.reply;
    if (!c.message.empty()) {
      EXPECT_EQ(out.Message, c.message);
    } else {
      EXPECT_FALSE(out.Message.empty());
    }
    // Logged once: a failure of the call as one warn line of the URN and the error's text, a crash
    // at error level; what came from the peer escaped.
    const bool crashed = c.name == "service crashes";
    EXPECT_EQ(log.CountAt("WRN", ""), crashed ? 0 : 1) << log.Text();
    EXPECT_EQ(log.CountAt("WRN", cause::LogText(c.urn) + ", " + cause::LogText(out.Message) + ":"),
              crashed ? 0 : 1)
        << log.Text();
    if (crashed) {
      EXPECT_TRUE(log.HoldsAt("ERR", "boom")) << log.Text();
    }
    if (!c.urn.empty()) {
      EXPECT_EQ(log.CountAt("DBG", "Receive " + cause::LogText(c.urn)), 1) << log.Text();
    }
    if (c.name == "undecodable body") {
      EXPECT_EQ(log.CountAt("DBG", "input=" + cause::LogText(c.body)), 1) << log.Text();
    }
  }
  log::SetLevel(log::Level::kInfo);
}

TEST(GrpcDispatchTest, OnlyAFailedSendEndsTheCallWithAnError) {
  Bound bound;
  auto parent = std::make_shared<TestContext>();
  didor::Headers headers = {{"mesh-urn", {UrnWith("00")}}};
  MemoryStream stream(R"({"kind":"k","length":3})");
  stream.fail = true;
  cause::Error err = Service.OnNext(parent, &headers, stream);
  EXPECT_TRUE(err);
  EXPECT_EQ(stream.sends, 2);  // the reply, then the Outbound of its failure
}

TEST(GrpcProviderTest, StartNeedsAnAddressAndCloseBeforeStartDoesNotFail) {
  Registered();
  auto a = macro::Load<mpc::Provider>().GetAs<mpc::Provider>("grpc");
  auto b = macro::Load<mpc::Provider>().GetAs<mpc::Provider>("grpc");
  ASSERT_NE(a, nullptr);
  EXPECT_NE(a, b);  // a new provider for every lookup
  cause::Error err = a->Start(macro::PlainContext::Background(), "", nullptr);
  EXPECT_EQ(cause::Coder(err), "E0000000500");
  EXPECT_EQ(cause::Parse(err).message, "GRPC address cant be empty.");
  EXPECT_FALSE(a->Close());
  // Closed before it served: Start returns at once.
  EXPECT_FALSE(a->Start(macro::PlainContext::Background(), "127.0.0.1:0", nullptr));
}

// A provider serving on a free loopback port in a thread of its own; closed at the end.
struct Serving {
  explicit Serving(std::shared_ptr<const mpc::ServerTLS> tls = nullptr) {
    Registered();
    served = std::async(std::launch::async, [this, tls] {
      return provider.Start(macro::PlainContext::Background(), "127.0.0.1:0", tls);
    });
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (provider.Port() == 0 && std::chrono::steady_clock::now() < deadline) {
      if (served.wait_for(1ms) == std::future_status::ready) break;
    }
    port = std::to_string(provider.Port());
  }
  ~Serving() {
    EXPECT_FALSE(provider.Close());
    if (served.valid()) {
      EXPECT_FALSE(served.get());
    }
  }
  GrpcProvider provider;
  std::future<cause::Error> served;
  std::string port;
};

class GrpcServed : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(serving_.port, "0") << "the provider did not start";
    port_ = serving_.port;
  }
  // One call of the python client: the status name and the reply bytes.
  std::pair<std::string, std::string> PythonCall(const std::string& method, const std::string& urn,
                                                 const std::string& body) {
    std::string hex;
    for (unsigned char c : body) {
      hex.push_back("0123456789abcdef"[c >> 4]);
      hex.push_back("0123456789abcdef"[c & 15]);
    }
    Child client({"/usr/bin/python3", kPeer, "client", port_, method, urn, hex});
    std::string status = client.ReadLine();
    std::string out = client.ReadLine();
    std::string bytes;
    if (status == "OK") {
      for (size_t i = 0; i + 1 < out.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(out.substr(i, 2), nullptr, 16)));
    } else {
      bytes = out;
    }
    return {status, bytes};
  }

  // One call of curl with a request framed by hand, accepting the encoding given (none when
  // empty): the response headers and the one reply message, inflated when it came compressed.
  struct CurlReply {
    std::string headers;
    bool framed = false;      // the reply was one whole message
    bool compressed = false;  // its flag byte said compressed
    std::string message;
  };
  CurlReply CurlCall(const std::string& accept, const std::string& kind) {
    char dir_template[] = "/tmp/grpc_curl_XXXXXX";
    const std::string dir = ::mkdtemp(dir_template);
    const std::string body = R"({"kind":")" + kind + R"(","length":2})";
    std::string frame(5, '\0');
    for (int i = 1; i <= 4; ++i) frame[i] = static_cast<char>((body.size() >> (8 * (4 - i))) & 0xff);
    frame += body;
    std::ofstream(dir + "/request", std::ios::binary) << frame;
    std::vector<std::string> argv = {
        "curl",         "-sS", "--http2-prior-knowledge",   "-H", "content-type: application/grpc", "-H",
        "te: trailers", "-H",  "mesh-urn: " + UrnWith("00")};
    if (!accept.empty()) argv.insert(argv.end(), {"-H", "grpc-accept-encoding: " + accept});
    argv.insert(argv.end(), {"--data-binary", "@" + dir + "/request", "-D", dir + "/headers", "-o",
                             dir + "/reply", "http://127.0.0.1:" + port_ + "/mesh-rpc/v1"});
    CurlReply out;
    Child curl(argv);
    EXPECT_EQ(curl.Wait(), 0);
    std::stringstream headers, reply;
    headers << std::ifstream(dir + "/headers").rdbuf();
    reply << std::ifstream(dir + "/reply", std::ios::binary).rdbuf();
    out.headers = headers.str();
    const std::string r = reply.str();
    if (r.size() >= 5) {
      const size_t length = (static_cast<unsigned char>(r[1]) << 24) |
                            (static_cast<unsigned char>(r[2]) << 16) |
                            (static_cast<unsigned char>(r[3]) << 8) | static_cast<unsigned char>(r[4]);
      out.framed = r.size() == 5 + length;
      out.compressed = r[0] == '\1';
      out.message = r.substr(5);
    }
    if (out.framed && out.compressed && out.headers.find("grpc-encoding: gzip") != std::string::npos) {
      std::ofstream(dir + "/message.gz", std::ios::binary) << out.message;
      out.message = Child({"gzip", "-dc", dir + "/message.gz"}).ReadLine();
    }
    std::filesystem::remove_all(dir);
    return out;
  }

  // One call of the library's client on a channel with args, the request's kind given: its status
  // and the reply's text.
  std::pair<::grpc::Status, std::string> LibraryCall(const ::grpc::ChannelArguments& args,
                                                     const std::string& kind) {
    auto channel =
        ::grpc::CreateCustomChannel("127.0.0.1:" + port_, ::grpc::InsecureChannelCredentials(), args);
    ::grpc::GenericStub stub(channel);
    ::grpc::ClientContext ctx;
    ctx.AddMetadata("mesh-urn", UrnWith("00"));
    ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    ::grpc::ByteBuffer request = ToByteBuffer(
                           std::make_shared<codec::Buffer>(R"({"kind":")" + kind + R"(","length":2})")),
                       reply;
    std::promise<::grpc::Status> done;
    stub.UnaryCall(&ctx, "/mesh-rpc/v1", ::grpc::StubOptions(), &request, &reply,
                   [&done](::grpc::Status status) { done.set_value(std::move(status)); });
    ::grpc::Status status = done.get_future().get();
    return {status, status.ok() ? FromByteBuffer(reply)->String() : std::string()};
  }

  Bound bound_;
  Serving serving_;
  GrpcProvider& provider_ = serving_.provider;
  std::future<cause::Error>& served_ = serving_.served;
  std::string port_;
};

TEST_F(GrpcServed, APythonClientIsAnsweredOnAnyMethodPath) {
  for (const std::string method : {"/mesh-rpc/v1", "/some.Other/Method"}) {
    auto [status, reply] = PythonCall(method, UrnWith("00"), R"({"kind":"py","length":7})");
    ASSERT_EQ(status, "OK") << reply;
    nlohmann::json answer = nlohmann::json::parse(reply);
    EXPECT_EQ(answer["code"], "E0000000000") << reply;
    EXPECT_EQ(answer["content"], "py:7");
  }
}

TEST_F(GrpcServed, ACurlRequestFramedByHandIsAnsweredInOneFrame) {
  // Without an accepted encoding the reply goes plain (flag byte 0); a peer that accepts gzip gets
  // it gzip-compressed (flag byte 1, "grpc-encoding: gzip").
  for (const bool gzip : {false, true}) {
    SCOPED_TRACE(gzip ? "gzip" : "plain");
    const std::string kind(gzip ? 300 : 4, 'c');
    CurlReply r = CurlCall(gzip ? "gzip" : "", kind);
    EXPECT_THAT(r.headers, ::testing::HasSubstr("HTTP/2 200"));
    EXPECT_THAT(r.headers, ::testing::HasSubstr("grpc-status: 0"));
    ASSERT_TRUE(r.framed) << r.headers;
    EXPECT_EQ(r.compressed, gzip);
    if (gzip) {
      EXPECT_THAT(r.headers, ::testing::HasSubstr("grpc-encoding: gzip"));
    }
    nlohmann::json answer = nlohmann::json::parse(r.message, nullptr, false);
    ASSERT_FALSE(answer.is_discarded()) << r.message;
    EXPECT_EQ(answer["content"], kind + ":2") << r.message;
  }
}

// A reply goes in the compression that the client takes, whatever its size: gzip for a client
// that takes it (compressed by the provider from kCompressFrom bytes on, sent as it is below),
// else what the library settles on; every reply arrives whole and decodes.
TEST_F(GrpcServed, RepliesGoInACompressionTheClientTakes) {
  // On the wire: the encoding the headers name and the message's flag byte.
  struct Wire {
    const char* accept;    // the client's grpc-accept-encoding ("" for none)
    size_t kind;           // letters of the reply's text
    const char* encoding;  // the reply's grpc-encoding ("" for none)
    bool compressed;
  };
  const Wire wires[] = {
      {"", 5000, "", false},
      {"gzip", 100, "gzip", false},
      {"gzip", 5000, "gzip", true},
      {"deflate", 5000, "deflate", true},
  };
  for (const Wire& w : wires) {
    SCOPED_TRACE(std::string("accept \"") + w.accept + "\", " + std::to_string(w.kind) + " letters");
    const std::string kind(w.kind, 'w');
    CurlReply r = CurlCall(w.accept, kind);
    ASSERT_TRUE(r.framed) << r.headers;
    EXPECT_THAT(r.headers, ::testing::HasSubstr("grpc-status: 0"));
    if (*w.encoding) {
      EXPECT_THAT(r.headers, ::testing::HasSubstr(std::string("grpc-encoding: ") + w.encoding));
    } else {
      EXPECT_THAT(r.headers, ::testing::Not(::testing::HasSubstr("grpc-encoding")));
    }
    EXPECT_EQ(r.compressed, w.compressed);
    if (std::string(w.encoding) != "deflate") {
      nlohmann::json answer = nlohmann::json::parse(r.message, nullptr, false);
      ASSERT_FALSE(answer.is_discarded()) << r.message.substr(0, 200);
      EXPECT_EQ(answer["content"], kind + ":2");
    }
  }
  // Through the library's own client, on channels that take and send each compression.
  constexpr uint32_t kIdentity = 1u << GRPC_COMPRESS_NONE, kDeflate = 1u << GRPC_COMPRESS_DEFLATE,
                     kGzip = 1u << GRPC_COMPRESS_GZIP;
  struct Case {
    const char* name;
    uint32_t accepted;                 // what the client's channel takes
    grpc_compression_algorithm sends;  // what its requests go in
    size_t kind;                       // letters of the reply's text
  };
  const Case cases[] = {
      {"gzip, a reply of some 60 bytes", kIdentity | kDeflate | kGzip, GRPC_COMPRESS_GZIP, 4},
      {"gzip, just under what is compressed", kIdentity | kDeflate | kGzip, GRPC_COMPRESS_GZIP,
       kCompressFrom - 64},
      {"gzip, 300 letters", kIdentity | kDeflate | kGzip, GRPC_COMPRESS_GZIP, 300},
      {"gzip, 1 MiB", kIdentity | kDeflate | kGzip, GRPC_COMPRESS_GZIP, 1 << 20},
      {"gzip, requests plain", kIdentity | kDeflate | kGzip, GRPC_COMPRESS_NONE, 1 << 16},
      {"identity only", kIdentity, GRPC_COMPRESS_NONE, 1 << 16},
      {"deflate, no gzip", kIdentity | kDeflate, GRPC_COMPRESS_DEFLATE, 1 << 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::grpc::ChannelArguments args;
    args.SetInt(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET, static_cast<int>(c.accepted));
    args.SetCompressionAlgorithm(c.sends);
    args.SetMaxReceiveMessageSize(-1);
    const std::string kind(c.kind, 'k');
    const auto [status, text] = LibraryCall(args, kind);
    ASSERT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
    nlohmann::json answer = nlohmann::json::parse(text, nullptr, false);
    ASSERT_FALSE(answer.is_discarded()) << text.substr(0, 200);
    EXPECT_EQ(answer["content"], kind + ":2");
  }
}

TEST_F(GrpcServed, OnlySmallMessagesForExecutionsMadeAndDeclaredNeverToBlockSkipThePool) {
  std::atomic<int> on_pool{-1};
  const TestExecution::Fn fn = [&](const macro::ContextPtr&, const mpc::Invocation&) {
    on_pool = tool::OnWorker() ? 1 : 0;
    return cause::Result<macro::Any>{macro::Any::Of(std::string("w")), {}};
  };
  struct Case {
    const char* what;
    bool made, declared;
    size_t kind;  // letters of the request's text
    grpc_compression_algorithm sends;
    bool pool;
  };
  const Case cases[] = {
      {"made and declared", true, true, 10, GRPC_COMPRESS_NONE, false},
      {"made and declared, in gzip", true, true, 10, GRPC_COMPRESS_GZIP, false},
      {"declared, not made", false, true, 10, GRPC_COMPRESS_NONE, true},
      {"made, not declared", true, false, 10, GRPC_COMPRESS_NONE, true},
      {"made and declared, past 64 KiB", true, true, 70000, GRPC_COMPRESS_NONE, true},
      {"made and declared, in gzip inflating past 1 MiB", true, true, 2 << 20, GRPC_COMPRESS_GZIP, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bound_.eden->Serve(std::make_shared<TestExecution>(fn, c.declared), c.made);
    on_pool = -1;
    ::grpc::ChannelArguments args;
    args.SetCompressionAlgorithm(c.sends);
    const auto [status, text] = LibraryCall(args, std::string(c.kind, 'k'));
    ASSERT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
    nlohmann::json answer = nlohmann::json::parse(text, nullptr, false);
    EXPECT_EQ(answer["content"], "w");
    EXPECT_EQ(on_pool.load(), c.pool ? 1 : 0);
  }
  bound_.eden->Serve(std::make_shared<TestExecution>());
}

TEST_F(GrpcServed, CloseCancelsACallThatHangsAfterTheGracePeriod) {
  Child hanging({"/usr/bin/python3", kPeer, "hang", port_, UrnWith("00")});
  ASSERT_EQ(hanging.ReadLine(), "open");
  const auto start = std::chrono::steady_clock::now();
  {
    types::Capture log;
    EXPECT_FALSE(provider_.Close());
    EXPECT_TRUE(
        log.HoldsAt("INF",
                    "Stopping grpc gracefully is taking longer than 5s. Force stopping now. Pending RPCs "
                    "will be abandoned."))
        << log.Text();
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4s);
  ASSERT_EQ(served_.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(served_.get());
  EXPECT_EQ(hanging.ReadLine(), "closed");
}

TEST_F(GrpcServed, ASecondServerOnTheSamePortFailsToListen) {
  GrpcProvider other;
  cause::Error err = other.Start(macro::PlainContext::Background(), "127.0.0.1:" + port_, nullptr);
  EXPECT_EQ(cause::Coder(err), "E0000000500") << err.Text();
}

// A call whose message the memory of the calls in flight cannot hold is refused before it is
// decoded, with RESOURCE_EXHAUSTED; once the memory is free again the same call is served. The
// charge counts the message by its codec: the same bytes fit as protobuf where JSON does not.
TEST_F(GrpcServed, ACallPastTheMemoryOfTheCallsInFlightIsRefusedUntilItIsFree) {
  tool::MemoryBudget& budget = tool::CallMemory();
  const std::string body = R"({"kind":"big","length":5})" + std::string(1 << 10, ' ');
  tool::MemoryBudget::Charge others = budget.Open();
  // Room for the call as protobuf, not as JSON (which costs more a byte).
  const uint64_t proto = codec::ReadFootprint("protobuf"), json = codec::ReadFootprint("json");
  ASSERT_LT(proto, json);
  ASSERT_TRUE(others.Add(budget.Limit() - budget.InFlight() - (body.size() * (proto + json) / 2 + 4096)));
  auto [status, reply] = PythonCall("/mesh-rpc/v1", UrnWith("00"), body);
  EXPECT_EQ(status, "RESOURCE_EXHAUSTED");
  EXPECT_EQ(reply, "too much memory held by calls in flight");
  std::tie(status, reply) = PythonCall("/mesh-rpc/v1", UrnWith("01"), body);
  EXPECT_EQ(status, "OK") << reply;
  others.Release();
  std::tie(status, reply) = PythonCall("/mesh-rpc/v1", UrnWith("00"), body);
  ASSERT_EQ(status, "OK") << reply;
  EXPECT_EQ(nlohmann::json::parse(reply)["content"], "big:5");
}

// Our own consumer calling our own provider with messages twice gRPC's default limit of 4 MiB, each
// way. The text is random over 64 letters, so that gzip cannot bring it under that limit.
TEST_F(GrpcServed, MessagesOfEightMebibytesPassBothWays) {
  std::string kind(size_t{8} << 20, ' ');
  uint64_t x = 88172645463325252u;
  for (char& c : kind) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"[x & 63];
  }
  GrpcConsumer consumer;
  auto ctx = std::make_shared<TestContext>();
  ctx->urn = UrnWith("00");
  ctx->attributes[mpc::AddressKey.Name] = macro::Any::Of("127.0.0.1:" + port_);
  ctx->attributes[mpc::TimeoutKey.Name] = macro::Any::Of(std::chrono::nanoseconds(60s));
  const std::string body = R"({"kind":")" + kind + R"(","length":8})";
  cause::Result<codec::BufferPtr> reply =
      consumer.Unary(ctx, ctx->urn, std::make_shared<codec::Buffer>(body));
  ASSERT_FALSE(reply.err) << reply.err.Text();
  nlohmann::json answer = nlohmann::json::parse(reply.value->String(), nullptr, false);
  ASSERT_FALSE(answer.is_discarded());
  EXPECT_EQ(answer["code"], "E0000000000") << answer["message"];
  EXPECT_TRUE(answer["content"] == kind + ":8") << "the reply holds " << reply.value->Len() << " bytes";
}

// Our own consumer calling our own provider from many tasks at once: every call is answered.
TEST_F(GrpcServed, ManyCallersAtOnceAreEachAnswered) {
  GrpcConsumer consumer;
  constexpr int kCallers = 16, kCalls = 8;
  std::atomic<int> answered{0};
  std::mutex mu;
  std::vector<std::string> failures;
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      for (int j = 0; j < kCalls; ++j) {
        auto ctx = std::make_shared<TestContext>();
        ctx->urn = UrnWith("00");
        ctx->attributes[mpc::AddressKey.Name] = macro::Any::Of("127.0.0.1:" + port_);
        const std::string body = cause::Sprintf(R"({"kind":"t%d","length":%d})", i, j);
        cause::Result<codec::BufferPtr> reply =
            consumer.Unary(ctx, ctx->urn, std::make_shared<codec::Buffer>(body));
        // Each call dials a connection of its own; on a machine loaded with other tests a dial
        // can fail before it reaches the provider (gRPC reports no usable errno then). Such a
        // call is made again, once; what the provider answers is never retried.
        if (reply.err && reply.err.Text().find("failed to connect to all addresses") != std::string::npos)
          reply = consumer.Unary(ctx, ctx->urn, std::make_shared<codec::Buffer>(body));
        std::string failure;
        if (reply.err) {
          failure = reply.err.Text();
        } else {
          nlohmann::json answer = nlohmann::json::parse(reply.value->String(), nullptr, false);
          if (answer["content"] == cause::Sprintf("t%d:%d", i, j)) {
            ++answered;
            continue;
          }
          failure = reply.value->String();
        }
        std::lock_guard lock(mu);
        failures.push_back(std::move(failure));
      }
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(answered.load(), kCallers * kCalls) << ::testing::PrintToString(failures);
}

// Many callers, and Close while they call: each call that the provider answers is answered to its
// own caller, the rest fail; nothing is answered through a call that has ended.
TEST_F(GrpcServed, CloseWhileManyCallersCallEndsEveryCallCleanly) {
  // A service that is still running when the provider closes.
  bound_.eden->Serve(
      std::make_shared<TestExecution>([](const macro::ContextPtr&, const mpc::Invocation& invocation) {
        std::this_thread::sleep_for(2ms);
        std::vector<macro::Any> args = invocation.GetArguments(nullptr);
        const auto* kind = args.empty() ? nullptr : args[0].As<std::string>();
        return cause::Result<macro::Any>{macro::Any::Of(kind ? *kind : std::string("?")), {}};
      }));
  GrpcConsumer consumer;
  constexpr int kCallers = 8;
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0}, wrong{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      for (int j = 0; !stop.load(); ++j) {
        auto ctx = std::make_shared<TestContext>();
        ctx->urn = UrnWith("00");
        ctx->attributes[mpc::AddressKey.Name] = macro::Any::Of("127.0.0.1:" + port_);
        const std::string kind = cause::Sprintf("t%d.%d", i, j);
        cause::Result<codec::BufferPtr> reply =
            consumer.Unary(ctx, ctx->urn, std::make_shared<codec::Buffer>(R"({"kind":")" + kind + R"("})"));
        // Calls fail once the provider closes; an answer is always the caller's own.
        if (reply.err) continue;
        nlohmann::json answer = nlohmann::json::parse(reply.value->String(), nullptr, false);
        if (!answer.is_discarded() && answer["content"] == kind) {
          ++answered;
        } else {
          ++wrong;
        }
      }
    });
  }
  // Close once calls are flowing, while the callers go on.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (answered.load() < 4 * kCallers && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(provider_.Close());
  EXPECT_EQ(served_.wait_for(30s), std::future_status::ready);
  stop = true;
  for (std::thread& t : callers) t.join();
  EXPECT_GE(answered.load(), 4 * kCallers);
  EXPECT_EQ(wrong.load(), 0);
}

// A certificate for the name given, made by openssl: the PEM chain and key.
std::pair<std::string, std::string> SelfSigned(const std::string& dir, const std::string& name) {
  Child openssl({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "/key.pem",
                 "-out", dir + "/cert.pem", "-days", "1", "-subj", "/CN=" + name, "-addext",
                 "subjectAltName=DNS:" + name});
  EXPECT_EQ(openssl.Wait(), 0);
  std::stringstream cert, key;
  cert << std::ifstream(dir + "/cert.pem").rdbuf();
  key << std::ifstream(dir + "/key.pem").rdbuf();
  return {cert.str(), key.str()};
}

TEST(GrpcTlsTest, CallsGoOverTlsWithTheRecordsRootsAndServerName) {
  Bound bound;
  char dir_template[] = "/tmp/grpc_tls_XXXXXX";
  const std::string dir = ::mkdtemp(dir_template);
  auto [cert, key] = SelfSigned(dir, "peer.test");
  std::filesystem::remove_all(dir);
  auto tls = std::make_shared<mpc::ServerTLS>();
  tls->CertChain = cert;
  tls->PrivateKey = key;
  Serving serving(tls);
  ASSERT_NE(serving.port, "0");
  GrpcConsumer consumer;
  auto call = [&](macro::Any certificate, bool insecure) {
    auto ctx = std::make_shared<TestContext>();
    ctx->urn = UrnWith("00");
    ctx->attributes[mpc::AddressKey.Name] = macro::Any::Of("127.0.0.1:" + serving.port);
    ctx->attributes[mpc::InsecureKey.Name] = macro::Any::Of(insecure);
    if (certificate.type()) ctx->attributes[mpc::CertificateKey.Name] = certificate;
    return consumer.Unary(ctx, ctx->urn, std::make_shared<codec::Buffer>(std::string("{}")));
  };
  auto record = std::make_shared<mpc::Certificate>();
  record->RootCAs = cert;
  record->ServerName = "peer.test";
  cause::Result<codec::BufferPtr> reply = call(macro::Any::Of(record), false);
  ASSERT_FALSE(reply.err) << reply.err.Text();
  EXPECT_TRUE(nlohmann::json::parse(reply.value->String()).contains("code"));
  // Without the override the server's name must be the authority (the URN): the check fails.
  auto no_name = std::make_shared<mpc::Certificate>();
  no_name->RootCAs = cert;
  EXPECT_EQ(cause::Coder(call(macro::Any::Of(no_name), false).err), "E0000000607");
  // Something that is not a certificate record: the library's default roots, which do not hold
  // this certificate, and never plain text.
  EXPECT_EQ(cause::Coder(call(macro::Any::Of(std::string("pem?")), false).err), "E0000000607");
  EXPECT_EQ(cause::Coder(call(macro::Any(), true).err), "E0000000607");
}

}  // namespace
}  // namespace mesh::grpc::testing
