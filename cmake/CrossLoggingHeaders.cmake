# fmt and spdlog for a cross build: the build machine's headers, used header
# only. Only the two header folders are staged (as links), so the cross
# compiler never sees the rest of the build machine's /usr/include.
set(HOST_LOGGING_HEADERS_DIR "/usr/include" CACHE PATH "Folder holding the fmt/ and spdlog/ headers")

set(staged_headers "${CMAKE_BINARY_DIR}/staged-headers")
file(MAKE_DIRECTORY "${staged_headers}")
foreach(library fmt spdlog)
  if(NOT EXISTS "${HOST_LOGGING_HEADERS_DIR}/${library}")
    message(FATAL_ERROR "No ${library} headers in ${HOST_LOGGING_HEADERS_DIR}")
  endif()
  file(CREATE_LINK "${HOST_LOGGING_HEADERS_DIR}/${library}" "${staged_headers}/${library}" SYMBOLIC)
endforeach()

add_library(fmt_header_only INTERFACE)
target_include_directories(fmt_header_only SYSTEM INTERFACE "${staged_headers}")
target_compile_definitions(fmt_header_only INTERFACE FMT_HEADER_ONLY)
add_library(fmt::fmt ALIAS fmt_header_only)

# spdlog is header only unless SPDLOG_COMPILED_LIB is defined (its headers
# define SPDLOG_HEADER_ONLY themselves); Debian's build uses fmt from outside.
add_library(spdlog_header_only INTERFACE)
target_compile_definitions(spdlog_header_only INTERFACE SPDLOG_FMT_EXTERNAL)
target_link_libraries(spdlog_header_only INTERFACE fmt_header_only)
add_library(spdlog::spdlog ALIAS spdlog_header_only)
