mesh_fuzz(log_line SOURCES log_line.cc DEPS mesh::log)
