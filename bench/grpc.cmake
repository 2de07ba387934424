# The gRPC provider against a bare echo server of the library's callback API, both called by a bare
# client on one shared channel; prints p50, p99, calls per second and the ratios.
add_executable(grpc_server_bench ${CMAKE_CURRENT_LIST_DIR}/grpc_server_bench.cc)
target_compile_options(grpc_server_bench PRIVATE ${MESH_WARNINGS})
target_include_directories(grpc_server_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/grpc)
target_link_libraries(grpc_server_bench PRIVATE mesh::grpc mesh::proxy mesh::codec_register)
