#!/usr/bin/env bash
# The window of the Windows build under Wine (called by scripts/test-windows.sh
# and scripts/package-windows.sh; needs a build with the window, that is a
# prefix of scripts/build-windows-deps.sh with Qt):
#
#   test-windows-gui.sh [--tests BUILD_DIR] [--program FOLDER --window-check EXE]
#                       [--show EXE] [--screenshot FILE.png]
#
#   --tests BUILD_DIR   the window's tests of BUILD_DIR (Qt Test), run by ctest
#                       through Wine on Qt's offscreen platform;
#   --program FOLDER    FOLDER\Marendo.exe started on an X display (Xvfb) with
#                       Qt's real windows platform, inside a Wine desktop of
#                       1366 x 768: its window must show, and the program must
#                       end with status 0 once the window is closed as by its
#                       close button (EXE: tests/windows/window_check.exe).
#                       The screen is saved while the window shows, to
#                       FILE.png if given, else beside FOLDER.
#   --show EXE          any program (such as the setup) started the same way
#                       until its first window shows; that window alone is
#                       saved to FILE.png, then it is closed and the program
#                       ended, whatever it answers.
#
# Wine runs in the prefix WINEPREFIX (a fresh one in a temporary folder when
# unset). The prefix gets what a Windows PC has and Wine lacks: a Tahoma that
# holds Thai (Debian's Loma from fonts-thai-tlwg, under Tahoma's name) and a
# Consolas (DejaVu Sans Mono).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

tests_build=""
program=""
show=""
window_check=""
screenshot=""
while [ $# -gt 0 ]; do
  case "$1" in
    --tests) tests_build="$(cd "$2" && pwd)"; shift ;;
    --program) program="$(cd "$2" && pwd)"; shift ;;
    --show) show="$(cd "$(dirname "$2")" && pwd)/$(basename "$2")"; shift ;;
    --window-check) window_check="$(cd "$(dirname "$2")" && pwd)/$(basename "$2")"; shift ;;
    --screenshot) screenshot="$2"; shift ;;
    *) echo "usage: $0 [--tests BUILD_DIR] [--program FOLDER --window-check EXE] [--show EXE] [--screenshot FILE.png]" >&2
       exit 2 ;;
  esac
  shift
done
if [ -n "$program$show" ] && [ ! -f "$window_check" ]; then
  # The window check is built beside the window's tests; the one of the
  # usual Windows build serves a --show.
  for candidate in "$here/build-windows/tests/windows/window_check.exe" \
    "$here/build-windows-release/tests/windows/window_check.exe"; do
    [ -n "$show" ] && [ -f "$candidate" ] && window_check="$candidate" && break
  done
  if [ ! -f "$window_check" ]; then
    echo "test-windows-gui: --program and --show need --window-check with window_check.exe" >&2
    exit 2
  fi
fi

say() { echo "test-windows-gui: $*"; }
. "$(dirname "${BASH_SOURCE[0]}")/wine.sh"
use_wine
# The Windows name of a file of this machine: C:\... inside the Wine prefix's
# drive_c (where a program folder unpacked there is seen as on a PC), else Z:\...
windows_path() { "$wine" winepath -w "$(realpath -m "$1")" 2>/dev/null | tr -d '\r'; }

