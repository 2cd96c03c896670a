# Sourced by the script tests. map_drive PREFIX TARGET LETTER... maps the
# first free letter of the prefix to the Unix directory TARGET and sets
# `drive` to it (such as t:); fails when every letter is taken. ln refuses a
# name that exists, so two runs never share a letter.
map_drive() {
  map_prefix=$1
  map_target=$2
  shift 2
  drive=""
  for letter in "$@"; do
    if ln -s "$map_target" "$map_prefix/dosdevices/$letter:" 2>/dev/null; then
      drive="$letter:"
      return 0
    fi
  done
  return 1
}
