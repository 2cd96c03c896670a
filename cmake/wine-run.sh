#!/bin/sh
# Runs a Windows program under Wine in the build tree's own prefix, so tests
# never touch the user's prefix.  Usage: wine-run.sh PREFIX PROGRAM [ARGS...]
prefix=$1
shift
export WINEPREFIX="$prefix"
export WINEDEBUG=-all
# No Mono or Gecko download prompts in a prefix made by a script.
export WINEDLLOVERRIDES="mscoree,mshtml="
exec wine "$@"
