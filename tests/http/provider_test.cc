// The HTTP provider served in process on a free port and driven by curl: routes and statuses,
// redirects, HEAD, OPTIONS and 405, Expect: 100-continue, mesh calls, diagnostics, upload and
// download, body bounds and Close.
#include "mesh/http/provider.h"

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "../grpc/common.h"
#include "../types/capture.h"
#include "mesh/codec/footprint.h"
#include "mesh/crypt/base64.h"
#include "mesh/http/forward.h"
#include "mesh/http/mime.h"
#include "mesh/http/request.h"
#include "mesh/http/server.h"
#include "mesh/macro/env.h"
#include "mesh/tool/memory.h"
#include "support.h"

namespace mesh::http::testing {
namespace {

using grpc::testing::UrnWith;
using mpc::testing::BrokenCodec;
using mpc::testing::Stranger;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The statuses and headers of one plain GET route, then of requests that just miss it by method or
// path. The length 11 is that of "E0000000000": the letter and ten digits.
TEST(HttpProviderTest, StatsAndItsNearMisses) {
  Served s;
  Answer a = Curl({s.Url("/stats")});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "E0000000000");
  EXPECT_EQ(a.Header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(a.Header("content-length"), "11");
  EXPECT_TRUE(a.Has("date"));

  // OPTIONS stands in the Allow list although the route itself is a GET one: the server answers it
  // from the route table, with 200 and an empty body, as the next request shows.
  a = Curl({"-X", "PUT", s.Url("/stats")});
  EXPECT_EQ(a.status, 405);
  EXPECT_EQ(a.Header("allow"), "GET, OPTIONS");
  EXPECT_EQ(a.body, "Method Not Allowed\n");

  a = Curl({"-X", "OPTIONS", s.Url("/stats")});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.Header("allow"), "GET, OPTIONS");
  EXPECT_EQ(a.body, "");

  // A GET route takes no HEAD: the 405 comes without its body.
  a = Curl({"-I", s.Url("/stats")});
  EXPECT_EQ(a.status, 405);
  EXPECT_EQ(a.Header("allow"), "GET, OPTIONS");
  // The length announced is that of the body a PUT gets: "Method Not Allowed" is 18 characters and
  // the line feed makes 19. The body itself is left out, as HEAD requires.
  EXPECT_EQ(a.Header("content-length"), "19");
  EXPECT_EQ(a.body, "");

  a = Curl({s.Url("/nowhere")});
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, "404 page not found\n");
  EXPECT_EQ(a.Header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(a.Header("x-content-type-options"), "nosniff");
}

// GET and HEAD are redirected with 301, other methods with 308. A client may turn a POST into a
// GET on a 301, which would lose the body; a 308 obliges it to repeat the method and the body.
TEST(HttpProviderTest, RedirectsKeepTheQueryAndUse308ForBodies) {
  Served s;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string location;
  };
  // Without --path-as-is curl would resolve "/../" and "/./" itself and the server would never see
  // them. The rows cover a trailing slash, dot segments, upper case, a doubled slash and a missing
  // slash. "/debug/../stats?x=1" becomes "/stats?x=1": the path is cleaned and the query is
  // carried over.
  const Case cases[] = {
      {{"--path-as-is", s.Url("/stats/")}, 301, "/stats"},
      {{"--path-as-is", s.Url("/debug/../stats?x=1")}, 301, "/stats?x=1"},
      {{"--path-as-is", s.Url("/STATS")}, 301, "/stats"},
      {{"--path-as-is", s.Url("/debug")}, 301, "/debug/"},
      {{"--path-as-is", "-I", s.Url("/mpc/w/")}, 301, "/mpc/w"},
      {{"--path-as-is", "-d", "{}", s.Url("/mpc/invoke/")}, 308, "/mpc/invoke"},
      {{"--path-as-is", "-X", "PUT", s.Url("/MPC//Invoke")}, 308, "/mpc/invoke"},
      {{"--path-as-is", "-X", "DELETE", s.Url("/mpc/./w/")}, 308, "/mpc/w"},
  };
  for (const Case& c : cases) {
    Answer a = Curl(c.args);
    // The URL stands last in each row's arguments, so back() names the failing row.
    EXPECT_EQ(a.status, c.status) << c.args.back();
    EXPECT_EQ(a.Header("location"), c.location) << c.args.back();
  }
  Answer a = Curl({"--path-as-is", s.Url("/stats/")});
  EXPECT_EQ(a.body, "<a href=\"/stats\">Moved Permanently</a>.\n\n");
  EXPECT_EQ(a.Header("content-type"), "text/html; charset=utf-8");
  // Followed, a 308 sends the body again.
  a = Curl({"-L", "--path-as-is", "-H", "mesh-urn: " + UrnWith("00"), "-H", "Content-Type: application/json",
            "-d", R"({"kind":"again","length":2})", s.Url("/mpc/invoke/")});
  EXPECT_EQ(a.status, 200);
  // The text is built from kind and length, so "again:2" proves that the second request still
  // carried the body, its content type and the URN.
  EXPECT_EQ(nlohmann::json::parse(a.body)["content"], "again:2");
}

// The HTTP status tells that the call was carried, and the code in the reply how it ended. A
// maintainer who maps mesh failures to HTTP statuses breaks the second half of this test, where a
// missing URN gives E0000000400 under a 200.
TEST(HttpProviderTest, MeshCallsAnswer200WithTheOutcome) {
  Served s;
  const std::string urn = "mesh-urn: " + UrnWith("00");
  Answer a = Curl({"-H", urn, "-H", "Content-Type: application/json", "-d", R"({"kind":"k","length":3})",
                   s.Url("/mpc/invoke")});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.Header("content-type"), "application/json");
  nlohmann::json reply = nlohmann::json::parse(a.body);
  EXPECT_EQ(reply["code"], "E0000000000");
  EXPECT_EQ(reply["message"], "请求成功");
  EXPECT_EQ(reply["content"], "k:3");
  const std::vector<std::string> urns = s.eden->Urns();
  // Fatal, because back() on an empty vector is undefined.
  ASSERT_FALSE(urns.empty());
  EXPECT_EQ(urns.back(), UrnWith("00"));

  // The same on "/".
  a = Curl(
      {"-H", urn, "-H", "Content-Type: application/json", "-d", R"({"kind":"r","length":1})", s.Url("/")});
  EXPECT_EQ(nlohmann::json::parse(a.body)["content"], "r:1");

  // No URN.
  a = Curl({"-H", "Content-Type: application/json", "-d", "{}", s.Url("/mpc/invoke")});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.Header("content-type"), "application/json");
  reply = nlohmann::json::parse(a.body);
  EXPECT_EQ(reply["code"], "E0000000400");
  EXPECT_EQ(reply["message"], "URN not found in header.");

  // OPTIONS and HEAD reach the call too.
  a = Curl({"-X", "OPTIONS", s.Url("/")});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(nlohmann::json::parse(a.body)["code"], "E0000000400");
  // /stats answers OPTIONS with an Allow header. Its absence here, with the missing-URN reply in
  // the body, shows that the method was passed on to the call and not answered by the router.
  EXPECT_FALSE(a.Has("allow"));
  a = Curl({"-I", s.Url("/mpc/invoke")});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.Header("content-type"), "application/json");
  // HEAD runs the call and announces the length of the reply it would have sent, while the body
  // stays empty.
  EXPECT_NE(a.Header("content-length"), "0");
  EXPECT_EQ(a.body, "");
}

