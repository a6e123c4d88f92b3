# Install rules and the Debian packages.
#
#   cmake --install build --prefix /usr/local     # a local install of the client
#   scripts/package.sh                            # pelmora_<version>_amd64.deb and
#                                                 # pelmora-server_<version>_amd64.deb
#
# Each package's dependencies are worked out by dpkg-shlibdeps from the shared libraries
# its program links; only what a program loads or reads at run time without linking it
# is written here (graphics loaders, the PCI name database, trusted certificates).
# The service's files (a systemd unit, /etc/default) belong to its package only: a plain
# install leaves them out, "cmake --install build --component server" puts them in.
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

# A Debian changelog for each package, compressed as Debian ships it.
function(pelmora_changelog package out)
  set(PACKAGE ${package})
  configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.in ${CMAKE_BINARY_DIR}/${package}.changelog @ONLY)
  add_custom_command(OUTPUT ${out}
    COMMAND ${GZIP_EXECUTABLE} -9 -n -c ${CMAKE_BINARY_DIR}/${package}.changelog > ${out}
    DEPENDS ${CMAKE_BINARY_DIR}/${package}.changelog COMMENT "Compressing the changelog of ${package}" VERBATIM)
  add_custom_target(${package}_changelog ALL DEPENDS ${out})
endfunction()
pelmora_changelog(pelmora ${CMAKE_BINARY_DIR}/pelmora.changelog.gz)

install(TARGETS pelmora pelmora-capture RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT client)
install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT client)
install(FILES ${CMAKE_SOURCE_DIR}/completions/pelmora.bash DESTINATION ${PELMORA_BASH_COMPLETION_DIR}
        RENAME pelmora COMPONENT client)
install(FILES ${CMAKE_SOURCE_DIR}/completions/_pelmora DESTINATION ${PELMORA_ZSH_COMPLETION_DIR} COMPONENT client)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT client)
install(FILES ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright COMPONENT client)
install(FILES ${CMAKE_BINARY_DIR}/pelmora.changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME changelog.gz
        COMPONENT client)

if(PELMORA_HAVE_SERVER)
  set(server_man ${CMAKE_BINARY_DIR}/pelmora-server.8)
  configure_file(${CMAKE_SOURCE_DIR}/doc/pelmora-server.8.in ${server_man} @ONLY)
  add_custom_command(OUTPUT ${server_man}.gz
    COMMAND ${GZIP_EXECUTABLE} -9 -n -c ${server_man} > ${server_man}.gz
    DEPENDS ${server_man} COMMENT "Compressing the service's manual page" VERBATIM)
  add_custom_target(pelmora_server_man ALL DEPENDS ${server_man}.gz)
  pelmora_changelog(pelmora-server ${CMAKE_BINARY_DIR}/pelmora-server.changelog.gz)
  set(server_doc ${CMAKE_INSTALL_DATAROOTDIR}/doc/pelmora-server)
  install(TARGETS pelmora-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server EXCLUDE_FROM_ALL)
  install(FILES ${server_man}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT server EXCLUDE_FROM_ALL)
  install(FILES ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION ${server_doc} RENAME copyright COMPONENT server
          EXCLUDE_FROM_ALL)
  install(FILES ${CMAKE_BINARY_DIR}/pelmora-server.changelog.gz DESTINATION ${server_doc} RENAME changelog.gz
          COMPONENT server EXCLUDE_FROM_ALL)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/README.server.md DESTINATION ${server_doc} RENAME README.md
          COMPONENT server EXCLUDE_FROM_ALL)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/nginx-site.conf DESTINATION ${server_doc}/examples COMPONENT server
          EXCLUDE_FROM_ALL)
  # Debian 12 keeps the units of packages in /lib/systemd/system.
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/pelmora-server.service DESTINATION /lib/systemd/system
          COMPONENT server EXCLUDE_FROM_ALL)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/pelmora-server.default DESTINATION /etc/default
          RENAME pelmora-server COMPONENT server EXCLUDE_FROM_ALL)
endif()

set(CPACK_GENERATOR DEB)
# One package per component: pelmora (the client) and, when it is built, pelmora-server.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL client)
if(PELMORA_HAVE_SERVER)
  list(APPEND CPACK_COMPONENTS_ALL server)
endif()
set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME pelmora)
set(CPACK_DEBIAN_SERVER_PACKAGE_NAME pelmora-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
set(CPACK_DEBIAN_SERVER_PACKAGE_RECOMMENDS "systemd")
set(CPACK_DEBIAN_SERVER_PACKAGE_SUGGESTS "postgresql")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/conffiles ${CMAKE_SOURCE_DIR}/packaging/postinst
    ${CMAKE_SOURCE_DIR}/packaging/prerm ${CMAKE_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_SERVER_DESCRIPTION
    "results service for the pelmora hardware benchmark
pelmora-server takes the runs that pelmora clients send, keeps them in SQLite
or PostgreSQL and shows each run's page and comparisons. The package runs it as
a hardened systemd service on 127.0.0.1:8080, with its data in
/var/lib/pelmora-server.")
set(CPACK_PACKAGE_NAME pelmora)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "pelmora developers <${PELMORA_SUPPORT}>")
# Each package's description starts with its own summary line. No project-wide summary
# is set: CPack would put it in front of both.
set(CPACK_DEBIAN_CLIENT_DESCRIPTION
    "hardware benchmark for Linux: processor, memory, drives and graphics
pelmora identifies the machine (processor, memory modules, disks, file system,
graphics devices), runs a fixed set of timed tests (compression and SHA-256,
memory bandwidth and latency, file and direct drive reads and writes, graphics
compute through OpenCL or Vulkan), prints a report and, with the user's
consent, sends the run to a results service.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://${PELMORA_SITE}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_CLIENT_PACKAGE_RECOMMENDS "ca-certificates, pci.ids")
set(CPACK_DEBIAN_CLIENT_PACKAGE_SUGGESTS "ocl-icd-libopencl1 | libopencl1, libvulkan1")
set(CPACK_DEBIAN_CLIENT_PACKAGE_SECTION utils)
set(CPACK_STRIP_FILES ON)
include(CPack)
