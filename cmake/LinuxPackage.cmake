# What a Linux installation holds besides the two programs: the udev rule,
# the desktop entry, the icons and the AppStream metainfo, all generated from
# the build's settings; and the Debian package CPack makes of them.

set(APP_ID "com.pelk.MicFirmwareUpdater" CACHE STRING "Reverse-DNS id of the desktop application")
set(APP_ICON_NAME "pelk-mic-updater" CACHE STRING "Icon name in the hicolor theme")
set(APP_MAINTAINER_EMAIL "support@example.com" CACHE STRING "Maintainer address of the Debian package")

set(_packaging "${PROJECT_SOURCE_DIR}/packaging/linux")
set(_generated "${GENERATED_DIR}/packaging")

# udev writes IDs as four lower-case hex digits; modaliases as upper-case.
function(usb_id_digits value out_lower out_upper)
  math(EXPR _number "${value}" OUTPUT_FORMAT HEXADECIMAL)
  string(REGEX REPLACE "^0x" "" _digits "${_number}")
  string(LENGTH "${_digits}" _length)
  while(_length LESS 4)
    string(PREPEND _digits "0")
    math(EXPR _length "${_length} + 1")
  endwhile()
  string(TOLOWER "${_digits}" _lower)
  string(TOUPPER "${_digits}" _upper)
  set(${out_lower} "${_lower}" PARENT_SCOPE)
  set(${out_upper} "${_upper}" PARENT_SCOPE)
endfunction()

usb_id_digits("${MIC_VENDOR_ID}" UDEV_MIC_VENDOR_ID MODALIAS_MIC_VENDOR_ID)
usb_id_digits("${MIC_PRODUCT_ID}" UDEV_MIC_PRODUCT_ID MODALIAS_MIC_PRODUCT_ID)
# The bootloader's IDs are the chip maker's and fixed (see firmware_updater/protocol.h).
usb_id_digits("0x0416" UDEV_ISP_VENDOR_ID _unused)
usb_id_digits("0x3F00" UDEV_ISP_PRODUCT_ID _unused)

# The carried version for people: 0x0107 -> v1.07, as the program shows it.
math(EXPR _version_number "${FIRMWARE_IMAGE_VERSION}" OUTPUT_FORMAT HEXADECIMAL)
string(REGEX REPLACE "^0x" "" _version_digits "${_version_number}")
string(SUBSTRING "${_version_digits}" 0 1 _major)
string(SUBSTRING "${_version_digits}" 1 -1 _minor)
set(FIRMWARE_VERSION_TEXT "v${_major}.${_minor}")

