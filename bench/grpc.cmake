# The gRPC provider against a bare echo server of the library's callback API, both called by a bare
# client on one shared channel; prints p50, p99, calls per second and the ratios.
add_executable(grpc_server_bench ${CMAKE_CURRENT_LIST_DIR}/grpc_server_bench.cc)
target_compile_options(grpc_server_bench PRIVATE ${MESH_WARNINGS})
target_include_directories(grpc_server_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/grpc)
target_link_libraries(grpc_server_bench PRIVATE mesh::grpc mesh::proxy mesh::codec_register ZLIB::ZLIB)
# One mesh call through a client proxy to a published service of another process against a bare
# GenericStub call to an echo server of another process, a new channel per call on both sides.
add_executable(grpc_bench_host ${PROJECT_SOURCE_DIR}/tests/grpc/host.cc)
target_compile_options(grpc_bench_host PRIVATE ${MESH_WARNINGS})
target_include_directories(grpc_bench_host PRIVATE ${PROJECT_SOURCE_DIR}/tests/grpc)
target_link_libraries(grpc_bench_host PRIVATE mesh::grpc mesh::proxy mesh::codec_register)
add_executable(grpc_client_bench ${CMAKE_CURRENT_LIST_DIR}/grpc_client_bench.cc)
target_compile_options(grpc_client_bench PRIVATE ${MESH_WARNINGS})
target_include_directories(grpc_client_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/grpc)
target_link_libraries(grpc_client_bench PRIVATE mesh::grpc mesh::proxy mesh::codec_register)
target_compile_definitions(grpc_client_bench PRIVATE MESH_GRPC_HOST="$<TARGET_FILE:grpc_bench_host>")
add_dependencies(grpc_client_bench grpc_bench_host)