// A service that runs fn, which throws.
std::shared_ptr<TestExecution> Throwing(std::function<void()> fn) {
  // fn is captured by value, so the execution can run after Throwing has returned and its
  // parameter is gone. The empty result is reached only by a fn that returns normally.
  return std::make_shared<TestExecution>(
      [fn](const macro::ContextPtr&, const mpc::Invocation&) -> cause::Result<macro::Any> {
        fn();
        return {};
      });
}

// Each row arranges a failure, sends the same request and checks two things: the code and message
// in the reply, which comes with a 200 in each case, and the form of the log record, which differs
// between a returned failure and a thrown one.
TEST(HttpProviderTest, FailuresOfTheCallAreOutboundRecords) {
  Served s;
  const std::string urn = "mesh-urn: " + UrnWith("00");
  struct Case {
    std::string name, code, message;
    std::function<void()> arrange;
    // A crash is logged as the stack, then this text; a failure as "Forward %s, %s".
    std::string crash;
  };
  // The rows share one server and change its Eden in place, so their order matters: what one row
  // sets stays until a later row replaces it.
  const Case cases[] = {
      {"no execution", "E0000000500", "Service mesh.sequence.next not exist.",
       [&] { s.eden->Serve(nullptr); }, ""},
      {"infer fails", "E0000000403", "not you",
       [&] { s.eden->FailWith(cause::Errorcf(cause::Unauthorized, "not you")); }, ""},
      {"service fails", "E0000000617", "No service named x",
       [&] {
         // Clears the failure set by the row before. Left in place, it would answer "not you" here
         // and in the rows that follow, before their service is reached.
         s.eden->FailWith({});
         s.eden->Serve(std::make_shared<TestExecution>(
             [](const macro::ContextPtr&, const mpc::Invocation&) -> cause::Result<macro::Any> {
               return {macro::Any(), cause::Errorcf(cause::NoService, "No service named %s", "x")};
             }));
       },
       ""},
      {"service throws", "E0000000500", "boom",
       [&] { s.eden->Serve(Throwing([] { throw std::runtime_error("boom"); })); }, "boom"},
      {"service throws a mesh error", "E0000000403", "thrown",
       [&] { s.eden->Serve(Throwing([] { throw cause::Errorcf(cause::Unauthorized, "thrown"); })); },
       "thrown"},
      {"service throws a code", "E0000000404", cause::NotFound.GetMessage(),
       [&] { s.eden->Serve(Throwing([] { throw cause::NotFound; })); }, "unknown exception"},
  };
  for (const Case& c : cases) {
    c.arrange();
    // Begun after arrange and ended with the row, so the log checked below belongs to this request
    // and a line of an earlier row cannot satisfy it.
    types::Capture capture;
    Answer a =
        Curl({"-H", urn, "-H", "Content-Type: application/json", "-d", "{}", s.Url("/mpc/invoke?q=a,b")});
    EXPECT_EQ(a.status, 200) << c.name;
    nlohmann::json reply = nlohmann::json::parse(a.body);
    EXPECT_EQ(reply["code"], c.code) << c.name;
    EXPECT_EQ(reply["message"], c.message) << c.name;
    const std::string log = capture.Text();
    if (c.crash.empty()) {
      // The request's URI as a log-safe text: the comma that separates log fields escaped.
      EXPECT_TRUE(capture.HoldsAt("ERR", "Forward /mpc/invoke?q=a\\x2cb, " + c.message)) << c.name << log;
      continue;
    }
    // A crash must not also leave the record of an ordinary failure, or one call would be logged
    // twice.
    EXPECT_FALSE(capture.Holds("Forward ")) << c.name << log;
    // The stack (frames of this program), then the exception's text.
    const size_t stack = log.find("http_test(");
    ASSERT_NE(stack, std::string::npos) << c.name << log;
    // The search starts at the stack's position, so the text counts only when it follows the
    // stack; a copy printed earlier is not enough.
    EXPECT_NE(log.find(c.crash, stack), std::string::npos) << c.name << log;
    EXPECT_TRUE(capture.HoldsAt("ERR", c.crash)) << c.name << log;
  }
}

TEST(HttpProviderTest, AnAnswerThatDoesNotEncodeIs500WithoutBody) {
  Registered();
  // The request's content type picks the TOML codec, which is the one replaced. The failure comes
  // while the answer is encoded, so there is no codec left to describe it in a body: the client
  // gets a bare 500 and the reason goes to the log. Locals die in reverse order, so the
  // replacement outlasts the server that uses it.
  macro::Replacement broken = macro::ReplaceForTest<codec::Codec>(std::make_shared<BrokenCodec>("toml"));
  Served s;
  types::Capture capture;
  Answer a = Curl({"-H", "mesh-urn: " + UrnWith("00"), "-H", "Content-Type: application/toml", "-d", "",
                   s.Url("/mpc/invoke")});
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "");
  EXPECT_EQ(a.Header("content-length"), "0");
  EXPECT_TRUE(capture.HoldsAt("ERR", "broken codec")) << capture.Text();
}