# SOURCE_DATE_EPOCH, when set, makes these reproducible.
string(TIMESTAMP APP_RELEASE_DATE "%Y-%m-%d" UTC)
string(TIMESTAMP APP_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
# Both manual pages are dated as help2man dates the command line's: month and
# year, from the one instant (help2man reads it from SOURCE_DATE_EPOCH).
string(TIMESTAMP APP_MANUAL_DATE "%B %Y" UTC)
string(TIMESTAMP _manual_epoch "%s" UTC)

configure_file("${_packaging}/70-pelk-mic-updater.rules.in" "${_generated}/${UDEV_RULE_FILE_NAME}" @ONLY)
configure_file("${_packaging}/app.desktop.in" "${_generated}/${APP_ID}.desktop" @ONLY)
configure_file("${_packaging}/app.metainfo.xml.in" "${_generated}/${APP_ID}.metainfo.xml" @ONLY)
# The copyright file: the program's own notice, then the copyright files of
# the libraries the programs compile in, found by scripts/third-party-licences.
execute_process(COMMAND bash "${PROJECT_SOURCE_DIR}/scripts/third-party-licences" linux "${_generated}/licences"
                OUTPUT_VARIABLE _licences RESULT_VARIABLE _licences_status OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT _licences_status EQUAL 0 OR _licences STREQUAL "")
  message(FATAL_ERROR "scripts/third-party-licences found no licence texts (status ${_licences_status})")
endif()
string(REPLACE "\n" ";" _licences "${_licences}")
configure_file("${_packaging}/copyright.in" "${_generated}/copyright.own" @ONLY)
file(READ "${_generated}/copyright.own" _copyright)
foreach(_licence IN LISTS _licences)
  file(READ "${_generated}/licences/${_licence}" _text)
  string(APPEND _copyright "\n------------------------------------------------------------------------\n\n${_text}")
endforeach()
file(WRITE "${_generated}/copyright.whole" "${_copyright}")
configure_file("${_generated}/copyright.whole" "${_generated}/copyright" COPYONLY)
configure_file("${_packaging}/changelog.in" "${_generated}/changelog" @ONLY)

# Debian wants the changelog compressed with gzip -9n (no name, no time).
find_program(GZIP_PROGRAM gzip REQUIRED)
add_custom_command(
  OUTPUT "${_generated}/changelog.gz"
  COMMAND "${GZIP_PROGRAM}" -9nc "${_generated}/changelog" > "${_generated}/changelog.gz"
  DEPENDS "${_generated}/changelog"
  VERBATIM)
add_custom_target(package_changelog ALL DEPENDS "${_generated}/changelog.gz")

# A package is for a real microphone unless asked for as a test package: the
# stand-in image written through the bootloader rule would put filler into
# whatever chip answers as the bootloader. Stand-in means the image the
# stand-in generator makes for the configured IDs, or the test ID pair.
option(STAND_IN_PACKAGE "Package the stand-in firmware or test IDs as pelk-mic-updater-stand-in (tests only)" OFF)
set(FIRMWARE_IS_STAND_IN OFF)
if(MIC_VENDOR_ID EQUAL 0x1209 AND MIC_PRODUCT_ID EQUAL 0x0001)
  set(FIRMWARE_IS_STAND_IN ON)
else()
  find_package(Python3 COMPONENTS Interpreter)
  if(Python3_FOUND)
    set(_stand_in "${CMAKE_BINARY_DIR}/stand_in_firmware.bin")
    execute_process(
      COMMAND "${Python3_EXECUTABLE}" "${PROJECT_SOURCE_DIR}/scripts/make_stand_in_firmware.py" "${_stand_in}"
              "${MIC_VENDOR_ID}" "${MIC_PRODUCT_ID}" "${FIRMWARE_IMAGE_VERSION}"
      RESULT_VARIABLE _made OUTPUT_QUIET)
    if(_made EQUAL 0)
      file(SHA256 "${_stand_in}" _stand_in_hash)
      file(SHA256 "${FIRMWARE_IMAGE_PATH}" _image_hash)
      if(_stand_in_hash STREQUAL _image_hash)
        set(FIRMWARE_IS_STAND_IN ON)
      endif()
    endif()
  endif()
endif()
set(FIRMWARE_IS_STAND_IN "${FIRMWARE_IS_STAND_IN}" CACHE INTERNAL "The build carries the stand-in image or the test IDs")
if(STAND_IN_PACKAGE)
  set(DEBIAN_PACKAGE_NAME pelk-mic-updater-stand-in)
else()
  set(DEBIAN_PACKAGE_NAME pelk-mic-updater)
endif()

# Manual pages: the command line's from its own --help, with what that does
# not say (the subcommands' options, exit statuses) written in the include
# file, which a test holds to each subcommand's --help; the window's
# written. The footer's version is the project's alone: the --version line
# also names the carried firmware, which help2man would take for the version.
option(MAN_PAGES "Build the manual pages (needs help2man)" OFF)
if(MAN_PAGES)
  find_program(HELP2MAN_PROGRAM help2man REQUIRED)
  configure_file("${_packaging}/pelk-mic-updater.1.in" "${_generated}/pelk-mic-updater.1" @ONLY)
  add_custom_command(
    OUTPUT "${_generated}/pelk-mic-updater-cli.1.gz" "${_generated}/pelk-mic-updater.1.gz"
    COMMAND "${CMAKE_COMMAND}" -E env LC_ALL=C "SOURCE_DATE_EPOCH=${_manual_epoch}"
            "${HELP2MAN_PROGRAM}" --no-info --section=1 "--version-string=pelk-mic-updater-cli ${PROJECT_VERSION}"
            "--name=update the firmware of the PELK USB microphone from a terminal"
            "--include=${_packaging}/pelk-mic-updater-cli.h2m"
            "--output=${_generated}/pelk-mic-updater-cli.1" "$<TARGET_FILE:pelk-mic-updater-cli>"
    COMMAND "${GZIP_PROGRAM}" -9nf "${_generated}/pelk-mic-updater-cli.1"
    COMMAND "${GZIP_PROGRAM}" -9nc "${_generated}/pelk-mic-updater.1" > "${_generated}/pelk-mic-updater.1.gz"
    DEPENDS pelk-mic-updater-cli "${_generated}/pelk-mic-updater.1" "${_packaging}/pelk-mic-updater-cli.h2m"
    VERBATIM)
  add_custom_target(man_pages ALL DEPENDS "${_generated}/pelk-mic-updater-cli.1.gz" "${_generated}/pelk-mic-updater.1.gz")
  install(FILES "${_generated}/pelk-mic-updater-cli.1.gz" "${_generated}/pelk-mic-updater.1.gz"
          DESTINATION share/man/man1)
endif()

# Relative destinations: CPack puts them under /usr.
install(TARGETS pelk-mic-updater pelk-mic-updater-cli RUNTIME DESTINATION bin)
install(FILES "${_generated}/${UDEV_RULE_FILE_NAME}" DESTINATION "${UDEV_RULES_INSTALL_DIR}")
install(FILES "${_generated}/${APP_ID}.desktop" DESTINATION share/applications)
install(FILES "${_generated}/${APP_ID}.metainfo.xml" DESTINATION share/metainfo)
file(GLOB _icon_pictures CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/assets/icon/icon_*.png")
foreach(_picture IN LISTS _icon_pictures)
  string(REGEX REPLACE "^.*icon_([0-9]+)\\.png$" "\\1" _size "${_picture}")
  install(FILES "${_picture}" DESTINATION "share/icons/hicolor/${_size}x${_size}/apps"
          RENAME "${APP_ICON_NAME}.png")
endforeach()
install(FILES "${PROJECT_SOURCE_DIR}/assets/icon/icon.svg" DESTINATION share/icons/hicolor/scalable/apps
        RENAME "${APP_ICON_NAME}.svg")
install(FILES "${_generated}/copyright" "${_generated}/changelog.gz" DESTINATION "share/doc/${DEBIAN_PACKAGE_NAME}")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME "${DEBIAN_PACKAGE_NAME}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "PELK <${APP_MAINTAINER_EMAIL}>")
# The synopsis is the summary; CPACK_DEBIAN_PACKAGE_DESCRIPTION is the long description under it.
set(_description
  "Finds the PELK USB microphone, or the microphone in its bootloader,\nshows which firmware it has and writes the firmware the program carries\n(${FIRMWARE_VERSION_TEXT}). pelk-mic-updater is the desktop window;\npelk-mic-updater-cli does the same from a terminal or a script. A udev\nrule lets the logged-in user open the microphone without root.")
if(STAND_IN_PACKAGE)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware updater for the PELK USB microphone - test build")
  string(APPEND _description
    "\n\nTEST PACKAGE, not for a real microphone: it carries a stand-in firmware\nimage, not the microphone's program, and is built for the USB IDs\n${UDEV_MIC_VENDOR_ID}:${UDEV_MIC_PRODUCT_ID}. It is for checking the updater against the simulated\nbus; do not update a microphone with it.")
  # Same files as the real package: one or the other.
  set(CPACK_DEBIAN_PACKAGE_CONFLICTS pelk-mic-updater)
  set(CPACK_DEBIAN_PACKAGE_REPLACES pelk-mic-updater)
else()
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware updater for the PELK USB microphone")
  set(CPACK_DEBIAN_PACKAGE_CONFLICTS pelk-mic-updater-stand-in)
  set(CPACK_DEBIAN_PACKAGE_REPLACES pelk-mic-updater-stand-in)
  if(FIRMWARE_IS_STAND_IN)
    # cpack itself stops, whoever runs it; scripts/package says so earlier.
    configure_file("${_packaging}/refuse_stand_in_package.cmake.in" "${_generated}/refuse_stand_in_package.cmake" @ONLY)
    set(CPACK_PRE_BUILD_SCRIPTS "${_generated}/refuse_stand_in_package.cmake")
  endif()
endif()
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${_description}")
# udev applies the rule to devices already plugged in, on install and removal.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${_packaging}/postinst;${_packaging}/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${SUPPORT_PAGE_URL}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The package's folders are root's and 0755, whatever the build machine's umask.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
