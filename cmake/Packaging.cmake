# Packages: a Debian package on Linux (native or cross-built), a ZIP on
# Windows. `cpack --preset deb` (or deb-arm64) after the build.
set(AMBREL_MAINTAINER "Ambrel developers <ambrel@example.org>"
    CACHE STRING "Maintainer field of the packages")

set(CPACK_PACKAGE_NAME ambrel)
set(CPACK_PACKAGE_VENDOR "Ambrel developers")
set(CPACK_PACKAGE_CONTACT "${AMBREL_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "console tool to test TCP and UDP devices and servers")
# Read here: cpack would escape it for XML if given as the description file.
file(READ ${PROJECT_SOURCE_DIR}/packaging/description.txt CPACK_PACKAGE_DESCRIPTION)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)

if(WIN32)
  include(${PROJECT_SOURCE_DIR}/cmake/package-windows.cmake)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  if(CMAKE_CROSSCOMPILING)
    # dpkg names architectures its own way.
    set(_deb_arch_aarch64 arm64)
    set(_deb_arch_x86_64 amd64)
    set(_deb_arch_armv7l armhf)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${_deb_arch_${CMAKE_SYSTEM_PROCESSOR}}")
    if(NOT CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
      message(FATAL_ERROR "No Debian architecture known for ${CMAKE_SYSTEM_PROCESSOR}")
    endif()
    # The target's libraries, for dpkg-shlibdeps (cmake/CPackProject.cmake).
    list(GET CMAKE_FIND_ROOT_PATH 0 _root)
    set(CPACK_AMBREL_CROSS_LIBDIR "${_root}/lib")
    set(CPACK_AMBREL_BINARY "${CMAKE_BINARY_DIR}/ambrel")
  endif()
  # Read by cmake/DebianLayout.cmake inside cpack.
  set(CPACK_AMBREL_SOURCE_DIR ${PROJECT_SOURCE_DIR})
  set(CPACK_AMBREL_STRIP ${CMAKE_STRIP})
  set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/DebianLayout.cmake)
  set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/CPackProject.cmake)
endif()

include(CPack)