TEST(HttpProviderTest, HeadersBecomeAttachmentsAndTheTraceId) {
  Served s;
  // What the service saw, set on the provider's thread and read here once the answer is in.
  std::mutex mu;
  std::map<std::string, std::string> seen, sent;
  std::string trace, urn, target;
  // The service copies what it sees into the test's variables and also answers through the raw
  // writer, so one request covers both directions: headers going in as attachments, and a header
  // set by the service coming out.
  s.eden->Serve(std::make_shared<TestExecution>(
      [&](const macro::ContextPtr& ctx, const mpc::Invocation& invocation) -> cause::Result<macro::Any> {
        std::lock_guard l(mu);
        auto call = mpc::ContextWith(ctx);
        seen = call->GetAttachments();
        trace = call->GetTraceId();
        urn = call->GetUrn();
        // The pointer may be null, in which case sent stays empty and the comparison at the end of
        // the test fails.
        if (auto attachments = invocation.GetAttachments(ctx)) sent = *attachments;
        // The request and the answer's writer, as the call's attributes give them.
        const macro::Any request = call->GetAttribute(ReaderKey);
        const macro::Any writer = call->GetAttribute(WriterKey);
        // Both the typed pointer and the one it holds are tested, so a missing attribute shows as
        // an empty target or a missing X-By header, not as a crash on the server's thread.
        if (const auto* r = request.As<RequestRef>(); r && r->request) target = r->request->target;
        if (const auto* w = writer.As<WriterRef>(); w && w->writer)
          w->writer->Header().set("X-By", "service");
        return {macro::Any::Of(std::string("done")), {}};
      }));
  // The URN as sent has its node in upper case; the call gets the normalised text.
  std::string loud = UrnWith("00");
  const size_t node = loud.find("lx0000000000000");
  ASSERT_NE(node, std::string::npos);
  // The node's text is 15 characters, "lx" and 13 zeros, and is replaced by as many, so the rest
  // of the URN keeps its place and only letter case differs.
  loud.replace(node, 15, "LX0000000000000");
  // "X-Multi;" is how curl sends a header with an empty value, so X-Multi arrives twice, first
  // empty and then "second". X-Env comes both as a header and in the envelope's attachments, to
  // show which one wins.
  Answer a =
      Curl({"-H", "mesh-urn: " + loud, "-H", "mesh-trace-id: 7F00000112345", "-H", "X-Multi;", "-H",
            "X-Multi: second", "-H", "X-Env: header", "-H", "Content-Type: Application/JSON; charset=utf-8",
            "-d", R"({"attachments":{"x-env":"envelope"},"kind":"k","length":1})", s.Url("/mpc/invoke?x=1")});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.Header("content-type"), "application/json");
  EXPECT_EQ(nlohmann::json::parse(a.body)["content"], "done");
  EXPECT_EQ(a.Header("x-by"), "service");
  // The service wrote these on another thread. The answer implies that it has run, and taking the
  // mutex makes its writes visible here.
  std::lock_guard l(mu);
  EXPECT_EQ(target, "/mpc/invoke?x=1");
  EXPECT_EQ(trace, "7F00000112345");
  EXPECT_EQ(seen["mesh-trace-id"], "7F00000112345");
  EXPECT_EQ(seen["x-multi"], "second");  // the first value that is not empty
  EXPECT_EQ(seen["x-env"], "envelope");  // the envelope's attachment over the header
  EXPECT_EQ(seen["content-type"], "Application/JSON; charset=utf-8");
  EXPECT_EQ(seen["mesh-urn"], UrnWith("00"));
  EXPECT_EQ(urn, UrnWith("00"));
  // Compared whole and last. The lookups above use operator[], which would add an empty entry for
  // a missing key, but such a key would already have failed its own check.
  EXPECT_EQ(sent, seen);  // the envelope carries the call's attachments
}

TEST(HttpProviderTest, DebugRunModeLogsTheBoundParameters) {
  Served s;
  // Saved so that the Debug bit can be added to the modes in force and the former set put back;
  // the tests of this process share it.
  const macro::Modes before = macro::GetMode();
  const std::vector<std::string> call = {"-H",
                                         "mesh-urn: " + UrnWith("00"),
                                         "-H",
                                         "Content-Type: application/json",
                                         "-d",
                                         R"({"kind":"dbg-kind","length":2})",
                                         s.Url("/mpc/invoke")};
  {
    // The first capture ends with this block, before the mode changes. The same call is then made
    // twice, so the mode alone explains why the parameters appear in one log and not in the other.
    types::Capture capture;
    Answer a = Curl(call);
    EXPECT_EQ(nlohmann::json::parse(a.body)["content"], "dbg-kind:2");
    EXPECT_FALSE(capture.Holds("dbg-kind"));
  }
  macro::SetMode(before | macro::Debug);
  types::Capture capture;
  Answer a = Curl(call);
  // Put back before the checks: parse throws on a body that is not JSON, and debug mode would then
  // stay on for the tests that follow.
  macro::SetMode(before);
  EXPECT_EQ(nlohmann::json::parse(a.body)["content"], "dbg-kind:2");
  EXPECT_TRUE(capture.HoldsAt("INF", "\"dbg-kind\"")) << capture.Text();
}

TEST(HttpProviderTest, ExpectContinueIsAnsweredBeforeTheBody) {
  Served s;
  // The header is given by hand because curl does not ask for 100 by itself with so small a body.
  // The statuses list the interim answer and then the final one, so their order is checked too.
  Answer a =
      Curl({"-H", "Expect: 100-continue", "-H", "mesh-urn: " + UrnWith("00"), "-H",
            "Content-Type: application/json", "-d", R"({"kind":"c","length":5})", s.Url("/mpc/invoke")});
  EXPECT_EQ(a.statuses, (std::vector<int>{100, 200}));
  EXPECT_EQ(nlohmann::json::parse(a.body)["content"], "c:5");
}

TEST(HttpProviderTest, DiagnosticsOfThisProcess) {
  Served s;
  Answer a = Curl({s.Url("/debug/")});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.Header("content-type"), "text/html; charset=utf-8");
  EXPECT_THAT(a.body, HasSubstr("<a href=\"cmdline\">cmdline</a>"));

  a = Curl({s.Url("/debug/cmdline")});
  EXPECT_EQ(a.status, 200);
  EXPECT_THAT(a.body, HasSubstr("http_test"));
  a = Curl({s.Url("/debug/heap")});
  EXPECT_THAT(a.body, HasSubstr("arena: "));
  a = Curl({s.Url("/debug/threads")});
  EXPECT_THAT(a.body, StartsWith("threads: total "));
  a = Curl({s.Url("/debug/threadcreate")});
  EXPECT_THAT(a.body, StartsWith("threadcreate profile: total "));
  a = Curl({s.Url("/debug/symbol")});
  EXPECT_EQ(a.body, "num_symbols: 1\n");

  // The server runs in this process, so an address found here is valid for its symbol page. malloc
  // serves as a function whose name is known beforehand.
  void* address = dlsym(RTLD_DEFAULT, "malloc");
  ASSERT_NE(address, nullptr);
  // Room enough for a 64-bit pointer: "0x", 16 digits and the terminator make 19.
  char text[32];
  std::snprintf(text, sizeof text, "%p", address);
  // A body makes this a POST, the lookup form of the page, with addresses joined by "+". The
  // address 0x1 and the word "junk" follow the good one to show that entries that resolve to
  // nothing do not spoil its line.
  a = Curl({"--data-binary", std::string(text) + "+0x1+junk", s.Url("/debug/symbol")});
  EXPECT_EQ(a.status, 200);
  EXPECT_THAT(a.body, HasSubstr(std::string(text) + " "));
  EXPECT_THAT(a.body, HasSubstr("malloc"));

  // Profiles that this process cannot make still have routes. They answer 501 in plain text, which
  // tells them from the 404 of an unknown page.
  for (const char* page : {"/debug/trace", "/debug/allocs", "/debug/block", "/debug/mutex"}) {
    a = Curl({s.Url(page)});
    EXPECT_EQ(a.status, 501) << page;
    EXPECT_EQ(a.Header("content-type"), "text/plain; charset=utf-8") << page;
  }
  a = Curl({"-X", "POST", s.Url("/debug/cmdline")});
  EXPECT_EQ(a.status, 405);
  EXPECT_EQ(a.Header("allow"), "GET, OPTIONS");
  // A path of two methods.
  a = Curl({"-X", "OPTIONS", s.Url("/debug/symbol")});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.Header("allow"), "GET, OPTIONS, POST");
  a = Curl({"-X", "PUT", s.Url("/debug/symbol")});
  EXPECT_EQ(a.status, 405);
  EXPECT_EQ(a.Header("allow"), "GET, OPTIONS, POST");
}

