# Runs in cpack on the staged tree, before the .deb is made: Debian keeps
# the licence as the copyright file, beside a compressed changelog, and
# strips programs as dh_strip does.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
set(doc "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/${CPACK_QTRAVIX_DOCDIR}")
if(NOT EXISTS "${doc}/README.md")
  message(FATAL_ERROR "finish-deb: no ${doc}/README.md in the staged tree")
endif()
file(REMOVE "${doc}/LICENSE")
file(COPY_FILE "${CPACK_QTRAVIX_DEBIAN_DIR}/copyright" "${doc}/copyright")
execute_process(COMMAND gzip -9nc "${CPACK_QTRAVIX_DEBIAN_DIR}/changelog"
                OUTPUT_FILE "${doc}/changelog.Debian.gz" COMMAND_ERROR_IS_FATAL ANY)
file(CHMOD "${doc}/copyright" "${doc}/changelog.Debian.gz"
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

file(GLOB programs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/bin/*")
foreach(program IN LISTS programs)
  execute_process(COMMAND "${CPACK_QTRAVIX_STRIP}" --remove-section=.comment --remove-section=.note
                          --strip-unneeded "${program}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
