mesh_fuzz(types_urn SOURCES types_urn.cc DEPS mesh::types)
mesh_fuzz(types_url SOURCES types_url.cc DEPS mesh::types)
mesh_fuzz(types_time SOURCES types_time.cc DEPS mesh::types)
