# Debian packages with CPack, one per install component (see OstrellInstall.cmake):
#
#   cmake --workflow --preset deb     (or: cpack -G DEB in a build configured for /usr)
#
# The library's users get their dependencies from dpkg-shlibdeps; the packages of this build
# depend on each other by exact version. Each package carries the licence as a
# machine-readable debian/copyright and the changelog in /usr/share/doc/PACKAGE;
# scripts/package-test.sh installs, runs and purges them and runs lintian on them.

# Whoever builds the packages for others puts their own name and address here; the
# placeholder's address is one that lintian reports (bogus-mail-host), so that a package
# sent out with it does not pass unnoticed.
set(OSTRELL_MAINTAINER "Ostrell developers <ostrell@localhost>" CACHE STRING
  "Maintainer of the Debian packages, as \"Name <address>\"")
if(NOT OSTRELL_MAINTAINER MATCHES "^[^<>@]*[^<>@ ] <[^<>@ ]+@[^<>@ ]+>$")
  message(FATAL_ERROR "OSTRELL_MAINTAINER is \"${OSTRELL_MAINTAINER}\": give it as "
                      "\"Name <address>\", as the packages' Maintainer field wants it")
endif()
set(CPACK_PACKAGE_NAME ostrell)
set(CPACK_PACKAGE_VENDOR "Ostrell")
set(CPACK_PACKAGE_CONTACT "${OSTRELL_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${OSTRELL_MAINTAINER}")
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
# The loader's cache is brought up to date by dpkg's ldconfig trigger, once for all the
# packages of a run; CPack's own postinst and postrm, which call ldconfig each, are taken
# out of the package again after it is made (OstrellDebPostBuild.cmake).
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA "${PROJECT_SOURCE_DIR}/packaging/deb/runtime/triggers")
set(CPACK_POST_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/OstrellDebPostBuild.cmake")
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
# The completion is read by bash-completion, which Debian does not install by default.
set(CPACK_DEBIAN_CLI_PACKAGE_RECOMMENDS "bash-completion")
set(CPACK_DEBIAN_GUI_PACKAGE_NAME ostrell)
set(CPACK_DEBIAN_SERVER_PACKAGE_NAME ostrell-server)
# useradd, where systemd-sysusers is missing.
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "passwd")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
  "${PROJECT_SOURCE_DIR}/packaging/deb/server/postinst;${PROJECT_SOURCE_DIR}/packaging/deb/server/prerm;${PROJECT_SOURCE_DIR}/packaging/deb/server/postrm")

