# The tunnel benchmark (bench/tunnel/run.sh): the gateway alone, the outbound listeners alone and
# the load client.
add_executable(tunnel_gateway tunnel_gateway.cc)
target_compile_options(tunnel_gateway PRIVATE ${MESH_WARNINGS})
target_link_libraries(tunnel_gateway PRIVATE mesh::boost)

add_executable(tunnel_load tunnel_load.cc)
target_compile_options(tunnel_load PRIVATE ${MESH_WARNINGS})
target_link_libraries(tunnel_load PRIVATE OpenSSL::SSL Boost::headers Threads::Threads)

add_executable(tunnel_outbound tunnel_outbound.cc)
target_compile_options(tunnel_outbound PRIVATE ${MESH_WARNINGS})
target_link_libraries(tunnel_outbound PRIVATE mesh::boost)
