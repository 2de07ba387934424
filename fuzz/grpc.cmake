# The gRPC provider's dispatch of one incoming call (metadata and body to the answer's bytes), in
# process; the dispatch and the codecs it decodes with are instrumented for coverage.
foreach(lib mesh_grpc)
  target_compile_options(${lib} PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
  target_link_options(${lib} INTERFACE -fsanitize=fuzzer-no-link,address,undefined)
endforeach()
mesh_fuzz(grpc_dispatch SOURCES ${CMAKE_CURRENT_LIST_DIR}/grpc_dispatch.cc
          DEPS mesh::grpc mesh::proxy mesh::codec_register)
target_include_directories(grpc_dispatch PRIVATE ${PROJECT_SOURCE_DIR}/tests/grpc)
