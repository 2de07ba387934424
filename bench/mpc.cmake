# One mesh call through both filter chains with a loop-back consumer (the codec work both ways),
# beside a typed unary call of generated messages of the same shape through gRPC's in-process
# channel; prints calls per second and the ratios.
find_package(benchmark REQUIRED)
find_package(Protobuf REQUIRED)
find_package(gRPC CONFIG REQUIRED)
set(MESH_MPC_BENCH_GEN ${CMAKE_CURRENT_BINARY_DIR}/mpc_gen)
file(MAKE_DIRECTORY ${MESH_MPC_BENCH_GEN})
add_custom_command(
  OUTPUT ${MESH_MPC_BENCH_GEN}/mpc_bench.pb.cc ${MESH_MPC_BENCH_GEN}/mpc_bench.pb.h
         ${MESH_MPC_BENCH_GEN}/mpc_bench.grpc.pb.cc ${MESH_MPC_BENCH_GEN}/mpc_bench.grpc.pb.h
  COMMAND protobuf::protoc --cpp_out=${MESH_MPC_BENCH_GEN} --grpc_out=${MESH_MPC_BENCH_GEN}
          --plugin=protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin> -I ${CMAKE_CURRENT_SOURCE_DIR}
          ${CMAKE_CURRENT_SOURCE_DIR}/mpc_bench.proto
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/mpc_bench.proto protobuf::protoc gRPC::grpc_cpp_plugin
  VERBATIM)
add_executable(mpc_bench mpc_bench.cc ${MESH_MPC_BENCH_GEN}/mpc_bench.pb.cc ${MESH_MPC_BENCH_GEN}/mpc_bench.grpc.pb.cc)
set_source_files_properties(${MESH_MPC_BENCH_GEN}/mpc_bench.pb.cc ${MESH_MPC_BENCH_GEN}/mpc_bench.grpc.pb.cc
                            PROPERTIES COMPILE_OPTIONS "-w")
target_include_directories(mpc_bench PRIVATE ${MESH_MPC_BENCH_GEN} ${PROJECT_SOURCE_DIR}/tests/mpc)
target_compile_options(mpc_bench PRIVATE ${MESH_WARNINGS})
target_link_libraries(mpc_bench PRIVATE mesh::mpc mesh::proxy mesh::codec_register gRPC::grpc++
                                        protobuf::libprotobuf benchmark::benchmark)
