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
# The bootloader's IDs are the chip maker's and fixed (see firmware_updater.h).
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

configure_file("${_packaging}/70-pelk-mic-updater.rules.in" "${_generated}/${UDEV_RULE_FILE_NAME}" @ONLY)
configure_file("${_packaging}/app.desktop.in" "${_generated}/${APP_ID}.desktop" @ONLY)
configure_file("${_packaging}/app.metainfo.xml.in" "${_generated}/${APP_ID}.metainfo.xml" @ONLY)
configure_file("${_packaging}/copyright.in" "${_generated}/copyright" @ONLY)
configure_file("${_packaging}/changelog.in" "${_generated}/changelog" @ONLY)

# Debian wants the changelog compressed with gzip -9n (no name, no time).
find_program(GZIP_PROGRAM gzip REQUIRED)
add_custom_command(
  OUTPUT "${_generated}/changelog.gz"
  COMMAND "${GZIP_PROGRAM}" -9nc "${_generated}/changelog" > "${_generated}/changelog.gz"
  DEPENDS "${_generated}/changelog"
  VERBATIM)
add_custom_target(package_changelog ALL DEPENDS "${_generated}/changelog.gz")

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
install(FILES "${_generated}/copyright" "${_generated}/changelog.gz" DESTINATION share/doc/pelk-mic-updater)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pelk-mic-updater)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "PELK <${APP_MAINTAINER_EMAIL}>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware updater for the PELK USB microphone")
# The synopsis is the summary above; this is the long description under it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Finds the PELK USB microphone, or the microphone in its bootloader,\nshows which firmware it has and writes the firmware the program carries\n(${FIRMWARE_VERSION_TEXT}). pelk-mic-updater is the desktop window;\npelk-mic-updater-cli does the same from a terminal or a script. A udev\nrule lets the logged-in user open the microphone without root.")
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
