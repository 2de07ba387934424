mesh_fuzz(boost_client_hello SOURCES boost_client_hello.cc DEPS mesh::boost)