// The profile of gperftools' processor profiler: a header of five words (0, 3, 0, the sampling
// period, 0), the samples, and the process's memory map.
TEST(HttpProviderTest, AProcessorProfileIsMadeOneAtATime) {
  Served s;
  // One second above the limit, refused by its own message; the values in the loop below share
  // another, since they are not positive whole numbers at all.
  Answer a = Curl({s.Url("/debug/profile?seconds=61")});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "profile duration exceeds the longest allowed, 60 seconds\n");
  for (const char* seconds : {"-5", "0", "abc", "", "1.5", "+"}) {
    a = Curl({s.Url("/debug/profile?seconds=" + std::string(seconds))});
    EXPECT_EQ(a.status, 400) << seconds;
    EXPECT_EQ(a.body, "profile duration must be a positive whole number of seconds\n") << seconds;
  }
  // Four asked for at once: whichever comes first is made, the others are refused meanwhile.
  std::vector<Answer> answers(4);
  std::vector<std::thread> askers;
  // The vector has its full size before the first thread starts and does not grow afterwards, so
  // each thread writes through a reference that stays valid until it is joined. The three seconds
  // must outlast the start of all four curl processes: a request that came after the first profile
  // was done would get a 200 as well.
  for (auto& answer : answers) {
    askers.emplace_back([&] { answer = Curl({s.Url("/debug/profile?seconds=3")}); });
  }
  for (auto& asker : askers) asker.join();
  std::vector<int> statuses;
  const Answer* made = nullptr;
  for (const auto& answer : answers) {
    statuses.push_back(answer.status);
    if (answer.status == 200) made = &answer;
  }
  // Fatal, because it also proves that made was set: with no 200 among the statuses it would still
  // be null below.
  ASSERT_THAT(statuses, ::testing::UnorderedElementsAre(200, 503, 503, 503));
  EXPECT_EQ(made->Header("content-type"), "application/octet-stream");
  EXPECT_EQ(made->Header("content-disposition"), "attachment; filename=\"profile\"");
  // The five header words take 8 bytes each, 40 in all, and must be there before they are copied.
  ASSERT_GE(made->body.size(), 40u);
  uint64_t words[5];
  // Copied out because the body's characters need not be aligned for 64-bit reads.
  std::memcpy(words, made->body.data(), sizeof words);
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 3u);
  EXPECT_EQ(words[2], 0u);
  EXPECT_GT(words[3], 0u);
  EXPECT_EQ(words[4], 0u);
  // The memory map at the end of the profile lists the loaded binaries, this test program among
  // them.
  EXPECT_THAT(made->body, HasSubstr("http_test"));
  // Once it is done the next is made.
  a = Curl({s.Url("/debug/profile?seconds=1")});
  // The refusal lasts only as long as a profile is being made; a busy mark that was not cleared
  // would give 503 here.
  EXPECT_EQ(a.status, 200);
}

TEST(HttpProviderTest, WithoutStoragePlugInUploadAndDownloadAnswer500) {
  Served s;
  Answer a = Curl({s.Url("/mpc/urn/abc")});
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "系统不兼容\n");
  EXPECT_EQ(a.Header("content-type"), "text/plain; charset=utf-8");
}

TEST(HttpProviderTest, DownloadAnswersTheStoredRecord) {
  auto store = std::make_shared<MemoryStore>();
  Served s(store);
  Mime mime;
  // The stored headers mix ordinary ones with some that must not go out as stored. Those that
  // describe the connection or the framing are dropped, the false length 999 gives way to the real
  // one, and the value with a line break is dropped because it would start a header of its own.
  // The name in mixed case is there to be put into canonical form.
  mime.header = {
      {"content-type", {"image/png"}},          {"X-Two", {"a", "b"}},     {"Content-Length", {"999"}},
      {"Transfer-Encoding", {"chunked"}},       {"Connection", {"close"}}, {"Proxy-Authenticate", {"x"}},
      {"X-Injected", {"a\r\nSet-Cookie: x=1"}}, {"x-lower-NAME", {"v"}}};
  mime.content = "PNGDATA";
  // The key is the request's path as sent, with "+", "/" and "=" in it, as base64 text has.
  // Decoding "+" to a space or stopping at the inner slash would miss the record.
  store->Put("/mpc/urn/k+e/y=", mime.Encode().value);
  Answer a = Curl({s.Url("/mpc/urn/k+e/y=")});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "PNGDATA");
  EXPECT_EQ(a.Header("content-type"), "image/png");
  // A header with two values goes out as two lines and is not joined into one.
  EXPECT_EQ(a.headers.count("x-two"), 2u);
  // Counted from the content, "PNGDATA", and not taken from the record.
  EXPECT_EQ(a.Header("content-length"), "7");
  EXPECT_FALSE(a.Has("transfer-encoding"));
  EXPECT_FALSE(a.Has("connection"));
  EXPECT_FALSE(a.Has("proxy-authenticate"));
  EXPECT_FALSE(a.Has("x-injected"));
  EXPECT_FALSE(a.Has("set-cookie"));
  // Stored names go out in their canonical form.
  EXPECT_THAT(a.head, HasSubstr("\r\nContent-Type: image/png\r\n"));
  EXPECT_THAT(a.head, HasSubstr("\r\nX-Two: a\r\nX-Two: b\r\n"));
  EXPECT_THAT(a.head, HasSubstr("\r\nX-Lower-Name: v\r\n"));

  // Nothing stored.
  a = Curl({s.Url("/mpc/urn/missing")});
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, "404 page not found\n");
  // A length prefix past the record's end is a broken record.
  store->Put("/mpc/urn/broken", std::string("\x40\0\0\0\0\0\0\0{}", 10));
  a = Curl({s.Url("/mpc/urn/broken")});
  EXPECT_EQ(a.status, 500);
  EXPECT_THAT(a.body, HasSubstr("exceeds"));
  // A failing storage.
  store->FailWith(cause::Errorf("disk on fire"));
  a = Curl({s.Url("/mpc/urn/missing")});
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "disk on fire\n");
}

