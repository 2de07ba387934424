// Fuzz target: the binding dispatch over every content type. The first byte chooses the method
// and the content type, the text up to the first line feed after it is the query, the rest the
// body.
#include <cstddef>
#include <cstdint>
#include <string>

#include "mesh/http/binding.h"
#include "mesh/log/log.h"
#include "records.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  mesh::log::SetLevel(mesh::log::Level::kFatal);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mesh::http;
  if (size == 0) return 0;
  static const char* const kTypes[] = {
      "application/json",
      "text/xml",
      "Application/XML; charset=utf-8",
      "application/toml",
      "application/x-yaml",
      "application/msgpack",
      "application/x-msgpack",
      "application/x-protobuf",
      "multipart/form-data; boundary=XB",
      "application/x-www-form-urlencoded",
      "",
      "text/plain",
  };
  constexpr size_t kCount = sizeof kTypes / sizeof kTypes[0];
  Request r;
  r.method = data[0] & 0x80 ? "GET" : "POST";
  const char* type = kTypes[(data[0] & 0x7f) % kCount];
  if (*type) r.headers.set(boost::beast::http::field::content_type, type);
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t nl = rest.find('\n');
  r.query = rest.substr(0, nl == std::string::npos ? 0 : nl);
  r.body = Body::Of(nl == std::string::npos ? rest : rest.substr(nl + 1));
  const Binding& binding = BindingFor(r.method, ContentTypeOf(r));
  testing::Sample sample;
  (void)binding.Bind(r, mesh::macro::Any::Ref(&sample));
  testing::Upload upload;
  (void)binding.Bind(r, mesh::macro::Any::Ref(&upload));
  (void)binding.Bind(r, mesh::macro::Any::Empty<testing::Node>());
  return 0;
}
