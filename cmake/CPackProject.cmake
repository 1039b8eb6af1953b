# Read by cpack once per generator, before it builds the package.
if(CPACK_GENERATOR STREQUAL "DEB" AND CPACK_AMBREL_CROSS_LIBDIR)
  # A cross-built binary: dpkg-shlibdeps finds the target's libraries only
  # in the cross toolchain's directory, and their package's shlibs
  # (libc6-<arch>-cross) qualify the dependency with the architecture, as
  # in "libc6:arm64 (>= 2.36)". In a package of that same architecture this
  # is plain "libc6 (>= 2.36)", so the qualifier goes.
  set(_dir "${CPACK_PACKAGE_DIRECTORY}/_shlibdeps")
  file(MAKE_DIRECTORY "${_dir}/debian")
  file(TOUCH "${_dir}/debian/control")
  execute_process(
    COMMAND dpkg-shlibdeps -l${CPACK_AMBREL_CROSS_LIBDIR} -O ${CPACK_AMBREL_BINARY}
    WORKING_DIRECTORY "${_dir}"
    OUTPUT_VARIABLE _out ERROR_VARIABLE _err RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0 OR NOT _out MATCHES "shlibs:Depends=([^\n]+)")
    message(FATAL_ERROR "dpkg-shlibdeps failed on ${CPACK_AMBREL_BINARY}:\n${_err}")
  endif()
  string(REPLACE ":${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}" ""
         CPACK_DEBIAN_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  file(REMOVE_RECURSE "${_dir}")
endif()
