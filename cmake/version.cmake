# Derived forms of the project version (0.3.0.0 in project()):
#   KODRENA_VERSION_TEXT     "0.2", the version the program and its resource show
#   KODRENA_PACKAGE_VERSION  "0.3.0", the version of the zip and the Debian package
# and ${CMAKE_BINARY_DIR}/generated/kodrena_version.h with all of them for the
# resource compiler, and ${CMAKE_BINARY_DIR}/package-version.txt for
# scripts/package.
set(KODRENA_VERSION_TEXT "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}")
set(KODRENA_PACKAGE_VERSION "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}")
set(KODRENA_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/kodrena_version.h.in ${KODRENA_GENERATED_DIR}/kodrena_version.h @ONLY)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/package-version.txt CONTENT "${KODRENA_PACKAGE_VERSION}\n")
