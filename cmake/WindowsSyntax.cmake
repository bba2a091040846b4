# The Windows-target compile of the deliverables: every source of sys/ (and of
# asio/, settings/ and coinst/ once they exist) is compiled with clang for
# x86_64-pc-windows-msvc, syntax only, and the 32-bit ASIO build's sources
# also for i686-pc-windows-msvc. It sees the platform's Windows headers, the
# platform's C runtime headers for those targets and the compiler's
# freestanding headers, never the host's C or C++ library, so every layout
# static_assert of the headers is proven under the Windows ABI (LLP64: long
# is 32 bits) and host-only code cannot slip into a deliverable.
#
# One stamp per source and target with its dependency file, so a changed
# header checks again only the sources that include it.
option(ZX_WINDOWS_SYNTAX "Compile the deliverables for the Windows targets with clang, syntax only" ON)
if(NOT ZX_WINDOWS_SYNTAX)
  return()
endif()
find_program(ZX_CLANGXX NAMES clang++ clang++-14)
if(NOT ZX_CLANGXX)
  message(FATAL_ERROR "clang++ is needed for the Windows-target syntax check: run tools/install-deps.sh, "
                      "or configure with -DZX_WINDOWS_SYNTAX=OFF")
endif()

set(ZX_WINDOWS_FLAGS -std=c++20 -ffreestanding -nostdlibinc -fsyntax-only
    -Wall -Wextra -Werror -Wno-unused-parameter -Wno-missing-field-initializers -Wno-multichar
    -I${PROJECT_SOURCE_DIR}/platform/include -I${PROJECT_SOURCE_DIR}/platform/wincrt
    -I${PROJECT_SOURCE_DIR}/sys)

set(ZX_WINDOWS_STAMPS)
# zx_windows_syntax_check(<target triple> <folder> [extra flags...])
function(zx_windows_syntax_check triple folder)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${folder}/*.cpp)
  foreach(source ${sources})
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${source})
    set(stamp ${CMAKE_BINARY_DIR}/windows-syntax/${triple}/${relative}.checked)
    get_filename_component(stampDir ${stamp} DIRECTORY)
    # Ninja makes the folders of a command's outputs, Make does not: clang
    # needs its dependency file's folder to exist.
    add_custom_command(
      OUTPUT ${stamp}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${stampDir}
      COMMAND ${ZX_CLANGXX} --target=${triple} ${ZX_WINDOWS_FLAGS} ${ARGN}
              -I${PROJECT_SOURCE_DIR}/${folder} -MD -MT ${stamp} -MF ${stamp}.d ${source}
      COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
      DEPENDS ${source}
      DEPFILE ${stamp}.d
      COMMENT "Windows ${triple}: ${relative}"
      VERBATIM)
    list(APPEND ZX_WINDOWS_STAMPS ${stamp})
  endforeach()
  set(ZX_WINDOWS_STAMPS ${ZX_WINDOWS_STAMPS} PARENT_SCOPE)
endfunction()

# The kernel driver is 64-bit only; kernel code is built as such.
zx_windows_syntax_check(x86_64-pc-windows-msvc sys -D_KERNEL_MODE=1)
zx_windows_syntax_check(x86_64-pc-windows-msvc asio)
zx_windows_syntax_check(i686-pc-windows-msvc asio)
zx_windows_syntax_check(x86_64-pc-windows-msvc settings -I${PROJECT_SOURCE_DIR}/platform/mfc/include)
zx_windows_syntax_check(x86_64-pc-windows-msvc platform/mfc -I${PROJECT_SOURCE_DIR}/platform/mfc/include)
zx_windows_syntax_check(x86_64-pc-windows-msvc coinst)

add_custom_target(zx_windows_syntax ALL DEPENDS ${ZX_WINDOWS_STAMPS})
# Also a test, so that ctest after a build that stopped at this check does not
# look green: the test brings the check up to date and fails with it.
add_test(NAME zx_windows_syntax COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target zx_windows_syntax)
set_tests_properties(zx_windows_syntax PROPERTIES LABELS "windows" TIMEOUT 1200)
