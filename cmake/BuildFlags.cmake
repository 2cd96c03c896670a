# Compiler settings that every part of the project shares: the launcher,
# launcher-wrap for both systems, the demo installer and the tests. Included
# by the top-level project and by the parts that are also configured as
# projects of their own (tools/wrap for the build machine, demo for 32 bits).

# Warnings are errors, so that a new one cannot hide among old ones in a build
# log. GCC 12 reports -Wrestrict on std::string's inlined copies where nothing
# can overlap (offsets such as "[2, 9223372036854775807] and 1" in
# char_traits.h, from plain concatenations): a known false report of that
# compiler, so with GCC 12 that one check is off for C++, and only there.
add_compile_options(-Wall -Wextra -Werror -Wno-unknown-pragmas)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-restrict>)
endif()

# No path of the checkout in a binary: __FILE__ (the error records' source
# locations, which show only the base name) and the debug information name
# files relative to the checkout, so that two checkouts build the same bytes.
get_filename_component(_build_flags_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
add_compile_options("-ffile-prefix-map=${_build_flags_root}/=")
