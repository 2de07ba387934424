# The system scheduler's fixed-interval jobs beside plain Boost.Asio steady_timers into the same
# no-op; prints lateness, CPU per 100,000 runs and the ratios.
add_executable(system_scheduler_bench ${CMAKE_CURRENT_LIST_DIR}/system_scheduler_bench.cc)
target_compile_options(system_scheduler_bench PRIVATE ${MESH_WARNINGS})
target_link_libraries(system_scheduler_bench PRIVATE mesh::system Boost::headers Threads::Threads)
