// Test support of the HTTP transport: the registrations, the provider served in process on a free
// port with a fake registry of executions, a storage plug-in in memory, and real clients (curl,
// python3) run as child processes under `timeout`.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../grpc/support.h"
#include "mesh/cause/strings.h"
#include "mesh/codec/register.h"
#include "mesh/http/aware.h"
#include "mesh/http/provider.h"
#include "mesh/http/register.h"
#include "mesh/macro/registry.h"
#include "mesh/mpc/register.h"
#include "mesh/system/network.h"

extern char** environ;

namespace mesh::http::testing {

using grpc::testing::FakeEden;
using grpc::testing::ServingEden;
using grpc::testing::TestExecution;

// The codecs, the call core and the HTTP transport, registered once for the test process.
inline void Registered() {
  static std::once_flag once;
  std::call_once(once, [] {
    codec::RegisterCodecs();
    mpc::RegisterCallCore();
    RegisterHttp();
  });
}

// A storage plug-in in memory that records its calls; fail, when set, fails every call.
class MemoryStore final : public MimeAccess, public macro::SPI {
 public:
  std::shared_ptr<macro::Att> Att() const override {
    auto att = std::make_shared<macro::Att>();
    att->Name = "test.memory";
    return att;
  }
  cause::Result<std::string> Get(const macro::ContextPtr&, const std::string& key) const override {
    std::lock_guard l(mu);
    if (fail) return {{}, fail};
    auto it = values.find(key);
    if (it == values.end()) return {{}, cause::NotFoundErrorf("no value under %s", key)};
    return {it->second, {}};
  }
  cause::Error Set(const macro::ContextPtr&, const std::string& key,
                   const std::string& value) const override {
    std::lock_guard l(mu);
    if (fail) return fail;
    values[key] = value;
    return {};
  }
  // The test's side, under the same lock as the server's calls.
  size_t Count() const {
    std::lock_guard l(mu);
    return values.size();
  }
  bool Has(const std::string& key) const {
    std::lock_guard l(mu);
    return values.count(key) != 0;
  }
  void Put(const std::string& key, std::string value) {
    std::lock_guard l(mu);
    values[key] = std::move(value);
  }
  void FailWith(cause::Error err) {
    std::lock_guard l(mu);
    fail = std::move(err);
  }

 private:
  mutable std::mutex mu;
  mutable std::map<std::string, std::string> values;
  cause::Error fail;
};

// The provider serving on 127.0.0.1 and a free port, with the fakes bound; closed at the end.
class Served {
 public:
  // store: the storage plug-in to bind (none: the built-in refusal).
  explicit Served(std::shared_ptr<MemoryStore> store = nullptr) {
    Registered();
    sys.Bind();
    // The node environment of the uploads: the fake network's.
    system::SetEnvironForTest(std::make_shared<types::Environ>(sys.network->Environ));
    if (store)
      store_r.emplace(macro::Load<MimeAccess>().ReplaceForTest(macro::Load<MimeAccess>().Name(), store));
    RuntimeAware aware;
    if (cause::Error err = aware.Init()) throw std::runtime_error(err.Text());
    provider = std::dynamic_pointer_cast<HttpProvider>(macro::Load<mpc::Provider>().Get("http"));
    serving = std::thread(
        [this] { (void)provider->Start(macro::PlainContext::Background(), "127.0.0.1:0", nullptr); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (provider->Port() == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    port = provider->Port();
  }
  ~Served() {
    (void)provider->Close();
    serving.join();
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

  std::shared_ptr<FakeEden> eden = ServingEden();
  macro::Replacement eden_r = macro::ReplaceForTest<mpc::Eden>("mesh-spi", eden);
  mpc::testing::MeshSys sys;
  std::optional<macro::Replacement> store_r;
  std::shared_ptr<HttpProvider> provider;
  std::thread serving;
  int port = 0;
};

// A temporary file with the given content, removed at the end.
struct TempFile {
  explicit TempFile(const std::string& content, const std::string& name = "upload.txt") {
    dir = std::filesystem::temp_directory_path() /
          ("mesh-http-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(dir);
    path = (dir / name).string();
    std::ofstream(path, std::ios::binary) << content;
  }
  ~TempFile() { std::filesystem::remove_all(dir); }
  static inline std::atomic<int> counter{0};
  std::filesystem::path dir;
  std::string path;
};

// What a child process wrote to its standard output, and how it ended.
struct Ran {
  int status = -1;
  std::string out;
};

// Runs argv under `timeout 60`, feeding input to its standard input.
inline Ran Run(std::vector<std::string> argv, const std::string& input = "") {
  std::vector<std::string> all = {"timeout", "60"};
  all.insert(all.end(), argv.begin(), argv.end());
  int out[2], in[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  std::vector<char*> args;
  for (auto& a : all) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "timeout", &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(in[0]);
  Ran ran;
  if (spawned != 0) {
    ::close(out[0]);
    ::close(in[1]);
    return ran;
  }
  std::thread feeder([fd = in[1], &input] {
    size_t off = 0;
    while (off < input.size()) {
      ssize_t n = ::write(fd, input.data() + off, input.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(fd);
  });
  char chunk[65536];
  ssize_t n;
  while ((n = ::read(out[0], chunk, sizeof chunk)) > 0) ran.out.append(chunk, static_cast<size_t>(n));
  ::close(out[0]);
  feeder.join();
  int status = 0;
  ::waitpid(pid, &status, 0);
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

// The last HTTP answer that curl -i shows (after any 100 Continue and followed redirect).
struct Answer {
  int status = 0;
  std::vector<int> statuses;                        // every status line, interim ones included
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string head;                                 // the status line and the headers as sent
  std::string body;
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool Has(const std::string& name) const { return headers.count(name) > 0; }
};

inline Answer ParseAnswer(const std::string& text) {
  Answer a;
  size_t pos = 0;
  while (text.compare(pos, 5, "HTTP/") == 0) {
    const size_t end = text.find("\r\n\r\n", pos);
    const std::string head = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? text.size() : end + 4;
    a.head = head;
    a.headers.clear();
    size_t line_end = head.find("\r\n");
    const std::string status_line = head.substr(0, line_end);
    a.status = std::atoi(status_line.substr(status_line.find(' ') + 1).c_str());
    a.statuses.push_back(a.status);
    while (line_end != std::string::npos) {
      const size_t next = head.find("\r\n", line_end + 2);
      const std::string line =
          head.substr(line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
      const size_t colon = line.find(':');
      if (colon != std::string::npos)
        a.headers.emplace(cause::Lower(line.substr(0, colon)),
                          std::string(cause::TrimBlank(line.substr(colon + 1))));
      line_end = next;
    }
  }
  a.body = text.substr(pos);
  return a;
}

// curl -s -i with the arguments given, its answer parsed.
inline Answer Curl(std::vector<std::string> args, const std::string& input = "") {
  std::vector<std::string> argv = {"curl", "-s", "-S", "-i", "--max-time", "30"};
  argv.insert(argv.end(), args.begin(), args.end());
  return ParseAnswer(Run(argv, input).out);
}

}  // namespace mesh::http::testing
