# Checks that the latest entry of the Debian changelog is for the version the packages get.
#
#   cmake -DCHANGELOG=FILE -DVERSION=UPSTREAM-RELEASE -P OstrellDebChangelog.cmake
if(NOT CHANGELOG OR NOT VERSION)
  message(FATAL_ERROR "usage: cmake -DCHANGELOG=FILE -DVERSION=VERSION -P ${CMAKE_SCRIPT_MODE_FILE}")
endif()
file(READ "${CHANGELOG}" text)
string(REGEX MATCH "^[^\n]*" first "${text}")
if(NOT first MATCHES "^ostrell \\(([^)]+)\\) [a-z-]+; urgency=[a-z]+$")
  message(FATAL_ERROR "${CHANGELOG}: the first line is no entry's heading "
                      "(ostrell (VERSION) DISTRIBUTION; urgency=URGENCY)")
endif()
# Short lines: CMake wraps the long ones of a message.
if(NOT CMAKE_MATCH_1 STREQUAL VERSION)
  message(FATAL_ERROR "${CHANGELOG}: no entry for the packages' version:\n"
                      " latest entry: ${CMAKE_MATCH_1}\n packages: ${VERSION}\n"
                      "Give the new version an entry of its own.")
endif()
message(STATUS "${CHANGELOG}: the latest entry is for ${VERSION}")
