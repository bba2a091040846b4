# The ASIO path's half-switch wake-up latency in real-time mode; a plain
# program (not part of CTest), built without Google Benchmark too. Its probe
# node derives from the driver's classes, which carry no type information.
add_executable(zxbench_asio ${CMAKE_CURRENT_LIST_DIR}/asio_switch_bench.cpp)
target_link_libraries(zxbench_asio PRIVATE kxwm7394 zx_machine)
target_include_directories(zxbench_asio PRIVATE ${PROJECT_SOURCE_DIR}/tests/sys)
target_compile_options(zxbench_asio PRIVATE -fno-rtti)
zx_warnings(zxbench_asio)

# The reference ASIO host's view of the driver in real time: latencies and
# bufferSwitch lateness through one and four units.
add_executable(zxbench_asio_host ${CMAKE_CURRENT_LIST_DIR}/asio_host_bench.cpp ${PROJECT_SOURCE_DIR}/tools/asio_run.cpp
               ${PROJECT_SOURCE_DIR}/tools/package_install.cpp ${PROJECT_SOURCE_DIR}/tools/unit_plugging.cpp)
target_link_libraries(zxbench_asio_host PRIVATE kxwm7394 zx_machine)
target_include_directories(zxbench_asio_host PRIVATE ${PROJECT_SOURCE_DIR}/sys)
zx_loads_libraries(zxbench_asio_host)
zx_warnings(zxbench_asio_host)