# Debian descriptions: a summary line, then the long text, which CPack indents by one
# column. (The project has no DESCRIPTION, which CPack would put before each of them.)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "client library of the Ostrell file service
The download and upload service clients of the Ostrell file service over TCP
or TLS, the transfer jobs that move one file with retries, and the TOstrell
facade that starts them.")
set(CPACK_DEBIAN_DEV_DESCRIPTION "development files of the Ostrell client library
Headers under /usr/include/ostrell, the CMake package (find_package(Ostrell)
gives Ostrell::ostrell) and the pkg-config file (ostrell.pc) of libostrell.")
set(CPACK_DEBIAN_CLI_DESCRIPTION "command-line client of the Ostrell file service
ostrell-cli uploads and downloads files with retries and a progress bar, and
lists, creates and deletes the server's directories and files.")
set(CPACK_DEBIAN_GUI_DESCRIPTION "desktop programs of the Ostrell file service
ostrell opens one window whose button moves a file to or from an Ostrell
server with the settings of an INI file. ostrell-desktop shows the files of
an Ostrell server beside this computer's, with the server's folder tree, and
keeps remembered passwords in the desktop's keyring.")
set(CPACK_DEBIAN_SERVER_DESCRIPTION "reference server of the Ostrell file service
ostrell-server serves the upload and the download service over the files of
one directory. The package holds a sandboxed systemd unit that serves
/var/lib/ostrell as the system user ostrell, which it creates.")
# Debian asks for 80 columns at most, the indent included, and a shorter summary.
foreach(component IN ITEMS RUNTIME DEV CLI GUI SERVER)
  string(REPLACE "\n" ";" lines "${CPACK_DEBIAN_${component}_DESCRIPTION}")
  list(POP_FRONT lines summary)
  string(LENGTH "${summary}" width)
  if(width GREATER 79)
    message(FATAL_ERROR "The summary of the ${component} package is ${width} columns long; "
                        "Debian wants fewer than 80: ${summary}")
  endif()
  foreach(line IN LISTS lines)
    string(LENGTH " ${line}" width)
    if(width GREATER 80)
      message(FATAL_ERROR "A line of the ${component} package's description is ${width} "
                          "columns long with its indent; Debian wants 80 at most: ${line}")
    endif()
  endforeach()
endforeach()

include(CPack)

cpack_add_component(runtime DISPLAY_NAME "libostrell")
cpack_add_component(dev DISPLAY_NAME "libostrell development files" DEPENDS runtime)
cpack_add_component(cli DISPLAY_NAME "ostrell-cli" DEPENDS runtime)
cpack_add_component(server DISPLAY_NAME "ostrell-server" DEPENDS runtime)
set(_ostrell_components runtime dev cli server)
if(TARGET ostrell-gui)
  cpack_add_component(gui DISPLAY_NAME "ostrell" DEPENDS runtime)
  list(APPEND _ostrell_components gui)
endif()

# One changelog for all the packages, as Debian gives every binary package of a source
# its changelog; compressed without a name or time stamp, as Debian wants it.
set(_ostrell_changelog "${PROJECT_BINARY_DIR}/packaging/changelog.Debian")
configure_file("${PROJECT_SOURCE_DIR}/packaging/deb/changelog.in" "${_ostrell_changelog}" @ONLY)
add_custom_command(OUTPUT "${_ostrell_changelog}.gz"
  COMMAND gzip -9nkf "${_ostrell_changelog}"
  DEPENDS "${_ostrell_changelog}"
  COMMENT "Compressing the Debian changelog"
  VERBATIM)
add_custom_target(ostrell_deb_changelog ALL DEPENDS "${_ostrell_changelog}.gz")

# /usr/share/doc/PACKAGE of each package: the licence (which the MIT licence asks every copy
# to carry, so a plain install has it too) and the changelog.
foreach(component IN LISTS _ostrell_components)
  string(TOUPPER ${component} upper)
  set(docdir "${CMAKE_INSTALL_DATADIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME}")
  install(FILES "${PROJECT_SOURCE_DIR}/packaging/deb/copyright" "${_ostrell_changelog}.gz"
    DESTINATION "${docdir}" COMPONENT ${component})
endforeach()

# The changelog's latest entry names the version the packages get: a new version needs its
# entry (ctest -L packaging).
if(BUILD_TESTING)
  set(_ostrell_check_changelog "${PROJECT_SOURCE_DIR}/cmake/OstrellDebChangelog.cmake")
  add_test(NAME packaging.changelog-names-the-version
    COMMAND ${CMAKE_COMMAND} "-DCHANGELOG=${PROJECT_SOURCE_DIR}/packaging/deb/changelog.in"
            "-DVERSION=${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}"
            -P "${_ostrell_check_changelog}")
  # The check itself, against a version the changelog does not have.
  add_test(NAME packaging.changelog-check-finds-a-missing-entry
    COMMAND ${CMAKE_COMMAND} "-DCHANGELOG=${PROJECT_SOURCE_DIR}/packaging/deb/changelog.in"
            "-DVERSION=${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}9"
            -P "${_ostrell_check_changelog}")
  set_tests_properties(packaging.changelog-check-finds-a-missing-entry PROPERTIES
    PASS_REGULAR_EXPRESSION
    "latest entry: ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}\n +packages: ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}9\n")
  # The maintainer scripts run under dpkg only, where a syntax error stops an install.
  set(_ostrell_maint_tests packaging.changelog-names-the-version
      packaging.changelog-check-finds-a-missing-entry)
  foreach(script IN ITEMS postinst prerm postrm)
    add_test(NAME packaging.server-${script}-parses
      COMMAND sh -n "${PROJECT_SOURCE_DIR}/packaging/deb/server/${script}")
    list(APPEND _ostrell_maint_tests packaging.server-${script}-parses)
  endforeach()
  set_tests_properties(${_ostrell_maint_tests} PROPERTIES LABELS packaging TIMEOUT 60)
endif()
