# Run by cpack on the staged files of the Debian package: what
# `cmake --install` puts in a Unix prefix, moved to Debian's layout. The
# binary without the sections that only tell how it was built, the
# manual page gzipped, the zsh completion where Debian's zsh looks
# (vendor-completions: site-functions is in its path only under /usr/local),
# the copyright file, the gzipped Debian changelog and lintian's overrides.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

set(_usr "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(_debian "${CPACK_AMBREL_SOURCE_DIR}/packaging/debian")
set(_doc "${_usr}/share/doc/${CPACK_PACKAGE_NAME}")

function(_gzip file)
  # -n: no name or time stamp inside, so the same input gives the same file.
  execute_process(COMMAND gzip -9nf "${file}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${file}")
  endif()
endfunction()

execute_process(COMMAND ${CPACK_AMBREL_STRIP} --remove-section=.comment
                        --remove-section=.note "${_usr}/bin/ambrel"
                RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "${CPACK_AMBREL_STRIP} failed on the binary")
endif()

_gzip("${_usr}/share/man/man1/ambrel.1")

file(MAKE_DIRECTORY "${_usr}/share/zsh/vendor-completions")
file(RENAME "${_usr}/share/zsh/site-functions/_ambrel"
            "${_usr}/share/zsh/vendor-completions/_ambrel")
file(REMOVE_RECURSE "${_usr}/share/zsh/site-functions")

file(MAKE_DIRECTORY "${_doc}")
file(COPY "${_debian}/copyright" "${_debian}/changelog" DESTINATION "${_doc}"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(RENAME "${_doc}/changelog" "${_doc}/changelog.Debian")
_gzip("${_doc}/changelog.Debian")

set(_overrides "${_usr}/share/lintian/overrides")
file(MAKE_DIRECTORY "${_overrides}")
file(COPY "${_debian}/lintian-overrides" DESTINATION "${_overrides}"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(RENAME "${_overrides}/lintian-overrides" "${_overrides}/${CPACK_PACKAGE_NAME}")
