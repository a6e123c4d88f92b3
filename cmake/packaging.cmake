# Install rules and the Debian package.
#
#   cmake --install build --prefix /usr/local     # a local install
#   scripts/package.sh                            # pelmora_<version>_amd64.deb
#
# The package's dependencies are worked out by dpkg-shlibdeps from the shared libraries
# the program links; only what the program loads or reads at run time without linking
# it is written here (graphics loaders, the PCI name database, trusted certificates).
include(GNUInstallDirs)

set(PELMORA_BASH_COMPLETION_DIR "${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions" CACHE STRING
    "where the bash completion is installed, below the prefix")
set(PELMORA_ZSH_COMPLETION_DIR "${CMAKE_INSTALL_DATAROOTDIR}/zsh/vendor-completions" CACHE STRING
    "where the zsh completion is installed, below the prefix")

# The manual pages carry the build settings a user sees (default server, support contact).
find_program(GZIP_EXECUTABLE gzip REQUIRED)
set(man_pages)
foreach(page pelmora pelmora-capture)
  set(man_page ${CMAKE_BINARY_DIR}/${page}.1)
  configure_file(${CMAKE_SOURCE_DIR}/doc/${page}.1.in ${man_page} @ONLY)
  add_custom_command(OUTPUT ${man_page}.gz
    COMMAND ${GZIP_EXECUTABLE} -9 -n -c ${man_page} > ${man_page}.gz
    DEPENDS ${man_page} COMMENT "Compressing the manual page ${page}.1" VERBATIM)
  list(APPEND man_pages ${man_page}.gz)
endforeach()
add_custom_target(pelmora_man ALL DEPENDS ${man_pages})

install(TARGETS pelmora pelmora-capture RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/completions/pelmora.bash DESTINATION ${PELMORA_BASH_COMPLETION_DIR}
        RENAME pelmora)
install(FILES ${CMAKE_SOURCE_DIR}/completions/_pelmora DESTINATION ${PELMORA_ZSH_COMPLETION_DIR})
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pelmora)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "pelmora developers <${PELMORA_SUPPORT}>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "hardware benchmark for Linux: processor, memory, drives and graphics")
set(CPACK_PACKAGE_DESCRIPTION
    "pelmora identifies the machine (processor, memory modules, disks, file system,
graphics devices), runs a fixed set of timed tests (compression and SHA-256,
memory bandwidth and latency, file and direct drive reads and writes, graphics
compute through OpenCL or Vulkan), prints a report and, with the user's consent,
sends the run to a results service.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://${PELMORA_SITE}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ca-certificates, pci.ids")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "ocl-icd-libopencl1 | libopencl1, libvulkan1")
set(CPACK_STRIP_FILES ON)
include(CPack)
