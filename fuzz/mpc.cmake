mesh_fuzz(mpc_road SOURCES mpc_road.cc DEPS mesh::mpc mesh::proxy mesh::codec_register)
target_include_directories(mpc_road PRIVATE ${PROJECT_SOURCE_DIR}/tests/mpc)