// A handler plug-in with a small body bound that answers the size of what it got.
class Small final : public Handler {
 public:
  std::shared_ptr<macro::Att> Att() const override {
    auto att = std::make_shared<macro::Att>();
    // The pattern is the path the tests ask for. Through this attribute the provider learns the
    // route of a handler plug-in.
    att->Name = "test.small";
    att->Pattern = "/test/small";
    return att;
  }
  void ServeHTTP(ResponseWriter& w, const Request& r) const override {
    (void)w.Write(std::to_string(r.body->Size()));
  }
  // The most bytes a body may have, then the status and the text of the refusal. 1000 bytes are
  // accepted and 1001 are not; the text goes out with a line feed added.
  BodyBound Bound() const override { return {1000, 500, "too big"}; }
};

// What a client that writes its whole request before it reads an answer gets back: the answer
// (up to the server's close) when the server reads and drops what it does not take; a failure of
// the test when the server resets the connection (it would, closing with bytes unread).
std::string WriteAllThenRead(int port, const std::string& request) {
  // The peer must close the connection once it has answered: the loop below reads until an error,
  // so a connection kept alive would hold the test here.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)});
  boost::system::error_code ec;
  // Returns once the whole request is handed over. A server that stopped reading without closing
  // would leave this call waiting as soon as the sockets' buffers were full.
  boost::asio::write(socket, boost::asio::buffer(request), ec);
  EXPECT_FALSE(ec) << "write: " << ec.message();
  std::string text;
  char buf[4096];
  while (!ec) text.append(buf, socket.read_some(boost::asio::buffer(buf), ec));
  // An orderly close gives eof, a reset gives another error. A failed write skips the loop and
  // fails here too.
  EXPECT_EQ(ec, boost::asio::error::eof) << "read: " << ec.message();
  return text;
}

TEST(HttpProviderTest, BodiesOverTheRoutesBoundAreRefused) {
  auto small = std::make_shared<Small>();
  // In place before the server is made, so that the route exists from its start.
  macro::Replacement r = macro::ReplaceForTest<Handler>(small);
  Served s;
  // Exactly at the bound and one byte past it, so a comparison that is off by one fails on one of
  // the two.
  TempFile fits(std::string(1000, 'a'));
  TempFile over(std::string(1001, 'a'));
  Answer a = Curl({"--data-binary", "@" + fits.path, s.Url("/test/small")});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "1000");
  // The same body is refused in three ways of sending it: with its length announced, in chunks
  // whose sum is known only as they arrive, and with the client asking first.
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{}, {"-H", "Transfer-Encoding: chunked"}, {"-H", "Expect: 100-continue"}}) {
    std::vector<std::string> args = extra;
    args.insert(args.end(), {"--data-binary", "@" + over.path, s.Url("/test/small")});
    a = Curl(args);
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.body, "too big\n");
    // The rest of the refused body may not have been read as a request, so the connection cannot
    // carry another one.
    EXPECT_EQ(a.Header("connection"), "close");
  }
  // A chunked body within the bound.
  a = Curl({"-H", "Transfer-Encoding: chunked", "--data-binary", "@" + fits.path, s.Url("/test/small")});
  EXPECT_EQ(a.body, "1000");

  // Large bodies past a bound, sent without waiting for "100 Continue": the client is still sending
  // when the answer comes, and reads it (the server drains the body before it closes). The files
  // are sparse: past the bounds of the upload and of the mesh calls without taking the disk.
  TempFile big(std::string(8 << 20, 'b'));
  TempFile past_default(std::string(kDefaultBodyLimit + 1, 'd'));
  TempFile past_invoke("");
  // Growing an empty file gives it the length without writing the content. One byte past the limit
  // is enough here.
  std::filesystem::resize_file(past_invoke.path, kInvokeBodyLimit + 1);
  TempFile past_upload("", "huge.bin");
  std::filesystem::resize_file(past_upload.path, kUploadLimit + (uint64_t{2} << 20));
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<int> statuses;
    std::string body;
  };
  const std::string kUploadAnswer = std::string(kUploadTooLarge) + "\n";
  // "Expect:" with no value takes curl's own Expect header away, so the body is sent at once. In
  // the last row it is left in, and the expected list holds 500 alone: the upload is refused by
  // its announced length, without a 100 that would invite the client to send it.
  const Case cases[] = {
      {"handler's bound",
       {"-H", "Expect:", "--data-binary", "@" + big.path, s.Url("/test/small")},
       {500},
       "too big\n"},
      {"handler's bound, chunked",
       {"-H", "Expect:", "-H", "Transfer-Encoding: chunked", "--data-binary", "@" + big.path,
        s.Url("/test/small")},
       {500},
       "too big\n"},
      {"default bound",
       {"-H", "Expect:", "--data-binary", "@" + past_default.path, s.Url("/debug/symbol")},
       {413},
       "http: request body too large\n"},
      {"mesh call's bound",
       {"-H", "Expect:", "--data-binary", "@" + past_invoke.path, s.Url("/mpc/invoke")},
       {413},
       "http: request body too large\n"},
      {"upload's bound",
       {"-H", "Expect:", "-F", "f=@" + past_upload.path, s.Url("/mpc/w")},
       {500},
       kUploadAnswer},
      {"upload's bound, expecting 100",
       {"-F", "f=@" + past_upload.path, s.Url("/mpc/w")},
       {500},
       kUploadAnswer},
  };
  for (const Case& c : cases) {
    a = Curl(c.args);
    // The whole list is compared, so an interim 100 before a refusal would fail the row.
    EXPECT_EQ(a.statuses, c.statuses) << c.name;
    EXPECT_EQ(a.body, c.body) << c.name;
    EXPECT_EQ(a.Header("connection"), "close") << c.name;
  }
  // A client that sends all of a body far larger than its socket's buffers before it reads.
  const size_t size = 32 << 20;
  // 32 MiB in one blocking write. If the server answered and closed with part of it unread, the
  // reset could destroy the answer before this client came to read it.
  a = ParseAnswer(WriteAllThenRead(s.port, "POST /test/small HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                               std::to_string(size) + "\r\n\r\n" + std::string(size, 'b')));
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "too big\n");
}

// Waits (30 s at most) until the memory of the calls in flight holds bytes.
bool InFlightReaches(uint64_t bytes) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Waits for the exact amount, not for a least one, because the callers wait for memory to be
  // given back, down to zero or to the part still held by others. The steady clock keeps the
  // deadline clear of changes to the system's time.
  while (tool::CallMemory().InFlight() != bytes) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search resumes one character further on, so overlapping matches count: "aa" is found twice
  // in "aaa", at 0 and at 1.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A body holds the memory of the calls in flight by what has arrived of it, and its decoding once
