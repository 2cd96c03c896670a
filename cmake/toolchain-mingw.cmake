# What both MinGW-w64 toolchain files share; they set CMAKE_SYSTEM_PROCESSOR
# (x86_64 or i686) before including this.
set(CMAKE_SYSTEM_NAME Windows)

set(_triple ${CMAKE_SYSTEM_PROCESSOR}-w64-mingw32)
set(CMAKE_C_COMPILER   ${_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_triple}-g++-posix)
set(CMAKE_RC_COMPILER  ${_triple}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# Everything statically linked: the launcher must not pull the C++ run-time
# DLLs from its own directory, where anybody may have planted them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# No time of the build in an image: SOURCE_DATE_EPOCH when it is set when
# linking, else none (the launcher script decides at each link).
set(CMAKE_C_LINKER_LAUNCHER sh "${CMAKE_CURRENT_LIST_DIR}/link-without-time.sh")
set(CMAKE_CXX_LINKER_LAUNCHER sh "${CMAKE_CURRENT_LIST_DIR}/link-without-time.sh")
