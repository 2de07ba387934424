// The "toml" codec's writer and reader.
#include "mesh/codec/text_codecs.h"

namespace mesh::codec {

cause::Result<std::string> WriteToml(const macro::Any&) { return {"", cause::NotImplementError()}; }
cause::Error ReadToml(std::string_view, const Target&) { return cause::NotImplementError(); }

}  // namespace mesh::codec
