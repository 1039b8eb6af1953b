# The Windows package (read by cmake/Packaging.cmake): a ZIP with ambrel.exe,
# a README.txt, the PowerShell completion and the manual page as
# ambrel.html (doc/CMakeLists.txt), built from the win64 build with `cmake --build --preset win64 --target
# package` (or `cpack --preset zip-win64`); it lands in
# build/win64/packages/ambrel-<version>-win64.zip. Checked by
# scripts/package-windows.sh.
install(TARGETS ambrel RUNTIME DESTINATION .)

# The read-me with Windows line ends, so that any editor shows it right.
configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/README.txt.in
               ${CMAKE_BINARY_DIR}/README.txt @ONLY NEWLINE_STYLE CRLF)
install(FILES ${CMAKE_BINARY_DIR}/README.txt DESTINATION .)
# PowerShell completion, loaded with ". .\ambrel-completion.ps1".
install(FILES ${PROJECT_SOURCE_DIR}/completions/ambrel-completion.ps1 DESTINATION .)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_FILE_NAME "ambrel-${PROJECT_VERSION}-win64")

# The installer of the same files (`cpack --preset installer-win64`, with
# makensis from Debian's nsis): ambrel-<version>-win64.exe, from the
# template packaging/windows/NSIS.template.in, which says what it does.
# Checked under Wine by scripts/installer-windows.sh.
set(CPACK_MODULE_PATH ${PROJECT_SOURCE_DIR}/packaging/windows)
set(CPACK_NSIS_PACKAGE_NAME "Ambrel")
set(CPACK_PACKAGE_INSTALL_DIRECTORY "Ambrel")
