// The collaborators that the HTTP transport binds once at start-up: the four text codecs that
// answer requests in their own format, the registry of executions ("mesh-spi") and the file
// storage of upload and download.
//
// Thread-safe: Init runs on the start-up task before any request is served; the bindings are
// published whole, so a reader sees the old or the new ones, never a mix.
#pragma once

#include <memory>

#include "mesh/codec/codec.h"
#include "mesh/didor/runtime.h"
#include "mesh/http/handler.h"
#include "mesh/macro/annotation.h"
#include "mesh/mpc/eden.h"

namespace mesh::http {

struct Bindings {
  std::shared_ptr<const codec::Codec> JSON;
  std::shared_ptr<const codec::Codec> XML;
  std::shared_ptr<const codec::Codec> YAML;
  std::shared_ptr<const codec::Codec> TOML;
  std::shared_ptr<const mpc::Eden> EDEN;
  std::shared_ptr<const http::MimeAccess> MimeAccess;
};

// The bindings, never null: empty until Init of "mesh.client.http.runtime" has run.
std::shared_ptr<const Bindings> Aware();

// The runtime-aware component "mesh.client.http.runtime". Init binds "json", "xml", "yaml",
// "toml", the Eden "mesh-spi" and the default MimeAccess, else this component itself, whose Get
// and Set always fail with code E0000000600; it fails naming a codec or Eden that is missing.
class RuntimeAware final : public didor::RuntimeAware, public MimeAccess, public macro::SPI {
 public:
  std::shared_ptr<macro::Att> Att() const override;
  cause::Error Init() const override;
  cause::Result<std::string> Get(const macro::ContextPtr& ctx, const std::string& key) const override;
  cause::Error Set(const macro::ContextPtr& ctx, const std::string& key,
                   const std::string& value) const override;
};

}  // namespace mesh::http
