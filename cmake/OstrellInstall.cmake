# Where installed files go, and the helpers the install rules share.
#
# Components, one Debian package each (see OstrellPackaging.cmake):
#   runtime  the shared client library
#   dev      its headers, the CMake package and the pkg-config file
#   cli      ostrell-cli, its man page and its bash completion
#   gui      the windows (ostrell, ostrell-desktop), their man pages, desktop entries and
#            icon
#   server   ostrell-server, its man page, its systemd unit and its system user

# The programs find the library beside them (bin/../lib) wherever the tree is installed,
# unless the library lands in a directory the loader searches anyway, as in a /usr package.
file(RELATIVE_PATH _ostrell_bin_to_lib "${CMAKE_INSTALL_FULL_BINDIR}" "${CMAKE_INSTALL_FULL_LIBDIR}")
if(NOT DEFINED CMAKE_INSTALL_RPATH
   AND NOT "${CMAKE_INSTALL_FULL_LIBDIR}" IN_LIST CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES
   AND NOT "${CMAKE_INSTALL_FULL_LIBDIR}" IN_LIST CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES)
  set(CMAKE_INSTALL_RPATH "$ORIGIN/${_ostrell_bin_to_lib}")
endif()

# Installs a file made from TEMPLATE whose @VAR@ references are filled in at configure time,
# except @OSTRELL_PREFIX@: that one is the prefix the tree is installed under, known only at
# install time (`cmake --install --prefix DIR`, or /usr when cpack stages a package).
#
#   ostrell_install_configured(TEMPLATE DESTINATION COMPONENT [RENAME NAME])
function(ostrell_install_configured template destination component)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "RENAME" "")
  get_filename_component(name "${template}" NAME)
  string(REGEX REPLACE "\\.in$" "" name "${name}")
  set(staged "${CMAKE_CURRENT_BINARY_DIR}/${name}.staged")
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${name}")
  set(OSTRELL_PREFIX "@OSTRELL_PREFIX@")
  configure_file("${template}" "${staged}" @ONLY)
  install(CODE "set(OSTRELL_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
configure_file(\"${staged}\" \"${out}\" @ONLY)"
    COMPONENT ${component})
  if(arg_RENAME)
    install(FILES "${out}" DESTINATION "${destination}" RENAME "${arg_RENAME}" COMPONENT ${component})
  else()
    install(FILES "${out}" DESTINATION "${destination}" COMPONENT ${component})
  endif()
endfunction()

# The CMake package (find_package(Ostrell) -> Ostrell::ostrell) and the pkg-config file
# (ostrell.pc) of the library TARGET.
function(ostrell_install_package target)
  include(CMakePackageConfigHelpers)
  set(cmakedir ${CMAKE_INSTALL_LIBDIR}/cmake/Ostrell)
  get_target_property(type ${target} TYPE)
  # The library depends on the C++ library, pthreads and OpenSSL's libssl: a static one
  # passes libssl on to its caller's link.
  if(type STREQUAL "STATIC_LIBRARY")
    set(OSTRELL_STATIC TRUE)
  else()
    set(OSTRELL_STATIC FALSE)
  endif()
  set(OSTRELL_PC_STATIC "Requires.private: libssl libcrypto\n")

  install(EXPORT OstrellTargets NAMESPACE Ostrell:: DESTINATION ${cmakedir} COMPONENT dev)
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/OstrellConfig.cmake.in
    ${PROJECT_BINARY_DIR}/OstrellConfig.cmake
    INSTALL_DESTINATION ${cmakedir})
  # Before 1.0 a minor release may break callers, so only the same minor version matches.
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/OstrellConfigVersion.cmake
    COMPATIBILITY SameMinorVersion)
  install(FILES
    ${PROJECT_BINARY_DIR}/OstrellConfig.cmake
    ${PROJECT_BINARY_DIR}/OstrellConfigVersion.cmake
    DESTINATION ${cmakedir} COMPONENT dev)

  ostrell_install_configured(${PROJECT_SOURCE_DIR}/cmake/ostrell.pc.in
    ${CMAKE_INSTALL_LIBDIR}/pkgconfig dev)
endfunction()
