// Fuzz target: the multipart parser on any body, held in memory and in a temporary file, with
// small bounds so that files spill and limits are met; then the multipart binding of the form.
#include <cstddef>
#include <cstdint>
#include <string>

#include "mesh/http/form.h"
#include "mesh/http/multipart.h"
#include "mesh/log/log.h"
#include "records.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  mesh::log::SetLevel(mesh::log::Level::kFatal);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mesh::http;
  const std::string input(reinterpret_cast<const char*>(data), size);
  MultipartLimits limits;
  limits.memory = 256;
  limits.spill = 1 << 16;
  limits.values = 1 << 16;
  limits.parts = 64;
  limits.header = 1024;
  for (int spilled = 0; spilled < 2; ++spilled) {
    std::shared_ptr<const Body> body = Body::Of(input);
    if (spilled) {
      BodyBuilder builder(UINT64_MAX, 512);
      (void)builder.Append(input);
      body = builder.Finish().value;
      if (!body) return 0;
    }
    auto [form, err] = ParseMultipart(*body, "XB", limits);
    if (err) continue;
    for (const auto& [name, files] : form->files) {
      for (const FileHeader& f : files) {
        if (f.content->Size() != f.size) __builtin_trap();
        (void)f.content->ReadAll(UINT64_MAX);
      }
    }
    mesh::http::testing::Upload upload;
    (void)MapMultipart(mesh::macro::Any::Ref(&upload), *form);
    mesh::http::testing::Sample sample;
    (void)MapMultipart(mesh::macro::Any::Ref(&sample), *form);
  }
  return 0;
}
