// The "yaml" codec's writer and reader.
#include "mesh/codec/text_codecs.h"

namespace mesh::codec {

cause::Result<std::string> WriteYaml(const macro::Any&) { return {"", cause::NotImplementError()}; }
cause::Error ReadYaml(std::string_view, const Target&) { return cause::NotImplementError(); }

}  // namespace mesh::codec
