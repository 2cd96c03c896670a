#!/bin/sh
# CMake's linker launcher for Windows images (see toolchain-mingw.cmake): runs
# the link so that the image carries no time of the build. ld stamps the
# header's TimeDateStamp with SOURCE_DATE_EPOCH when that is set, and with 0
# when told --no-insert-timestamp; left to itself it would stamp the time of
# the link, and two builds of the same source would differ.
if [ -n "${SOURCE_DATE_EPOCH:-}" ]; then
  exec "$@"
fi
exec "$@" -Wl,--no-insert-timestamp
