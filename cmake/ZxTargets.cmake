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
