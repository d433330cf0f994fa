#!/usr/bin/env bash
# The Windows checks: installs what is missing, cross-builds the platform layer
# and its tests with MinGW-w64 into build-windows/, and runs them under Wine in
# a fresh Wine prefix (build-windows/wineprefix) without any display.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

bash scripts/install-deps.sh windows

build_dir="$here/${MARENDO_WINDOWS_BUILD_DIR:-build-windows}"
werror=OFF
if [ "${MARENDO_PRESET:-}" = ci ]; then werror=ON; fi
cmake -S tests/windows -B "$build_dir" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64-x86_64.cmake" -DMARENDO_WERROR="$werror"
cmake --build "$build_dir" --parallel "$(nproc)"
echo "test-windows: built after ${SECONDS}s"

# Debian's wine64 package keeps its programs outside the PATH.
find_wine_program() {
  command -v "$1" 2>/dev/null || { [ -x "/usr/lib/wine/$1" ] && echo "/usr/lib/wine/$1"; } || {
    echo "test-windows: $1 not found (package wine64)" >&2
    return 1
  }
}
wine="$(find_wine_program wine64)"
wineserver="$(find_wine_program wineserver64 || find_wine_program wineserver)"

export WINEPREFIX="$build_dir/wineprefix"
export WINEDEBUG=-all
# No .NET or HTML engine to offer, no menu entries to make.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY

rm -rf "$WINEPREFIX"
echo "test-windows: making a fresh Wine prefix"
if ! "$wine" wineboot --init >"$build_dir/wineboot.log" 2>&1; then
  cat "$build_dir/wineboot.log" >&2
  exit 1
fi
echo "test-windows: Wine prefix ready after ${SECONDS}s"

status=0
run() {
  echo "test-windows: $*"
  "$@" || status=$?
}
# The core's own tests of the layer, in the machine's zone; the Windows checks
# in a zone with summer time, and their local-time part again in the users'
# zone, which has none. The checks take the zone from TZ through Wine and
# clear TZ for the Windows C runtime, as a Windows desktop has none.
run env -u TZ "$wine" "$build_dir/marendo_base_tests.exe"
run env TZ=America/New_York "$wine" "$build_dir/marendo_windows_tests.exe"
run env TZ=Asia/Bangkok "$wine" "$build_dir/marendo_windows_tests.exe" --gtest_filter='WindowsLocalTime.*'
"$wineserver" -k 2>/dev/null || true
echo "test-windows: $([ "$status" -eq 0 ] && echo passed || echo FAILED) after ${SECONDS}s"
exit "$status"
