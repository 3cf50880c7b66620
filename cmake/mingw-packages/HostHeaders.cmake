# Header-only libraries that Debian ships for the host, made visible to the
# cross compiler through a folder of their own: adding /usr/include itself
# would put glibc's headers in front of mingw's.
function(qtravix_host_headers target directory)
  if(TARGET ${target})
    return()
  endif()
  set(staging ${CMAKE_BINARY_DIR}/host-headers)
  file(MAKE_DIRECTORY ${staging})
  if(NOT EXISTS ${staging}/${directory})
    file(CREATE_LINK /usr/include/${directory} ${staging}/${directory} SYMBOLIC)
  endif()
  add_library(${target} INTERFACE IMPORTED)
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${staging})
endfunction()
