# Cross build for 32-bit x86 Windows, for the test programs that must be what
# most installers are: 32-bit programs, run through WoW64.
set(CMAKE_SYSTEM_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw.cmake)
