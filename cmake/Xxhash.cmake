# XXH3 from Debian's libxxhash-dev, used inline (header only, nothing to
# link): the target xxhash_inline gives its header to launcher-wrap for
# both systems and to the launcher. A cross build cannot search the build
# machine's include directory, which holds that machine's C library too, so
# the one header is copied into the build tree and only that is searched.
if(TARGET xxhash_inline)
  return()
endif()
find_file(XXHASH_HEADER xxhash.h PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT XXHASH_HEADER)
  message(FATAL_ERROR "xxhash.h not found: install Debian's libxxhash-dev (scripts/ensure-packages.sh does)")
endif()
add_library(xxhash_inline INTERFACE)
if(CMAKE_CROSSCOMPILING)
  set(_xxhash_dir "${CMAKE_BINARY_DIR}/xxhash-include")
  configure_file("${XXHASH_HEADER}" "${_xxhash_dir}/xxhash.h" COPYONLY)
  target_include_directories(xxhash_inline SYSTEM INTERFACE "${_xxhash_dir}")
endif()
