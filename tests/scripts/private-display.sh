# Sourced by the tests that need a display: a Wine prefix of their own, made
# from the suite's, whose wineserver and desktop start on an X server of
# their own, so the other tests' server is never touched.
#
#   copy_prefix FROM TO    the copy: hard links for the system libraries,
#                          which nothing writes; the rest copied without the
#                          profile's Temp, where the other tests keep their
#                          files and logs (a log refuses to be written
#                          through a second link)
#   start_display LOG      an Xvfb on the first display nobody holds; sets
#                          $display and $xvfb (its pid), or returns 1
#   require_tools TOOL...  each on PATH, else a FAIL line and exit 1
#   open_session FROM TO LOG
#                          both of the above, then Wine's environment for
#                          them, its windows unmanaged (Wine draws the title
#                          bar itself, so the caption shows in a picture);
#                          a FAIL line and exit 1 where one cannot be made
#   close_session          ends $runner_pid (when set), the copy's
#                          wineserver and the Xvfb, and removes the copy

copy_prefix() {
  mkdir -p "$2/drive_c/windows"
  (cd "$1/drive_c" &&
    tar --exclude='./users/*/Temp/*' --exclude='./windows/system32' --exclude='./windows/winsxs' -cf - .) |
    (cd "$2/drive_c" && tar -xf -) || return 1
  cp -al "$1/drive_c/windows/system32" "$1/drive_c/windows/winsxs" "$2/drive_c/windows/" &&
    cp -a "$1/dosdevices" "$1"/*.reg "$1/.update-timestamp" "$2/"
}

# Xvfb's own lock settles a race for a number.
start_display() {
  display=""
  xvfb=""
  for n in $(seq 90 150); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
    Xvfb ":$n" -screen 0 800x600x24 -nolisten tcp >"$1" 2>&1 &
    xvfb=$!
    for _ in $(seq 1 100); do
      [ -e "/tmp/.X11-unix/X$n" ] && break
      kill -0 "$xvfb" 2>/dev/null || break
      sleep 0.1
    done
    if [ -e "/tmp/.X11-unix/X$n" ] && kill -0 "$xvfb" 2>/dev/null; then
      display=":$n"
      return 0
    fi
    wait "$xvfb" 2>/dev/null
    xvfb=""
  done
  return 1
}

session_prefix=""
xvfb=""
runner_pid=""

require_tools() {
  for tool in "$@"; do
    command -v "$tool" >/dev/null 2>&1 || { printf '%s\n' "FAIL: $tool is missing (scripts/ensure-packages.sh installs it)"; exit 1; }
  done
}

open_session() {
  session_prefix=$2
  copy_prefix "$1" "$2" || { echo "FAIL: cannot copy the prefix"; exit 1; }
  start_display "$3"
  [ -n "$display" ] || { echo "FAIL: no X display could be started"; cat "$3"; exit 1; }
  printf '%s\n' "Xvfb on $display (pid $xvfb)"
  export WINEPREFIX="$2" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY="$display"
  wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1 ||
    { echo "FAIL: cannot switch the private prefix to unmanaged windows"; exit 1; }
}

close_session() {
  [ -n "$runner_pid" ] && kill "$runner_pid" 2>/dev/null
  [ -n "$session_prefix" ] && WINEPREFIX="$session_prefix" wineserver -k 2>/dev/null
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
  [ -n "$session_prefix" ] && rm -rf "$session_prefix"
}
