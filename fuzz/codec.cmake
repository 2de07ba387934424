# The codecs: one target per decoder ("json", "protobuf", "protobuf4", "yaml", "toml", "xml"),
# all from codec_fuzz.cc; the libraries under test are instrumented for coverage.
# Whatever links them (the sidecar too) then links the sanitizer runtimes.
foreach(lib mesh_codec mesh_codec_proto mesh_codec_proto4)
  target_compile_options(${lib} PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
  target_link_options(${lib} INTERFACE -fsanitize=fuzzer-no-link,address,undefined)
endforeach()
foreach(codec json protobuf protobuf4 yaml toml xml)
  mesh_fuzz(codec_${codec} SOURCES ${CMAKE_CURRENT_LIST_DIR}/codec_fuzz.cc
            DEPS mesh::codec_proto mesh::codec_proto4 mesh::proxy)
  target_compile_definitions(codec_${codec} PRIVATE MESH_FUZZ_CODEC="${codec}")
endforeach()
