// Fuzz target: the multipart parser on any body, held in memory (small bounds, so that files
// spill and limits are met) and in a temporary file (files are slices of it); where both parse,
// they give the same form. Then the multipart binding of the form.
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
  std::shared_ptr<const MultipartForm> forms[2];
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
    forms[spilled] = form;
  }
  if (forms[0] && forms[1]) {
    if (forms[0]->values != forms[1]->values || forms[0]->files.size() != forms[1]->files.size())
      __builtin_trap();
    for (const auto& [name, files] : forms[0]->files) {
      auto other = forms[1]->files.find(name);
      if (other == forms[1]->files.end() || other->second.size() != files.size()) __builtin_trap();
      for (size_t i = 0; i < files.size(); ++i) {
        if (files[i].filename != other->second[i].filename ||
            files[i].content->ReadAll(UINT64_MAX).value !=
                other->second[i].content->ReadAll(UINT64_MAX).value)
          __builtin_trap();
      }
    }
  }
  return 0;
}
