# Keeps the layers of src/ as docs/layers.md draws them: reads every
# `#include "..."` under SOURCE_DIR and fails, naming file and line, where a
# folder includes one it may not. A layer that is not there (yet) is no fault.
# Usage: cmake -DSOURCE_DIR=/path/to/src -P check_layers.cmake
cmake_minimum_required(VERSION 3.25)

# The one table of who may include whom: a folder of src/ (with the folders
# under it, unless they have a line of their own; "." is the files directly in
# src/), then the folders it may include besides its own. Lowest first.
set(layers
  "platform/text|"
  "platform/device|platform/text"
  "platform/process|platform/text"
  "platform/window|platform/text"
  ".|platform/text"
  "firmware_updater|. platform/device platform/text"
  "bus_waits|firmware_updater . platform/device platform/text"
  "program_log|firmware_updater . platform/process platform/text"
  "ui/app_core|bus_waits firmware_updater . platform/device platform/process platform/text"
  "cli|ui/app_core bus_waits program_log firmware_updater . platform/device platform/process platform/text"
  "ui/window|ui/app_core bus_waits program_log firmware_updater . platform/window platform/device platform/process platform/text")

if(NOT IS_DIRECTORY "${SOURCE_DIR}")
  message(FATAL_ERROR "check_layers: SOURCE_DIR is not a folder: '${SOURCE_DIR}'")
endif()

set(folders "")
foreach(line IN LISTS layers)
  string(REPLACE "|" ";" fields "${line}")
  list(GET fields 0 folder)
  list(LENGTH fields count)
  set(allowed "")
  if(count GREATER 1)
    list(GET fields 1 allowed)
    separate_arguments(allowed UNIX_COMMAND "${allowed}")
  endif()
  list(APPEND folders "${folder}")
  set("allowed_${folder}" "${folder};${allowed}")
endforeach()

# The layer a folder of src/ ("." for src/ itself) belongs to: the longest
# folder of the table it is, or is under; empty where there is none.
function(layer_of directory result)
  set(best "")
  if(directory STREQUAL ".")
    set(best ".")
  else()
    string(LENGTH "${best}" best_length)
    foreach(folder IN LISTS folders)
      if(folder STREQUAL ".")
        continue()
      endif()
      if(directory STREQUAL folder OR directory MATCHES "^${folder}/")
        string(LENGTH "${folder}" length)
        if(length GREATER best_length)
          set(best "${folder}")
          set(best_length ${length})
        endif()
      endif()
    endforeach()
  endif()
  set(${result} "${best}" PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}" LIST_DIRECTORIES false
     "${SOURCE_DIR}/*.h" "${SOURCE_DIR}/*.hpp" "${SOURCE_DIR}/*.cpp" "${SOURCE_DIR}/*.cc" "${SOURCE_DIR}/*.in")
list(SORT sources)
set(faults 0)
set(checked 0)
foreach(source IN LISTS sources)
  get_filename_component(directory "${source}" DIRECTORY)
  if(directory STREQUAL "")
    set(directory ".")
  endif()
  layer_of("${directory}" layer)
  if(layer STREQUAL "")
    message("src/${source}: the folder ${directory} is in no layer: give it a line in check_layers.cmake and docs/layers.md")
    math(EXPR faults "${faults} + 1")
    continue()
  endif()
  # One list element a line: what a CMake list would read as a separator, an
  # escape or a bracket is taken out first (none of it is in an include line).
  file(READ "${SOURCE_DIR}/${source}" text)
  string(REGEX REPLACE "[];[\\]" "_" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"")
      continue()
    endif()
    set(included "${CMAKE_MATCH_1}")
    math(EXPR checked "${checked} + 1")
    # Beside the including file first, as the compiler looks; else from src/.
    if(EXISTS "${SOURCE_DIR}/${directory}/${included}")
      file(RELATIVE_PATH target "${SOURCE_DIR}" "${SOURCE_DIR}/${directory}/${included}")
    else()
      set(target "${included}")
    endif()
    get_filename_component(target_directory "${target}" DIRECTORY)
    if(target_directory STREQUAL "")
      # A bare name found nowhere in src/ is made by the build (build_config.h).
      if(NOT EXISTS "${SOURCE_DIR}/${target}")
        continue()
      endif()
      set(target_directory ".")
    endif()
    layer_of("${target_directory}" target_layer)
    if(target_layer STREQUAL "")
      message("src/${source}:${number}: includes ${included}, in no layer of src/")
      math(EXPR faults "${faults} + 1")
    elseif(NOT target_layer IN_LIST "allowed_${layer}")
      list(JOIN "allowed_${layer}" ", " allowed_text)
      message("src/${source}:${number}: ${layer} may not include ${included} (${target_layer}); it may include ${allowed_text}")
      math(EXPR faults "${faults} + 1")
    endif()
  endforeach()
endforeach()

list(LENGTH sources file_count)
if(faults GREATER 0)
  message(FATAL_ERROR "check_layers: ${faults} include(s) against the layers (docs/layers.md)")
endif()
message(STATUS "check_layers: ${checked} includes in ${file_count} files keep the layers")
