# Runs the configure-time check of SUPPORT_PAGE_URL on URL; where it is taken,
# fills the AppStream template with it and has an XML parser read the
# addresses back, which must be URL exactly.
# Usage: cmake -DURL=... -DSOURCE_DIR=... -DOUT=file.xml -P check_support_page_url.cmake
include("${SOURCE_DIR}/cmake/SupportPageUrl.cmake")
check_support_page_url("${URL}" SUPPORT_PAGE_URL_XML)
set(APP_ID "com.example.Check")
configure_file("${SOURCE_DIR}/packaging/linux/app.metainfo.xml.in" "${OUT}" @ONLY)
execute_process(
  COMMAND python3 -c [[
import sys, xml.etree.ElementTree as tree
urls = [u.text for u in tree.parse(sys.argv[1]).getroot().iter("url")]
sys.exit(0 if urls and all(u == sys.argv[2] for u in urls) else f"read back {urls}")
]] "${OUT}" "${URL}"
  RESULT_VARIABLE parsed)
if(NOT parsed EQUAL 0)
  message(FATAL_ERROR "the metainfo does not carry the address: ${parsed}")
endif()
message(STATUS "support page address taken")
