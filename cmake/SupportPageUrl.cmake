# The support page's address goes into a C++ string, the AppStream XML, the
# package's control file and the copyright file. Only a plain https address
# is taken: no quote, backslash, angle bracket, space or semicolon (a CMake
# list separator), which no escaping would make safe in all of them at once.
# The XML form has & and ' escaped, which a query string may hold.
function(check_support_page_url url out_xml)
  if(NOT url MATCHES "^https://[A-Za-z0-9.-]+(:[0-9]+)?(/[A-Za-z0-9._~:/?#@!$&'()*+,=%-]*)?$")
    message(FATAL_ERROR
      "SUPPORT_PAGE_URL is not a plain https address: \"${url}\".\n"
      "Give https://host/path, with only letters, digits and . _ ~ : / ? # @ ! $ & ' ( ) * + , = % - "
      "(write other characters %-encoded).")
  endif()
  string(REPLACE "&" "&amp;" xml "${url}")
  string(REPLACE "'" "&apos;" xml "${xml}")
  set(${out_xml} "${xml}" PARENT_SCOPE)
endfunction()