// it is whole: while other calls hold most of the memory, a body half sent holds only its bytes,
// and whole bodies whose decoding has no room are refused (by their length or chunked alike); once
// the others give memory back, the half-sent body and the next ones are served. One episode, one
// line when it starts and one when it ends.
TEST(HttpProviderTest, BodiesPastTheMemoryOfTheCallsInFlightAreRefusedUntilItIsFree) {
  types::Capture capture;
  Served s;
  tool::MemoryBudget& budget = tool::CallMemory();
  // The budget belongs to the process, so memory still held by an earlier test would shift each
  // amount below.
  ASSERT_TRUE(InFlightReaches(0));
  const std::string urn = "mesh-urn: " + UrnWith("00");
  const std::string body = R"({"kind":")" + std::string(600 << 10, 'x') + R"(","length":3})";
  // The charge for decoding is the body's size times the codec's factor. The body has 614,422
  // bytes: 600 KiB of "x" and 22 for the JSON around them.
  const uint64_t one = body.size() * codec::ReadFootprint("json");
  // All of the memory but room for half a body's decoding is held by other calls.
  tool::MemoryBudget::Charge others = budget.Open();
  // Leaves one / 2 free: too little for the decoding of a whole body, which needs one, yet room
  // for a body that has only half arrived.
  ASSERT_TRUE(others.Add(budget.Limit() - one / 2));

  // The first body: its header and half of it, which is all it holds.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket first(io);
  first.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(s.port)});
  const std::string head =
      "POST /mpc/invoke HTTP/1.1\r\nHost: x\r\n" + urn +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  boost::asio::write(first, boost::asio::buffer(head + body.substr(0, body.size() / 2)));
  // What arrived, and the rooms that hold it: far less than its decoding.
  const uint64_t half = head.size() + body.size() / 2;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The server reads on its own thread, so the bytes are counted some time after they were
  // written. The header counts as well, which is why half includes it.
  while (budget.InFlight() < others.Bytes() + half && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GE(budget.InFlight(), others.Bytes() + half);
  // 256 KiB of allowance for buffers larger than what they hold. A charge for the decoding taken
  // too early would go past it.
  ASSERT_LE(budget.InFlight(), others.Bytes() + half + (256 << 10));

  TempFile file(body);
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{}, std::vector<std::string>{"-H", "Transfer-Encoding: chunked"}}) {
    std::vector<std::string> args = extra;
    args.insert(args.end(), {"-H", urn, "-H", "Content-Type: application/json", "--data-binary",
                             "@" + file.path, s.Url("/mpc/invoke")});
    Answer a = Curl(args);
    // Two requests are refused by this loop, and the closing log line checked at the end counts
    // them. Adding a case here changes that number.
    EXPECT_EQ(a.status, 503) << a.head;
    EXPECT_EQ(a.body, "http: too much memory held by calls in flight\n");
    EXPECT_EQ(a.Header("retry-after"), "1");
    EXPECT_EQ(a.Header("connection"), "close");
  }
  // The refused calls have left nothing behind: the half-sent body is still the one thing held
  // beside the others.
  EXPECT_LE(budget.InFlight(), others.Bytes() + half + (256 << 10));

  // The others give back room for a decoding; the first body ends and is answered, then another.
  others.Return(one);
  boost::asio::write(first, boost::asio::buffer(body.substr(body.size() / 2)));
  std::string answer;
  char buf[4096];
  boost::system::error_code ec;
  // Stops at the end of the reply's content, "x:3", because the connection is kept alive and no
  // eof would come.
  while (!ec && answer.find("x:3") == std::string::npos)
    answer.append(buf, first.read_some(boost::asio::buffer(buf), ec));
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 OK")) << answer.substr(0, 200);
  // The answer can be read before the call's memory is given back, so the next request waits for
  // that.
  ASSERT_TRUE(InFlightReaches(others.Bytes()));
  Answer a = Curl({"-H", urn, "-H", "Content-Type: application/json", "--data-binary", "@" + file.path,
                   s.Url("/mpc/invoke")});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(nlohmann::json::parse(a.body)["content"], std::string(600 << 10, 'x') + ":3");

  others.Release();
  first.close();
  // The episode ends when nothing is held any more, and its closing line is written then. Reading
  // the log earlier could miss it.
  ASSERT_TRUE(InFlightReaches(0));
  const std::string& log = capture.Text();
  EXPECT_EQ(Count(log, "Memory of the calls in flight at "), 1u) << log;
  EXPECT_EQ(Count(log, "Memory of the calls in flight back to none: 2 calls were refused"), 1u) << log;
}

TEST(HttpProviderTest, HeadersAreReadUpToTheirLimit) {
  Served s;
  // Past Beast's own default of 8 KiB.
  Answer a = Curl({"-H", "X-Big: " + std::string(16 << 10, 'h'), s.Url("/stats")});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "E0000000000");
  // Well past the limit (curl sends no more than 1 MiB at all).
  a = ParseAnswer(WriteAllThenRead(
      s.port, "GET /stats HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(8 * kHeaderLimit, 'h') + "\r\n\r\n"));
  EXPECT_EQ(a.status, 431);
  EXPECT_EQ(a.body, "431 Request Header Fields Too Large");
}

TEST(HttpProviderTest, CloseEndsServingAndDropsKeptConnections) {
  types::Capture capture;
  // Held by a pointer so that the test can end the server in the middle and look at the connection
  // afterwards.
  auto served = std::make_unique<Served>();
  const int port = served->port;
  // The server was asked for port 0, which lets the system choose. This is the port it got, while
  // the log lines below show the address as asked.
  ASSERT_GT(port, 0);
  // A kept-alive connection that stays open.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)});
  const std::string request = "GET /stats HTTP/1.1\r\nHost: x\r\n\r\n";
  boost::asio::write(socket, boost::asio::buffer(request));
  char buf[512];
  // The connection now has had one answer and is idle, in the state that Close has to end. One
  // read may give part of the answer, so only its beginning is checked.
  size_t n = socket.read_some(boost::asio::buffer(buf));
  EXPECT_THAT(std::string(buf, n), StartsWith("HTTP/1.1 200 OK"));
  served.reset();  // Close and the end of Start
  boost::system::error_code ec;
  // An error means the server's end is gone. Were the connection left open, this read would wait
  // without end.
  n = socket.read_some(boost::asio::buffer(buf), ec);
  EXPECT_TRUE(ec) << std::string(buf, n);
  EXPECT_THAT(capture.Text(), HasSubstr("Listening and serving HTTP 1.x on 127.0.0.1:0"));
  EXPECT_THAT(capture.Text(), HasSubstr("Http broker up with 127.0.0.1:0 fail, http: Server closed"));
}

TEST(HttpProviderTest, ForbiddenAnswers403) {
  Registered();
  BufferedResponse w;
  // Called directly with a buffered response, so neither a server nor a route takes part.
  Forbidden(w, Request(), {});
  EXPECT_EQ(w.Status(), 403);
  EXPECT_EQ(w.Body(), "Forbidden");
}

TEST(HttpRuntimeAwareTest, InitFailsNamingWhatIsMissing) {
  Registered();
  struct Case {
    std::string name;
    std::function<macro::Replacement()> remove;
    std::string err;
  };
  // Gives a function that makes the replacement when the loop calls it, not while the table is
  // built, so one thing at a time is missing. The name is captured by value because the parameter
  // is gone by then. The Stranger holds the name but is not a codec, so looking for one under that
  // name finds none.
  const auto codec = [](const std::string& name) {
    return
        [name] { return macro::Load<codec::Codec>().ReplaceForTest(name, std::make_shared<Stranger>(name)); };
  };
  const Case cases[] = {
      {"json", codec("json"), "No Codec provider named json exist "},
      {"xml", codec("xml"), "No Codec provider named xml exist "},
      {"yaml", codec("yaml"), "No Codec provider named yaml exist "},
      {"toml", codec("toml"), "No Codec provider named toml exist "},
      {"eden",
       [] {
         return macro::Load<mpc::Eden>().ReplaceForTest("mesh-spi", std::make_shared<Stranger>("mesh-spi"));
       },
       "No Eden provider named mesh-spi exist "},
  };
  for (const Case& c : cases) {
    // A serving Eden comes first, so that the missing codec is the only fault; the last row then
    // covers it with a Stranger. Reverse destruction takes the row's replacement away before the
    // Eden's.
    macro::Replacement eden = macro::ReplaceForTest<mpc::Eden>("mesh-spi", ServingEden());
    macro::Replacement removed = c.remove();
    EXPECT_THAT(RuntimeAware().Init().Text(), StartsWith(c.err)) << c.name;
  }
  macro::Replacement eden = macro::ReplaceForTest<mpc::Eden>("mesh-spi", ServingEden());
  // With nothing removed Init succeeds, which shows that the failures above come from the
  // removals.
  EXPECT_FALSE(RuntimeAware().Init());
}

TEST(HttpProviderTest, CloseBeforeStartAndATakenPort) {
  Registered();
  types::Capture capture;
  HttpProvider early;
  EXPECT_FALSE(early.Close());
  // Close came first, so Start returns without an error. If it went on to serve, this call would
  // not come back and the test would hang.
  EXPECT_FALSE(early.Start(macro::PlainContext::Background(), "127.0.0.1:0", nullptr));
  Served s;
  HttpProvider second;
  const std::string address = "127.0.0.1:" + std::to_string(s.port);
  // The port is held by s. The failure to listen goes to the log and not to the caller, as the
  // returned value shows.
  EXPECT_FALSE(second.Start(macro::PlainContext::Background(), address, nullptr));
  EXPECT_THAT(capture.Text(), HasSubstr("Http broker up with " + address + " fail, listen tcp " + address));
}

}  // namespace
}  // namespace mesh::http::testing

