# Fails when the front end's package.json states another version than the
# top-level project(). Run by ctest with -DPACKAGE_JSON=... -DEXPECTED=...
file(READ "${PACKAGE_JSON}" package)
string(JSON version ERROR_VARIABLE problem GET "${package}" version)
if(problem)
  message(FATAL_ERROR "${PACKAGE_JSON}: no version (${problem})")
endif()
if(NOT version STREQUAL EXPECTED)
  message(FATAL_ERROR "${PACKAGE_JSON} has version ${version}, project() has ${EXPECTED}")
endif()
