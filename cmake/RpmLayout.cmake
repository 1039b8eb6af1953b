# Run by cpack on the staged files of the RPM: what `cmake --install` puts
# in a Unix prefix (the paths of Fedora and openSUSE are those of a Unix
# prefix), plus the licence, where %license puts it. The binary without the
# sections that only tell how it was built, the manual page gzipped.
if(NOT CPACK_GENERATOR STREQUAL "RPM")
  return()
endif()

set(_usr "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")

execute_process(COMMAND ${CPACK_AMBREL_STRIP} --remove-section=.comment
                        --remove-section=.note "${_usr}/bin/ambrel"
                RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "${CPACK_AMBREL_STRIP} failed on the binary")
endif()

# -n: no name or time stamp inside, so the same input gives the same file.
execute_process(COMMAND gzip -9nf "${_usr}/share/man/man1/ambrel.1" RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "gzip failed on the manual page")
endif()

set(_licenses "${_usr}/share/licenses/${CPACK_PACKAGE_NAME}")
file(MAKE_DIRECTORY "${_licenses}")
file(COPY "${CPACK_AMBREL_SOURCE_DIR}/packaging/debian/copyright" DESTINATION "${_licenses}"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
