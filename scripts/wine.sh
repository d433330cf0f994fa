# Finding and preparing Wine, for every script that runs Windows programs
# here; sourced, not run:
#   . "$here/scripts/wine.sh"
#   use_wine            # sets $wine and $wineserver; Wine quiet and plain
#   fresh_wine_prefix "$dir/wineprefix" "$dir/wineboot.log"
#   keep_wine_server    # one Wine server for all that follows
# A failure says what is missing on stderr and returns non-zero.

# Debian's wine64 package keeps its programs outside the PATH.
find_wine_program() {
  command -v "$1" 2>/dev/null || { [ -x "/usr/lib/wine/$1" ] && echo "/usr/lib/wine/$1"; } || {
    echo "wine: $1 not found (package wine64)" >&2
    return 1
  }
}

use_wine() {
  wine="$(find_wine_program wine64)" || return 1
  wineserver="$(find_wine_program wineserver64 || find_wine_program wineserver)" || return 1
  export WINEDEBUG=-all
  # No .NET or HTML engine to offer, no menu entries to make.
  export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
}

# A new Wine prefix at $1 (whatever was there is removed), made without a
# display; wineboot's output goes to $2 and is shown when it fails.
fresh_wine_prefix() {
  [ -n "${wine:-}" ] || use_wine || return 1
  export WINEPREFIX="$1"
  rm -rf "$WINEPREFIX"
  if ! DISPLAY="" "$wine" wineboot --init >"$2" 2>&1; then
    cat "$2" >&2
    return 1
  fi
}

# Left to itself the Wine server stops a few seconds after its last program
# ends, and a program started in that moment fails with "recvmsg: Connection
# reset by peer" (seen when one program starts after another): kept running
# until `"$wineserver" -k`. A server still running from an earlier program
# cannot be made persistent ("wineserver -p" then ends with status 2), so it
# is stopped first; nothing of Wine may be running here.
keep_wine_server() {
  "$wineserver" -k 2>/dev/null || true
  "$wineserver" -p
}