scratch="$(mktemp -d)"
xvfb_pid=""
cleanup() {
  [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

if [ -z "${WINEPREFIX:-}" ]; then
  say "making a fresh Wine prefix"
  fresh_wine_prefix "$scratch/wineprefix" "$scratch/wineboot.log"
fi

# An X display for Wine; Xvfb keeps an image of its screen in a file.
mkdir -p "$scratch/screen"
Xvfb -displayfd 3 -screen 0 1366x768x24 -fbdir "$scratch/screen" -nolisten tcp \
  3>"$scratch/display" 2>"$scratch/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$scratch/display" ] && break; sleep 0.1; done
[ -s "$scratch/display" ] || { cat "$scratch/xvfb.log" >&2; echo "test-windows-gui: Xvfb did not start" >&2; exit 1; }
DISPLAY=":$(cat "$scratch/display")"
export DISPLAY

# Fonts as on a Windows PC, and Wine's desktop as a window of the screen's
# size, in which Wine draws the windows' frames as Windows does.
fonts="$WINEPREFIX/drive_c/windows/Fonts"
mkdir -p "$fonts"
cp /usr/share/fonts/truetype/tlwg/Loma.ttf /usr/share/fonts/truetype/tlwg/Loma-Bold.ttf \
  /usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf \
  /usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf "$fonts/"
# The symbols of the frames' buttons (Marlett), from Debian's fonts-wine;
# the package is only unpacked, as installing it would bring Wine's own
# Tahoma, which has no Thai, in place of the one above.
marlett=/usr/share/wine/fonts/marlett.ttf
if [ ! -f "$marlett" ]; then
  marlett="${XDG_CACHE_HOME:-$HOME/.cache}/marendo/fonts-wine/marlett.ttf"
  if [ ! -f "$marlett" ]; then
    (cd "$scratch" && apt-get download -q fonts-wine >/dev/null 2>&1 &&
      dpkg-deb -x fonts-wine_*.deb fonts-wine) &&
      install -D -m 644 "$scratch/fonts-wine/usr/share/wine/fonts/marlett.ttf" "$marlett" ||
      say "no Marlett (fonts-wine): the frames' buttons show letters"
  fi
fi
[ ! -f "$marlett" ] || cp "$marlett" "$fonts/"
if [ -f /usr/share/wine/fonts/tahoma.ttf ]; then
  say "Wine's own Tahoma (fonts-wine, no Thai) is installed and stays Tahoma; Thai then comes from Qt's fallback fonts"
fi
cat >"$scratch/setup.reg" <<'EOF'
REGEDIT4

[HKEY_LOCAL_MACHINE\Software\Microsoft\Windows NT\CurrentVersion\Fonts]
"Loma (TrueType)"="Loma.ttf"
"Loma Bold (TrueType)"="Loma-Bold.ttf"
"DejaVu Sans Mono (TrueType)"="DejaVuSansMono.ttf"
"DejaVu Sans Mono Bold (TrueType)"="DejaVuSansMono-Bold.ttf"
"Marlett (TrueType)"="marlett.ttf"

[HKEY_CURRENT_USER\Software\Wine\Fonts\Replacements]
"Tahoma"="Loma"
"Consolas"="DejaVu Sans Mono"

[HKEY_CURRENT_USER\Software\Wine\Explorer]
"Desktop"="Default"

[HKEY_CURRENT_USER\Software\Wine\Explorer\Desktops]
"Default"="1366x768"
EOF
"$wine" regedit /S "$(windows_path "$scratch/setup.reg")"
# Fonts and the desktop are read when Wine starts: a clean start.
"$wineserver" -k 2>/dev/null || true

status=0
if [ -n "$tests_build" ]; then
  say "the window's tests under Wine (offscreen platform)"
  ctest --test-dir "$tests_build" -R '^gui_' --output-on-failure --timeout 600 || status=1
fi

if [ -n "$program" ]; then
  say "$program/Marendo.exe on the display $DISPLAY"
  state="$scratch/state"
  mkdir -p "$state"
  "$wine" "$window_check" "$(windows_path "$program/Marendo.exe")" "$(windows_path "$state")" &
  check_pid=$!
  while kill -0 "$check_pid" 2>/dev/null && [ ! -f "$state/shown" ]; do sleep 0.5; done
  if [ -f "$state/shown" ]; then
    out="${screenshot:-$(dirname "$program")/windows-wine.png}"
    mkdir -p "$(dirname "$out")"
    python3 "$here/scripts/xwd-to-png.py" "$scratch/screen/Xvfb_screen0" "$out"
    say "screen saved to $out"
    touch "$state/close"
  fi
  if wait "$check_pid"; then
    say "Marendo.exe showed its window and ended cleanly when it was closed"
  else
    say "Marendo.exe FAILED to show its window or to end cleanly"
    status=1
  fi
fi

if [ -n "$show" ]; then
  say "$show on the display $DISPLAY"
  state="$scratch/show-state"
  mkdir -p "$state"
  "$wine" "$window_check" "$(windows_path "$show")" "$(windows_path "$state")" >"$scratch/show.log" 2>&1 &
  show_pid=$!
  while kill -0 "$show_pid" 2>/dev/null && [ ! -f "$state/shown" ]; do sleep 0.5; done
  if [ -f "$state/shown" ]; then
    # "title "..." frame X,Y WxH work area ..."
    frame="$(sed -n 's/.* frame \(-\?[0-9]*\),\(-\?[0-9]*\) \([0-9]*\)x\([0-9]*\) .*/\1,\2,\3,\4/p' "$state/shown")"
    mkdir -p "$(dirname "$screenshot")"
    python3 "$here/scripts/xwd-to-png.py" "$scratch/screen/Xvfb_screen0" "$screenshot" $frame
    say "window saved to $screenshot"
    touch "$state/close"
  else
    cat "$scratch/show.log" >&2
    say "$show showed no window"
    status=1
  fi
  wait "$show_pid" || true
fi

"$wineserver" -k 2>/dev/null || true
exit "$status"
