# Log lines per second from 1 and 16 threads, each line written by its caller (as before the writer
# thread) and through the writer thread, into a rolling file and a console copy in files; with the
# CPU time each line costs its caller.
find_package(benchmark REQUIRED)
add_executable(log_bench ${CMAKE_CURRENT_LIST_DIR}/log_bench.cc)
target_compile_options(log_bench PRIVATE ${MESH_WARNINGS})
target_link_libraries(log_bench PRIVATE mesh::log benchmark::benchmark)
