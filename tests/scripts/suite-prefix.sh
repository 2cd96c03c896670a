# Sourced first by the script tests that run programs in the suite's
# prefix, with $prefix set: Wine's environment for it, winpath
# (wine-path.sh), fail, which prints a FAIL line and marks the run failed
# ($status), and say, which prints its words as they stand (paths hold
# backslashes, which the echo of some shells reads as escapes).
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
status=0
fail() { printf 'FAIL: %s\n' "$*"; status=1; }
say() { printf '%s\n' "$*"; }
. "$(dirname "$0")/wine-path.sh"
