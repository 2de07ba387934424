# The codecs: one target per decoder ("json", "protobuf", "protobuf4", "yaml", "toml", "xml"),
# all from codec_fuzz.cc, compiled once; each target adds the one line that names its decoder.
add_library(codec_fuzz_body OBJECT ${CMAKE_CURRENT_LIST_DIR}/codec_fuzz.cc)
target_compile_options(codec_fuzz_body PRIVATE ${MESH_WARNINGS} ${MESH_COVERAGE})
target_link_libraries(codec_fuzz_body PRIVATE mesh::codec_proto mesh::codec_proto4 mesh::proxy)
foreach(codec json protobuf protobuf4 yaml toml xml)
  set(name_source ${CMAKE_CURRENT_BINARY_DIR}/codec_name_${codec}.cc)
  file(CONFIGURE OUTPUT ${name_source} CONTENT
       "// Made by the build: the decoder of the fuzz target codec_${codec}.\n#include <string_view>\n\nnamespace mesh::codec::fuzz {\nstd::string_view CodecName() { return \"${codec}\"; }\n}  // namespace mesh::codec::fuzz\n")
  mesh_fuzz(codec_${codec} SOURCES ${name_source} $<TARGET_OBJECTS:codec_fuzz_body>
            DEPS mesh::codec_proto mesh::codec_proto4 mesh::proxy)
endforeach()
