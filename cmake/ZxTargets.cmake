# Warnings for our own code: on, and errors.
function(zx_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror
    -Wno-unused-parameter -Wno-missing-field-initializers -Wno-multichar)
  # GCC 12 reports false overlaps and overreads inside libstdc++'s string and
  # vector code at -O3; they stay warnings there instead of stopping the build.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-error=restrict -Wno-error=stringop-overread
      -Wno-error=stringop-overflow -Wno-error=array-bounds)
  endif()
endfunction()

# Kernel-mode code follows kernel rules: no exceptions, no run-time type
# information.
function(zx_kernel_code target)
  zx_warnings(${target})
  target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti)
endfunction()

# A program that loads the package's user-mode libraries: the libraries'
# Win32 calls bind to the program's platform, so the program exports it
# whole (every call a library may make, not only those the program makes).
function(zx_loads_libraries target)
  set_target_properties(${target} PROPERTIES ENABLE_EXPORTS ON)
  target_link_options(${target} PRIVATE -Wl,--whole-archive $<TARGET_FILE:zx_win32> $<TARGET_FILE:zx_com>
                      -Wl,--no-whole-archive)
  target_link_libraries(${target} PRIVATE zx_win32 zx_com)
  add_dependencies(${target} Kxas7394 Kxaw7394 KXCI7394 Kxdp7394 Kxdp7394_resources)
  target_compile_definitions(${target} PRIVATE
    ZX_ASIO64_LIBRARY="$<TARGET_FILE:Kxas7394>" ZX_ASIO32_LIBRARY="$<TARGET_FILE:Kxaw7394>"
    ZX_ASIO64_DEF="${PROJECT_SOURCE_DIR}/asio/Kxas7394.def" ZX_ASIO32_DEF="${PROJECT_SOURCE_DIR}/asio/Kxaw7394.def"
    ZX_COINST_LIBRARY="$<TARGET_FILE:KXCI7394>" ZX_COINST_DEF="${PROJECT_SOURCE_DIR}/coinst/KXCI7394.def"
    ZX_SETTINGS_PROGRAM="$<TARGET_FILE:Kxdp7394>" ZX_SETTINGS_RESOURCES="${PROJECT_BINARY_DIR}/settings/Kxdp7394.res")
endfunction()
