// Registration of the six codecs.
#include "mesh/codec/register.h"

#include <atomic>

#include "mesh/codec/proto/protobuf.h"
#include "mesh/codec/proto4/protobuf4.h"
#include "mesh/codec/text_codecs.h"
#include "mesh/macro/registry.h"

namespace mesh::codec {

// Files the six codecs at most once per process: the exchange sets the flag and reads its old
// value in one step, so of several callers just one sees false and goes on to register.
void RegisterCodecs() {
  static std::atomic<bool> done{false};
  if (done.exchange(true)) return;
  macro::Provide<Codec>(std::make_shared<Json>());
  macro::Provide<Codec>(std::make_shared<proto::Protobuf>());
  macro::Provide<Codec>(std::make_shared<proto4::Protobuf4>());
  macro::Provide<Codec>(std::make_shared<Toml>());
  macro::Provide<Codec>(std::make_shared<Xml>());
  macro::Provide<Codec>(std::make_shared<Yaml>());
}

}  // namespace mesh::codec
