# Debian packages with CPack, one per install component (see OstrellInstall.cmake):
#
#   cmake --workflow --preset deb     (or: cpack -G DEB in a build configured for /usr)
#
# The library's users get their dependencies from dpkg-shlibdeps; the packages of this build
# depend on each other by exact version.
set(CPACK_PACKAGE_NAME ostrell)
set(CPACK_PACKAGE_VENDOR "Ostrell")
set(CPACK_PACKAGE_CONTACT "Ostrell developers <ostrell@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_IGNORE_FILES "/build/;/\\\\.git/;/\\\\.cache/")

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(_ostrell_runtime_package libostrell${OSTRELL_SOVERSION})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${_ostrell_runtime_package})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# A shlibs file (made for the package that holds the library), so that packages built
# against this library depend on it through dpkg-shlibdeps as well.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# dpkg-shlibdeps has to find our own library to read the programs' other needs through it;
# the dependency on its package comes from the component's DEPENDS below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${PROJECT_BINARY_DIR}/src")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libostrell-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_CLI_PACKAGE_NAME ostrell-cli)
set(CPACK_DEBIAN_GUI_PACKAGE_NAME ostrell)
set(CPACK_DEBIAN_SERVER_PACKAGE_NAME ostrell-server)
# useradd, where systemd-sysusers is missing.
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "passwd")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
  "${PROJECT_SOURCE_DIR}/packaging/deb/server/postinst;${PROJECT_SOURCE_DIR}/packaging/deb/server/postrm")

include(CPack)

cpack_add_component(runtime DISPLAY_NAME "libostrell"
  DESCRIPTION "Client library of the Ostrell file service: download and upload service clients, transfer jobs with retries and the TOstrell facade")
cpack_add_component(dev DISPLAY_NAME "libostrell development files" DEPENDS runtime
  DESCRIPTION "Headers, CMake package (find_package(Ostrell)) and pkg-config file of libostrell")
cpack_add_component(cli DISPLAY_NAME "ostrell-cli" DEPENDS runtime
  DESCRIPTION "Command-line client of the Ostrell file service: upload, download and directory requests, with retries and a progress bar")
cpack_add_component(server DISPLAY_NAME "ostrell-server" DEPENDS runtime
  DESCRIPTION "Reference server of the Ostrell upload and download services, with a sandboxed systemd unit")
if(TARGET ostrell-gui)
  cpack_add_component(gui DISPLAY_NAME "ostrell" DEPENDS runtime
    DESCRIPTION "Desktop window of the Ostrell file service: one button that moves a file with the settings of an INI file")
endif()
