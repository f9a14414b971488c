# What makes a Windows executable look like a Windows program: a version
# resource (the version, product, maker and description Explorer and the
# installer show) and the application manifest.

set(MAKER_NAME "PELK" CACHE STRING "The maker, as Windows shows it (version resource, installer, Program Files folder)")
set(PRODUCT_NAME "PELK USB Mic Firmware Updater" CACHE STRING "The product's name, as Windows shows it")
set(COPYRIGHT_TEXT "Copyright (C) ${MAKER_NAME}" CACHE STRING "The copyright line of the version resource")

# add_windows_resources(TARGET DESCRIPTION): the version resource (with
# DESCRIPTION as the file description) and the manifest, linked into TARGET.
function(add_windows_resources target description)
  set(WINDOWS_PROGRAM_NAME "${target}")
  set(WINDOWS_FILE_DESCRIPTION "${description}")
  set(WINDOWS_VERSION_COMMAS "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
  set(_manifest "${PROJECT_SOURCE_DIR}/packaging/windows/app.manifest")
  if(MSVC)
    # MSVC's linker embeds a manifest of its own: it merges this one in.
    set(WINDOWS_MANIFEST_RESOURCE "")
    target_sources(${target} PRIVATE "${_manifest}")
  else()
    set(WINDOWS_MANIFEST_RESOURCE "CREATEPROCESS_MANIFEST_RESOURCE_ID RT_MANIFEST \"${_manifest}\"")
  endif()
  set(_rc "${GENERATED_DIR}/${target}_version_info.rc")
  configure_file("${PROJECT_SOURCE_DIR}/packaging/windows/version_info.rc.in" "${_rc}" @ONLY)
  target_sources(${target} PRIVATE "${_rc}")
  # windres does not see that the manifest is part of the resource.
  set_property(SOURCE "${_rc}" APPEND PROPERTY OBJECT_DEPENDS "${_manifest}")
endfunction()
