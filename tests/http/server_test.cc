// The server against hostile clients on raw sockets: fields past what Beast can hold, framings
// that could hide a request in a body, bodies and answers that stall, and bodies that would fill
// the disk. After each, the server still answers another client.
#include "mesh/http/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../types/capture.h"
#include "mesh/http/request.h"
#include "mesh/macro/plain_context.h"
#include "mesh/tool/memory.h"

namespace mesh::http {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr size_t kBigAnswer = 32 << 20;

std::shared_ptr<Router> TestRouter() {
  auto router = std::make_shared<Router>();
  BodyBound wide{64 * kMiB};
  EXPECT_FALSE(router->Any(
      "/echo",
      [](ResponseWriter& w, const Request& r, const Params&) {
        (void)w.Write(std::to_string(r.body->Size()));
      },
      wide));
  // The body's length and a digest of its bytes in their order.
  EXPECT_FALSE(router->Any(
      "/digest",
      [](ResponseWriter& w, const Request& r, const Params&) {
        auto [bytes, err] = r.body->ReadAll(UINT64_MAX);
        uint64_t digest = 14695981039346656037u;
        for (unsigned char c : bytes) digest = (digest ^ c) * 1099511628211u;
        (void)w.Write(err ? err.Text() : std::to_string(bytes.size()) + " " + std::to_string(digest));
      },
      wide));
  EXPECT_FALSE(router->Add("GET", "/fast",
                           [](ResponseWriter& w, const Request&, const Params&) { (void)w.Write("f"); }));
  // A short answer streamed from a source rather than kept whole.
  EXPECT_FALSE(router->Add("GET", "/stream", [](ResponseWriter& w, const Request&, const Params&) {
    struct Once final : BodySource {
      cause::Result<size_t> Read(char* out, size_t n) override {
        const size_t put = std::min(n, left.size());
        std::copy_n(left.data(), put, out);
        left.remove_prefix(put);
        return {put, {}};
      }
      std::string_view left = "streamed";
    };
    w.Stream(std::make_shared<Once>(), 8);
  }));
  EXPECT_FALSE(router->Add("GET", "/big", [](ResponseWriter& w, const Request&, const Params&) {
    (void)w.Write(std::string(kBigAnswer, 'a'));
  }));
  return router;
}

struct Serving {
  explicit Serving(ServerOptions options = ServerOptionsFromSettings())
      : server(TestRouter(), macro::PlainContext::Background(), options) {
    EXPECT_FALSE(server.Listen("127.0.0.1:0"));
    thread = std::thread([this] { (void)server.Serve(); });
  }
  ~Serving() {
    (void)server.Close();
    thread.join();
  }
  Server server;
  std::thread thread;
};

// A client on a plain socket; every wait is bounded by a generous safety time.
class Raw {
 public:
  // from: the loopback address to connect from (another peer), host order.
  explicit Raw(int port, int receive_buffer = 0, uint32_t from = INADDR_LOOPBACK) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    timeval safety{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &safety, sizeof safety);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &safety, sizeof safety);
    if (from != INADDR_LOOPBACK) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_addr.s_addr = htonl(from);
      EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~Raw() { ::close(fd_); }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  // Sends all of bytes; false when the server stopped taking them.
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Reads until the server ends the connection; closed says whether it did (rather than the
  // safety time running out).
  std::string ReadToEnd() {
    std::string text;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        text.append(buf, static_cast<size_t>(n));
        continue;
      }
      closed = n == 0 || errno == ECONNRESET;
      return text;
    }
  }
  // Reads one answer: its head and the body that its Content-Length gives; what the server sent
  // before it ended the connection when that came first.
  std::string ReadAnswer() {
    char buf[65536];
    for (;;) {
      const size_t head = pending_.find("\r\n\r\n");
      if (head != std::string::npos) {
        std::string lower = pending_.substr(0, head);
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const size_t at = lower.find("\r\ncontent-length: ");
        const size_t length =
            at == std::string::npos ? 0 : std::strtoul(lower.c_str() + at + 18, nullptr, 10);
        if (pending_.size() >= head + 4 + length) {
          std::string answer = pending_.substr(0, head + 4 + length);
          pending_.erase(0, answer.size());
          return answer;
        }
      }
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return std::exchange(pending_, std::string());
      pending_.append(buf, static_cast<size_t>(n));
    }
  }
  // Reads until text ends with end (or the server ends the connection, or the safety time).
  std::string ReadUntil(std::string_view end) {
    std::string text;
    char c;
    while (!text.ends_with(end) && ::recv(fd_, &c, 1, 0) == 1) text.push_back(c);
    return text;
  }
  // Sends a byte every pause until the server answers or ends the connection (30 s at most);
  // the bytes sent.
  size_t Trickle(std::chrono::milliseconds pause) {
    size_t sent = 0;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(pause.count())) != 0) break;
      if (::send(fd_, "b", 1, MSG_NOSIGNAL) != 1) break;
      ++sent;
    }
    return sent;
  }
  // Whether the server has sent something (or ended the connection), now.
  bool Readable() {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }
  // Waits, without reading, for the server to reset the connection.
  bool WaitReset() {
    pollfd p{fd_, 0, 0};
    return ::poll(&p, 1, 60'000) == 1 && (p.revents & (POLLERR | POLLHUP));
  }
  bool closed = false;

 private:
  int fd_ = -1;
  std::string pending_;  // read past the last answer
};

