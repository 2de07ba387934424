// The "xml" codec's writer and reader.
#include "mesh/codec/text_codecs.h"

namespace mesh::codec {

cause::Result<std::string> WriteXml(const macro::Any&) { return {"", cause::NotImplementError()}; }
cause::Error ReadXml(std::string_view, const Target&) { return cause::NotImplementError(); }

}  // namespace mesh::codec
