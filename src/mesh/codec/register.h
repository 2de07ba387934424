// Registration of the six codecs in the provider registry.
//
// RegisterCodecs files "json", "protobuf", "protobuf4", "toml", "xml" and "yaml", in that order,
// under the interface `Codec` (registry key "Codec"), each under its name with priority 0 and no
// aliases; the first registration makes "json" the loader's default. One shared instance of each
// codec serves every caller. The entry point calls it once, in its fixed registration order;
// later calls do nothing.
//
// Thread-safe: call before other tasks look codecs up.
#pragma once

namespace mesh::codec {

void RegisterCodecs();

}  // namespace mesh::codec