// The value of the answer's Connection field in lower case; empty without one.
std::string ConnectionOf(const std::string& answer) {
  std::string lower = answer.substr(0, answer.find("\r\n\r\n") + 2);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const size_t at = lower.find("\r\nconnection: ");
  if (at == std::string::npos) return {};
  const size_t from = at + 14;
  return lower.substr(from, lower.find("\r\n", from) - from);
}

// The status of every answer in text.
std::vector<int> Statuses(const std::string& text) {
  std::vector<int> out;
  for (size_t at = text.find("HTTP/1.1 "); at != std::string::npos; at = text.find("HTTP/1.1 ", at + 1))
    out.push_back(std::atoi(text.c_str() + at + 9));
  return out;
}

// The server answers another client.
void ExpectServing(int port) {
  Raw other(port);
  ASSERT_TRUE(other.Send("GET /fast HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  const std::string text = other.ReadToEnd();
  EXPECT_THAT(Statuses(text), ElementsAre(200));
  EXPECT_THAT(text, ::testing::EndsWith("\r\n\r\nf"));
}

struct Case {
  std::string name;
  std::string request;
  std::vector<int> statuses;
};

// Waits up to 30 s until what the temporary files hold satisfies ok; whether it does.
template <class Ok>
bool SpilledUntil(Ok ok) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!ok(SpilledBytes()) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  return ok(SpilledBytes());
}

// Waits until the temporary files hold no more than bytes (they go once the last handle of their
// body has, which may be just after its answer).
bool SpilledFallTo(uint64_t bytes) {
  return SpilledUntil([bytes](uint64_t held) { return held <= bytes; });
}

// Waits until the body files hold at least bytes.
bool SpilledReach(uint64_t bytes) {
  return SpilledUntil([bytes](uint64_t held) { return held >= bytes; });
}

// One chunk of a chunked body: size bytes of 'c'.
std::string Chunk(uint64_t size) {
  char head[32];
  std::snprintf(head, sizeof head, "%llx\r\n", static_cast<unsigned long long>(size));
  return head + std::string(size, 'c') + "\r\n";
}

// Sends each case's request on a connection of its own, expects its answers and the close, and
// then an answer to another client.
void ExpectAnswers(int port, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    Raw client(port);
    client.Send(c.request);
    const std::string text = client.ReadToEnd();
    EXPECT_EQ(Statuses(text), c.statuses) << c.name << ": " << text.substr(0, 200);
    EXPECT_TRUE(client.closed) << c.name;
    ExpectServing(port);
  }
}

