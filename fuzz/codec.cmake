# The codecs: one target per decoder ("json", "protobuf", "protobuf4", "yaml", "toml", "xml"),
# all from codec_fuzz.cc.
foreach(codec json protobuf protobuf4 yaml toml xml)
  mesh_fuzz(codec_${codec} SOURCES ${CMAKE_CURRENT_LIST_DIR}/codec_fuzz.cc
            DEPS mesh::codec_proto mesh::codec_proto4 mesh::proxy)
  target_compile_definitions(codec_${codec} PRIVATE MESH_FUZZ_CODEC="${codec}")
endforeach()
