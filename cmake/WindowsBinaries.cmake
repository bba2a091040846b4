# Real Windows binaries of the ASIO driver: both builds compiled and linked
# with the MinGW-w64 cross compilers against that toolchain's own Windows
# headers and import libraries (never platform/include: only the ASIO
# interface header is copied from there, and the kernel driver's public
# records come from sys/public), into PE libraries whose exports and
# ordinals the module-definition files give; and the small probe host in both
# widths. They land in <build>/windows/x86_64 and <build>/windows/i686.
# CTest checks their export tables (objdump -p) and runs them under Wine in a
# fresh prefix (label "wine").
option(ZX_WINDOWS_BINARIES "Build the real Windows binaries with MinGW-w64 and check them under Wine" ON)
if(NOT ZX_WINDOWS_BINARIES)
  return()
endif()
find_program(ZX_MINGW64_CXX x86_64-w64-mingw32-g++)
find_program(ZX_MINGW32_CXX i686-w64-mingw32-g++)
find_program(ZX_MINGW64_OBJDUMP x86_64-w64-mingw32-objdump)
find_program(ZX_MINGW32_OBJDUMP i686-w64-mingw32-objdump)
find_program(ZX_WINE wine)
if(NOT ZX_MINGW64_CXX OR NOT ZX_MINGW32_CXX OR NOT ZX_MINGW64_OBJDUMP OR NOT ZX_MINGW32_OBJDUMP OR NOT ZX_WINE)
  message(FATAL_ERROR "MinGW-w64 and Wine are needed for the real Windows binaries: run tools/install-deps.sh, "
                      "or configure with -DZX_WINDOWS_BINARIES=OFF")
endif()

set(ZX_PE_INCLUDE ${CMAKE_BINARY_DIR}/windows/include)
configure_file(${PROJECT_SOURCE_DIR}/platform/include/iasio.h ${ZX_PE_INCLUDE}/iasio.h COPYONLY)
set(ZX_PE_FLAGS -std=c++20 -O2 -Wall -Wextra -Werror -Wno-unused-parameter -Wno-missing-field-initializers
    -I${PROJECT_SOURCE_DIR}/asio -I${PROJECT_SOURCE_DIR}/sys -I${ZX_PE_INCLUDE}
    -static -static-libgcc -static-libstdc++)