// An HTTP/1.0 connection stays only when the answer says "keep-alive": a client that asks for it
// is told so and sends its next request on the same connection; one that does not is told "close"
// and sees the connection end. Both for an answer kept whole and for one streamed from a source.
TEST(HttpServerTest, AnHttp10ConnectionStaysOnlyWhenTheAnswerSaysKeepAlive) {
  Serving s;
  const int port = s.server.Port();
  struct Row {
    const char* path;
    const char* asked;  // the request's Connection field; null for none
    const char* body;
  };
  for (const Row& r : std::vector<Row>{{"/fast", "keep-alive", "f"},
                                       {"/fast", "Keep-Alive", "f"},
                                       {"/stream", "keep-alive", "streamed"},
                                       {"/fast", nullptr, "f"},
                                       {"/stream", nullptr, "streamed"},
                                       {"/fast", "close", "f"}}) {
    const bool keep = r.asked != nullptr && std::string_view(r.asked) != "close";
    SCOPED_TRACE(std::string(r.path) + " " + (r.asked ? r.asked : "without Connection"));
    Raw client(port);
    std::string request = std::string("GET ") + r.path + " HTTP/1.0\r\n";
    if (r.asked) request += std::string("Connection: ") + r.asked + "\r\n";
    ASSERT_TRUE(client.Send(request + "\r\n"));
    const std::string answer = client.ReadAnswer();
    EXPECT_THAT(Statuses(answer), ElementsAre(200)) << answer;
    EXPECT_TRUE(answer.ends_with(std::string("\r\n\r\n") + r.body)) << answer;
    EXPECT_EQ(ConnectionOf(answer), keep ? "keep-alive" : "close") << answer;
    if (keep) {
      // The same connection takes the next request; without keep-alive that one ends it.
      ASSERT_TRUE(client.Send("GET /fast HTTP/1.0\r\n\r\n"));
      const std::string next = client.ReadToEnd();
      EXPECT_THAT(Statuses(next), ElementsAre(200)) << next;
      EXPECT_EQ(ConnectionOf(next), "close") << next;
    } else {
      EXPECT_EQ(client.ReadToEnd(), "");
    }
    EXPECT_TRUE(client.closed);
  }
}

TEST(HttpServerTest, FieldsPastWhatTheHeaderHoldsAre431) {
  Serving s;
  const int port = s.server.Port();
  const std::string huge_value(kFieldLimit + 1, 'v');
  const std::string huge_name(kFieldLimit + 1, 'N');
  const std::string chunked =
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n";
  std::string many_fields;
  while (many_fields.size() <= kHeaderLimit) many_fields += "X-Many: " + std::string(60000, 'm') + "\r\n";
  ExpectAnswers(
      port,
      {
          {"longest value",
           "GET /fast HTTP/1.1\r\nHost: x\r\nX-Foo: " + std::string(kFieldLimit, 'v') +
               "\r\nConnection: close\r\n\r\n",
           {200}},
          {"value past it", "GET /fast HTTP/1.1\r\nHost: x\r\nX-Foo: " + huge_value + "\r\n\r\n", {431}},
          {"far past it",
           "GET /fast HTTP/1.1\r\nHost: x\r\nX-Foo: " + std::string(200000, 'v') + "\r\n\r\n",
           {431}},
          {"name past it", "GET /fast HTTP/1.1\r\nHost: x\r\n" + huge_name + ": v\r\n\r\n", {431}},
          {"trailer value", chunked + "X-T: " + huge_value + "\r\n\r\n", {431}},
          {"trailer name", chunked + huge_name + ": t\r\n\r\n", {431}},
          {"header past 1 MiB", "GET /fast HTTP/1.1\r\nHost: x\r\n" + many_fields + "\r\n", {431}},
      });
}

