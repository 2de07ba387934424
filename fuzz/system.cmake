mesh_fuzz(system_cron SOURCES system_cron.cc DEPS mesh::system)
