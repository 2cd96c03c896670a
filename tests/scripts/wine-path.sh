# Sourced by the script tests. winpath UNIX_PATH prints the path as Wine's
# Z: drive shows it to Windows programs (Z: is the Unix root in every
# prefix).
winpath() { printf 'Z:%s' "$1" | sed 's|/|\\|g'; }
