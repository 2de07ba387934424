# The gRPC provider's dispatch of one incoming call (metadata and body to the answer's bytes), in
# process.
mesh_fuzz(grpc_dispatch SOURCES ${CMAKE_CURRENT_LIST_DIR}/grpc_dispatch.cc
          DEPS mesh::grpc mesh::proxy mesh::codec_register mesh_test_support)
target_include_directories(grpc_dispatch PRIVATE ${PROJECT_SOURCE_DIR}/tests/grpc)
# The bounded inflation of a compressed message, against zlib's own.
mesh_fuzz(grpc_inflate SOURCES ${CMAKE_CURRENT_LIST_DIR}/grpc_inflate.cc DEPS mesh::grpc)
# The frame guard of one connection: what the peer sends, in pieces of any size, with the library
# answering between them.
mesh_fuzz(grpc_guard SOURCES ${CMAKE_CURRENT_LIST_DIR}/grpc_guard.cc DEPS mesh::grpc)
