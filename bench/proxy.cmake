# Envelopes made from the interface tables against hand-written records of the same fields, through
# the "json" and "protobuf" codecs; prints the ratios.
find_package(benchmark REQUIRED)
add_executable(envelope_bench ${CMAKE_CURRENT_LIST_DIR}/envelope_bench.cc)
target_compile_options(envelope_bench PRIVATE ${MESH_WARNINGS})
target_link_libraries(envelope_bench PRIVATE mesh::proxy mesh::codec mesh::codec_proto benchmark::benchmark)
