# Runs the build's firmware image check on one image, as a configure would:
#   cmake -DFIRMWARE_IMAGE_PATH=... -DMIC_VENDOR_ID=... -DMIC_PRODUCT_ID=...
#         -DFIRMWARE_IMAGE_VERSION=... -DOUT=... -P check_firmware_image.cmake
include("${CMAKE_CURRENT_LIST_DIR}/../../cmake/FirmwareImage.cmake")
embed_firmware_image("${OUT}")