TEST(HttpServerTest, FramingThatCouldHideARequestIs400) {
  types::Capture capture;
  Serving s;
  const int port = s.server.Port();
  // The body of each is a request of its own: read as one, it would be answered too.
  const std::string hidden = "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n";
  const auto with = [&](const std::string& fields) {
    return "POST /echo HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n" + hidden;
  };
  ExpectAnswers(
      port,
      {
          {"unknown coding", with("Transfer-Encoding: xchunked\r\n"), {400}},
          {"gzip alone", with("Transfer-Encoding: gzip\r\n"), {400}},
          {"identity last", with("Transfer-Encoding: chunked, identity\r\n"), {400}},
          {"chunked twice", with("Transfer-Encoding: chunked, chunked\r\n"), {400}},
          {"empty coding", with("Transfer-Encoding: \r\n"), {400}},
          {"not chunked, with a length", with("Transfer-Encoding: xchunked\r\nContent-Length: 0\r\n"), {400}},
          {"HTTP/1.0", "POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + hidden, {400}},
          {"length and chunked", with("Content-Length: 3\r\nTransfer-Encoding: chunked\r\n"), {400}},
          {"two lengths", with("Content-Length: 3\r\nContent-Length: 4\r\n"), {400}},
          {"a coding not taken", with("Transfer-Encoding: gzip, chunked\r\n"), {501}},
      });
  // Chunk sizes that do not parse.
  std::vector<Case> chunks;
  for (const std::string size : {"zz", "-1", "0x3", "fffffffffffffffffffff", "3 3", ""}) {
    chunks.push_back({"chunk size \"" + size + "\"",
                      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + size +
                          "\r\nabc\r\n0\r\n\r\n",
                      {400}});
  }
  chunks.push_back(
      {"chunk without its line end",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcd\r\n0\r\n\r\n",
       {400}});
  ExpectAnswers(port, chunks);
  // The well-formed chunked request is served, and the connection stays for the next one.
  Raw kept(port);
  kept.Send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
      "chunked\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n0\r\n\r\n" +
      std::string("GET /fast HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  const std::string text = kept.ReadToEnd();
  EXPECT_THAT(Statuses(text), ElementsAre(200, 200));
  EXPECT_THAT(text, HasSubstr("\r\n\r\n5HTTP/1.1 200"));
  // Told once for the refusals that followed one another.
  EXPECT_EQ(capture.CountAt("WRN", "refused (400 Bad Request): its Transfer-Encoding; more are not told"), 1)
      << capture.Text();
  EXPECT_EQ(capture.CountAt("WRN", " refused ("), 1) << capture.Text();
}

TEST(HttpServerTest, BodiesAndAnswersThatStallEndTheirConnection) {
  ASSERT_EQ(::setenv("MESH_HTTP_BODY_TIMEOUT", "2", 1), 0);
  ServerOptions options = ServerOptionsFromSettings();
  ::unsetenv("MESH_HTTP_BODY_TIMEOUT");
  ASSERT_EQ(options.body_timeout, 2s);
  types::Capture capture;
  {
    Serving s(options);
    const int port = s.server.Port();
    // Part of a body, then nothing: 408, and the connection ends.
    const std::vector<Case> stalled = {
        {"length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789", {408}},
        {"chunked", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc", {408}},
        {"after 100 Continue",
         "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\nExpect: 100-continue\r\n\r\n",
         {100, 408}},
    };
    ExpectAnswers(port, stalled);
    // A body that keeps moving, if slowly, is read whole however long it takes.
    Raw trickle(port);
    trickle.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 12\r\nConnection: close\r\n\r\n");
    for (int i = 0; i < 12; ++i) {
      std::this_thread::sleep_for(300ms);
      trickle.Send("b");
    }
    EXPECT_THAT(trickle.ReadToEnd(), ::testing::EndsWith("\r\n\r\n12"));
    // A client that asks for a large answer and never reads it.
    Raw deaf(port, 4096);
    deaf.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(deaf.WaitReset());
    ExpectServing(port);
  }
  // Told once for the time-outs that followed one another.
  EXPECT_EQ(capture.CountAt("WRN", "moved no byte for 2s: connection closed"), 1) << capture.Text();
}

TEST(HttpServerTest, BodiesOfEveryLengthArriveWholeAndInOrder) {
  Serving s;
  // Lengths about the piece a body is read in, what a body keeps in memory and the larger piece
  // of a longer one; each body is followed by the next request in the same bytes.
  const uint64_t lengths[] = {1,           65535, 65536, 65537, kMiB - 1, kMiB, kMiB + 1, 2 * kMiB + 65537,
                              5 * kMiB + 3};
  for (uint64_t length : lengths) {
    std::string body;
    uint64_t digest = 14695981039346656037u;
    for (uint64_t i = 0; i < length; ++i) {
      body.push_back(static_cast<char>('a' + (i * 7 + i / 4099) % 26));
      digest = (digest ^ static_cast<unsigned char>(body.back())) * 1099511628211u;
    }
    Raw client(s.server.Port());
    ASSERT_TRUE(client.Send("POST /digest HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) +
                            "\r\n\r\n" + body +
                            "GET /fast HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    const std::string text = client.ReadToEnd();
    EXPECT_THAT(Statuses(text), ElementsAre(200, 200)) << length;
    EXPECT_THAT(text,
                HasSubstr("\r\n\r\n" + std::to_string(length) + " " + std::to_string(digest) + "HTTP/1.1"))
        << length;
    EXPECT_THAT(text, ::testing::EndsWith("\r\n\r\nf")) << length;
  }
}

TEST(HttpServerTest, TemporaryFilesOfBodiesShareOneBudget) {
  ASSERT_EQ(::setenv("MESH_HTTP_SPILL_BUDGET", "4", 1), 0);
  ServerOptions options = ServerOptionsFromSettings();
  ::unsetenv("MESH_HTTP_SPILL_BUDGET");
  ASSERT_EQ(options.spill_budget, 4 * kMiB);
  ASSERT_EQ(SpilledBytes(), 0u);
  types::Capture capture;
  {
    Serving s(options);
    const int port = s.server.Port();
    const std::string chunked = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    // A length past the budget is refused before its body is read.
    {
      Raw client(port);
      client.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(8 * kMiB) +
                  "\r\n\r\n");
      EXPECT_THAT(Statuses(client.ReadToEnd()), ElementsAre(503));
    }
    // One client holds 3 MiB of the files with a body it has not finished.
    Raw holder(port);
    holder.Send("POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n" +
                Chunk(3 * kMiB));
    ASSERT_TRUE(SpilledReach(3 * kMiB));
    // Another one's 2 MiB then have no room, and are refused once they reach the files.
    {
      Raw client(port);
      client.Send(chunked + Chunk(2 * kMiB) + "0\r\n\r\n");
      EXPECT_THAT(Statuses(client.ReadToEnd()), ElementsAre(503));
    }
    ExpectServing(port);
    // Once the holder has gone, its bytes are free for others.
    holder.Send("0\r\n\r\n");
    EXPECT_THAT(holder.ReadToEnd(), HasSubstr("\r\n\r\n" + std::to_string(3 * kMiB)));
    ASSERT_TRUE(SpilledFallTo(0));
    {
      Raw client(port);
      client.Send(chunked + Chunk(2 * kMiB) +
                  "0\r\n\r\nGET /fast HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
      EXPECT_THAT(Statuses(client.ReadToEnd()), ElementsAre(200, 200));
    }
  }
  EXPECT_TRUE(SpilledFallTo(0));
  EXPECT_EQ(capture.CountAt("WRN", "would pass their budget of 4194304 bytes"), 1) << capture.Text();
  EXPECT_EQ(capture.CountAt("INF", "request bodies fit the budget of their files again"), 1)
      << capture.Text();
}

TEST(HttpServerTest, AFileBudgetReachedWhileABodyOfAKnownLengthIsReadIs503) {
  ASSERT_EQ(::setenv("MESH_HTTP_SPILL_BUDGET", "4", 1), 0);
  ServerOptions options = ServerOptionsFromSettings();
  ::unsetenv("MESH_HTTP_SPILL_BUDGET");
  ASSERT_EQ(SpilledBytes(), 0u);
  Serving s(options);
  const int port = s.server.Port();
  // A body of 3 MiB fits the budget when it begins, and its first MiB goes to its file.
  Raw known(port);
  known.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(3 * kMiB) + "\r\n\r\n" +
             std::string(kMiB + 10, 'k'));
  ASSERT_TRUE(SpilledReach(kMiB));
  // Another body takes most of what is left.
  Raw holder(port);
  holder.Send("POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n" +
              Chunk(5 * kMiB / 2));
  ASSERT_TRUE(SpilledReach(kMiB + 5 * kMiB / 2));
  // The first body's second MiB has no room: answered while the client still owes the rest.
  known.Send(std::string(kMiB, 'k'));
  EXPECT_THAT(Statuses(known.ReadToEnd()), ElementsAre(503));
  holder.Send("0\r\n\r\n");
  EXPECT_THAT(holder.ReadToEnd(), HasSubstr("\r\n\r\n" + std::to_string(5 * kMiB / 2)));
  EXPECT_TRUE(SpilledFallTo(0));
}

// Waits up to 30 s until held(budget) holds; whether it does.
template <class Held>
bool BudgetUntil(const tool::MemoryBudget& budget, Held held) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!held(budget.InFlight()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  return held(budget.InFlight());
}
bool InFlightReaches(const tool::MemoryBudget& budget, uint64_t bytes) {
  return BudgetUntil(budget, [bytes](uint64_t in_flight) { return in_flight == bytes; });
}
bool InFlightAtLeast(const tool::MemoryBudget& budget, uint64_t bytes) {
  return BudgetUntil(budget, [bytes](uint64_t in_flight) { return in_flight >= bytes; });
}

// The options of a server whose requests charge budget.
ServerOptions WithBudget(tool::MemoryBudget& budget) {
  ServerOptions options = ServerOptionsFromSettings();
  options.memory = &budget;
  return options;
}

// A request header of about bytes that never ends.
std::string PartialHeader(size_t bytes) {
  std::string head = "GET /fast HTTP/1.1\r\nHost: x\r\n";
  while (head.size() < bytes)
    head += "X-P: " + std::string(std::min<size_t>(60000, bytes - head.size()), 'p') + "\r\n";
  return head;
}

// Bodies that their clients declare but do not send hold only the bytes that arrived, so that
// another client's body of the same size is served beside them; one whose decoding alone could
// never fit is refused before its body is read.
TEST(HttpServerTest, DeclaredBodiesHoldOnlyWhatArrived) {
  tool::MemoryBudget budget(16 * kMiB, "B");
  Serving s(WithBudget(budget));
  const int port = s.server.Port();
  const auto head = [](const std::string& type, uint64_t length) {
    return "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  // JSON costs 44 bytes a byte when decoded: 400,000 bytes would take 17.6 MB.
  {
    Raw past(port);
    past.Send(head("application/json", 400000));
    EXPECT_THAT(Statuses(past.ReadToEnd()), ElementsAre(413));
  }
  ASSERT_TRUE(InFlightReaches(budget, 0));
  // Decoded, each would take 4.4 MB and the multipart body 6 MiB (it goes to its file): 17.2 MB
  // together.
  const std::vector<std::string> heads = {head("application/json", 100000), head("application/json", 100000),
                                          head("multipart/form-data; boundary=b", 2 * kMiB)};
  std::vector<std::unique_ptr<Raw>> idle;
  uint64_t sent = 0;
  for (const std::string& h : heads) {
    idle.push_back(std::make_unique<Raw>(port));
    ASSERT_TRUE(idle.back()->Send(h + std::string(1000, 'j')));
    sent += h.size() + 1000;
  }
  // What arrived and the rooms that hold it: a few KiB.
  ASSERT_TRUE(InFlightAtLeast(budget, sent));
  EXPECT_LE(budget.InFlight(), 3 * 8 << 10);
  {
    Raw other(port);
    ASSERT_TRUE(other.Send(head("application/json", 100000) + std::string(100000, 'o')));
    const std::string text = other.ReadUntil("\r\n\r\n100000");
    EXPECT_THAT(Statuses(text), ElementsAre(200)) << text.substr(0, 200);
  }
  idle.clear();
  EXPECT_TRUE(InFlightReaches(budget, 0));
  EXPECT_EQ(budget.Refused(), 0u);
}

// A form whose body goes to its file keeps its files there: its decoding charges at most what the
// form's values may hold, so an upload far larger than a share of the budget is served, where a
// JSON body of that size is refused unread.
TEST(HttpServerTest, AFormInItsFileChargesOnlyWhatItsValuesMayHold) {
  tool::MemoryBudget budget(100 * kMiB, "B", tool::MemoryBudget::kTrimAfter, 50 * kMiB, "S");
  Serving s(WithBudget(budget));
  const int port = s.server.Port();
  const size_t size = 24 * kMiB;  // 72 MiB at a form's cost per byte
  {
    Raw json(port);
    json.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
              std::to_string(size) + "\r\n\r\n");
    EXPECT_THAT(Statuses(json.ReadToEnd()), ElementsAre(413));
  }
  Raw form(port);
  ASSERT_TRUE(
      form.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                "Content-Length: " +
                std::to_string(size) + "\r\n\r\n" + std::string(size, 'f')));
  const std::string text = form.ReadUntil("\r\n\r\n" + std::to_string(size));
  EXPECT_THAT(Statuses(text), ElementsAre(200)) << text.substr(0, 200);
  EXPECT_TRUE(InFlightReaches(budget, 0));
}

// Request headers charge the memory as they arrive (each byte and the room that holds it): once
// the headers that wait for their end hold the memory, the next one is answered 503 while the
// others wait on, within the budget, and a small request is still served.
TEST(HttpServerTest, HeadersChargeTheMemoryAsTheyArrive) {
  tool::MemoryBudget budget(4 * kMiB, "B");
  Serving s(WithBudget(budget));
  const int port = s.server.Port();
  const std::string partial = PartialHeader(300000);
  std::vector<std::unique_ptr<Raw>> waiting;
  std::string refused;
  while (refused.empty() && waiting.size() < 16) {
    const uint64_t before = budget.InFlight();
    auto client = std::make_unique<Raw>(port);
    ASSERT_TRUE(client->Send(partial));
    // Taken (its bytes and their room charged), or answered.
    ASSERT_TRUE(BudgetUntil(budget, [&](uint64_t in_flight) {
      return in_flight >= before + 2 * partial.size() || client->Readable();
    }));
    if (client->Readable()) {
      refused = client->ReadUntil("\r\n\r\n");
    } else {
      waiting.push_back(std::move(client));
    }
  }
  EXPECT_THAT(Statuses(refused), ElementsAre(503));
  EXPECT_THAT(refused, HasSubstr("\r\nRetry-After: 1\r\n"));
  // At least a header, at most what the budget holds of twice their bytes.
  EXPECT_GE(waiting.size(), 1u);
  EXPECT_LE(waiting.size(), budget.Limit() / (2 * partial.size()));
  EXPECT_LE(budget.InFlight(), budget.Limit());
  ExpectServing(port);
  waiting.clear();
  EXPECT_TRUE(InFlightReaches(budget, 0));
}

// A peer that holds its share of the memory has its next bytes refused, while another peer's
// are taken; each is told once.
TEST(HttpServerTest, APeerPastItsShareOfTheMemoryIsRefusedWhileOthersAreServed) {
  constexpr uint32_t kOtherPeer = INADDR_LOOPBACK + 1;  // 127.0.0.2
  types::Capture capture;
  {
    tool::MemoryBudget budget(4 * kMiB, "B", tool::MemoryBudget::kTrimAfter, 2 * kMiB, "S");
    Serving s(WithBudget(budget));
    const int port = s.server.Port();
    const std::string partial = PartialHeader(600000);
    // The same, whole, for a body that does not come: its "100 Continue" tells that the header is
    // read and charged.
    const std::string whole = "POST /echo" + partial.substr(std::string_view("GET /fast").size()) +
                              "Content-Length: 10\r\nExpect: 100-continue\r\n\r\n";
    Raw first(port);
    ASSERT_TRUE(first.Send(whole));
    ASSERT_THAT(Statuses(first.ReadUntil("\r\n\r\n")), ElementsAre(100));
    EXPECT_GE(budget.HeldBy("127.0.0.1"), 2 * whole.size());
    {
      Raw second(port);
      second.Send(partial);
      EXPECT_THAT(Statuses(second.ReadUntil("\r\n\r\n")), ElementsAre(503));
    }
    Raw other(port, 0, kOtherPeer);
    ASSERT_TRUE(other.Send(whole));
    EXPECT_THAT(Statuses(other.ReadUntil("\r\n\r\n")), ElementsAre(100));
    EXPECT_GE(budget.HeldBy("127.0.0.2"), 2 * whole.size());
    EXPECT_GE(budget.HeldBy("127.0.0.1"), 2 * whole.size());
    EXPECT_LE(budget.HeldBy("127.0.0.1"), budget.Share());
    ExpectServing(port);
  }
  EXPECT_EQ(capture.CountAt("WRN", "peer 127.0.0.1 holds "), 1) << capture.Text();
  EXPECT_EQ(capture.CountAt("WRN", "peer 127.0.0.2 holds "), 0) << capture.Text();
  EXPECT_EQ(capture.CountAt("INF", "peer 127.0.0.1 back under half its share; 1 of its calls were refused"),
            1)
      << capture.Text();
}

// A peer address holds at most its share of connections: the next one is answered 503 and
// closed, another peer's is served, and a place given back is taken again.
TEST(HttpServerTest, ConnectionsOfOnePeerAreCapped) {
  ServerOptions options = ServerOptionsFromSettings();
  options.peer_connections = 2;
  Serving s(options);
  const int port = s.server.Port();
  const std::string get = "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<std::unique_ptr<Raw>> kept;
  for (int i = 0; i < 2; ++i) {
    kept.push_back(std::make_unique<Raw>(port));
    ASSERT_TRUE(kept.back()->Send(get));
    ASSERT_THAT(Statuses(kept.back()->ReadUntil("\r\n\r\nf")), ElementsAre(200));
  }
  {
    // Answered at once, before it sends anything.
    Raw refused(port);
    const std::string text = refused.ReadToEnd();
    EXPECT_THAT(Statuses(text), ElementsAre(503));
    EXPECT_TRUE(refused.closed);
  }
  {
    Raw other(port, 0, INADDR_LOOPBACK + 1);
    ASSERT_TRUE(other.Send(get));
    EXPECT_THAT(Statuses(other.ReadUntil("\r\n\r\nf")), ElementsAre(200));
  }
  kept.pop_back();
  // The place comes back once the server has seen the close.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  std::vector<int> statuses;
  while (std::chrono::steady_clock::now() < deadline) {
    Raw again(port);
    again.Send(get);
    statuses = Statuses(again.ReadUntil("\r\n\r\nf"));
    if (statuses == std::vector<int>{200}) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_THAT(statuses, ElementsAre(200));
}

// A body that moves, but a byte at a time, is ended with 408 once a window of the lowest rate has
// passed; a body sent at speed is read whole under the same settings.
TEST(HttpServerTest, BodiesUnderTheLowestRateAre408) {
  ServerOptions options = ServerOptionsFromSettings();
  options.min_rate = 1000;
  options.rate_window = 1s;
  types::Capture capture;
  {
    Serving s(options);
    const int port = s.server.Port();
    for (const std::string framing : {"Content-Length: 1000000", "Transfer-Encoding: chunked"}) {
      Raw slow(port);
      ASSERT_TRUE(slow.Send("POST /echo HTTP/1.1\r\nHost: x\r\n" + framing + "\r\n\r\n"));
      if (framing.starts_with("Transfer")) slow.Send("f4240\r\n");
      slow.Trickle(100ms);
      EXPECT_THAT(Statuses(slow.ReadToEnd()), ElementsAre(408)) << framing;
      EXPECT_TRUE(slow.closed);
    }
    Raw fast(port);
    ASSERT_TRUE(fast.Send("POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                          std::to_string(5 * kMiB) + "\r\n\r\n" + std::string(5 * kMiB, 'f')));
    EXPECT_THAT(fast.ReadToEnd(), ::testing::EndsWith("\r\n\r\n" + std::to_string(5 * kMiB)));
  }
  EXPECT_EQ(capture.CountAt("WRN", "under the lowest rate of 1000 bytes a second: connection closed"), 1)
      << capture.Text();
}

}  // namespace
}  // namespace mesh::http