file(GLOB ZX_PE_ASIO_HEADERS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/asio/*.h ${PROJECT_SOURCE_DIR}/asio/width/*.h
     ${PROJECT_SOURCE_DIR}/sys/public/*.h)
set(ZX_PE_PROBE ${PROJECT_SOURCE_DIR}/machine/asio_probe/asio_probe.cpp)

set(ZX_PE_OUTPUTS)
# zx_pe_build(<arch> <compiler> <library name> <width> [extra link flags])
function(zx_pe_build arch compiler library width)
  set(dir ${CMAKE_BINARY_DIR}/windows/${arch})
  set(sources ${ZX_ASIO_COMMON} ${PROJECT_SOURCE_DIR}/asio/width/control_panel_${width}.cpp
      ${PROJECT_SOURCE_DIR}/asio/width/handle_field_${width}.cpp
      ${PROJECT_SOURCE_DIR}/asio/width/library_name_${width}.cpp)
  set(def ${PROJECT_SOURCE_DIR}/asio/${library}.def)
  add_custom_command(
    OUTPUT ${dir}/${library}.dll
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${compiler} ${ZX_PE_FLAGS} -shared ${ARGN} ${sources} ${def} -o ${dir}/${library}.dll
            -lole32 -luuid -ladvapi32 -luser32 -lwinmm
    DEPENDS ${sources} ${def} ${ZX_PE_ASIO_HEADERS} ${ZX_PE_INCLUDE}/iasio.h
    COMMENT "Windows ${arch}: ${library}.dll"
    VERBATIM)
  add_custom_command(
    OUTPUT ${dir}/asio_probe.exe
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${compiler} ${ZX_PE_FLAGS} ${ZX_PE_PROBE} -o ${dir}/asio_probe.exe -lole32 -luuid -ladvapi32
    DEPENDS ${ZX_PE_PROBE} ${ZX_PE_INCLUDE}/iasio.h
    COMMENT "Windows ${arch}: asio_probe.exe"
    VERBATIM)
  set(ZX_PE_OUTPUTS ${ZX_PE_OUTPUTS} ${dir}/${library}.dll ${dir}/asio_probe.exe PARENT_SCOPE)
endfunction()

zx_pe_build(x86_64 ${ZX_MINGW64_CXX} Kxas7394 64)
zx_pe_build(i686 ${ZX_MINGW32_CXX} Kxaw7394 32 -Wl,--kill-at -Wl,--enable-stdcall-fixup)
add_custom_target(zx_windows_binaries ALL DEPENDS ${ZX_PE_OUTPUTS})

add_test(NAME windows_exports_Kxas7394
         COMMAND ${PROJECT_SOURCE_DIR}/tools/windows/pe_exports_check.sh ${ZX_MINGW64_OBJDUMP}
                 ${CMAKE_BINARY_DIR}/windows/x86_64/Kxas7394.dll ${PROJECT_SOURCE_DIR}/asio/Kxas7394.def)
add_test(NAME windows_exports_Kxaw7394
         COMMAND ${PROJECT_SOURCE_DIR}/tools/windows/pe_exports_check.sh ${ZX_MINGW32_OBJDUMP}
                 ${CMAKE_BINARY_DIR}/windows/i686/Kxaw7394.dll ${PROJECT_SOURCE_DIR}/asio/Kxaw7394.def)
add_test(NAME wine_asio
         COMMAND ${PROJECT_SOURCE_DIR}/tools/windows/wine_check.sh ${CMAKE_BINARY_DIR}/windows/x86_64
                 ${CMAKE_BINARY_DIR}/windows/i686)
set_tests_properties(windows_exports_Kxas7394 windows_exports_Kxaw7394 PROPERTIES LABELS windows)
set_tests_properties(wine_asio PROPERTIES LABELS "windows;wine" TIMEOUT 300)

# The real co-installer: KXCI7394.dll for x86_64 from the same sources as the
# simulated machine's library, against MinGW-w64's own headers and import
# libraries; the small program that calls its entry point as device
# installation does, and the one that holds a file open as a running program
# would. CTest checks the export table and runs the co-installer under Wine
# in a fresh prefix with both ASIO builds where Windows keeps them.
set(ZX_PE_COINST_DIR ${CMAKE_BINARY_DIR}/windows/x86_64)
set(ZX_PE_COINST_DEF ${PROJECT_SOURCE_DIR}/coinst/KXCI7394.def)
file(GLOB ZX_PE_COINST_HEADERS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/coinst/*.h ${PROJECT_SOURCE_DIR}/asio/*.h)
set(ZX_PE_COINST_TOOLS ${PROJECT_SOURCE_DIR}/tools/windows/coinst)
add_custom_command(
  OUTPUT ${ZX_PE_COINST_DIR}/KXCI7394.dll
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ZX_PE_COINST_DIR}
  COMMAND ${ZX_MINGW64_CXX} ${ZX_PE_FLAGS} -shared ${ZX_COINST_SOURCES} ${ZX_PE_COINST_DEF}
          -o ${ZX_PE_COINST_DIR}/KXCI7394.dll -ladvapi32
  DEPENDS ${ZX_COINST_SOURCES} ${ZX_PE_COINST_DEF} ${ZX_PE_COINST_HEADERS}
  COMMENT "Windows x86_64: KXCI7394.dll"
  VERBATIM)
add_custom_command(
  OUTPUT ${ZX_PE_COINST_DIR}/coinst_call.exe
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ZX_PE_COINST_DIR}
  COMMAND ${ZX_MINGW64_CXX} ${ZX_PE_FLAGS} ${ZX_PE_COINST_TOOLS}/coinst_call.cpp -o ${ZX_PE_COINST_DIR}/coinst_call.exe
  DEPENDS ${ZX_PE_COINST_TOOLS}/coinst_call.cpp
  COMMENT "Windows x86_64: coinst_call.exe"
  VERBATIM)
add_custom_command(
  OUTPUT ${ZX_PE_COINST_DIR}/hold_file.exe
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ZX_PE_COINST_DIR}
  COMMAND ${ZX_MINGW64_CXX} ${ZX_PE_FLAGS} -municode ${ZX_PE_COINST_TOOLS}/hold_file.cpp
          -o ${ZX_PE_COINST_DIR}/hold_file.exe
  DEPENDS ${ZX_PE_COINST_TOOLS}/hold_file.cpp
  COMMENT "Windows x86_64: hold_file.exe"
  VERBATIM)
add_custom_target(zx_windows_coinst ALL DEPENDS ${ZX_PE_COINST_DIR}/KXCI7394.dll ${ZX_PE_COINST_DIR}/coinst_call.exe
                                                ${ZX_PE_COINST_DIR}/hold_file.exe)

add_test(NAME windows_exports_KXCI7394
         COMMAND ${PROJECT_SOURCE_DIR}/tools/windows/pe_exports_check.sh ${ZX_MINGW64_OBJDUMP}
                 ${ZX_PE_COINST_DIR}/KXCI7394.dll ${ZX_PE_COINST_DEF})
add_test(NAME wine_coinst
         COMMAND ${PROJECT_SOURCE_DIR}/tools/windows/wine_coinst_check.sh ${CMAKE_BINARY_DIR}/windows/x86_64
                 ${CMAKE_BINARY_DIR}/windows/i686)
set_tests_properties(windows_exports_KXCI7394 PROPERTIES LABELS windows)
set_tests_properties(wine_coinst PROPERTIES LABELS "windows;wine" TIMEOUT 300)

# The real settings program: Kxdp7394.dat, a 64-bit GUI executable, from the
# same sources as the simulated machine's program and the framework subset,
# against MinGW-w64's own headers and import libraries, with the resource
# script compiled by that toolchain's windres. Beside it two test programs
# built the same way: the probe that drives the running program, and the
# dialog checker, linked with the program's resources. CTest runs them under
# Wine on a virtual X display; the pictures land in <build>/windows/pictures.
find_program(ZX_MINGW64_WINDRES x86_64-w64-mingw32-windres)
find_program(ZX_XVFB_RUN xvfb-run)
if(NOT ZX_MINGW64_WINDRES OR NOT ZX_XVFB_RUN)
  message(FATAL_ERROR "windres of MinGW-w64 and xvfb-run are needed for the settings program's Windows build: "
                      "run tools/install-deps.sh, or configure with -DZX_WINDOWS_BINARIES=OFF")
endif()
set(ZX_PE_SETTINGS_DIR ${CMAKE_BINARY_DIR}/windows/x86_64)
set(ZX_PE_SETTINGS_FLAGS -std=c++20 -O2 -Wall -Wextra -Werror -Wno-unused-parameter -Wno-missing-field-initializers
    -municode -I${PROJECT_SOURCE_DIR}/settings -static -static-libgcc -static-libstdc++)
file(GLOB ZX_PE_SETTINGS_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/settings/*.cpp
     ${PROJECT_SOURCE_DIR}/platform/mfc/*.cpp)
file(GLOB ZX_PE_SETTINGS_HEADERS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/settings/*.h
     ${PROJECT_SOURCE_DIR}/platform/mfc/include/*.h ${PROJECT_SOURCE_DIR}/sys/public/*.h)
file(GLOB ZX_PE_SETTINGS_RESOURCE_FILES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/settings/res/*)
set(ZX_PE_SETTINGS_RC ${PROJECT_SOURCE_DIR}/settings/Kxdp7394.rc)
set(ZX_PE_DIALOG_CHECK ${PROJECT_SOURCE_DIR}/tools/windows/dialog_check)
set(ZX_PE_PICTURE_WRITER ${ZX_PE_DIALOG_CHECK}/window_picture.cpp ${ZX_PE_DIALOG_CHECK}/window_picture.h)

add_custom_command(
  OUTPUT ${ZX_PE_SETTINGS_DIR}/Kxdp7394.res.o
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ZX_PE_SETTINGS_DIR}
  COMMAND ${ZX_MINGW64_WINDRES} -O coff ${ZX_PE_SETTINGS_RC} -o ${ZX_PE_SETTINGS_DIR}/Kxdp7394.res.o
  DEPENDS ${ZX_PE_SETTINGS_RC} ${ZX_PE_SETTINGS_RESOURCE_FILES} ${PROJECT_SOURCE_DIR}/settings/resource.h
  COMMENT "Windows x86_64: resources of Kxdp7394.dat"
  VERBATIM)
add_custom_command(
  OUTPUT ${ZX_PE_SETTINGS_DIR}/Kxdp7394.dat
  COMMAND ${ZX_MINGW64_CXX} ${ZX_PE_SETTINGS_FLAGS} -mwindows -I${PROJECT_SOURCE_DIR}/platform/mfc/include
          -I${PROJECT_SOURCE_DIR}/sys ${ZX_PE_SETTINGS_SOURCES} ${ZX_PE_SETTINGS_DIR}/Kxdp7394.res.o
          -o ${ZX_PE_SETTINGS_DIR}/Kxdp7394.dat -luser32 -lgdi32 -lcomctl32 -lshell32 -ladvapi32
  DEPENDS ${ZX_PE_SETTINGS_SOURCES} ${ZX_PE_SETTINGS_HEADERS} ${ZX_PE_SETTINGS_DIR}/Kxdp7394.res.o
  COMMENT "Windows x86_64: Kxdp7394.dat"
  VERBATIM)
add_custom_command(
  OUTPUT ${ZX_PE_SETTINGS_DIR}/dialog_check.exe
  COMMAND ${ZX_MINGW64_CXX} ${ZX_PE_SETTINGS_FLAGS} ${ZX_PE_DIALOG_CHECK}/dialog_check.cpp
          ${ZX_PE_DIALOG_CHECK}/window_picture.cpp ${ZX_PE_SETTINGS_DIR}/Kxdp7394.res.o
          -o ${ZX_PE_SETTINGS_DIR}/dialog_check.exe -luser32 -lgdi32 -lcomctl32
  DEPENDS ${ZX_PE_DIALOG_CHECK}/dialog_check.cpp ${ZX_PE_PICTURE_WRITER} ${ZX_PE_SETTINGS_HEADERS}
          ${ZX_PE_SETTINGS_DIR}/Kxdp7394.res.o
  COMMENT "Windows x86_64: dialog_check.exe"
  VERBATIM)
add_custom_command(
  OUTPUT ${ZX_PE_SETTINGS_DIR}/settings_probe.exe
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ZX_PE_SETTINGS_DIR}
  COMMAND ${ZX_MINGW64_CXX} ${ZX_PE_SETTINGS_FLAGS} ${ZX_PE_DIALOG_CHECK}/settings_probe.cpp
          ${ZX_PE_DIALOG_CHECK}/window_picture.cpp -o ${ZX_PE_SETTINGS_DIR}/settings_probe.exe -luser32 -lgdi32
  DEPENDS ${ZX_PE_DIALOG_CHECK}/settings_probe.cpp ${ZX_PE_PICTURE_WRITER} ${PROJECT_SOURCE_DIR}/settings/resource.h
  COMMENT "Windows x86_64: settings_probe.exe"
  VERBATIM)
add_custom_target(zx_windows_settings ALL DEPENDS ${ZX_PE_SETTINGS_DIR}/Kxdp7394.dat
                                                  ${ZX_PE_SETTINGS_DIR}/dialog_check.exe
                                                  ${ZX_PE_SETTINGS_DIR}/settings_probe.exe)

add_test(NAME wine_settings
         COMMAND ${PROJECT_SOURCE_DIR}/tools/windows/wine_settings_check.sh ${ZX_PE_SETTINGS_DIR}
                 ${CMAKE_BINARY_DIR}/windows/pictures)
set_tests_properties(wine_settings PROPERTIES LABELS "windows;wine" TIMEOUT 300)
