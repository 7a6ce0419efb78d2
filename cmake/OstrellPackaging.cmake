# Debian packages with CPack, one per install component (see OstrellInstall.cmake):
#
#   cmake --workflow --preset deb     (or: cpack -G DEB in a build configured for /usr)
#
# The library's users get their dependencies from dpkg-shlibdeps; the packages of this build
# depend on each other by exact version.
set(CPACK_PACKAGE_NAME ostrell)
set(CPACK_PACKAGE_VENDOR "Ostrell")
set(CPACK_PACKAGE_CONTACT "Ostrell developers <ostrell@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Named after the soname, as Debian names library packages.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libostrell${OSTRELL_SOVERSION})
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
# The CMake package and ostrell.pc name OpenSSL's libssl, which a static link needs.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libssl-dev")
set(CPACK_DEBIAN_CLI_PACKAGE_NAME ostrell-cli)
set(CPACK_DEBIAN_GUI_PACKAGE_NAME ostrell)
set(CPACK_DEBIAN_SERVER_PACKAGE_NAME ostrell-server)
# useradd, where systemd-sysusers is missing.
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "passwd")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
  "${PROJECT_SOURCE_DIR}/packaging/deb/server/postinst;${PROJECT_SOURCE_DIR}/packaging/deb/server/postrm")

# Debian descriptions: a summary line, then the long text. (The project has no DESCRIPTION,
# which CPack would put before each of them.)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "client library of the Ostrell file service
The download and upload service clients of the Ostrell file service over TCP, the transfer
jobs that move one file with retries, and the TOstrell facade that starts them.")
set(CPACK_DEBIAN_DEV_DESCRIPTION "development files of the Ostrell client library
Headers under /usr/include/ostrell, the CMake package (find_package(Ostrell) gives
Ostrell::ostrell) and the pkg-config file (ostrell.pc) of libostrell.")
set(CPACK_DEBIAN_CLI_DESCRIPTION "command-line client of the Ostrell file service
ostrell-cli uploads and downloads files with retries and a progress bar, and lists,
creates and deletes the server's directories and files.")
set(CPACK_DEBIAN_GUI_DESCRIPTION "desktop programs of the Ostrell file service
ostrell opens one window whose button moves a file to or from an Ostrell
server with the settings of an INI file. ostrell-desktop shows the files of
an Ostrell server beside this computer's, with the server's folder tree, and
keeps remembered passwords in the desktop's keyring.")
set(CPACK_DEBIAN_SERVER_DESCRIPTION "reference server of the Ostrell file service
ostrell-server serves the upload and the download service over the files of one
directory. The package holds a sandboxed systemd unit that serves /var/lib/ostrell as the
system user ostrell.")

include(CPack)

cpack_add_component(runtime DISPLAY_NAME "libostrell")
cpack_add_component(dev DISPLAY_NAME "libostrell development files" DEPENDS runtime)
cpack_add_component(cli DISPLAY_NAME "ostrell-cli" DEPENDS runtime)
cpack_add_component(server DISPLAY_NAME "ostrell-server" DEPENDS runtime)
if(TARGET ostrell-gui)
  cpack_add_component(gui DISPLAY_NAME "ostrell" DEPENDS runtime)
endif()
