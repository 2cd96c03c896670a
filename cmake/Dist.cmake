# make dist: the install tree as a .tar.gz and a .zip for build agents
# (scripts/dist.sh runs CPack and writes SHA256SUMS beside them). Besides
# the tools, the prebuilt launcher and the CMake package, the tree holds
# README and the licences of what the programs carry: the MinGW-w64 run-time
# and GCC's libraries, linked statically into both Windows programs, xxHash
# and OpenSSL, which the Linux launcher-wrap builds with (Debian's own texts,
# taken from the build machine).
install(FILES "${PROJECT_SOURCE_DIR}/README.md" DESTINATION share/doc/pmk-launcher)
install(DIRECTORY "${PROJECT_SOURCE_DIR}/docs/" DESTINATION share/doc/pmk-launcher/docs)
foreach(licence IN ITEMS "mingw-w64-common:mingw-w64" "gcc-mingw-w64-base:gcc-runtime-libraries"
                         "libxxhash-dev:xxhash" "libssl-dev:openssl")
  string(REPLACE ":" ";" licence "${licence}")
  list(GET licence 0 package)
  list(GET licence 1 name)
  set(file "/usr/share/doc/${package}/copyright")
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "${file} is missing: the archive ships it (Debian package ${package})")
  endif()
  install(FILES "${file}" DESTINATION share/doc/pmk-launcher/licences RENAME "${name}.txt")
endforeach()

set(CPACK_GENERATOR TGZ ZIP)
set(CPACK_PACKAGE_NAME pmk-launcher)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_FILE_NAME "pmk-launcher-${PROJECT_VERSION}")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/DistStaging.cmake")
include(CPack)
