// The JSON engine's streaming reader on its own: nlohmann-json's SAX parser into the target. The
// Jsonizer reads long texts through it, and every text that simdjson's index finds broken, so
// that errors and what a broken text leaves in its target come from this one reader.
//
// Thread-safe: stateless.
#pragma once

#include <string_view>

#include "mesh/cause/error.h"
#include "mesh/codec/jsonizer.h"
#include "mesh/macro/type.h"

namespace mesh::codec::internal {

// Reads text into the object v of type t as Jsonizer::UnmarshalValue does, through the streaming
// parser alone.
cause::Error UnmarshalStreamed(std::string_view text, const macro::Type* t, void* v,
                               ReadOptions options = {});

}  // namespace mesh::codec::internal
