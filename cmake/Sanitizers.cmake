# Sanitizer builds: -DSANITIZERS=address,undefined or -DSANITIZERS=thread.
# Used by scripts/sanitizers in build folders of their own (see CMakePresets.json).
set(SANITIZERS "" CACHE STRING "Comma-separated -fsanitize= list for a checking build; empty for none")
if(SANITIZERS)
  if(MSVC)
    message(FATAL_ERROR "SANITIZERS is for GCC and Clang builds")
  endif()
  # Every finding stops the test that made it, so CTest reports it as a failure.
  add_compile_options(-fsanitize=${SANITIZERS} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${SANITIZERS})
endif()
