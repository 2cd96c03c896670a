#!/bin/sh
# Runs the test suite under one persistent wineserver.
# Usage: run-tests.sh BUILD_DIR JOBS
#
# Left to itself the server exits a few seconds after its last client; a
# test that starts in that moment meets a server going away ("recvmsg:
# Connection reset by peer"). Keeping one server up for the whole run avoids
# that, and ending it afterwards leaves nothing running.
set -u
build=$1
jobs=$2
export WINEPREFIX="$build/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="

wineserver -k 2>/dev/null
wineserver -w
wineserver -p
trap 'wineserver -k 2>/dev/null' EXIT INT TERM
ctest --test-dir "$build" --output-on-failure -j "$jobs"
