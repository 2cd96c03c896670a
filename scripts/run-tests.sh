#!/bin/sh
# Runs the test suite under one persistent wineserver.
# Usage: run-tests.sh BUILD_DIR JOBS
#
# Left to itself the server exits a few seconds after its last client; a
# test that starts in that moment meets a server going away ("recvmsg:
# Connection reset by peer"). Keeping one server up for the whole run avoids
# that, and ending it afterwards leaves nothing running.
set -u
build=$(cd "$1" && pwd)
jobs=$2
export WINEPREFIX="$build/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="

wineserver -k 2>/dev/null
wineserver -w
wineserver -p
# Wine's desktop process (explorer /desktop) starts with the first program
# that needs it, keeps that program's standard error and lives for as long as
# any program uses the desktop. Started by a test's launcher whose message
# box needed it, it kept CTest waiting for that test's output to end while the
# other tests ran on. A file browser, open on /dev/null without a display for
# the whole run, starts the desktop and holds it up; wineboot below gives it
# the moment it takes.
env -u DISPLAY -u WAYLAND_DISPLAY "$(dirname "$0")/../cmake/wine-run.sh" "$WINEPREFIX" explorer.exe \
  > /dev/null 2>&1 < /dev/null &
# The first program of a new server starts Wine's own services, which keep
# the standard error they inherit for as long as the server lives: start them
# here, on /dev/null, not on the pipe of whichever test comes first (CTest
# would wait for that pipe to close until its time-out).
wineboot > /dev/null 2>&1 < /dev/null
trap 'wineserver -k 2>/dev/null' EXIT INT TERM
ctest --test-dir "$build" --output-on-failure -j "$jobs"
