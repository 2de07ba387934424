# The HTTP provider of a node brought up in process against a plain Boost.Beast server
# (bench/http/run.sh): calls of the built-in version service, "/stats" and a 100 MiB upload through
# one keep-alive load client; prints p50, p99, rates and the ratios.
add_executable(http_server_bench ${CMAKE_CURRENT_LIST_DIR}/http_server_bench.cc)
target_compile_options(http_server_bench PRIVATE ${MESH_WARNINGS})
target_include_directories(http_server_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(http_server_bench PRIVATE mesh::sidecar mesh::codec_register)