namespace mesh::http::testing {
namespace {

// The parameters of Sequence.Next (kind, length) in the codec given.
std::string NextParameters(const std::string& codec_name, const std::string& kind, int64_t length) {
  std::shared_ptr<macro::Parameters> parameters = grpc::testing::NextMethod()->GetIntype();
  // The arguments go by position, kind and then length. Encoding them with the codec under test
  // gives each format its own field names and layout, without a body written by hand for each.
  parameters->SetArguments(nullptr, {macro::Any::Of(kind), macro::Any::Of(length)});
  auto codec = macro::Load<codec::Codec>().GetAs<codec::Codec>(codec_name);
  cause::Result<std::string> text = codec->EncodeString(parameters->Value());
  EXPECT_FALSE(text.err) << text.err.Text();
  return text.value;
}

TEST(HttpProviderTest, CallsBindAndAnswerInTheRequestsFormat) {
  Served s;
  const std::string urn = "mesh-urn: " + UrnWith("00");
  struct Case {
    std::string content_type, codec, answer_type;
  };
  // The content type is matched without regard to case or parameters, and the answer carries the
  // format's own name: "Text/XML" is answered as application/xml.
  const Case cases[] = {
      {"application/xml; charset=utf-8", "xml", "application/xml"},
      {"Text/XML", "xml", "application/xml"},
      {"application/x-yaml", "yaml", "application/x-yaml"},
      {"application/toml", "toml", "application/toml"},
      {"Application/JSON", "json", "application/json"},
  };
  for (const Case& c : cases) {
    // The kind carries the codec's name, so the XML row must answer "x-xml:7", and a body taken
    // from another row would show.
    const std::string body = NextParameters(c.codec, "x-" + c.codec, 7);
    Answer a = Curl(
        {"-H", urn, "-H", "Content-Type: " + c.content_type, "--data-binary", body, s.Url("/mpc/invoke")});
    EXPECT_EQ(a.status, 200) << c.content_type;
    EXPECT_EQ(a.Header("content-type"), c.answer_type) << c.content_type;
    EXPECT_THAT(a.body, HasSubstr("x-" + c.codec + ":7")) << c.content_type << "\n" << a.body;
    EXPECT_THAT(a.body, HasSubstr("E0000000000")) << c.content_type;
  }
  // A body that does not bind is the call's failure, with the binding's text.
  struct Bad {
    std::string path, content_type, body, message;
  };
  // The forms have no answer format of their own, so their failures come back as JSON, while the
  // XML one is reported in XML.
  const Bad bad[] = {
      {"/", "application/xml", "<unclosed", "XML syntax error at offset 8: Error parsing start element tag"},
      {"/", "multipart/form-data; boundary=zz", "--zz\r\nbroken", "multipart: unexpected EOF"},
      {"/mpc/invoke", "multipart/form-data; boundary=zz", "--zz\r\nbroken", "multipart: unexpected EOF"},
  };
  for (const Bad& c : bad) {
    Answer a =
        Curl({"-H", urn, "-H", "Content-Type: " + c.content_type, "--data-binary", c.body, s.Url(c.path)});
    EXPECT_EQ(a.status, 200) << c.path << " " << c.content_type;
    // This reply is not JSON and would make parse throw, so it is checked as text and the rest is
    // skipped.
    if (c.content_type == "application/xml") {
      EXPECT_EQ(a.Header("content-type"), "application/xml");
      EXPECT_THAT(a.body, HasSubstr("<code>E0000000500</code><message>" + c.message + "</message>"));
      continue;
    }
    EXPECT_EQ(a.Header("content-type"), "application/json") << c.path;
    nlohmann::json reply = nlohmann::json::parse(a.body);
    EXPECT_EQ(reply["code"], "E0000000500") << c.path;
    EXPECT_EQ(reply["message"], c.message) << c.path;
  }
  // GET binds the query, whatever the content type says.
  Answer a = Curl({"-H", urn, "-H", "Content-Type: application/json", s.Url("/mpc/invoke?Kind=q&Length=9")});
  // The request names JSON but has no body. The values come from Kind and Length in the query,
  // which match the parameters kind and length although the case differs.
  EXPECT_EQ(nlohmann::json::parse(a.body)["content"], "q:9");
}

TEST(HttpProviderTest, MessagePackCallMadeByPython) {
  Served s;
  // The bytes are made by another implementation, so the test does not merely show that the codec
  // reads what it wrote itself.
  Ran packed = testing::Run(
      {"/usr/bin/python3", "-c",
       "import msgpack, sys; sys.stdout.buffer.write(msgpack.packb({'kind': 'mp', 'length': 12}))"});
  ASSERT_EQ(packed.status, 0) << "python3-msgpack missing (make deps)";
  // "@-" makes curl take the body from its standard input, which is given the packed bytes; as an
  // argument they would end at a zero byte.
  Answer a = Curl({"-H", "mesh-urn: " + UrnWith("00"), "-H", "Content-Type: application/msgpack",
                   "--data-binary", "@-", s.Url("/mpc/invoke")},
                  packed.out);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.Header("content-type"), "application/json");
  EXPECT_EQ(nlohmann::json::parse(a.body)["content"], "mp:12");
}

TEST(HttpProviderTest, UploadStoresTheFileAndDownloadGivesItBack) {
  auto store = std::make_shared<MemoryStore>();
  Served s(store);
  TempFile file("hello, file", "note.txt");
  Answer up = Curl({"-F", "f=@" + file.path + ";type=text/plain", s.Url("/mpc/w")});
  EXPECT_EQ(up.status, 200);
  EXPECT_EQ(up.Header("content-type"), "application/json");
  // Fatal, because the key is cut off after these 9 characters, and substr throws when the body is
  // shorter than that.
  ASSERT_THAT(up.body, StartsWith("/mpc/urn/"));
  // The key names the upload URN of this node and a fresh identifier.
  cause::Result<std::string> name = crypt::Base64().InformPlain(up.body.substr(9));
  ASSERT_FALSE(name.err);
  EXPECT_THAT(name.value, HasSubstr("w.mime.mesh"));

  // The upload's answer is itself the path of the download, so it is used as it came.
  Answer down = Curl({s.Url(up.body)});
  EXPECT_EQ(down.status, 200);
  EXPECT_EQ(down.body, "hello, file");
  EXPECT_EQ(down.Header("content-type"), "text/plain");
  EXPECT_EQ(down.Header("content-disposition"), "inline; filename=\"note.txt\"");

  // The same file again: another key.
  Answer again = Curl({"-F", "f=@" + file.path, s.Url("/mpc/w")});
  EXPECT_EQ(again.status, 200);
  EXPECT_NE(again.body, up.body);
  // Two records: the second upload did not overwrite the first.
  EXPECT_EQ(store->Count(), 2u);

  // An empty file keeps its headers.
  TempFile empty("", "empty.bin");
  up = Curl({"-F", "f=@" + empty.path, s.Url("/mpc/w")});
  ASSERT_EQ(up.status, 200);
  down = Curl({s.Url(up.body)});
  EXPECT_EQ(down.status, 200);
  EXPECT_EQ(down.body, "");
  EXPECT_EQ(down.Header("content-disposition"), "inline; filename=\"empty.bin\"");

  // HEAD of a download: its headers, no body.
  Answer head = Curl({"-I", s.Url(up.body)});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("content-length"), "0");
  EXPECT_EQ(head.Header("content-disposition"), "inline; filename=\"empty.bin\"");
  head = Curl({"-I", s.Url(Curl({"-F", "f=@" + file.path + ";type=text/plain", s.Url("/mpc/w")}).body)});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("content-length"), "11");
  EXPECT_EQ(head.Header("content-type"), "text/plain");
  EXPECT_EQ(head.body, "");

  // A file name that would break the header (curl percent-escapes quotes: the form is made here).
  up = Curl({"-H", "Content-Type: multipart/form-data; boundary=zz", "--data-binary",
             "--zz\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\\\"b\\\\c.txt\"\r\n\r\n"
             "x\r\n--zz--\r\n",
             s.Url("/mpc/w")});
  ASSERT_EQ(up.status, 200) << up.body;
  down = Curl({s.Url(up.body)});
  EXPECT_EQ(down.body, "x");
  EXPECT_EQ(down.Header("content-disposition"), "inline; filename=\"a\\\"b\\\\c.txt\"");

  // Expect: 100-continue on the upload.
  up = Curl({"-H", "Expect: 100-continue", "-F", "f=@" + file.path, s.Url("/mpc/w")});
  EXPECT_EQ(up.statuses, (std::vector<int>{100, 200}));
}

