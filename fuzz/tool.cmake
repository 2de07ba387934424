mesh_fuzz(crypt_base64 SOURCES crypt_base64.cc DEPS mesh::crypt)
mesh_fuzz(tool_addr SOURCES tool_addr.cc DEPS mesh::tool)
