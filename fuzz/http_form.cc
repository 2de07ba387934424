// Fuzz target: the query and URL-encoded form parser and the mapping of its values onto records
// and maps, on any text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "mesh/http/form.h"
#include "mesh/log/log.h"
#include "records.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  mesh::log::SetLevel(mesh::log::Level::kFatal);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mesh::http;
  const std::string input(reinterpret_cast<const char*>(data), size);
  (void)QueryUnescape(input);
  // The text before the first line feed is the query, the rest the body.
  size_t nl = input.find('\n');
  Request r;
  r.method = "POST";
  r.headers.set(boost::beast::http::field::content_type, "application/x-www-form-urlencoded");
  r.query = input.substr(0, nl);
  r.body = Body::Of(nl == std::string::npos ? std::string() : input.substr(nl + 1));
  auto [values, err] = ParseForm(r);
  (void)err;
  testing::Sample sample;
  (void)MapForm(mesh::macro::Any::Ref(&sample), values);
  testing::Node node;
  (void)MapForm(mesh::macro::Any::Ref(&node), values);
  std::map<std::string, std::string> last;
  (void)MapForm(mesh::macro::Any::Ref(&last), values);
  std::map<std::string, std::vector<std::string>> all;
  (void)MapForm(mesh::macro::Any::Ref(&all), values);
  for (const auto& [k, v] : values) {
    if (!v.empty()) (void)ParseDuration(v[0]);
  }
  return 0;
}