TEST(HttpProviderTest, UploadFailures) {
  auto store = std::make_shared<MemoryStore>();
  Served s(store);
  TempFile file("content");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string body;
  };
  // These are faults of the request, so each gives 400. In the third row the field f is present
  // but has no file name, and counts as no file.
  const Case cases[] = {
      {"no form", {"-d", "x=1"}, 400, "request Content-Type isn't multipart/form-data\n"},
      {"no field f", {"-F", "g=@" + file.path}, 400, "http: no such file\n"},
      {"not a file", {"-F", "f=text"}, 400, "http: no such file\n"},
      {"broken form",
       {"-H", "Content-Type: multipart/form-data; boundary=zz", "--data-binary", "--zz\r\nbroken"},
       400,
       "multipart: unexpected EOF\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back(s.Url("/mpc/w"));
    types::Capture capture;
    Answer a = Curl(args);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.Header("content-type"), "text/plain; charset=utf-8") << c.name;
    EXPECT_EQ(a.body, c.body) << c.name;
    // The log has the answer's text without the line feed that ends the body, so the last
    // character is cut off.
    EXPECT_TRUE(capture.HoldsAt("WRN", c.body.substr(0, c.body.size() - 1))) << c.name;
  }
  // Set after the loop because it stays in force. A good form with a failing storage is the
  // server's fault and gives 500.
  store->FailWith(cause::Errorf("disk on fire"));
  Answer a = Curl({"-F", "f=@" + file.path, s.Url("/mpc/w")});
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "disk on fire\n");
}

// Without a node environment an upload would name no node: it answers 500 and stores nothing.
TEST(HttpProviderTest, UploadWithoutNodeEnvironmentStoresNothing) {
  auto store = std::make_shared<MemoryStore>();
  Served s(store);
  system::SetEnvironForTest(nullptr);  // read again, and nothing bound can give one
  TempFile file("content");
  types::Capture capture;
  Answer a = Curl({"-F", "f=@" + file.path, s.Url("/mpc/w")});
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, std::string(kNoEnviron) + "\n");
  // Nothing is left under a key that names no node: the environment is needed before the record is
  // put.
  EXPECT_EQ(store->Count(), 0u);
  EXPECT_TRUE(capture.HoldsAt("WRN", std::string(kNoEnviron)));
}

TEST(HttpProviderTest, WithoutStoragePlugInUploadAnswers500) {
  // No store is passed, so the upload meets the same missing plug-in as the download does, and
  // answers with the same text.
  Served s;
  TempFile file("content");
  Answer a = Curl({"-F", "f=@" + file.path, s.Url("/mpc/w")});
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "系统不兼容\n");
}

}  // namespace
}  // namespace mesh::http::testing
