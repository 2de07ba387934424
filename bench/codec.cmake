# Codec speed: the "json" and "protobuf" codecs against generated Protocol Buffers code (binary and
# JSON) and nlohmann-json's DOM, on one returns envelope; prints the ratios.
find_package(benchmark REQUIRED)
find_package(Protobuf REQUIRED)
set(MESH_CODEC_BENCH_GEN ${CMAKE_CURRENT_BINARY_DIR}/codec_gen)
file(MAKE_DIRECTORY ${MESH_CODEC_BENCH_GEN})
add_custom_command(
  OUTPUT ${MESH_CODEC_BENCH_GEN}/codec_bench.pb.cc ${MESH_CODEC_BENCH_GEN}/codec_bench.pb.h
  COMMAND protobuf::protoc --cpp_out=${MESH_CODEC_BENCH_GEN} -I ${CMAKE_CURRENT_SOURCE_DIR}
          ${CMAKE_CURRENT_SOURCE_DIR}/codec_bench.proto
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/codec_bench.proto protobuf::protoc
  VERBATIM)
add_executable(codec_bench codec_bench.cc ${MESH_CODEC_BENCH_GEN}/codec_bench.pb.cc)
set_source_files_properties(${MESH_CODEC_BENCH_GEN}/codec_bench.pb.cc PROPERTIES COMPILE_OPTIONS "-w")
target_include_directories(codec_bench PRIVATE ${MESH_CODEC_BENCH_GEN})
target_compile_options(codec_bench PRIVATE ${MESH_WARNINGS})
target_link_libraries(codec_bench PRIVATE mesh::codec_proto protobuf::libprotobuf benchmark::benchmark)

# Peak memory of the text readers on large documents (bench/codec_memory.sh runs every case).
add_executable(codec_memory codec_memory.cc)
target_compile_options(codec_memory PRIVATE ${MESH_WARNINGS})
target_link_libraries(codec_memory PRIVATE mesh::codec mesh::types)
