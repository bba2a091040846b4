# Warnings for our own code: on, and errors.
function(zx_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror
    -Wno-unused-parameter -Wno-missing-field-initializers -Wno-multichar)
endfunction()

# Kernel-mode code follows kernel rules: no exceptions, no run-time type
# information.
function(zx_kernel_code target)
  zx_warnings(${target})
  target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti)
endfunction()
