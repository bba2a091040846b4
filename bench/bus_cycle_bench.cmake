# The channel bus's cycle and the machine's streaming speed. Its nodes derive
# from the driver's classes, which carry no type information.
add_executable(zxbench_bus ${CMAKE_CURRENT_LIST_DIR}/bus_cycle_bench.cpp)
target_link_libraries(zxbench_bus PRIVATE kxwm7394 zx_machine benchmark::benchmark benchmark::benchmark_main)
target_compile_options(zxbench_bus PRIVATE -fno-rtti)
zx_warnings(zxbench_bus)
