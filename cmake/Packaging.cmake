# Packages: a Debian package and an RPM on Linux (native or cross-built), a
# ZIP and an installer on Windows. `cpack --preset deb` (deb-arm64,
# deb-armhf, rpm, rpm-arm64) after the build.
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

  # The RPM, from the same install rules, for rpm-based systems: what RPM
  # calls the architecture, a changelog of its own in the header and the
  # licence under /usr/share/licenses (cmake/RpmLayout.cmake).
  set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
  set(CPACK_RPM_PACKAGE_RELEASE 1)
  set(CPACK_RPM_PACKAGE_LICENSE "Ambrel")
  set(CPACK_RPM_PACKAGE_GROUP "Applications/Internet")
  # RPM's summary starts with a capital, Debian's does not.
  set(CPACK_RPM_PACKAGE_SUMMARY "Console tool to test TCP and UDP devices and servers")
  set(_rpm_arch_armv7l armv7hl)
  set(CPACK_RPM_PACKAGE_ARCHITECTURE "${CMAKE_SYSTEM_PROCESSOR}")
  if(_rpm_arch_${CMAKE_SYSTEM_PROCESSOR})
    set(CPACK_RPM_PACKAGE_ARCHITECTURE "${_rpm_arch_${CMAKE_SYSTEM_PROCESSOR}}")
  endif()
  set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
  set(CPACK_RPM_CHANGELOG_FILE ${PROJECT_SOURCE_DIR}/packaging/rpm/changelog)
  # Directories of the system and of other packages (man, bash-completion,
  # zsh, fish): not ours to own.
  set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
      /usr/share/man /usr/share/man/man1
      /usr/share/bash-completion /usr/share/bash-completion/completions
      /usr/share/zsh /usr/share/zsh/site-functions
      /usr/share/fish /usr/share/fish/vendor_completions.d
      /usr/share/licenses)
  set(CPACK_RPM_USER_FILELIST "%license /usr/share/licenses/ambrel/copyright")
  # The binary is stripped and the manual page gzipped before rpmbuild sees
  # them (with the cross toolchain's strip where it is cross-built):
  # rpmbuild's own steps after the install know only this machine's
  # binaries. No build-id links: there is no debuginfo package to match.
  set(CPACK_RPM_SPEC_MORE_DEFINE
      "%global debug_package %{nil}\n%global __os_install_post %{nil}\n%global _build_id_links none\n%global packager ${AMBREL_MAINTAINER}")

  # Read by cmake/DebianLayout.cmake and cmake/RpmLayout.cmake inside cpack.
  set(CPACK_AMBREL_SOURCE_DIR ${PROJECT_SOURCE_DIR})
  set(CPACK_AMBREL_STRIP ${CMAKE_STRIP})
  set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/DebianLayout.cmake
                              ${PROJECT_SOURCE_DIR}/cmake/RpmLayout.cmake)
  set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/CPackProject.cmake)
endif()

include(CPack)
