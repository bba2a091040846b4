# Holds the driver's folders to their layering: a file in folder F may
# include "G/..." only when G is F or one of F's dependencies, and no file may
# include a folder-less driver header. Run with cmake -P, given
#   ROOT     the driver's source folder
#   FOLDERS  its subsystem folders, comma-separated
#   DEPS_<F> each folder's dependencies, comma-separated
cmake_minimum_required(VERSION 3.20)
string(REPLACE "," ";" folders "${FOLDERS}")
set(problems "")
file(GLOB_RECURSE files RELATIVE ${ROOT} ${ROOT}/*.h ${ROOT}/*.cpp)
foreach(file ${files})
  string(REGEX MATCH "^[^/]+" folder "${file}")
  if(folder STREQUAL file OR NOT folder IN_LIST folders)
    string(APPEND problems "  ${file}: not in a subsystem folder\n")
    continue()
  endif()
  string(REPLACE "," ";" allowed "${DEPS_${folder}}")
  list(APPEND allowed ${folder})
  file(STRINGS ${ROOT}/${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"")
  foreach(line ${includes})
    string(REGEX REPLACE "^[^\"]*\"([^\"]*)\".*" "\\1" target "${line}")
    string(REGEX MATCH "^[^/]+" target_folder "${target}")
    if(target_folder STREQUAL target)
      string(APPEND problems "  ${file}: includes \"${target}\" without its folder\n")
    elseif(NOT target_folder IN_LIST allowed)
      string(APPEND problems "  ${file}: ${folder} may not include \"${target}\"\n")
    endif()
  endforeach()
endforeach()
if(problems)
  message(FATAL_ERROR "driver layering broken:\n${problems}")
endif()
