# Run by cpack after it has made the Debian packages (CPACK_POST_BUILD_SCRIPTS).
#
# CPack gives a package that holds a shared library in the loader's directories a postinst
# and a postrm that call ldconfig. The library's package activates dpkg's ldconfig trigger
# instead (packaging/deb/runtime/triggers), so those two scripts are taken out and the
# package is put together again from the same files. A script that does anything besides
# calling ldconfig is not CPack's and stops the packaging rather than being dropped.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
find_program(_dpkg_deb dpkg-deb REQUIRED)

foreach(package IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name "${package}" NAME)
  if(NOT name MATCHES "^${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME}_")
    continue()
  endif()
  set(tree "${package}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND "${_dpkg_deb}" --raw-extract "${package}" "${tree}"
    COMMAND_ERROR_IS_FATAL ANY)
  if(NOT EXISTS "${tree}/DEBIAN/triggers")
    message(FATAL_ERROR "${name} has no triggers file: its ldconfig calls stay")
  endif()
  foreach(script IN ITEMS postinst postrm)
    set(path "${tree}/DEBIAN/${script}")
    if(NOT EXISTS "${path}")
      continue()
    endif()
    file(READ "${path}" text)
    # What remains of CPack's script without its boilerplate and the ldconfig call.
    string(REGEX REPLACE "#![^\n]*\n|set -e\n|if \\[ \"\\$1\" = \"[a-z]+\" \\]; then\n|[\t ]*ldconfig\n|fi\n"
      "" rest "${text}")
    string(STRIP "${rest}" rest)
    if(NOT rest STREQUAL "")
      message(FATAL_ERROR "${name}: the ${script} does more than call ldconfig:\n${text}")
    endif()
    file(REMOVE "${path}")
  endforeach()
  execute_process(COMMAND "${_dpkg_deb}" --root-owner-group --build "${tree}" "${package}"
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
  message(STATUS "${name}: ldconfig runs through its trigger, not in maintainer scripts")
endforeach()
