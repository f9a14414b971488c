# Checks the firmware image named by FIRMWARE_IMAGE_PATH and turns it into a
# C++ source file holding FIRMWARE_IMAGE. The build refuses an image that is
# not the size the updater writes, or whose USB device descriptor does not
# name this microphone and FIRMWARE_IMAGE_VERSION: such an image would brick
# or mislabel a user's microphone.

set(FIRMWARE_IMAGE_SIZE 28120)

function(firmware_image_hex_u16 value out)
  math(EXPR v "${value}" OUTPUT_FORMAT HEXADECIMAL)
  string(REGEX REPLACE "^0x" "" v "${v}")
  string(LENGTH "${v}" len)
  while(len LESS 4)
    set(v "0${v}")
    string(LENGTH "${v}" len)
  endwhile()
  string(TOLOWER "${v}" v)
  # Little-endian byte order, as the descriptor stores it.
  string(SUBSTRING "${v}" 0 2 hi)
  string(SUBSTRING "${v}" 2 2 lo)
  set(${out} "${lo}${hi}" PARENT_SCOPE)
endfunction()

function(embed_firmware_image target_file)
  if(NOT EXISTS "${FIRMWARE_IMAGE_PATH}")
    message(FATAL_ERROR "Firmware image not found: ${FIRMWARE_IMAGE_PATH}")
  endif()
  if(NOT CMAKE_SCRIPT_MODE_FILE)
    set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${FIRMWARE_IMAGE_PATH}")
  endif()
  file(SIZE "${FIRMWARE_IMAGE_PATH}" size)
  if(NOT size EQUAL FIRMWARE_IMAGE_SIZE)
    message(FATAL_ERROR
      "Firmware image has the wrong size: ${FIRMWARE_IMAGE_PATH} is ${size} bytes; "
      "the updater writes exactly ${FIRMWARE_IMAGE_SIZE} bytes.")
  endif()
  file(READ "${FIRMWARE_IMAGE_PATH}" hex HEX)

  firmware_image_hex_u16("${MIC_VENDOR_ID}" vid)
  firmware_image_hex_u16("${MIC_PRODUCT_ID}" pid)
  firmware_image_hex_u16("${FIRMWARE_IMAGE_VERSION}" release)
  # bLength 18, bDescriptorType 1, bcdUSB, class, subclass, protocol,
  # bMaxPacketSize0, then idVendor, idProduct, bcdDevice. Searched at even
  # hex positions only, so the match is byte-aligned.
  set(found FALSE)
  string(REGEX MATCHALL "1201............${vid}${pid}${release}" matches "${hex}")
  foreach(m IN LISTS matches)
    string(FIND "${hex}" "${m}" pos)
    math(EXPR odd "${pos} % 2")
    if(odd EQUAL 0)
      set(found TRUE)
    endif()
  endforeach()
  if(NOT found)
    message(FATAL_ERROR
      "Firmware image is not for this microphone: ${FIRMWARE_IMAGE_PATH} holds no USB device descriptor "
      "with vendor ${MIC_VENDOR_ID}, "
      "product ${MIC_PRODUCT_ID} and release number ${FIRMWARE_IMAGE_VERSION}.")
  endif()

  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # One line per 32 bytes keeps the generated file readable in a diff tool.
  string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
  file(WRITE "${target_file}.tmp"
    "// Generated from ${FIRMWARE_IMAGE_PATH} at configure time. Do not edit.\n"
    "#include \"firmware_updater/firmware_image.h\"\n\n"
    "const std::array<std::uint8_t, ${FIRMWARE_IMAGE_SIZE}> FIRMWARE_IMAGE = {\n${bytes}\n};\n")
  file(COPY_FILE "${target_file}.tmp" "${target_file}" ONLY_IF_DIFFERENT)
endfunction()
