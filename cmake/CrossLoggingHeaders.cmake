# fmt and spdlog (and the command line's CLI11 and nlohmann/json) for a cross
# build: the build machine's headers, used header only. Only their header
# folders are staged (as links), so the cross compiler never sees the rest of
# the build machine's /usr/include.
set(HOST_LOGGING_HEADERS_DIR "/usr/include" CACHE PATH "Folder holding the fmt/ and spdlog/ headers")

set(staged_headers "${CMAKE_BINARY_DIR}/staged-headers")
file(MAKE_DIRECTORY "${staged_headers}")
foreach(library fmt spdlog CLI nlohmann)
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

# Header-only by nature.
add_library(cli11_header_only INTERFACE)
target_include_directories(cli11_header_only SYSTEM INTERFACE "${staged_headers}")
add_library(CLI11::CLI11 ALIAS cli11_header_only)
add_library(nlohmann_json_header_only INTERFACE)
target_include_directories(nlohmann_json_header_only SYSTEM INTERFACE "${staged_headers}")
add_library(nlohmann_json::nlohmann_json ALIAS nlohmann_json_header_only)
